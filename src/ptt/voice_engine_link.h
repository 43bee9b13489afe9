#pragma once

// The voice engine attached to the signalling client, both ways: the voice
// calls PttServer makes (VoiceLink) go to the session map, the play
// scheduler and the audio device manager; the calls the voice engine makes
// up (VoiceHooks: the speaker, the talk-back time-out, the own user id) go to
// the PttServer that started the scheduler. The voice engine never includes
// the signalling client; this link is the only place that knows both.

#include <QString>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "ptt/voice_link.h"
#include "voice/voice_hooks.h"

class AudioDevMgr;
class SessionMap;
class StreamPlayScheduler;

class VoiceEngineLink : public VoiceLink, public VoiceHooks {
public:
    // The process-wide engine: session map, scheduler, audio device manager.
    VoiceEngineLink();
    // An engine of one's own (tests); without devices there is no talk-back
    // server to set and playout stops are not reported by the devices.
    VoiceEngineLink(std::shared_ptr<SessionMap> sessions, StreamPlayScheduler& scheduler,
                    AudioDevMgr* devices);
    ~VoiceEngineLink() override;

    VoiceEngineLink(const VoiceEngineLink&) = delete;
    VoiceEngineLink& operator=(const VoiceEngineLink&) = delete;

    // VoiceLink. Sessions are raised under uin as the session id.
    std::shared_ptr<VoiceSession> raiseSession(uint32_t uin, uint32_t mediaIp, uint16_t mediaPort,
                                               bool engross) override;
    void releaseSession(uint32_t uin) override;
    void playLocalFile(const std::string& path) override;
    void stopPlayLocalFile() override;
    void setTalkbackServer(const QString& server, uint32_t uin) override;
    // Hands this link down as the engine's hooks, over server, then starts
    // the scheduler.
    void startScheduler(PttServer* server) override;
    // Stops the scheduler; from then on the hooks reach no server.
    void stopScheduler() override;

    // VoiceHooks, from "event_loop" and "player_scheduler".
    void setSpeaker(int speakerId, int speakState) override;
    void setSpeakState(int speakState) override;
    void recordOut() override;
    void hang(int a, int b) override;
    void hangupState() override;
    uint32_t ownUin() override;

private:
    std::shared_ptr<SessionMap> sessions_;
    StreamPlayScheduler& scheduler_;
    AudioDevMgr* const devices_;
    // Held while a hook calls into server_, so that stopScheduler returns
    // only once no hook uses it any more.
    std::mutex serverLock_;
    PttServer* server_ = nullptr;
};
