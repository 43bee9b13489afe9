// Recording downloads and the download folder.
#include <QDesktopServices>
#include <QUrl>

#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/logger.h"
#include "base/task_thread.h"
#include "base/utils.h"
#include "media/sink/audio_transcoding.h"
#include "net/http_client.h"
#include "ptt/ptt_server.h"

namespace {

const char* const kDownloadFolder = "recording/download";
const char* const kSilkSuffix = ".silk";
// Downloads run on "api_thread" ahead of the heartbeat: a server that
// trickles bytes gets this long for one file.
constexpr long kFileTimeLimitMs = 60000;

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A name from the page that becomes one path component under the download
// folder: no separator and no control character, and something left once
// surrounding blanks and dots are taken off (so neither "." nor ".." nor a
// name that a file system would shorten to one of them).
bool isSafeComponent(const std::string& name) {
    for (const unsigned char c : name) {
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) {
            return false;
        }
    }
    const size_t first = name.find_first_not_of(" .");
    return first != std::string::npos;
}

// Creates a new empty file with a unique name in folder for a download in
// progress; "" when none can be created.
std::string makeTemporaryFile(const std::string& folder) {
    std::string path = folder + "/.download-XXXXXX" + kSilkSuffix;
    const int fd = ::mkstemps(path.data(), static_cast<int>(std::strlen(kSilkSuffix)));
    if (fd < 0) {
        return "";
    }
    ::close(fd);
    return path;
}

}  // namespace

void PttServer::initDownloads() {
    httpClient = new HttpClient;
    httpClient->setTimeLimitMs(kFileTimeLimitMs);
    transcoder = new AudioTranscoding;
    makeDirs(getExeDir() + kDownloadFolder + "/");
}

void PttServer::m_download_file(QString silk_url_list, QString save_name_list, QString group_name) {
    LOG(1) << "m_download_file, url:" << silk_url_list.toStdString()
           << ", save_name:" << save_name_list.toStdString()
           << ", group_name:" << group_name.toStdString();
    apiThread->post([this, silk_url_list, save_name_list, group_name] {
        downloadFiles(silk_url_list, save_name_list, group_name);
    });
}

void PttServer::downloadFiles(const QString& urlList, const QString& nameList,
                              const QString& groupName) {
    const bool ok = downloadBatch(urlList, nameList, groupName);
    postToPage([ok] { return page::downloadDone(ok ? "1" : "0"); });
}

bool PttServer::downloadBatch(const QString& urlList, const QString& nameList,
                              const QString& groupName) {
    const std::vector<std::string> urls = splitString(urlList.toUtf8().toStdString(), ";");
    const std::vector<std::string> names = splitString(nameList.toUtf8().toStdString(), ";");

    // The group's folder; no group name means the download folder itself.
    const std::string group = groupName.toLocal8Bit().toStdString();
    if (!group.empty() && !isSafeComponent(group)) {
        LOG(3) << "m_download_file, group name refused:" << group;
        return false;
    }
    const std::string folder = getExeDir() + kDownloadFolder + "/" + group;
    if (!makeDirs(folder)) {
        LOG(3) << "m_download_file, cannot create the folder " << folder;
        return false;
    }
    if (urls.size() != names.size()) {
        LOG(3) << "m_download_file, url size != name size";
        return false;
    }

    for (size_t i = 0; i < urls.size(); ++i) {
        const std::string& url = urls[i];
        if (!endsWith(url, kSilkSuffix)) {
            LOG(3) << "m_download_file, filename is not silk, filename:" << url;
            return false;
        }
        if (url.rfind('/') == std::string::npos) {
            LOG(3) << "m_download_file, url:" << url << " extract filename failed";
            return false;
        }
        if (!isSafeComponent(names[i])) {
            LOG(3) << "m_download_file, save name refused:" << names[i];
            return false;
        }
        // The recording goes to a name of its own, never to a file the user
        // keeps there, nor to the MP3 file it becomes.
        const std::string silkPath = makeTemporaryFile(folder);
        if (silkPath.empty()) {
            LOG(3) << "m_download_file, cannot create a file in " << folder;
            return false;
        }
        const std::string mp3Path = folder + "/" + names[i];
        const HttpResult download = httpClient->download(url, silkPath);
        if (!download.ok) {
            LOG(3) << "m_download_file, url:" << url << " download failed, err_msg:"
                   << download.error;
            removeFile(silkPath);
            return false;
        }
        const bool converted = transcoder->silk_to_mp3(silkPath, mp3Path);
        removeFile(silkPath);
        if (!converted) {
            return false;
        }
    }
    return true;
}

void PttServer::m_open_file_manager() {
    postToGui([] {
        // The folder the downloads go to, whatever the working directory.
        const std::string folder = getExeDir() + kDownloadFolder;
        makeDirs(folder);
        const QUrl url = QUrl::fromLocalFile(QString::fromLocal8Bit(folder.c_str()));
        QDesktopServices::openUrl(url);
        LOG(1) << "m_open_file_manager, path:" << url.toString().toStdString();
    });
}

void PttServer::setDownloadTimeLimitForTest(long ms) { httpClient->setTimeLimitMs(ms); }
