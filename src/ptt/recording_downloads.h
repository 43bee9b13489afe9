#pragma once

// Recording downloads: batches of SILK recordings fetched over HTTP and
// saved as MP3 files under "recording/download/<group>/", one batch after
// another on a thread of their own ("download_thread"), so that slow
// downloads hold up nothing else. Each recording is saved whole or not at
// all: it is downloaded and converted in files of work (work_file.h), and
// an earlier file of its save name stays as it was until the new one takes
// its place. The named files of work that a client killed mid-way leaves
// in "recording/.unfinished/" are swept at each batch's start.

#include <functional>
#include <memory>
#include <string>

#include "net/http_client.h"

class AudioTranscoding;
class TaskThread;

class RecordingDownloads {
public:
    struct Options {
        // The folder that holds "recording/"; "" for the executable's.
        std::string root;
        // How long a download may go without moving a byte.
        long stallLimitMs = HttpClient::kDefaultStallLimitMs;
        // False: files of work are made as where the file system refuses
        // unnamed files (for tests).
        bool unnamedFiles = true;
    };
    // The answer to a batch: true when every recording of it was saved.
    using Done = std::function<void(bool ok)>;

    // Creates the download folder and starts "download_thread".
    explicit RecordingDownloads(Options options);
    // Abandons the download under way (within about a second); batches
    // still queued end at once, each with its answer.
    ~RecordingDownloads();

    RecordingDownloads(const RecordingDownloads&) = delete;
    RecordingDownloads& operator=(const RecordingDownloads&) = delete;

    // Queues a batch: urls and names separated by ";", in the same order,
    // as UTF-8 bytes; group in the system's 8-bit encoding ("" saves into
    // the download folder itself). done runs on "download_thread" at the
    // batch's end.
    void download(std::string urls, std::string names, std::string group, Done done);

    // The folder of all groups' downloads, without a trailing "/".
    const std::string& folder() const { return downloadFolder_; }

private:
    bool batch(const std::string& urls, const std::string& names, const std::string& group);
    bool downloadOne(const std::string& url, const std::string& folder,
                     const std::string& workFolder, const std::string& mp3Path);

    const Options options_;
    const std::string downloadFolder_;
    // Named files of work, one folder for each group, where no save name or
    // group name reaches.
    const std::string workRoot_;
    std::unique_ptr<HttpClient> http_;
    std::unique_ptr<AudioTranscoding> transcoder_;
    std::unique_ptr<TaskThread> thread_;
};
