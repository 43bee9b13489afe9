/*
 * Serves canned HTTP/1.1 replies from a Qt TCP server on a loopback port the system picks, so
 * download tests can script, per path, the status, headers, chunking, truncation, a false
 * Content-Length, silence or a delay. Each connection gathers bytes until the blank line that ends
 * the headers, records the request target, and answers from the route table keyed by the path with
 * its query cut off. Every reply carries "Connection: close" and the socket is disconnected after
 * writing, so a connection serves one request. Routes may change between requests; the reply is
 * copied when it is answered.
 */
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <utility>

namespace testing_support {

// A small HTTP/1.1 server on 127.0.0.1 (ephemeral port) for tests: each path
// has a canned response; every request target is recorded.
class FakeHttpServer : public QObject {
public:
    struct Response {
        // Not explicit, so tests can write {200, body}; the default is an empty 200 reply.
        Response(int status_ = 200, QByteArray body_ = QByteArray())
            : status(status_), body(std::move(body_)) {}
        int status;
        QByteArray body;
        QList<std::pair<QByteArray, QByteArray>> headers;
        bool chunked = false;   // no Content-Length, chunked body
        int sendOnly = -1;      // >= 0: announce the whole body, send this many bytes, close
        qint64 announce = -1;   // >= 0: the Content-Length announced, whatever the body
        bool noAnswer = false;  // keep the connection open, never answer
        int delayMs = 0;        // answer after this delay
    };

    FakeHttpServer() {
        QObject::connect(&server_, &QTcpServer::newConnection, this, [this] { onConnection(); });
        // Port 0 lets the system choose a free port, which port() reads back; if listening fails,
        // port() is 0.
        server_.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0);
    }

    quint16 port() const { return server_.serverPort(); }
    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(port()); }
    void route(const QByteArray& path, Response response) { routes_[path] = std::move(response); }
    const QList<QByteArray>& targets() const { return targets_; }
    // Compares each target with its query cut at the first '?': "/setup?x=1" and "/setup" both
    // count for "/setup", "/setup/a" does not.
    int count(const QByteArray& path) const {
        int n = 0;
        for (const QByteArray& t : targets_) {
            if (t.split('?').first() == path) {
                ++n;
            }
        }
        return n;
    }

private:
    void onConnection() {
        while (QTcpSocket* socket = server_.nextPendingConnection()) {
            // One heap buffer per connection gathers partial reads; the disconnected handler frees
            // it together with the socket.
            auto* buffer = new QByteArray();
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
                buffer->append(socket->readAll());
                // Only the request line is parsed, and only once the whole header block is in, so
                // headers split over several reads are joined first; any request body is ignored.
                if (!buffer->contains("\r\n\r\n") || buffer->isEmpty()) {
                    return;
                }
                const QByteArray line = buffer->left(buffer->indexOf("\r\n"));
                buffer->clear();
                const QList<QByteArray> parts = line.split(' ');
                // A request line without a space yields an empty target, which is recorded and
                // answered as path "" (404 unless routed).
                const QByteArray target = parts.size() > 1 ? parts[1] : QByteArray();
                targets_.append(target);
                answer(socket, target.split('?').first());
            });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, [socket, buffer] {
                delete buffer;
                socket->deleteLater();
            });
        }
    }

    void answer(QTcpSocket* socket, const QByteArray& path) {
        // A copy, so a route() made while a delayed reply is pending does not change that reply.
        Response r;
        if (routes_.contains(path)) {
            r = routes_.value(path);
        } else {
            r.status = 404;
            r.body = "not found";
        }
        // Nothing is written and the socket stays open: the client sees a reply that never starts
        // and must end the wait itself.
        if (r.noAnswer) {
            return;
        }
        // The send may run after the client has hung up and the socket was deleted; the QPointer
        // turns that into a no-op.
        QPointer<QTcpSocket> guard(socket);
        auto send = [guard, r] {
            if (!guard) {
                return;
            }
            QByteArray out = "HTTP/1.1 " + QByteArray::number(r.status) + " X\r\n";
            for (const auto& h : r.headers) {
                out += h.first + ": " + h.second + "\r\n";
            }
            out += "Connection: close\r\n";
            if (r.chunked) {
                out += "Transfer-Encoding: chunked\r\n\r\n";
                // Chunks are 4096 bytes with hex sizes: a 20000-byte body gives four chunks of
                // "1000" and one of "e20" (3616 bytes), then the "0" terminator.
                for (int i = 0; i < r.body.size(); i += 4096) {
                    const QByteArray piece = r.body.mid(i, 4096);
                    out += QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
                }
                out += "0\r\n\r\n";
            } else {
                // announce overrides the real length and sendOnly cuts the body; truncated() in
                // the tests announces 100000, sends 40000 and closes, so the body ends early.
                out += "Content-Length: " +
                       QByteArray::number(r.announce >= 0 ? r.announce : r.body.size()) +
                       "\r\n\r\n";
                out += r.sendOnly >= 0 ? r.body.left(r.sendOnly) : r.body;
            }
            guard->write(out);
            guard->disconnectFromHost();
        };
        if (r.delayMs > 0) {
            // The socket is the timer's context: if it is destroyed before the delay elapses, send
            // is never called.
            QTimer::singleShot(r.delayMs, socket, send);
        } else {
            send();
        }
    }

    QTcpServer server_;
    QMap<QByteArray, Response> routes_;
    // Every request target in arrival order, query included.
    QList<QByteArray> targets_;
};

}  // namespace testing_support
