#pragma once

#include <QObject>
#include <QSaveFile>
#include <QString>

#include <cstdint>

class QNetworkReply;
class QUrl;

// One broadcast fetched into its file: the reply's body goes to the file as
// it arrives (never held whole in memory), no more than a cap of it, and the
// file takes its name only once the body came whole. Lives as a child of
// its reply; the reply's finished() is the owner's to handle, which then
// calls finish().
class BroadcastDownload : public QObject {
    Q_OBJECT
public:
    // Whether a broadcast may be fetched from url: http or https with a host.
    static bool acceptsUrl(const QUrl& url);

    // Starts taking the reply's body into path (written aside until it is
    // whole); a reply announcing more than maxBytes, or bringing more, is
    // aborted. login: whose broadcast it is, for the owner.
    BroadcastDownload(QNetworkReply* reply, const QString& path, int64_t maxBytes, uint64_t login);

    uint64_t login() const { return login_; }
    // The download this reply carries, if any.
    static BroadcastDownload* of(QNetworkReply* reply);

    // Ends the fetch, whatever it has brought: the reply is aborted, and
    // finish() then leaves the path as it was.
    void stop();

    // Once the reply finished: true when it succeeded (no error, a status
    // whose body is the whole broadcast, an http(s) URL after redirects,
    // the whole announced body within the cap) and its body now stands
    // under the path. Otherwise the path is left as it was, and why is
    // logged.
    bool finish();

private:
    void take();
    void refuse(const QString& why);

    QNetworkReply* reply_;
    QSaveFile file_;
    const int64_t maxBytes_;
    const uint64_t login_;
    int64_t written_ = 0;
    QString failure_;
};
