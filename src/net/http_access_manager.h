#pragma once

// Qt's network access manager with its http and https GETs carried by
// HttpClient on a thread of their own: the replies keep Qt's interface
// (QNetworkReply, the manager's finished()), and each transfer is held to
// HttpClient's limits (the stall limit, the allowance for what a reply
// brings besides its body, and the body cap if set), which Qt's own HTTP
// stack lacks: there, a reply whose headers, status line or chunk framing
// never end runs for ever and takes memory without end.

#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <cstdint>
#include <memory>

struct HttpTransfer;

class HttpAccessManager : public QNetworkAccessManager {
    Q_OBJECT
public:
    explicit HttpAccessManager(QObject* parent = nullptr);
    // Ends every transfer of the manager and waits for their threads.
    ~HttpAccessManager() override;

    // For the transfers started afterwards (see HttpClient).
    void setStallLimitMs(long ms) { stallLimitMs_ = ms; }
    void setMaxBodyBytes(int64_t bytes) { maxBodyBytes_ = bytes; }

protected:
    // An http or https GET gets an HttpClientReply; anything else is Qt's.
    QNetworkReply* createRequest(Operation op, const QNetworkRequest& request,
                                 QIODevice* outgoingData) override;

private:
    long stallLimitMs_;
    int64_t maxBodyBytes_ = 0;
};

// One GET carried by HttpClient on its own thread. Lives on the thread that
// made it; the body is handed over through a buffer of readBufferSize()
// (0: as much as comes), the thread waiting while it is full. Redirects
// follow the request's redirect policy as Qt's replies do (the manager's,
// when the request sets none): never to anything but http or https, and,
// under NoLessSafeRedirectPolicy, never from https to http; under
// UserVerifiedRedirectPolicy redirected() is emitted and the redirect
// followed on redirectAllowed(). https peers are checked against the
// request's SSL configuration's CA certificates (the system's when it has
// none).
class HttpClientReply : public QNetworkReply {
    Q_OBJECT
public:
    HttpClientReply(const QNetworkRequest& request, QNetworkRequest::RedirectPolicy policy,
                    long stallLimitMs, int64_t maxBodyBytes, QObject* parent);
    ~HttpClientReply() override;

    // Ends the transfer at once; its thread goes in its own time, writing
    // nothing more here.
    void abort() override;
    void close() override;
    qint64 bytesAvailable() const override;
    void setReadBufferSize(qint64 size) override;

    // The transfer's shared state, which outlives the reply while its
    // thread runs.
    std::shared_ptr<HttpTransfer> transfer() const { return transfer_; }

    // What the transfer's thread posts here: the head of the reply, body
    // in the buffer, a redirect to judge, the end (code NoError: judged by
    // the status).
    void onHead(long status, const QByteArray& reason, const QList<QByteArray>& lines);
    void onData();
    void onRedirect(const QUrl& target);
    void onEnd(NetworkError code, long status, const QString& text);
    // Ends the reply failed, and its transfer with it.
    void fail(NetworkError code, const QString& text);

protected:
    void customEvent(QEvent* event) override;
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    void decide(bool follow);
    void end();

    std::shared_ptr<HttpTransfer> transfer_;
    QNetworkRequest::RedirectPolicy policy_;
    bool awaitingRedirect_ = false;
    qint64 total_ = -1;
};
