// The page's calls for recording downloads and the download folder, carried
// out by RecordingDownloads.
#include <QDesktopServices>
#include <QUrl>

#include <utility>

#include "base/logger.h"
#include "base/utils.h"
#include "ptt/ptt_server.h"
#include "ptt/recording_downloads.h"

void PttServer::m_download_file(QString silk_url_list, QString save_name_list, QString group_name) {
    LOG(1) << "m_download_file, url:" << silk_url_list.toStdString()
           << ", save_name:" << save_name_list.toStdString()
           << ", group_name:" << group_name.toStdString();
    downloadFiles(std::move(silk_url_list), std::move(save_name_list), std::move(group_name));
}

void PttServer::downloadFiles(QString silk_url_list, QString save_name_list, QString group_name) {
    // URLs and save names enter the paths as UTF-8, the group name in the
    // system's 8-bit encoding.
    downloads_->download(silk_url_list.toUtf8().toStdString(),
                         save_name_list.toUtf8().toStdString(),
                         group_name.toLocal8Bit().toStdString(), [this](bool ok) {
                             postToPage([ok] { return page::downloadDone(ok ? "1" : "0"); });
                         });
}

void PttServer::m_open_file_manager() {
    postToGui([this] {
        // The folder the downloads go to, whatever the working directory.
        const std::string folder = downloads_->folder();
        makeDirs(folder);
        const QUrl url = QUrl::fromLocalFile(QString::fromLocal8Bit(folder.c_str()));
        QDesktopServices::openUrl(url);
        LOG(1) << "m_open_file_manager, path:" << url.toString().toStdString();
    });
}

void PttServer::setDownloadStallLimitForTest(long ms) {
    RecordingDownloads::Options options;
    options.stallLimitMs = ms;
    downloads_ = std::make_unique<RecordingDownloads>(options);
}
