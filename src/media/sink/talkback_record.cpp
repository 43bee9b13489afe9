#include "media/sink/talkback_record.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "base/logger.h"
#include "base/task_thread.h"
#include "base/utils.h"
#include "media/device/media_global.h"
#include "media/sink/mp3_file_writer.h"
#include "media/sink/silk_file_writer.h"
#include "modules/audio_mixer/audio_mixer_impl.h"
#include "net/http_client.h"

namespace {

// The mixed time between two catch-up checks.
constexpr int64_t kCheckEveryMs = 2000;
// At most this much lag is made up at one check; more (a suspended machine)
// is given up rather than mixed as one long burst of silence.
constexpr int64_t kMaxCatchUpMs = 2000;
// Each FIFO keeps at most this much audio; older audio makes room.
constexpr int64_t kFifoMs = 2000;
// A file is deleted unuploaded at its fourth failed upload.
constexpr uint64_t kMaxUploadFailures = 3;
// The upload server's answer is a short text; a longer one is refused
// rather than read into memory.
constexpr int64_t kMaxReplyBytes = 64 * 1024;
// Numbered names tried when the plain name of a second is taken.
constexpr int kNameAttempts = 100;

// Creates path as a new, empty file open for writing; none, with errno
// telling why, when it cannot.
UniqueFile createNew(const std::string& path) {
    return UniqueFile(std::fopen(path.c_str(), "wbx"));
}

}  // namespace

// --- MixerSourceImpl ---

TalkbackRecord::MixerSourceImpl::MixerSourceImpl(const AudioFormat& format, uint64_t capacityBytes)
    : format_(format), fifo_(capacityBytes, ByteRingBuffer::kOverwrite) {}

TalkbackRecord::MixerSourceImpl::~MixerSourceImpl() = default;

webrtc::AudioMixer::Source::AudioFrameInfo TalkbackRecord::MixerSourceImpl::GetAudioFrameWithInfo(
    int sample_rate_hz, webrtc::AudioFrame* audio_frame) {
    std::lock_guard<std::mutex> lock(lock_);
    const int64_t samples = format_.sample_rate / 1000 * 10;
    audio_frame->samples_per_channel_ = static_cast<size_t>(std::max<int64_t>(samples, 0));
    audio_frame->num_channels_ = static_cast<size_t>(std::max(format_.channels, 0));
    audio_frame->sample_rate_hz_ = sample_rate_hz;
    const int64_t bytes = samples * format_.channels * format_.bytes_per_sample;
    // A block that would not fit the frame is never read (a format no
    // caller of ours uses); the mix gets silence.
    if (bytes <= 0 || bytes > static_cast<int64_t>(webrtc::AudioFrame::kMaxDataSizeBytes) ||
        fifo_.size() < static_cast<uint64_t>(bytes)) {
        audio_frame->Mute();
    } else {
        fifo_.read(audio_frame->mutable_data(), static_cast<uint64_t>(bytes));
    }
    return AudioFrameInfo::kNormal;
}

void TalkbackRecord::MixerSourceImpl::push(const uint8_t* data, uint64_t size) {
    std::lock_guard<std::mutex> lock(lock_);
    if (open_) {
        fifo_.write(data, size);
    }
}

void TalkbackRecord::MixerSourceImpl::reset(bool open) {
    std::lock_guard<std::mutex> lock(lock_);
    fifo_.clear();
    open_ = open;
}

// --- TalkbackRecord ---

int64_t TalkbackRecord::blockBytesOf(const AudioFormat& format) {
    return static_cast<int64_t>(format.sample_rate / 1000) * format.channels *
           format.bytes_per_sample * 10;
}

TalkbackRecord::TalkbackRecord(const AudioFormat& format, TalkbackSettings settings)
    : format_(format), settings_(std::move(settings)), blockBytes_(blockBytesOf(format)) {
    MediaGlobal* global = MediaGlobal::instance();
    handleThread_ = global->handle_thread();
    netThread_ = global->net_thread();

    mp3Writer_ = std::make_unique<Mp3FileWriter>();
    silkWriter_ = std::make_unique<SilkFileWriter>();
    mixer_ = webrtc::AudioMixerImpl::Create(3);
    mixFrame_ = std::make_unique<webrtc::AudioFrame>();
    // An upload that moves goes on however long it takes (an hour's
    // recording is some 11 MB); one that stalls is given up.
    http_ = std::make_unique<HttpClient>();
    http_->setStallLimitMs(settings_.uploadStallLimitMs);
    http_->setMaxBodyBytes(kMaxReplyBytes);

    mixTimer_ = handleThread_->createTimer([this] { mix_tick(); });

    const uint64_t fifoBytes =
        static_cast<uint64_t>(std::max<int64_t>(blockBytes_, 0) * (kFifoMs / 10));
    nearSource_ = std::make_unique<MixerSourceImpl>(format_, fifoBytes);
    farSource_ = std::make_unique<MixerSourceImpl>(format_, fifoBytes);
    mixer_->AddSource(nearSource_.get());
    mixer_->AddSource(farSource_.get());

    recordDir_ = settings_.recordDir.empty() ? getExeDir() + "recording/" : settings_.recordDir;
    makeDirs(recordDir_);

    uploadTimer_ = netThread_->createTimer([this] { upload_tick(); });
    if (settings_.uploadIntervalMs > 0) {
        netThread_->startTimer(uploadTimer_, settings_.uploadIntervalMs);
    }
}

TalkbackRecord::~TalkbackRecord() {
    // An upload under way is abandoned rather than waited for.
    http_->cancel();
    if (started_) {
        stop();
    }
    handleThread_->deleteTimer(mixTimer_);
    netThread_->deleteTimer(uploadTimer_);
    // Callbacks queued before the timers went still run; wait for them.
    handleThread_->syncInvoke([] {});
    netThread_->syncInvoke([] {});
    mixer_->RemoveSource(farSource_.get());
    mixer_->RemoveSource(nearSource_.get());
}

int64_t TalkbackRecord::now() const {
    return settings_.clock ? settings_.clock() : nowMs();
}

bool TalkbackRecord::start() {
    if (started_) {
        LOG(3) << "talkback record already start, force ending last record talkback task";
        stop();
    }
    // The writers write through the streams the files were created with,
    // never reopening them by name.
    UniqueFile mp3File;
    UniqueFile silkFile;
    if (!reserveFiles(recordDir_ + "talkback_" + timeString(true), &mp3File, &silkFile)) {
        return false;
    }
    if (!mp3Writer_->open(format_.sample_rate, format_.channels, std::move(mp3File))) {
        LOG(3) << "cannot open file: " << mp3Path_;
        silkFile.reset();
        dropFiles();
        return false;
    }
    if (!silkWriter_->open(std::move(silkFile), silkPath_)) {
        LOG(3) << "cannot open file:" << silkPath_;
        mp3Writer_->close();
        dropFiles();
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(uploadLock_);
        uploads_.push_back(UploadItem{mp3Path_, 0, 0, false});
        uploads_.push_back(UploadItem{silkPath_, 0, 0, false});
    }
    mixedMs_ = 0;
    mixedBlocks_ = 0;
    lastCheckMs_ = now();
    lastFarMs_ = lastCheckMs_;
    nearSource_->reset(true);
    farSource_->reset(true);
    if (settings_.mixIntervalMs > 0) {
        handleThread_->startTimer(mixTimer_, settings_.mixIntervalMs);
    }
    LOG(1) << "talkback record start, recordfile:" << mp3Path_;
    started_ = true;
    return true;
}

bool TalkbackRecord::reserveFiles(const std::string& prefix, UniqueFile* mp3File,
                                  UniqueFile* silkFile) {
    for (int n = 0; n < kNameAttempts; ++n) {
        const std::string name = n == 0 ? prefix : prefix + "_" + std::to_string(n);
        mp3Path_ = name + ".mp3";
        silkPath_ = name + ".silk";
        *mp3File = createNew(mp3Path_);
        if (!*mp3File) {
            if (errno == EEXIST) {
                continue;
            }
            LOG(3) << "cannot open file: " << mp3Path_;
            return false;
        }
        *silkFile = createNew(silkPath_);
        if (*silkFile) {
            return true;
        }
        const int error = errno;
        mp3File->reset();
        removeFile(mp3Path_);
        if (error != EEXIST) {
            LOG(3) << "cannot open file:" << silkPath_;
            return false;
        }
    }
    LOG(3) << "cannot open file: " << mp3Path_;
    return false;
}

void TalkbackRecord::dropFiles() {
    removeFile(mp3Path_);
    removeFile(silkPath_);
}

void TalkbackRecord::stop() {
    LOG(1) << "talkback_record_stop";
    if (!started_) {
        LOG(3) << "talkback record already stop";
        return;
    }
    started_ = false;
    handleThread_->stopTimer(mixTimer_);
    // A tick the timer queued while the stop was on its way still runs:
    // wait for it too before the files are closed.
    handleThread_->syncInvoke([] {});
    const bool mp3Whole = mp3Writer_->close();
    const bool silkWhole = silkWriter_->close();
    nearSource_->reset(false);
    farSource_->reset(false);
    LOG(1) << "talkback record stop, mixed file: " << mp3Path_
           << ", total_record_time: " << mixedMs_ / 1000 << " seconds";
    finishFile(mp3Path_, mp3Whole);
    finishFile(silkPath_, silkWhole);
}

void TalkbackRecord::finishFile(const std::string& path, bool whole) {
    if (whole) {
        mark_upload_ready(path, mixedMs_);
        return;
    }
    // A cut or empty recording is never passed off as a good one: it stays
    // on disk as it is, for whoever looks, and is not uploaded.
    LOG(3) << "talkback record file incomplete, kept and not uploaded: " << path;
    std::lock_guard<std::mutex> lock(uploadLock_);
    const auto it = std::find_if(uploads_.begin(), uploads_.end(), [&](const UploadItem& item) {
        return item.path == path && !item.ready;
    });
    if (it != uploads_.end()) {
        uploads_.erase(it);
    }
}

void TalkbackRecord::feed_near(const uint8_t* data, uint64_t size) {
    nearSource_->push(data, size);
}

int64_t TalkbackRecord::feed_far(const uint8_t* data, uint64_t size) {
    farSource_->push(data, size);
    const int64_t time = now();
    lastFarMs_ = time;
    return time;
}

void TalkbackRecord::set_upload_server(const std::string&, uint32_t) {
    const std::string host =
        settings_.uploadHost.empty() ? std::string(PTT_TALKBACK_UPLOAD_HOST) : settings_.uploadHost;
    const int port = settings_.uploadPort > 0 ? settings_.uploadPort : PTT_TALKBACK_UPLOAD_PORT;
    std::lock_guard<std::mutex> lock(uploadLock_);
    baseUrl_ = "http://" + host + ":" + std::to_string(port);
}

void TalkbackRecord::mix_tick() {
    if (mixedMs_ % kCheckEveryMs == 0) {
        const int64_t time = now();
        const int64_t lag = time - lastCheckMs_ - kCheckEveryMs;
        if (lag > 0) {
            catch_up(lag);
        }
        lastCheckMs_ = time;
    }
    mixedMs_ += 10;
    mix_once();
}

void TalkbackRecord::catch_up(int64_t lagMs) {
    if (lagMs > kMaxCatchUpMs) {
        LOG(3) << "talkback record fell behind by " << lagMs << " ms, making up only "
               << kMaxCatchUpMs << " ms";
        lagMs = kMaxCatchUpMs;
    }
    remainderMs_ += static_cast<uint64_t>(lagMs % 10);
    for (int64_t i = 0; i < lagMs / 10; ++i) {
        mix_once();
    }
    if (remainderMs_ >= 10) {
        mix_once();
        remainderMs_ -= 10;
    }
}

void TalkbackRecord::mix_once() {
    mixer_->Mix(static_cast<size_t>(format_.channels), mixFrame_.get());
    const auto* pcm = reinterpret_cast<const uint8_t*>(mixFrame_->data());
    const uint64_t bytes = static_cast<uint64_t>(
        std::clamp<int64_t>(blockBytes_, 0, webrtc::AudioFrame::kMaxDataSizeBytes));
    mp3Writer_->write(pcm, bytes);
    silkWriter_->write(pcm, bytes);
    ++mixedBlocks_;
}

void TalkbackRecord::mark_upload_ready(const std::string& path, int64_t durationMs) {
    std::lock_guard<std::mutex> lock(uploadLock_);
    for (UploadItem& item : uploads_) {
        if (item.path == path && !item.ready) {
            item.duration = durationMs;
            item.ready = true;
            return;
        }
    }
}

std::vector<UploadItem> TalkbackRecord::upload_items() {
    std::lock_guard<std::mutex> lock(uploadLock_);
    return uploads_;
}

void TalkbackRecord::upload_tick() {
    // The list is copied under the lock and the transfers run without it,
    // so a slow server never holds up a start or a stop.
    std::string base;
    std::vector<std::string> paths;
    {
        std::lock_guard<std::mutex> lock(uploadLock_);
        base = baseUrl_;
        for (const UploadItem& item : uploads_) {
            if (item.ready) {
                paths.push_back(item.path);
            }
        }
    }
    if (base.empty()) {
        // No server yet: nothing is tried and nothing counts as failed.
        return;
    }
    for (const std::string& path : paths) {
        HttpRequest request(base + "/logCollection/add");
        request.formFields["crashReporter"] = HttpFormField{0, path};
        const HttpResult result = http_->postForm(std::move(request));
        if (http_->cancelled()) {
            return;  // the recorder is going: nothing more is tried or counted
        }
        if (result.ok && result.status >= 200 && result.status < 300) {
            LOG(1) << "upload file success, filepath: " << path << ", reply: " << result.body;
            uploadDone(path);
        } else {
            const std::string error =
                result.ok ? "HTTP " + std::to_string(result.status) : result.error;
            LOG(3) << "upload file failed, filepath: " << path << ", error: " << error;
            uploadFailed(path);
        }
    }
}

void TalkbackRecord::uploadDone(const std::string& path) {
    std::lock_guard<std::mutex> lock(uploadLock_);
    removeFile(path);
    const auto it = std::find_if(uploads_.begin(), uploads_.end(),
                                 [&](const UploadItem& item) { return item.path == path; });
    if (it != uploads_.end()) {
        uploads_.erase(it);
    }
}

void TalkbackRecord::uploadFailed(const std::string& path) {
    std::lock_guard<std::mutex> lock(uploadLock_);
    const auto it = std::find_if(uploads_.begin(), uploads_.end(),
                                 [&](const UploadItem& item) { return item.path == path; });
    if (it == uploads_.end()) {
        return;
    }
    it->failures += 1;
    if (it->failures > kMaxUploadFailures) {
        removeFile(path);
        uploads_.erase(it);
    }
}
