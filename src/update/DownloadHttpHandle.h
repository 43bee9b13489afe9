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

    explicit DownloadHttpHandle(QObject* parent = nullptr);
    ~DownloadHttpHandle() override;

    // Downloads url (http or https only; redirects are followed) into path.
    // Returns "seccess" when the file is complete under path, and an empty
    // result on any failure (bad URL, file not writable, network or HTTP
    // error, non-2xx status, short body, failed write or rename).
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
    bool m_failed = false;
    bool m_done = false;
};
