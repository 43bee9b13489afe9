#include "net/http_access_manager.h"

#include <pthread.h>

#include <QCoreApplication>
#include <QEvent>
#include <QMetaObject>
#include <QNetworkRequest>
#include <QPointer>
#if QT_CONFIG(ssl)
#include <QSslCertificate>
#include <QSslConfiguration>
#endif

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/http_client.h"

// The body taken and not yet read, in blocks of up to 64 kB however small
// the pieces it came in: it costs about its own bytes.
class BodyQueue {
public:
    void append(const char* data, qint64 size) {
        size_ += size;
        while (size > 0) {
            if (blocks_.empty() || blocks_.back().size() >= kBlock) {
                blocks_.emplace_back();
                blocks_.back().reserve(kBlock);
            }
            QByteArray& back = blocks_.back();
            const int n = static_cast<int>(qMin<qint64>(size, kBlock - back.size()));
            back.append(data, n);
            data += n;
            size -= n;
        }
    }
    // Moves up to maxSize of the oldest bytes to out; how many.
    qint64 take(char* out, qint64 maxSize) {
        qint64 taken = 0;
        while (taken < maxSize && !blocks_.empty()) {
            const QByteArray& front = blocks_.front();
            const qint64 n = qMin<qint64>(maxSize - taken, front.size() - frontRead_);
            memcpy(out + taken, front.constData() + frontRead_, static_cast<size_t>(n));
            taken += n;
            frontRead_ += static_cast<int>(n);
            if (frontRead_ == front.size()) {
                blocks_.pop_front();
                frontRead_ = 0;
            }
        }
        size_ -= taken;
        return taken;
    }
    qint64 size() const { return size_; }

private:
    static constexpr int kBlock = 64 * 1024;
    std::deque<QByteArray> blocks_;
    int frontRead_ = 0;  // what was read of the first block
    qint64 size_ = 0;
};

// What a reply and the thread of its transfer share. The thread holds it as
// long as it runs; reply is where it posts what happens, and is cleared
// (under the lock) when the reply goes, after which nothing is posted.
struct HttpTransfer {
    // The request, fixed before the thread starts.
    std::string url;
    HttpGetOptions options;
    bool followRedirects = false;
    int maxRedirects = 50;

    HttpClient client;
    std::mutex lock;
    std::condition_variable changed;
    HttpClientReply* reply = nullptr;
    // The body taken and not yet read, and how much of it may wait (0: no
    // limit).
    BodyQueue body;
    qint64 bufferLimit = 0;
    qint64 received = 0;
    bool dataPosted = false;
    // A redirect's fate: 0 undecided, 1 followed, -1 not.
    int decision = 0;
    // What the thread posted for the reply, in order.
    std::deque<std::function<void(HttpClientReply*)>> posted;
    std::atomic<bool> exited{false};

    // Posts call to the reply's thread, if the reply is still there: the
    // call waits here, and an event that carries nothing wakes the reply to
    // run it. Called with the lock held.
    void post(std::function<void(HttpClientReply*)> call) {
        if (reply) {
            posted.push_back(std::move(call));
            QCoreApplication::postEvent(reply, new QEvent(kRunPosted));
        }
    }

    static const QEvent::Type kRunPosted;

    // Whether the reply wants nothing more. Called with the lock held.
    bool over() const { return !reply || client.cancelled(); }

    void run();
};

const QEvent::Type HttpTransfer::kRunPosted =
    static_cast<QEvent::Type>(QEvent::registerEventType());

namespace {

bool isRedirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 305 || status == 307 ||
           status == 308;
}

bool isWebScheme(const QString& scheme) {
    return scheme.compare(QLatin1String("http"), Qt::CaseInsensitive) == 0 ||
           scheme.compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
}

// The reply's error for a transfer that failed otherwise than by an HTTP
// status (which the reply judges itself): by the client's own endings, else
// by libcurl's code.
QNetworkReply::NetworkError errorOf(const HttpResult& result) {
    const std::string& e = result.error;
    if (result.ok || (result.code == CURLE_OK && result.status >= 400)) {
        return QNetworkReply::NoError;
    }
    if (e == HttpClient::kCancelled) {
        return QNetworkReply::OperationCanceledError;
    }
    if (e == HttpClient::kStalled) {
        return QNetworkReply::TimeoutError;
    }
    if (e == HttpClient::kOverhead) {
        return QNetworkReply::ProtocolFailure;
    }
    switch (result.code) {
        case CURLE_OPERATION_TIMEDOUT:
            return QNetworkReply::TimeoutError;
        case CURLE_COULDNT_CONNECT:
            return QNetworkReply::ConnectionRefusedError;
        case CURLE_COULDNT_RESOLVE_HOST:
            return QNetworkReply::HostNotFoundError;
        case CURLE_UNSUPPORTED_PROTOCOL:
            return QNetworkReply::ProtocolUnknownError;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT:
            return QNetworkReply::SslHandshakeFailedError;
        case CURLE_FILESIZE_EXCEEDED:
            return QNetworkReply::UnknownContentError;
        default:
            return QNetworkReply::UnknownNetworkError;
    }
}

// The error Qt gives a reply of an HTTP status of 400 or more.
QNetworkReply::NetworkError errorOfStatus(int status) {
    switch (status) {
        case 401:
            return QNetworkReply::AuthenticationRequiredError;
        case 403:
            return QNetworkReply::ContentAccessDenied;
        case 404:
            return QNetworkReply::ContentNotFoundError;
        case 405:
            return QNetworkReply::ContentOperationNotPermittedError;
        case 407:
            return QNetworkReply::ProxyAuthenticationRequiredError;
        case 409:
            return QNetworkReply::ContentConflictError;
        case 410:
            return QNetworkReply::ContentGoneError;
        case 418:
            return QNetworkReply::ProtocolInvalidOperationError;
        case 500:
            return QNetworkReply::InternalServerError;
        case 501:
            return QNetworkReply::OperationNotImplementedError;
        case 503:
            return QNetworkReply::ServiceUnavailableError;
        default:
            return status < 500 ? QNetworkReply::UnknownContentError
                                : QNetworkReply::UnknownServerError;
    }
}

// Takes one reply of the chain for the transfer: the head and body of the
// last go to the reply, a redirect to be followed is read and dropped.
class TransferSink : public HttpReplySink {
public:
    explicit TransferSink(HttpTransfer& transfer) : transfer_(transfer) {}

    void head(long status, const std::string& statusLine,
              const std::vector<std::string>& headerLines) override {
        QList<QByteArray> lines;
        bool located = false;
        for (const std::string& line : headerLines) {
            lines.append(QByteArray::fromStdString(line));
            located = located || lines.last().toLower().startsWith("location:");
        }
        redirecting_ = transfer_.followRedirects && isRedirect(status) && located;
        if (redirecting_) {
            return;
        }
        // The reason phrase: the status line after "HTTP/x <code> ".
        QByteArray reason = QByteArray::fromStdString(statusLine);
        for (int i = 0; i < 2; ++i) {
            const int space = reason.indexOf(' ');
            reason = space < 0 ? QByteArray() : reason.mid(space + 1);
        }
        std::lock_guard<std::mutex> hold(transfer_.lock);
        transfer_.post([status, reason, lines](HttpClientReply* reply) {
            reply->onHead(status, reason, lines);
        });
    }

    bool body(const char* data, size_t size) override {
        if (redirecting_) {
            // A redirect's own body is no part of the reply: held to the
            // allowance for what comes besides it.
            dropped_ += static_cast<int64_t>(size);
            return dropped_ <= HttpClient::kOverheadAllowance;
        }
        std::unique_lock<std::mutex> hold(transfer_.lock);
        transfer_.changed.wait(hold, [this] {
            return transfer_.over() || transfer_.bufferLimit <= 0 ||
                   transfer_.body.size() < transfer_.bufferLimit;
        });
        if (transfer_.over()) {
            return false;
        }
        transfer_.body.append(data, static_cast<qint64>(size));
        transfer_.received += static_cast<qint64>(size);
        if (!transfer_.dataPosted) {
            transfer_.dataPosted = true;
            transfer_.post([](HttpClientReply* reply) { reply->onData(); });
        }
        return true;
    }

    bool redirecting() const { return redirecting_; }
    // Whether a redirect's body went past its allowance.
    bool redirectTooLarge() const { return dropped_ > HttpClient::kOverheadAllowance; }

private:
    HttpTransfer& transfer_;
    bool redirecting_ = false;
    int64_t dropped_ = 0;
};

// Every transfer thread of the process, so that none outlives its manager,
// nor the process's libcurl: made on first use, after libcurl's set-up, and
// so gone before its clean-up at exit.
class TransferThreads {
public:
    static TransferThreads& instance() {
        static TransferThreads threads;
        return threads;
    }

    void start(const void* owner, std::shared_ptr<HttpTransfer> transfer) {
        std::lock_guard<std::mutex> hold(lock_);
        reapLocked();
        std::thread thread([transfer] {
            pthread_setname_np(pthread_self(), "http_get");
            transfer->run();
            transfer->exited = true;
        });
        entries_.push_back(Entry{owner, std::move(transfer), std::move(thread)});
    }

    // Ends owner's transfers (all of them for no owner) and waits for their
    // threads, which write into no reply from then on.
    void stop(const void* owner) {
        std::vector<Entry> stopping;
        {
            std::lock_guard<std::mutex> hold(lock_);
            for (auto it = entries_.begin(); it != entries_.end();) {
                if (owner == nullptr || it->owner == owner) {
                    stopping.push_back(std::move(*it));
                    it = entries_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (Entry& entry : stopping) {
            {
                std::lock_guard<std::mutex> hold(entry.transfer->lock);
                entry.transfer->reply = nullptr;
                entry.transfer->client.cancel();
            }
            entry.transfer->changed.notify_all();
        }
        for (Entry& entry : stopping) {
            entry.thread.join();
        }
    }

    ~TransferThreads() { stop(nullptr); }

private:
    struct Entry {
        const void* owner;
        std::shared_ptr<HttpTransfer> transfer;
        std::thread thread;
    };

    // Joins the threads that are done (at once: they have returned).
    void reapLocked() {
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (it->transfer->exited) {
                it->thread.join();
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
    }

    std::mutex lock_;
    std::vector<Entry> entries_;
};

}  // namespace

void HttpTransfer::run() {
    std::string at = url;
    int redirects = 0;
    for (;;) {
        TransferSink sink(*this);
        const HttpResult result = client.get(at, options, sink);
        std::unique_lock<std::mutex> hold(lock);
        if (over()) {
            return;
        }
        if (sink.redirectTooLarge()) {
            post([](HttpClientReply* reply) {
                reply->fail(QNetworkReply::ProtocolFailure,
                            QString::fromLatin1(HttpClient::kOverhead));
            });
            return;
        }
        if (!sink.redirecting() || errorOf(result) != QNetworkReply::NoError) {
            const QNetworkReply::NetworkError code = errorOf(result);
            const QString text = QString::fromStdString(result.error);
            const long status = result.status;
            post(
                [code, text, status](HttpClientReply* reply) { reply->onEnd(code, status, text); });
            return;
        }
        if (result.location.empty() || ++redirects > maxRedirects) {
            const bool tooMany = !result.location.empty();
            post([tooMany](HttpClientReply* reply) {
                reply->fail(
                    tooMany ? QNetworkReply::TooManyRedirectsError : QNetworkReply::ProtocolFailure,
                    tooMany ? QStringLiteral("Too many redirects")
                            : QStringLiteral("Redirect to no valid URL"));
            });
            return;
        }
        decision = 0;
        const QUrl target = QUrl::fromEncoded(QByteArray::fromStdString(result.location));
        post([target](HttpClientReply* reply) { reply->onRedirect(target); });
        changed.wait(hold, [this] { return decision != 0 || over(); });
        if (decision <= 0 || over()) {
            return;
        }
        at = result.location;
    }
}

HttpAccessManager::HttpAccessManager(QObject* parent)
    : QNetworkAccessManager(parent), stallLimitMs_(HttpClient::kDefaultStallLimitMs) {}

HttpAccessManager::~HttpAccessManager() {
    TransferThreads::instance().stop(this);
}

QNetworkReply* HttpAccessManager::createRequest(Operation op, const QNetworkRequest& request,
                                                QIODevice* outgoingData) {
    if (op != GetOperation || !isWebScheme(request.url().scheme())) {
        return QNetworkAccessManager::createRequest(op, request, outgoingData);
    }
    QNetworkRequest::RedirectPolicy policy = redirectPolicy();
    const QVariant asked = request.attribute(QNetworkRequest::RedirectPolicyAttribute);
    if (asked.isValid()) {
        policy = static_cast<QNetworkRequest::RedirectPolicy>(asked.toInt());
    }
    auto* reply = new HttpClientReply(request, policy, stallLimitMs_, maxBodyBytes_, this);
    // The transfer begins once the caller is back in the event loop, as Qt's
    // own do: by then it has set the reply up (its read buffer's size).
    QMetaObject::invokeMethod(
        reply,
        [this, reply] {
            if (!reply->isFinished()) {
                TransferThreads::instance().start(this, reply->transfer());
            }
        },
        Qt::QueuedConnection);
    return reply;
}

HttpClientReply::HttpClientReply(const QNetworkRequest& request,
                                 QNetworkRequest::RedirectPolicy policy, long stallLimitMs,
                                 int64_t maxBodyBytes, QObject* parent)
    : QNetworkReply(parent), transfer_(std::make_shared<HttpTransfer>()), policy_(policy) {
    setRequest(request);
    setUrl(request.url());
    setOperation(QNetworkAccessManager::GetOperation);
    QNetworkReply::open(QIODevice::ReadOnly);

    HttpTransfer& t = *transfer_;
    t.url = request.url().toEncoded().toStdString();
    t.followRedirects = policy != QNetworkRequest::ManualRedirectPolicy;
    t.maxRedirects = request.maximumRedirectsAllowed();
    for (const QByteArray& name : request.rawHeaderList()) {
        t.options.headers.push_back((name + ": " + request.rawHeader(name)).toStdString());
    }
#if QT_CONFIG(ssl)
    const QSslConfiguration ssl = request.sslConfiguration();
    t.options.verifyPeer = ssl.peerVerifyMode() != QSslSocket::VerifyNone;
    for (const QSslCertificate& certificate : ssl.caCertificates()) {
        t.options.caCertificates += certificate.toPem().toStdString();
    }
#endif
    t.client.setStallLimitMs(stallLimitMs);
    t.client.setMaxBodyBytes(maxBodyBytes);
    t.reply = this;

    connect(this, &QNetworkReply::redirectAllowed, this, [this] {
        if (awaitingRedirect_) {
            decide(true);
        }
    });
}

HttpClientReply::~HttpClientReply() {
    {
        std::lock_guard<std::mutex> hold(transfer_->lock);
        transfer_->reply = nullptr;
        transfer_->client.cancel();
    }
    transfer_->changed.notify_all();
}

void HttpClientReply::abort() {
    if (isFinished()) {
        return;
    }
    QNetworkReply::close();
    fail(OperationCanceledError, QStringLiteral("Operation canceled"));
}

void HttpClientReply::close() {
    if (!isFinished()) {
        abort();
        return;
    }
    QNetworkReply::close();
}

void HttpClientReply::customEvent(QEvent*) {
    // The only custom events are the thread's wake-ups, and the event itself
    // carries nothing (it is not even read: its memory is Qt's, filled in on
    // the thread). Runs everything posted so far, in order; later wake-ups
    // find it done.
    const std::shared_ptr<HttpTransfer> transfer = transfer_;
    const QPointer<HttpClientReply> alive(this);
    while (alive) {
        std::function<void(HttpClientReply*)> call;
        {
            std::lock_guard<std::mutex> hold(transfer->lock);
            if (transfer->posted.empty()) {
                return;
            }
            call = std::move(transfer->posted.front());
            transfer->posted.pop_front();
        }
        call(this);
    }
}

qint64 HttpClientReply::bytesAvailable() const {
    std::lock_guard<std::mutex> hold(transfer_->lock);
    return QNetworkReply::bytesAvailable() + transfer_->body.size();
}

void HttpClientReply::setReadBufferSize(qint64 size) {
    QNetworkReply::setReadBufferSize(size);
    {
        std::lock_guard<std::mutex> hold(transfer_->lock);
        transfer_->bufferLimit = size;
    }
    transfer_->changed.notify_all();
}

qint64 HttpClientReply::readData(char* data, qint64 maxSize) {
    qint64 taken = 0;
    {
        std::lock_guard<std::mutex> hold(transfer_->lock);
        taken = transfer_->body.take(data, maxSize);
    }
    if (taken > 0) {
        transfer_->changed.notify_all();
        return taken;
    }
    return isFinished() ? -1 : 0;
}

void HttpClientReply::onHead(long status, const QByteArray& reason,
                             const QList<QByteArray>& lines) {
    if (isFinished()) {
        return;
    }
    setAttribute(QNetworkRequest::HttpStatusCodeAttribute, static_cast<int>(status));
    setAttribute(QNetworkRequest::HttpReasonPhraseAttribute, reason);
    for (const QByteArray& line : lines) {
        const int colon = line.indexOf(':');
        if (colon <= 0) {
            continue;
        }
        const QByteArray name = line.left(colon).trimmed();
        const QByteArray value = line.mid(colon + 1).trimmed();
        setRawHeader(name, hasRawHeader(name) ? rawHeader(name) + ", " + value : value);
    }
    const QVariant length = header(QNetworkRequest::ContentLengthHeader);
    total_ = length.isValid() ? length.toLongLong() : -1;
    if (isRedirect(status) && hasRawHeader("Location")) {
        setAttribute(QNetworkRequest::RedirectionTargetAttribute,
                     QUrl::fromEncoded(rawHeader("Location")));
    }
    Q_EMIT metaDataChanged();
}

void HttpClientReply::onData() {
    if (isFinished()) {
        return;
    }
    qint64 received = 0;
    {
        std::lock_guard<std::mutex> hold(transfer_->lock);
        transfer_->dataPosted = false;
        received = transfer_->received;
    }
    const QPointer<HttpClientReply> alive(this);
    Q_EMIT readyRead();
    if (alive && !isFinished()) {
        Q_EMIT downloadProgress(received, total_);
    }
}

void HttpClientReply::onRedirect(const QUrl& target) {
    if (isFinished()) {
        return;
    }
    const QUrl from = url();
    if (!isWebScheme(target.scheme())) {
        fail(ProtocolUnknownError,
             QStringLiteral("Redirect to an unsupported protocol: ") + target.scheme());
        return;
    }
    const bool lessSafe = from.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 &&
                          target.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) == 0;
    const bool otherOrigin = from.scheme() != target.scheme() || from.host() != target.host() ||
                             from.port() != target.port();
    if ((policy_ == QNetworkRequest::NoLessSafeRedirectPolicy && lessSafe) ||
        (policy_ == QNetworkRequest::SameOriginRedirectPolicy && otherOrigin)) {
        fail(InsecureRedirectError, QStringLiteral("Insecure redirect"));
        return;
    }
    setUrl(target);
    awaitingRedirect_ = true;
    if (policy_ != QNetworkRequest::UserVerifiedRedirectPolicy) {
        decide(true);
    }
    Q_EMIT redirected(target);
}

void HttpClientReply::onEnd(NetworkError code, long status, const QString& text) {
    if (isFinished()) {
        return;
    }
    // A slot may delete the reply (or abort it) at any of its signals.
    const QPointer<HttpClientReply> alive(this);
    if (code == NoError && status >= 400) {
        code = errorOfStatus(static_cast<int>(status));
        const QString reason = QString::fromLatin1(
            attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray());
        setError(code, QStringLiteral("Error transferring %1 - server replied: %2")
                           .arg(url().toString(QUrl::RemoveUserInfo), reason));
        Q_EMIT errorOccurred(code);
    } else if (code != NoError) {
        setError(code, text);
        Q_EMIT errorOccurred(code);
    }
    if (!alive || isFinished()) {
        return;
    }
    qint64 received = 0;
    {
        std::lock_guard<std::mutex> hold(transfer_->lock);
        received = transfer_->received;
    }
    Q_EMIT downloadProgress(received, total_ >= 0 ? total_ : received);
    if (alive) {
        end();
    }
}

void HttpClientReply::decide(bool follow) {
    awaitingRedirect_ = false;
    {
        std::lock_guard<std::mutex> hold(transfer_->lock);
        transfer_->decision = follow ? 1 : -1;
    }
    transfer_->changed.notify_all();
}

void HttpClientReply::fail(NetworkError code, const QString& text) {
    if (isFinished()) {
        return;
    }
    awaitingRedirect_ = false;
    {
        std::lock_guard<std::mutex> hold(transfer_->lock);
        transfer_->decision = -1;
        transfer_->client.cancel();
    }
    transfer_->changed.notify_all();
    setError(code, text);
    const QPointer<HttpClientReply> alive(this);
    Q_EMIT errorOccurred(code);
    if (alive) {
        end();
    }
}

void HttpClientReply::end() {
    if (isFinished()) {
        return;
    }
    setFinished(true);
    const QPointer<HttpClientReply> alive(this);
    Q_EMIT readChannelFinished();
    if (alive) {
        Q_EMIT finished();
    }
}
