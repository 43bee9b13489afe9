#pragma once

// The process-wide audio context: the audio device module, the device thread
// on which every control call into it runs, and two general workers
// ("handle_thread", "net_thread") for the talk-back recorder.
//
// The module is our own over PulseAudio (the WebRTC we build with offers only
// a dummy one on Linux), in place of the platform's default one. It connects
// to libpulse's default server (PULSE_SERVER or the user's own).

#include <memory>

#include "api/scoped_refptr.h"
#include "api/task_queue/task_queue_factory.h"
#include "base/task_thread.h"
#include "modules/audio_device/include/audio_device.h"
#include "rtc_base/thread.h"

class MediaGlobal {
public:
    // Created on first use (thread-safe), never destroyed.
    static MediaGlobal* instance();

    // Stops "net_thread", then "handle_thread", then the device thread, and
    // releases the module and the task-queue factory. Nothing destroys the
    // instance.
    ~MediaGlobal();

    MediaGlobal(const MediaGlobal&) = delete;
    MediaGlobal& operator=(const MediaGlobal&) = delete;

    webrtc::AudioDeviceModule* audio_device_module() const { return audioDeviceModule_.get(); }
    rtc::Thread* device_thread() const { return deviceThread_.get(); }
    TaskThread* handle_thread() const { return handleThread_.get(); }
    TaskThread* net_thread() const { return netThread_.get(); }

private:
    MediaGlobal();

    std::unique_ptr<webrtc::TaskQueueFactory> taskQueueFactory_;
    rtc::scoped_refptr<webrtc::AudioDeviceModule> audioDeviceModule_;
    std::unique_ptr<rtc::Thread> deviceThread_;
    std::unique_ptr<TaskThread> handleThread_;
    std::unique_ptr<TaskThread> netThread_;
};
