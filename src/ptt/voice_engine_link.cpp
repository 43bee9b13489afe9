/*
 * Bridges the signalling client and the voice engine both ways: VoiceLink calls go on to the
 * session map, the play scheduler and, when present, the audio device manager, while the engine's
 * hook calls go to the PttServer stored by startScheduler. server_ is shared between the thread
 * that starts and stops the scheduler and the threads that run hooks, so every access takes
 * serverLock_. Until startScheduler and after stopScheduler, each hook that would reach the server
 * does nothing.
 */
#include "ptt/voice_engine_link.h"

#include "ptt/ptt_server.h"
#include "voice/audio_dev_mgr.h"
#include "voice/session_map.h"
#include "voice/stream_play_scheduler.h"

namespace {

// The signalling client's handle on one voice session. It may outlive the
// session's release; the session then ignores what would set anything up.
class EngineSession : public VoiceSession {
public:
    explicit EngineSession(std::shared_ptr<Session> session) : session_(std::move(session)) {}

    void start_HeartBeat(uint32_t mediaIp, uint16_t mediaPort, uint32_t uin) override {
        session_->start_HeartBeat(mediaIp, mediaPort, uin);
    }
    void createSpeak(uint32_t ssrc, uint32_t srcId, uint32_t dstId, int type) override {
        session_->createSpeak(ssrc, srcId, dstId, static_cast<uint32_t>(type));
    }
    void stopSpeak() override { session_->stopSpeak(); }

private:
    const std::shared_ptr<Session> session_;
};

}  // namespace

VoiceEngineLink::VoiceEngineLink()
    : VoiceEngineLink(SessionMap::instance(), *StreamPlayScheduler::instance(),
                      AudioDevMgr::instance()) {}

VoiceEngineLink::VoiceEngineLink(std::shared_ptr<SessionMap> sessions,
                                 StreamPlayScheduler& scheduler, AudioDevMgr* devices)
    : sessions_(std::move(sessions)), scheduler_(scheduler), devices_(devices) {}

// Runs the same stop as stopScheduler, so the engine is left without this link as its hooks before
// the link is destroyed.
VoiceEngineLink::~VoiceEngineLink() {
    stopScheduler();
}

std::shared_ptr<VoiceSession> VoiceEngineLink::raiseSession(uint32_t uin, uint32_t mediaIp,
                                                            uint16_t mediaPort, bool engross) {
    // The uin is cast to a signed session id; a null session from the map gives null, never a
    // wrapper around nothing.
    auto session = sessions_->raiseSession(static_cast<int32_t>(uin), mediaIp, mediaPort, engross);
    return session ? std::make_shared<EngineSession>(std::move(session)) : nullptr;
}

void VoiceEngineLink::releaseSession(uint32_t uin) {
    sessions_->releaseSession(static_cast<int32_t>(uin));
}

void VoiceEngineLink::playLocalFile(const std::string& path) {
    sessions_->playLocalFile(path);
}

void VoiceEngineLink::stopPlayLocalFile() {
    sessions_->stopPlayLocalFile();
}

void VoiceEngineLink::setTalkbackServer(const QString& server, uint32_t uin) {
    if (devices_) {
        devices_->setTalkbackServer(server.toStdString(), uin);
    }
}

// server_ is stored before the hooks are handed down and the scheduler starts, so the first hook
// call already finds it.
void VoiceEngineLink::startScheduler(PttServer* server) {
    {
        std::lock_guard<std::mutex> lock(serverLock_);
        server_ = server;
    }
    sessions_->setHooks(this);
    if (devices_) {
        devices_->setHooks(this);
    }
    scheduler_.start(this);
}

// The scheduler stops first and the hooks are withdrawn before server_ is cleared; taking the lock
// waits out any hook still inside a server call.
void VoiceEngineLink::stopScheduler() {
    scheduler_.stop();
    sessions_->setHooks(nullptr);
    if (devices_) {
        devices_->setHooks(nullptr);
    }
    std::lock_guard<std::mutex> lock(serverLock_);
    server_ = nullptr;
}

void VoiceEngineLink::setSpeaker(int speakerId, int speakState) {
    std::lock_guard<std::mutex> lock(serverLock_);
    if (server_) {
        server_->setSpeaker(speakerId, speakState);
    }
}

void VoiceEngineLink::setSpeakState(int speakState) {
    std::lock_guard<std::mutex> lock(serverLock_);
    if (server_) {
        server_->setSpeakState(speakState);
    }
}

void VoiceEngineLink::recordOut() {
    std::lock_guard<std::mutex> lock(serverLock_);
    if (server_) {
        server_->m_record_out();
    }
}

void VoiceEngineLink::hang(int a, int b) {
    std::lock_guard<std::mutex> lock(serverLock_);
    if (server_) {
        server_->m_hang(a, b);
    }
}

void VoiceEngineLink::hangupState() {
    std::lock_guard<std::mutex> lock(serverLock_);
    if (server_) {
        server_->ui_hangup_state();
    }
}

uint32_t VoiceEngineLink::ownUin() {
    return g_ownUin.load();
}
