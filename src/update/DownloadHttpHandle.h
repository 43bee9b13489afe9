#pragma once

#include <QByteArray>
#include <QFile>
#include <QNetworkReply>
#include <QObject>
#include <QString>
#include <QUrl>

class QEventLoop;
class QNetworkAccessManager;
class QNetworkRequest;
class QTimer;

// Downloads one URL into a file with Qt's network access manager. The body is
// written to "<path>.dl" and renamed to the path once the whole body has
// arrived; startRequest() runs a nested event loop until the transfer ends.
class DownloadHttpHandle : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kSuccess = "seccess";
    // Far above any installer of ours.
    static constexpr qint64 kDefaultMaxBytes = 512LL * 1024 * 1024;

    explicit DownloadHttpHandle(QObject* parent = nullptr);
    ~DownloadHttpHandle() override;

    // Whether url is an http or https URL with a host.
    static bool isHttpUrl(const QUrl& url);

    // The most a download may bring; a larger one fails.
    void setMaxBytes(qint64 bytes) { m_maxBytes = bytes; }

    // Downloads url (http or https only; redirects are followed on the URL's
    // own host, never from https to http) into path. Returns "seccess" when
    // the file is complete under path, and an empty result on any failure
    // (bad URL, file not writable, network or HTTP error, non-2xx status,
    // a redirect elsewhere, a body short or over the size cap, failed write
    // or rename).
    QByteArray startRequest(const QString& url, const QString& path);

    // Makes the running reply ignore SSL errors.
    void ignoreSslErrors();

Q_SIGNALS:
    void httpFinished();
    void httpData(QByteArray data);
    void sgError();
    void sgDownloadProgress(float fProcess);

public Q_SLOTS:
    void OnHttpReadyRead();
    void OnDownloadProgress(qlonglong readyBytes = 0, qlonglong totalBytes = 0);
    void OnHttpFinished(QNetworkReply* reply);
    void OnError(QNetworkReply::NetworkError code);
    void handleTimeOut();

private:
    void fail();
    void failWith(const QString& problem);
    void onRedirected(const QUrl& to);
    bool writeAvailable();
    bool finishFile();
    void exitLoop();

    QUrl m_url;
    QNetworkAccessManager* m_manager = nullptr;
    QNetworkReply* m_reply = nullptr;
    QNetworkRequest* m_request = nullptr;
    QEventLoop* m_loop = nullptr;
    QTimer* m_timer = nullptr;
    QByteArray m_result;
    QFile m_file;
    QString m_targetPath;
    qint64 m_receivedBytes = 0;
    qint64 m_totalBytes = -1;
    qint64 m_writtenBytes = 0;
    qint64 m_maxBytes = kDefaultMaxBytes;
    bool m_failed = false;
    bool m_done = false;
};
