#pragma once

// The voice sessions by session id. The signalling client raises every
// session under its own user id and releases that id before each raise, so
// at most one session exists. The endpoints hand every voice datagram that
// no heard spurt took to incoming_trigger, which raises a heard spurt in the
// session of the own user id and tells the client who speaks. Local SILK
// files (downloaded broadcasts) are played and stopped here too.
//
// The map's lock guards the map and the lifetime of the sessions in it: a
// raise looks up and inserts under one hold, a release tears the session down
// under it, and incoming_trigger holds it until the heard spurt is handed
// over. It is the voice engine's outermost lock; the client's own lock is
// never held around a call into the map.
//
// Handed out by shared ownership: the incoming trigger holds a weak
// reference, so a map that goes away (only tests let one go) is never called
// by "event_loop" after.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "net/net_address.h"
#include "voice/session.h"
#include "voice/source_context.h"

class EndPointManager;
class VoiceHooks;

struct SessionContext {
    // None: the process-wide EndPointManager, created (with "event_loop") by
    // the first raise.
    EndPointManager* endpoints = nullptr;
    // The scheduler (required) and the devices of the talk spurts.
    SourceContext sources;

    // The process-wide endpoint manager, scheduler and device manager.
    static SessionContext process();
};

class SessionMap : public std::enable_shared_from_this<SessionMap> {
public:
    // The process-wide map, created on first use and never destroyed.
    static std::shared_ptr<SessionMap> instance();

    static std::shared_ptr<SessionMap> create(SessionContext context);
    // Tears down every session still in the map.
    ~SessionMap();

    SessionMap(const SessionMap&) = delete;
    SessionMap& operator=(const SessionMap&) = delete;

    // Whose session incoming_trigger looks for and whom it tells of a heard
    // spurt; none: heard spurts find no session.
    void setHooks(VoiceHooks* hooks);

    // The session of sid, new (at the media server ip, network byte order,
    // and port) or, logged, the existing one unchanged.
    std::shared_ptr<Session> raiseSession(int32_t sid, uint32_t ip, uint16_t port, bool egross);
    // Tears the session of sid down and forgets it; always 0.
    int32_t releaseSession(int32_t sid);
    std::shared_ptr<Session> findSession(int32_t sid);

    // On "event_loop": a datagram of ssrc from a media server, handed over
    // by endpoint, with the session extension's type and ids. Only the own
    // session's media peer, through the own session's endpoint, raises a
    // heard spurt.
    void incoming_trigger(uint32_t sessionType, uint32_t srcId, uint32_t dstId, uint32_t ssrc,
                          const NetAddress& from, const UdpEndPoint* endpoint);

    // Plays a SILK storage file, preempting what plays; nothing when it is
    // missing or no SILK file.
    void playLocalFile(const std::string& path);
    // The current track runs out; always 0.
    int32_t stopPlayLocalFile();

private:
    explicit SessionMap(SessionContext context);
    // Under lock_: the endpoint manager, with the incoming trigger installed
    // on first use.
    EndPointManager& endpoints();

    SessionContext context_;
    std::mutex lock_;
    std::map<int32_t, std::shared_ptr<Session>> sessions_;  // under lock_
    bool triggerInstalled_ = false;                         // under lock_
    std::atomic<VoiceHooks*> hooks_{nullptr};
};
