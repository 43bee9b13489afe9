#pragma once

// Records both sides of a talk-back conversation into one mixed recording and
// uploads it. The near end (processed microphone audio) and the far end
// (received audio) arrive as PCM from the audio threads; every 10 ms on
// "handle_thread" WebRTC's audio mixer mixes one block of each, and the mix is
// written at once into an MP3 file and a SILK storage file under "recording/"
// in the executable's directory. Once a recording has stopped, an upload pass
// every 5 s on "net_thread" posts its files to the upload server and deletes
// each file the server accepted.
//
// Threads: start and stop on one caller thread; feed_near and feed_far on
// the capture and render threads; set_upload_server on any thread.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/audio/audio_frame.h"
#include "api/audio/audio_mixer.h"
#include "api/scoped_refptr.h"
#include "base/byte_ring_buffer.h"
#include "base/unique_file.h"
#include "media/base/audio_frame.h"
#include "net/http_client.h"

class Mp3FileWriter;
class SilkFileWriter;
class TaskThread;
struct LambdaTimer;

// What a deployment or a test may change.
struct TalkbackSettings {
    // The upload server: "http://" + host + ":" + port. Defaults: the build's
    // PTT_TALKBACK_UPLOAD_HOST and PTT_TALKBACK_UPLOAD_PORT.
    std::string uploadHost;
    int uploadPort = 0;
    // Where recordings are made. Default: the executable's directory +
    // "recording/".
    std::string recordDir;
    // Milliseconds of the catch-up check and of the far end's last audio.
    // Default: nowMs.
    std::function<int64_t()> clock;
    // Timer periods; 0 leaves that timer unstarted, and its tick is run by
    // hand.
    int64_t mixIntervalMs = 10;
    int64_t uploadIntervalMs = 5000;
    // How long an upload may go without moving a byte.
    long uploadStallLimitMs = HttpClient::kDefaultStallLimitMs;
};

// One recorded file waiting for upload.
struct UploadItem {
    std::string path;
    // Milliseconds mixed into the recording; set when it stops.
    int64_t duration = 0;
    // Failed uploads so far.
    uint64_t failures = 0;
    // The recording has stopped and the file is complete.
    bool ready = false;
};

class TalkbackRecord {
public:
    // One side of the conversation as a source of the mixer: a FIFO of PCM in
    // the recorder's format, filled by a feeding thread and drained one
    // 10 ms block per mix.
    class MixerSourceImpl : public webrtc::AudioMixer::Source {
    public:
        // capacityBytes bounds the FIFO: when it is full, the oldest bytes
        // make room for new ones.
        MixerSourceImpl(const AudioFormat& format, uint64_t capacityBytes);
        ~MixerSourceImpl() override;

        // A 10 ms frame of the format's rate at the requested rate; muted
        // (silence) when less than a block is buffered, whose bytes then stay
        // for a later mix.
        AudioFrameInfo GetAudioFrameWithInfo(int sample_rate_hz,
                                             webrtc::AudioFrame* audio_frame) override;
        int Ssrc() const override { return 0; }
        int PreferredSampleRate() const override { return format_.sample_rate; }

        // Appends bytes while the source is open; drops them while closed.
        void push(const uint8_t* data, uint64_t size);
        // Empties the FIFO; from now on pushes are kept (open) or dropped.
        void reset(bool open);

    private:
        const AudioFormat format_;
        ByteRingBuffer fifo_;
        std::mutex lock_;
        bool open_ = false;
    };

    // Bytes of one 10 ms block: (sample_rate / 1000) x channels x
    // bytes_per_sample x 10.
    static int64_t blockBytesOf(const AudioFormat& format);

    // Takes "handle_thread" and "net_thread" from MediaGlobal, creates the
    // recording directory and starts the upload timer.
    explicit TalkbackRecord(const AudioFormat& format, TalkbackSettings settings = {});
    // Stops a running recording (its files stay on disk, as do all files
    // not uploaded yet) and deletes both timers, waiting for a running tick;
    // an upload under way is abandoned, not waited for.
    ~TalkbackRecord();

    TalkbackRecord(const TalkbackRecord&) = delete;
    TalkbackRecord& operator=(const TalkbackRecord&) = delete;

    // Begins a recording into a new pair of files (stopping a running one
    // first); false, with nothing left on disk, when either file cannot be
    // opened.
    bool start();
    // Ends the recording: the files are finished and become ready for
    // upload; a file that could not be written whole is kept, logged and
    // never uploaded.
    void stop();

    // The near end's PCM (capture thread). Dropped while not recording.
    void feed_near(const uint8_t* data, uint64_t size);
    // The far end's PCM (render thread). Dropped while not recording; the
    // time of the far end's last audio is taken in either case and returned.
    int64_t feed_far(const uint8_t* data, uint64_t size);
    // When the far end last sent audio, or the recording started if later.
    int64_t last_far_ms() const { return lastFarMs_.load(); }

    // Points uploads at the configured server; neither argument selects it.
    // No upload is tried before this.
    void set_upload_server(const std::string& address, uint32_t uin);

    // One mix step (the mix timer, "handle_thread"): every 2000 ms mixed, the
    // blocks by which the wall clock ran ahead are mixed as well.
    void mix_tick();
    // One upload pass over the finished recordings (the upload timer,
    // "net_thread"). Runs only on "net_thread".
    void upload_tick();
    // Marks the first waiting item with that path as complete.
    void mark_upload_ready(const std::string& path, int64_t durationMs);

    // The files of the current or last recording.
    std::string mp3_path() const { return mp3Path_; }
    std::string silk_path() const { return silkPath_; }
    // Blocks mixed and written since the last start, catch-up included.
    int64_t mixed_blocks() const { return mixedBlocks_.load(); }
    // Copy of the files waiting for upload, in order of creation.
    std::vector<UploadItem> upload_items();

private:
    // Mixes one block and writes it to both files.
    void mix_once();
    // Mixes blocks for lagMs by which the wall clock ran ahead.
    void catch_up(int64_t lagMs);
    // Creates prefix + ".mp3" and prefix + ".silk" as new files, open for
    // writing in *mp3File and *silkFile; a name that exists is never
    // reused, a numbered one is tried instead.
    bool reserveFiles(const std::string& prefix, UniqueFile* mp3File, UniqueFile* silkFile);
    void dropFiles();
    // A stopped recording's file: ready for upload when whole, else taken
    // off the upload list.
    void finishFile(const std::string& path, bool whole);
    // Counts a failed upload of path; past the last retry the file goes.
    void uploadFailed(const std::string& path);
    void uploadDone(const std::string& path);
    int64_t now() const;

    const AudioFormat format_;
    const TalkbackSettings settings_;
    std::string baseUrl_;  // guarded by uploadLock_
    std::string recordDir_;
    const int64_t blockBytes_;
    std::atomic<bool> started_{false};
    TaskThread* handleThread_ = nullptr;
    TaskThread* netThread_ = nullptr;
    LambdaTimer* mixTimer_ = nullptr;
    std::string mp3Path_;
    std::string silkPath_;
    std::unique_ptr<Mp3FileWriter> mp3Writer_;
    std::unique_ptr<SilkFileWriter> silkWriter_;
    std::unique_ptr<MixerSourceImpl> nearSource_;
    std::unique_ptr<MixerSourceImpl> farSource_;
    rtc::scoped_refptr<webrtc::AudioMixer> mixer_;
    std::unique_ptr<webrtc::AudioFrame> mixFrame_;
    int64_t mixedMs_ = 0;
    std::atomic<int64_t> mixedBlocks_{0};
    int64_t lastCheckMs_ = 0;
    uint64_t remainderMs_ = 0;
    std::atomic<int64_t> lastFarMs_{0};
    std::unique_ptr<HttpClient> http_;
    LambdaTimer* uploadTimer_ = nullptr;
    std::mutex uploadLock_;
    std::vector<UploadItem> uploads_;
};
