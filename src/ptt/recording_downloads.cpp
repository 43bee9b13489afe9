#include "ptt/recording_downloads.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/logger.h"
#include "base/task_thread.h"
#include "base/utils.h"
#include "media/sink/audio_transcoding.h"
#include "ptt/download_limits.h"
#include "ptt/work_file.h"

namespace {

const char* const kSilkSuffix = ".silk";
const char* const kMp3Suffix = ".mp3";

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

std::string rootOf(const RecordingDownloads::Options& options) {
    return options.root.empty() ? getExeDir() : options.root;
}

}  // namespace

RecordingDownloads::RecordingDownloads(Options options)
    : options_(std::move(options)),
      downloadFolder_(rootOf(options_) + "recording/download"),
      workRoot_(rootOf(options_) + "recording/.unfinished"),
      http_(std::make_unique<HttpClient>()),
      transcoder_(std::make_unique<AudioTranscoding>()) {
    // A download that moves goes on however long it takes (an hour's
    // recording on a slow link); one that stalls ends at the stall limit.
    http_->setStallLimitMs(options_.stallLimitMs);
    http_->setMaxBodyBytes(kMaxRecordingBytes);
    makeDirs(downloadFolder_ + "/");
    thread_ = std::make_unique<TaskThread>();
    thread_->syncInvoke([] { setThreadName("download_thread"); });
}

RecordingDownloads::~RecordingDownloads() {
    http_->cancel();
    thread_.reset();
}

void RecordingDownloads::download(std::string urls, std::string names, std::string group,
                                  Done done) {
    thread_->post([this, urls = std::move(urls), names = std::move(names),
                   group = std::move(group), done = std::move(done)] {
        done(batch(urls, names, group));
    });
}

bool RecordingDownloads::batch(const std::string& urlList, const std::string& nameList,
                               const std::string& group) {
    // What a client killed mid-way left, in every group's folder of work.
    sweepWorkFolders(workRoot_);

    const std::vector<std::string> urls = splitString(urlList, ";");
    const std::vector<std::string> names = splitString(nameList, ";");
    // The group's folder; no group name means the download folder itself.
    if (!group.empty() && !isSafeComponent(group)) {
        LOG(3) << "m_download_file, group name refused:" << group;
        return false;
    }
    const std::string folder = downloadFolder_ + "/" + group;
    if (!makeDirs(folder)) {
        LOG(3) << "m_download_file, cannot create the folder " << folder;
        return false;
    }
    if (urls.size() != names.size()) {
        LOG(3) << "m_download_file, url size != name size";
        return false;
    }
    const std::string workFolder = workRoot_ + "/" + group;
    bool ok = true;
    for (size_t i = 0; ok && i < urls.size(); ++i) {
        const std::string& url = urls[i];
        if (!endsWith(url, kSilkSuffix)) {
            LOG(3) << "m_download_file, filename is not silk, filename:" << url;
            ok = false;
        } else if (url.rfind('/') == std::string::npos) {
            LOG(3) << "m_download_file, url:" << url << " extract filename failed";
            ok = false;
        } else if (!isSafeComponent(names[i])) {
            LOG(3) << "m_download_file, save name refused:" << names[i];
            ok = false;
        } else {
            ok = downloadOne(url, folder, workFolder, folder + "/" + names[i]);
        }
    }
    // The group's folder of work, when the batch needed it, goes once it
    // is empty.
    if (!group.empty()) {
        ::rmdir(workFolder.c_str());
    }
    return ok;
}

bool RecordingDownloads::downloadOne(const std::string& url, const std::string& folder,
                                     const std::string& workFolder, const std::string& mp3Path) {
    // The recording is written and read back through its stream alone and
    // has no name while it is: nothing can be put in its place, no sweep can
    // take it however long the download runs, and it is gone when closed,
    // also when the client is killed.
    WorkFile silk;
    if (options_.unnamedFiles) {
        silk = WorkFile::unnamed(folder, kSilkSuffix);
    }
    if (!silk.valid()) {
        silk = WorkFile::named(workFolder, kSilkSuffix);
        silk.dropName();
    }
    UniqueFile silkStream = silk.stream();
    if (!silkStream) {
        LOG(3) << "m_download_file, cannot create a file in " << workFolder << ": "
               << std::strerror(errno);
        return false;
    }
    const HttpResult download = http_->download(url, silkStream.get());
    if (!download.ok) {
        LOG(3) << "m_download_file, url:" << url << " download failed, err_msg:"
               << download.error;
        return false;
    }
    // A part of the recording, or something else in its place, is no
    // recording to save.
    if (!bringsTheWholeFile(download.status)) {
        LOG(3) << "m_download_file, url:" << url << " download failed, err_msg:HTTP "
               << download.status;
        return false;
    }
    // The conversion goes to a file of its own on the save name's file
    // system, which replaces the save name only once it is whole, so a
    // failure leaves an earlier file as it was. Where that file system
    // refuses unnamed files, it is named in the group's folder of work if
    // that is on the same mount, and beside the save name if not.
    WorkFile mp3;
    if (options_.unnamedFiles) {
        mp3 = WorkFile::unnamed(folder, kMp3Suffix);
    }
    if (!mp3.valid()) {
        makeDirs(workFolder);
        mp3 = WorkFile::named(onOneMount(folder, workFolder) ? workFolder : folder,
                              kMp3Suffix);
    }
    UniqueFile mp3Stream = mp3.stream();
    if (!mp3Stream) {
        LOG(3) << "m_download_file, cannot create a file for " << mp3Path << ": "
               << std::strerror(errno);
        return false;
    }
    if (!transcoder_->silk_to_mp3(std::move(silkStream), std::move(mp3Stream), url)) {
        return false;
    }
    // Where the group's folder of work is on the save name's mount, the
    // conversion passes through it on its way to the save name: a kill on
    // the way leaves it where the sweep finds it.
    if (!mp3.saveAs(mp3Path, workFolder)) {
        LOG(3) << "m_download_file, cannot save " << mp3Path << ": " << std::strerror(errno);
        return false;
    }
    return true;
}
