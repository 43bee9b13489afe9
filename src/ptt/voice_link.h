#pragma once

#include <QString>

#include <cstdint>
#include <memory>
#include <string>

class PttServer;

// The voice session the signalling client drives: the media heartbeat and
// the talk spurts of one group or call.
class VoiceSession {
public:
    virtual ~VoiceSession() = default;
    virtual void start_HeartBeat(uint32_t mediaIp, uint16_t mediaPort, uint32_t uin) = 0;
    virtual void createSpeak(uint32_t ssrc, uint32_t srcId, uint32_t dstId, int type) = 0;
    virtual void stopSpeak() = 0;
};

// The voice engine as the signalling client calls it. Sessions are held by
// shared ownership, so one released on another thread stays valid while a
// caller still uses it.
class VoiceLink {
public:
    virtual ~VoiceLink() = default;
    virtual std::shared_ptr<VoiceSession> raiseSession(uint32_t uin, uint32_t mediaIp,
                                                       uint16_t mediaPort, bool engross) = 0;
    virtual void releaseSession(uint32_t uin) = 0;
    virtual void playLocalFile(const std::string& path) = 0;
    virtual void stopPlayLocalFile() = 0;
    virtual void setTalkbackServer(const QString& server, uint32_t uin) = 0;
    virtual void startScheduler(PttServer* server) = 0;
    virtual void stopScheduler() = 0;
};

// Used until the voice engine is attached: raises no session, plays nothing.
class NullVoiceLink : public VoiceLink {
public:
    std::shared_ptr<VoiceSession> raiseSession(uint32_t, uint32_t, uint16_t, bool) override {
        return nullptr;
    }
    void releaseSession(uint32_t) override {}
    void playLocalFile(const std::string&) override {}
    void stopPlayLocalFile() override {}
    void setTalkbackServer(const QString&, uint32_t) override {}
    void startScheduler(PttServer*) override {}
    void stopScheduler() override {}
};
