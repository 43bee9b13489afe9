/*
 * Downloads one http or https URL into a file and blocks the caller until it ends. startRequest()
 * checks the URL, opens "<path>.dl", sends a GET whose redirects need approval, and then runs a
 * nested event loop. Reply signals drive the rest: onRedirected vets each hop, OnDownloadProgress
 * moves the available bytes into the file through writeAvailable under the size cap, and
 * OnHttpFinished checks the status, URL and length before finishFile renames the side file into
 * place. Once the request is out, failures set m_failed through fail(), which clears m_result and
 * deletes the side file; exitLoop() then ends the nested loop so startRequest can free the reply
 * and return m_result.
 */
#include "update/DownloadHttpHandle.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QTimer>

#include "net/http_access_manager.h"
#include "update/qt_log.h"

// The manager and the timer are children of this object, but the event loop has no parent, so the
// destructor deletes it.
DownloadHttpHandle::DownloadHttpHandle(QObject* parent)
    : QObject(parent),
      m_manager(new HttpAccessManager(this)),
      m_loop(new QEventLoop()),
      m_timer(new QTimer(this)) {
    // Every reply from this manager reaches OnHttpFinished, which ignores any reply that is not
    // the current m_reply.
    connect(m_manager, &QNetworkAccessManager::finished, this, &DownloadHttpHandle::OnHttpFinished);
    // When the timer fires, the download is failed and the nested loop ends.
    connect(m_timer, &QTimer::timeout, this, &DownloadHttpHandle::handleTimeOut);
}

// The scheme is lower-cased before comparing, so "HTTPS" passes, while a URL with no host fails
// even with an http scheme.
bool DownloadHttpHandle::isHttpUrl(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
           !url.host().isEmpty();
}

DownloadHttpHandle::~DownloadHttpHandle() {
    m_result.clear();
    delete m_reply;
    delete m_request;
    delete m_manager;
    delete m_timer;
    delete m_loop;
}

// The caller blocks here, but the nested loop keeps dispatching events, so reply signals and user
// input are handled inside this call.
QByteArray DownloadHttpHandle::startRequest(const QString& url, const QString& path) {
    LOG(kLogInfo) << "DownloadHttpHandle::startRequest url = " << url;
    // The nested loop can dispatch a second call into this method, and that call is refused while
    // a reply exists.
    if (m_reply != nullptr) {
        LOG(kLogError) << "DownloadHttpHandle::startRequest: a download is already running";
        return QByteArray();
    }
    // Per-download state is reset before any check, so a failure from the previous run does not
    // carry over; an m_totalBytes of -1 means no length was announced.
    m_failed = false;
    m_done = false;
    m_result.clear();
    m_receivedBytes = 0;
    m_totalBytes = -1;
    m_writtenBytes = 0;

    const QUrl parsed(url, QUrl::TolerantMode);
    if (!isHttpUrl(parsed)) {
        LOG(kLogError) << "DownloadHttpHandle::startRequest: not an http(s) URL: " << url;
        return QByteArray();
    }
    m_targetPath = path;
    // The body goes to a side file, so a half-finished download never sits under the final name;
    // Truncate drops leftovers from an earlier attempt.
    m_file.setFileName(path + QStringLiteral(".dl"));
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        LOG(kLogError) << "DownloadHttpHandle::startRequest: cannot create " << m_file.fileName()
                       << ": " << m_file.errorString();
        return QByteArray();
    }

    m_request = new QNetworkRequest(parsed);
    // With the user-verified policy, Qt holds each redirect until redirectAllowed is emitted, and
    // onRedirected emits it only for the same host with no https-to-http step.
    m_request->setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                            QNetworkRequest::UserVerifiedRedirectPolicy);
    m_reply = m_manager->get(*m_request);
    connect(m_reply, &QNetworkReply::redirected, this, &DownloadHttpHandle::onRedirected);
    connect(m_reply, &QNetworkReply::errorOccurred, this, &DownloadHttpHandle::OnError);
    // Body data is written from the progress handler, so each progress signal moves what has
    // arrived into the file.
    connect(m_reply, &QNetworkReply::downloadProgress, this,
            [this](qint64 ready, qint64 total) { OnDownloadProgress(ready, total); });

    // An exitLoop call made before exec would not stop a later exec, so the loop is entered only
    // if nothing has ended the download yet.
    if (!m_done) {
        m_loop->exec();
    }

    // The reply and the request are freed here, after the loop, and not in the handlers, which run
    // inside exec while the reply is still emitting.
    m_reply->close();
    delete m_reply;
    m_reply = nullptr;
    delete m_request;
    m_request = nullptr;
    if (m_file.isOpen()) {
        m_file.close();
    }
    // An empty result means failure, and any leftover side file is removed; on success m_file
    // already refers to the renamed target and m_result holds kSuccess, so it stays.
    if (m_result.isEmpty() && m_file.exists()) {
        m_file.remove();
    }
    return m_result;
}

void DownloadHttpHandle::ignoreSslErrors() {
    if (m_reply != nullptr) {
        m_reply->ignoreSslErrors();
    }
}

// Emits whatever the reply holds unread, and those bytes are then no longer there for
// writeAvailable to store.
void DownloadHttpHandle::OnHttpReadyRead() {
    LOG(kLogInfo) << "DownloadHttpHandle::OnHttpReadyRead";
    if (m_reply != nullptr) {
        Q_EMIT httpData(m_reply->readAll());
    }
}

// Each progress signal first checks the announced length against the cap, then moves the available
// bytes to the file, then reports the fraction.
void DownloadHttpHandle::OnDownloadProgress(qlonglong readyBytes, qlonglong totalBytes) {
    LOG(kLogInfo) << "DownloadHttpHandle::OnDownloadProgress readyBytes =" << readyBytes
                  << "  totalBytes = " << totalBytes;
    if (m_failed || m_reply == nullptr) {
        return;
    }
    // An unknown total of -1 never trips this check; the cap is then enforced byte by byte in
    // writeAvailable.
    if (totalBytes > m_maxBytes) {
        failWith(QStringLiteral("the server announces %1 bytes, more than %2")
                     .arg(totalBytes)
                     .arg(m_maxBytes));
        return;
    }
    if (!writeAvailable()) {
        failWith(QStringLiteral("the body cannot be stored"));
        return;
    }
    m_receivedBytes = readyBytes;
    m_totalBytes = totalBytes;
    // An announced length of 0 fails the download, and the -1 tells the dialog an error happened;
    // the loop keeps running until finished arrives and finds m_failed set.
    if (totalBytes == 0) {
        LOG(kLogError) << "DownloadHttpHandle: the server announced an empty body";
        fail();
        Q_EMIT sgDownloadProgress(-1);
    } else if (totalBytes > 0) {
        // Example: 3,000,000 of 12,000,000 bytes emits 0.25, which the dialog shows as 25%.
        Q_EMIT sgDownloadProgress(static_cast<float>(readyBytes) / static_cast<float>(totalBytes));
    }
    // With no total the dialog keeps its last progress text.
}

// The checks run in order, and the first one that fails names the problem: transport error, status
// outside 200 to 299, final URL not http(s), remaining bytes not storable, length mismatch, empty
// body, and finally the rename.
void DownloadHttpHandle::OnHttpFinished(QNetworkReply* reply) {
    LOG(kLogError) << "DownloadHttpHandle::OnHttpFinished";
    if (reply != m_reply) {
        return;
    }
    m_timer->stop();
    // An earlier failure has already cleared the result and removed the file, so only the loop
    // needs ending.
    if (m_failed) {
        exitLoop();
        return;
    }
    QString problem;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const int code = status.toInt();
    if (reply->error() != QNetworkReply::NoError) {
        problem = QStringLiteral("network error: ") + reply->errorString();
    } else if (!status.isValid() || code < 200 || code > 299) {
        problem = QStringLiteral("HTTP status %1").arg(code);
    } else if (!isHttpUrl(reply->url())) {
        problem = QStringLiteral("redirected to a non-http URL: ") + reply->url().toString();
    } else if (!writeAvailable()) {
        problem = QStringLiteral("cannot write ") + m_file.fileName();
    } else if (m_totalBytes >= 0 && m_writtenBytes != m_totalBytes) {
        problem =
            QStringLiteral("incomplete body: %1 of %2 bytes").arg(m_writtenBytes).arg(m_totalBytes);
    } else if (m_writtenBytes == 0) {
        problem = QStringLiteral("empty body");
    } else if (!finishFile()) {
        problem = QStringLiteral("cannot store the download as ") + m_targetPath;
    }
    if (!problem.isEmpty()) {
        failWith(problem);
        return;
    }
    // The result is set before the loop is told to end, so startRequest returns it; httpFinished
    // is still emitted inside the nested loop.
    m_result.append(kSuccess);
    exitLoop();
    Q_EMIT httpFinished();
}

// Only the first error counts; aborting in failWith also raises errorOccurred, and that signal
// returns early here because m_failed is already set.
void DownloadHttpHandle::OnError(QNetworkReply::NetworkError code) {
    LOG(kLogError) << "DownloadHttpHandle::OnError.. " << static_cast<int>(code) << " "
                   << (m_reply != nullptr ? m_reply->errorString() : QString());
    if (m_failed) {
        return;
    }
    m_timer->stop();
    fail();
    exitLoop();
    Q_EMIT sgError();
}

void DownloadHttpHandle::handleTimeOut() {
    LOG(kLogError) << "DownloadHttpHandle::handleTimeOut..";
    m_timer->stop();
    fail();
    exitLoop();
}

// The failure is marked before abort, so the finished and error signals that abort raises see
// m_failed and return early.
void DownloadHttpHandle::failWith(const QString& problem) {
    LOG(kLogError) << "DownloadHttpHandle: download failed, " << problem;
    fail();
    if (m_reply != nullptr && m_reply->isRunning()) {
        m_reply->abort();
    }
    exitLoop();
    Q_EMIT sgError();
}

void DownloadHttpHandle::onRedirected(const QUrl& to) {
    // The installer comes from the host it was offered on, and never over a
    // less safe connection than it was asked for.
    const QUrl from = m_request->url();
    const bool downgrade = from.scheme().toLower() == QLatin1String("https") &&
                           to.scheme().toLower() != QLatin1String("https");
    if (!isHttpUrl(to) || to.host().compare(from.host(), Qt::CaseInsensitive) != 0 || downgrade) {
        failWith(QStringLiteral("redirected elsewhere: ") + to.toString(QUrl::RemoveUserInfo));
        return;
    }
    // Emitting redirectAllowed on the reply lets Qt follow this hop.
    Q_EMIT m_reply->redirectAllowed();
}

// A second call finds the file already closed and removed, so only the flag and the result are set
// again.
void DownloadHttpHandle::fail() {
    m_failed = true;
    m_result.clear();
    if (m_file.isOpen()) {
        m_file.close();
    }
    m_file.remove();
}

// Returns false only for a closed file, a body over the cap or a short write; having no data
// available counts as success.
bool DownloadHttpHandle::writeAvailable() {
    if (!m_file.isOpen()) {
        return false;
    }
    // What is there, up to one byte past what the cap leaves (QIODevice::read
    // sets aside the whole size asked for, whatever comes).
    const QByteArray data =
        m_reply->read(qMin(m_reply->bytesAvailable(), m_maxBytes - m_writtenBytes + 1));
    if (data.isEmpty()) {
        return true;
    }
    // Example: with a cap of 100, 95 bytes written and 10 available, it reads min(10, 6) = 6
    // bytes, and 95 + 6 > 100 fails; reading one byte past the room left is what reveals the
    // overflow.
    if (m_writtenBytes + data.size() > m_maxBytes) {
        LOG(kLogError) << "DownloadHttpHandle: the body is larger than " << m_maxBytes << " bytes";
        return false;
    }
    const qint64 written = m_file.write(data);
    if (written != data.size()) {
        LOG(kLogError) << "DownloadHttpHandle: write to " << m_file.fileName()
                       << " failed: " << m_file.errorString();
        return false;
    }
    m_writtenBytes += written;
    return true;
}

// The side file is flushed and closed before the rename, and an existing target is removed first
// because QFile::rename does not overwrite.
bool DownloadHttpHandle::finishFile() {
    if (!m_file.flush()) {
        LOG(kLogError) << "DownloadHttpHandle: flush of " << m_file.fileName()
                       << " failed: " << m_file.errorString();
        return false;
    }
    m_file.close();
    // Closing can report a write error that flush did not.
    if (m_file.error() != QFileDevice::NoError) {
        return false;
    }
    if (QFile::exists(m_targetPath) && !QFile::remove(m_targetPath)) {
        LOG(kLogError) << "DownloadHttpHandle: cannot replace " << m_targetPath;
        return false;
    }
    if (!m_file.rename(m_targetPath)) {
        LOG(kLogError) << "DownloadHttpHandle: rename to " << m_targetPath
                       << " failed: " << m_file.errorString();
        return false;
    }
    return true;
}

// m_done lets startRequest skip exec when the download ended before the loop started.
void DownloadHttpHandle::exitLoop() {
    m_done = true;
    m_loop->exit(0);
}
