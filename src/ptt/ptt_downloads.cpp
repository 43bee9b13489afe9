// Recording downloads and the download folder.
#include <QDesktopServices>
#include <QUrl>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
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
// Files of work, in a folder of each group's beside the download folder:
// no save name or group name reaches it, so what the sweep finds there is
// the client's own, never a file the user saved.
const char* const kWorkFolder = "recording/.unfinished";
const char* const kSilkSuffix = ".silk";
const char* const kMp3Suffix = ".mp3";
// Our files in progress in a group's folder of work: this, six random
// letters or digits and the suffix.
const char* const kPartPrefix = ".download-";
constexpr size_t kPartUnique = 6;
constexpr int kNameAttempts = 100;
// Far above any real recording (an hour is under 10 MB).
constexpr int64_t kMaxRecordingBytes = 64 * 1024 * 1024;
// A file in progress that nothing has written for this long was left by a
// client that ended mid-way: the one kept under its name, the MP3 file, is
// made when its conversion starts and written all through it.
constexpr time_t kStaleAfterSec = 600;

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

// A file of work in progress, open for reading and writing.
struct TemporaryFile {
    std::string path;
    FILE* file = nullptr;
};

// Creates a new empty file "<folder>/.download-XXXXXX<suffix>" (six random
// letters or digits) for work in progress and opens it, with the mode any
// new file of the user's gets (mkstemps would let only the owner read it,
// and an MP3 file keeps its mode when it is renamed into place); no file
// when none can be created. It is only ever used through the stream
// returned: its name, reopened, could by then lead somewhere else.
TemporaryFile makeTemporaryFile(const std::string& folder, const char* suffix) {
    static constexpr char kChars[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device seed;
    std::mt19937 random(seed());
    std::uniform_int_distribution<size_t> pick(0, sizeof kChars - 2);
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        std::string path = folder + "/" + kPartPrefix;
        for (size_t i = 0; i < kPartUnique; ++i) {
            path += kChars[pick(random)];
        }
        path += suffix;
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno == EEXIST) {
            continue;
        }
        if (fd < 0) {
            break;
        }
        FILE* file = ::fdopen(fd, "w+b");
        if (file == nullptr) {
            ::close(fd);
            removeFile(path);
            break;
        }
        return {path, file};
    }
    return {};
}

// A name makeTemporaryFile gives.
bool isTemporaryName(const std::string& name) {
    const size_t prefix = std::strlen(kPartPrefix);
    if (name.compare(0, prefix, kPartPrefix) != 0 || name.size() < prefix + kPartUnique) {
        return false;
    }
    for (size_t i = prefix; i < prefix + kPartUnique; ++i) {
        if (!std::isalnum(static_cast<unsigned char>(name[i]))) {
            return false;
        }
    }
    const std::string suffix = name.substr(prefix + kPartUnique);
    return suffix == kSilkSuffix || suffix == kMp3Suffix;
}

// Removes the files in progress that a client killed mid-way left in its
// folder of work.
void removeStaleTemporaryFiles(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        return;
    }
    const time_t now = std::time(nullptr);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        const std::string path = folder + "/" + name;
        struct stat info {};
        if (!isTemporaryName(name) || ::lstat(path.c_str(), &info) != 0 ||
            !S_ISREG(info.st_mode) || now - info.st_mtime < kStaleAfterSec) {
            continue;
        }
        if (removeFile(path) == 0) {
            LOG(1) << "m_download_file, removed an unfinished download: " << path;
        }
    }
    ::closedir(dir);
}

}  // namespace

void PttServer::initDownloads() {
    // A download that moves goes on however long it takes (an hour's
    // recording on a slow link); one that stalls ends at the client's stall
    // limit.
    httpClient = new HttpClient;
    httpClient->setMaxBodyBytes(kMaxRecordingBytes);
    transcoder = new AudioTranscoding;
    makeDirs(getExeDir() + kDownloadFolder + "/");
    // Batches run one after another on a thread of their own, so that slow
    // downloads hold up neither the pings nor the group entry.
    downloadThread = new TaskThread;
    downloadThread->syncInvoke([] { setThreadName("download_thread"); });
}

void PttServer::stopDownloads() {
    // A download under way is abandoned, and batches still queued end at
    // once, rather than holding up the client's end.
    httpClient->cancel();
    delete downloadThread;
    downloadThread = nullptr;
}

void PttServer::m_download_file(QString silk_url_list, QString save_name_list, QString group_name) {
    LOG(1) << "m_download_file, url:" << silk_url_list.toStdString()
           << ", save_name:" << save_name_list.toStdString()
           << ", group_name:" << group_name.toStdString();
    downloadThread->post([this, silk_url_list, save_name_list, group_name] {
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
    const std::string workFolder = getExeDir() + kWorkFolder + "/" + group;
    if (!makeDirs(workFolder)) {
        LOG(3) << "m_download_file, cannot create the folder " << workFolder;
        return false;
    }
    removeStaleTemporaryFiles(workFolder);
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
        const std::string mp3Path = folder + "/" + names[i];
        if (!downloadOne(url, workFolder, mp3Path)) {
            return false;
        }
    }
    return true;
}

bool PttServer::downloadOne(const std::string& url, const std::string& workFolder,
                            const std::string& mp3Path) {
    // The recording is written and read back through its stream alone and
    // has no name from the moment it is made: nothing can be put in its
    // place, no sweep can take it however long the download runs, and it is
    // gone when closed, also when the client is killed.
    const TemporaryFile silk = makeTemporaryFile(workFolder, kSilkSuffix);
    if (silk.file == nullptr) {
        LOG(3) << "m_download_file, cannot create a file in " << workFolder;
        return false;
    }
    removeFile(silk.path);
    const HttpResult download = httpClient->download(url, silk.file);
    if (!download.ok) {
        LOG(3) << "m_download_file, url:" << url << " download failed, err_msg:"
               << download.error;
        std::fclose(silk.file);
        return false;
    }
    // The conversion goes to a file of its own in the folder of work; it
    // replaces one of the save name only once it is whole, so a failure
    // leaves an earlier one as it was.
    const TemporaryFile part = makeTemporaryFile(workFolder, kMp3Suffix);
    if (part.file == nullptr) {
        LOG(3) << "m_download_file, cannot create a file in " << workFolder;
        std::fclose(silk.file);
        return false;
    }
    bool ok = transcoder->silk_to_mp3(UniqueFile(silk.file), UniqueFile(part.file), url);
    if (ok && std::rename(part.path.c_str(), mp3Path.c_str()) != 0) {
        LOG(3) << "m_download_file, cannot save " << mp3Path << ": " << std::strerror(errno);
        ok = false;
    }
    if (!ok) {
        removeFile(part.path);
    }
    return ok;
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

void PttServer::setDownloadStallLimitForTest(long ms) { httpClient->setStallLimitMs(ms); }
