/*
 * Builds the one process-wide audio context: a device thread, two task threads, and the
 * PulseAudio-backed module, which is created and initialised on the device thread before the
 * constructor finishes.
 */
#include "media/device/media_global.h"

#include "api/task_queue/default_task_queue_factory.h"
#include "base/utils.h"
#include "media/device/pulse_audio_device_module.h"

MediaGlobal* MediaGlobal::instance() {
    // A function-local static is initialised exactly once, even when the first calls come from
    // several threads at the same time.
    static MediaGlobal* global = new MediaGlobal;
    return global;
}

MediaGlobal::MediaGlobal() : taskQueueFactory_(webrtc::CreateDefaultTaskQueueFactory()) {
    deviceThread_ = rtc::Thread::Create();
    handleThread_ = std::make_unique<TaskThread>();
    netThread_ = std::make_unique<TaskThread>();
    deviceThread_->Start();
    // BlockingCall waits, so the module exists and is initialised before the worker threads are
    // named.
    deviceThread_->BlockingCall([this] {
        // Ours from its start, so a crash dump is written even when it
        // overflows.
        useThreadSignalStack();
        audioDeviceModule_ = PulseAudioDeviceModule::create();
        audioDeviceModule_->Init();
    });
    handleThread_->syncInvoke([] { setThreadName("handle_thread"); });
    netThread_->syncInvoke([] { setThreadName("net_thread"); });
}

MediaGlobal::~MediaGlobal() {
    netThread_.reset();
    handleThread_.reset();
    // The device thread is stopped before the module is released, so no queued control call can
    // reach a released module.
    deviceThread_->Stop();
    deviceThread_.reset();
    audioDeviceModule_ = nullptr;
    taskQueueFactory_.reset();
}
