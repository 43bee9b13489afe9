/*
 * Streams an HTTP reply's body into a QSaveFile under a size cap, and gives the file its name only
 * when the whole body is in. The constructor opens the file and hooks the reply: metaDataChanged
 * refuses an announced length above the cap, and readyRead feeds take(), which writes what
 * arrives. refuse() keeps the first failure, discards the partial file and aborts the reply. The
 * owner calls finish() once the reply ended; it drains the rest, checks the reply and commits.
 */
#include "ptt/broadcast_download.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include "base/logger.h"
#include "ptt/download_limits.h"

namespace {
// What Qt may hold of the body between two reads.
constexpr qint64 kReadBufferBytes = 256 * 1024;
}  // namespace

bool BroadcastDownload::acceptsUrl(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
           !url.host().isEmpty();
}

BroadcastDownload::BroadcastDownload(QNetworkReply* reply, const QString& path, int64_t maxBytes,
                                     uint64_t login)
    : QObject(reply), reply_(reply), file_(path), maxBytes_(maxBytes), login_(login) {
    // Limits what Qt buffers of the body between two take() calls.
    reply_->setReadBufferSize(kReadBufferBytes);
    // When the file cannot be opened no signal is connected and the reply is aborted; finish()
    // then reports that reason.
    if (!file_.open(QIODevice::WriteOnly)) {
        refuse(QStringLiteral("cannot write ") + path + QStringLiteral(": ") + file_.errorString());
        return;
    }
    connect(reply_, &QNetworkReply::metaDataChanged, this, [this] {
        const QVariant length = reply_->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > maxBytes_) {
            refuse(QStringLiteral("it announces %1 bytes, more than %2")
                       .arg(length.toLongLong())
                       .arg(maxBytes_));
        }
    });
    connect(reply_, &QNetworkReply::readyRead, this, &BroadcastDownload::take);
}

BroadcastDownload* BroadcastDownload::of(QNetworkReply* reply) {
    return reply->findChild<BroadcastDownload*>(QString(), Qt::FindDirectChildrenOnly);
}

void BroadcastDownload::take() {
    if (!failure_.isEmpty()) {
        return;
    }
    // All that is there, or one byte past what the cap leaves: enough to
    // know the body is too large without holding more of it. (QIODevice::read
    // sets aside the whole size asked for, whatever comes.)
    const QByteArray data =
        reply_->read(qMin<int64_t>(reply_->bytesAvailable(), maxBytes_ - written_ + 1));
    if (written_ + data.size() > maxBytes_) {
        refuse(QStringLiteral("it brings more than %1 bytes").arg(maxBytes_));
        return;
    }
    if (file_.write(data) != data.size()) {
        refuse(QStringLiteral("cannot write ") + file_.fileName() + QStringLiteral(": ") +
               file_.errorString());
        return;
    }
    written_ += data.size();
}

void BroadcastDownload::refuse(const QString& why) {
    // Only the first reason is kept; later calls change nothing.
    if (!failure_.isEmpty()) {
        return;
    }
    failure_ = why;
    file_.cancelWriting();
    // Not from inside the reply's own signal: it finishes afterwards.
    QMetaObject::invokeMethod(reply_, &QNetworkReply::abort, Qt::QueuedConnection);
}

void BroadcastDownload::stop() { refuse(QStringLiteral("stopped while it was fetched")); }

bool BroadcastDownload::finish() {
    // Data that arrived after the last readyRead is written before the checks.
    take();
    const QVariant status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const QVariant length = reply_->header(QNetworkRequest::ContentLengthHeader);
    if (failure_.isEmpty()) {
        if (reply_->error() != QNetworkReply::NoError) {
            failure_ = QStringLiteral("download failed: ") + reply_->errorString();
        } else if (!status.isValid() || !bringsTheWholeFile(status.toInt())) {
            failure_ = QStringLiteral("HTTP status %1").arg(status.toInt());
        } else if (!acceptsUrl(reply_->url())) {
            failure_ = QStringLiteral("redirected to ") + reply_->url().toString();
        } else if (length.isValid() && length.toLongLong() != written_) {
            failure_ = QStringLiteral("incomplete: %1 of %2 bytes")
                           .arg(written_)
                           .arg(length.toLongLong());
        } else if (!file_.commit()) {
            failure_ = QStringLiteral("cannot write ") + file_.fileName() + QStringLiteral(": ") +
                       file_.errorString();
        }
    }
    if (!failure_.isEmpty()) {
        file_.cancelWriting();
        // User info is removed so any credentials in the URL stay out of the log.
        LOG(3) << "broadcast of " << reply_->url().toString(QUrl::RemoveUserInfo).toStdString()
               << " not played: " << failure_.toStdString();
        return false;
    }
    return true;
}
