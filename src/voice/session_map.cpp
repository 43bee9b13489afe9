/*
 * Keeps the sessions by id under one mutex and routes voice datagrams that no heard spurt took
 * back into incoming_trigger. The endpoint manager is fetched on the first raise, which also
 * installs the incoming trigger and an admission gate on it. Both callbacks hold only a weak
 * reference to the map. Sessions are released under lock_ before the map drops them, so any holder
 * left over keeps only a torn-down session. Local file playback is handed straight to the
 * scheduler.
 */
#include "voice/session_map.h"

#include "base/logger.h"
#include "transport/endpoint_manager.h"
#include "voice/silk_file_stream_source.h"
#include "voice/stream_play_scheduler.h"
#include "voice/voice_hooks.h"

// The constructor is private, so make_shared cannot reach it. Being owned by a shared_ptr is also
// what lets weak_from_this in endpoints() work.
std::shared_ptr<SessionMap> SessionMap::create(SessionContext context) {
    return std::shared_ptr<SessionMap>(new SessionMap(std::move(context)));
}

SessionMap::SessionMap(SessionContext context) : context_(std::move(context)) {}

// Each session still held is released, so outside holders are left with released sessions only.
SessionMap::~SessionMap() {
    std::lock_guard<std::mutex> lock(lock_);
    for (auto& entry : sessions_) {
        entry.second->release();
    }
    sessions_.clear();
}

void SessionMap::setHooks(VoiceHooks* hooks) {
    hooks_.store(hooks, std::memory_order_release);
}

EndPointManager& SessionMap::endpoints() {
    if (context_.endpoints == nullptr) {
        context_.endpoints = EndPointManager::instance();
    }
    // Installed once per map, on the first call, which comes from raiseSession under lock_.
    if (!triggerInstalled_) {
        // A weak reference, so the endpoint manager's callbacks never keep the map alive; a
        // datagram arriving after the map is gone is dropped.
        std::weak_ptr<SessionMap> self = weak_from_this();
        context_.endpoints->setIncomingTrigger([self](uint32_t type, uint32_t src, uint32_t dst,
                                                      uint32_t ssrc, const NetAddress& from,
                                                      const UdpEndPoint* endpoint) {
            if (auto map = self.lock()) {
                map->incoming_trigger(type, src, dst, ssrc, from, endpoint);
            }
        });
        // A heard spurt raised while the device asks for no audio would
        // stall and end again and again: talkers wait at the endpoint, in
        // their order, until it plays again.
        context_.endpoints->setIncomingGate([self] {
            auto map = self.lock();
            PlayoutControl* playout = map ? map->context_.sources.playout : nullptr;
            // The gate stays open when the map is gone or there is no playout control; it closes
            // only while the device is stalled.
            return playout == nullptr || !playout->deviceStalled();
        });
        triggerInstalled_ = true;
    }
    return *context_.endpoints;
}

std::shared_ptr<Session> SessionMap::raiseSession(int32_t sid, uint32_t ip, uint16_t port,
                                                  bool egross) {
    const NetAddress peer = mediaAddress(ip, port);
    LOG(1) << "raiseSession - sid:" << sid << ", ip:" << peer.ip() << ", port:" << port
           << ", egross:" << (egross ? 1 : 0);
    std::lock_guard<std::mutex> lock(lock_);
    // The lookup and the insertion happen under one hold of lock_, so two raises of one sid cannot
    // create two sessions.
    auto it = sessions_.find(sid);
    if (it != sessions_.end()) {
        LOG(3) << "session already exist !!";
        return it->second;
    }
    // With egross the sid doubles as the engross id; otherwise 0, which never claims the
    // scheduler.
    auto session = std::make_shared<Session>(peer, egross ? sid : 0, endpoints(), context_.sources);
    sessions_.emplace(sid, session);
    return session;
}

int32_t SessionMap::releaseSession(int32_t sid) {
    std::lock_guard<std::mutex> lock(lock_);
    LOG(1) << "releaseSession  -- sid:" << sid;
    auto it = sessions_.find(sid);
    if (it != sessions_.end()) {
        // Released before being erased, so the teardown happens even while other holders keep the
        // shared_ptr.
        it->second->release();
        sessions_.erase(it);
    }
    return 0;
}

std::shared_ptr<Session> SessionMap::findSession(int32_t sid) {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = sessions_.find(sid);
    return it != sessions_.end() ? it->second : nullptr;
}

void SessionMap::incoming_trigger(uint32_t sessionType, uint32_t srcId, uint32_t dstId,
                                  uint32_t ssrc, const NetAddress& from,
                                  const UdpEndPoint* endpoint) {
    LOG(1) << "incoming_trigger, " << sessionType << ", " << srcId << ", " << dstId << ", "
           << ssrc;
    // Loaded once: the same pointer is used after lock_ is dropped to report the speaker.
    VoiceHooks* hooks = hooks_.load(std::memory_order_acquire);
    bool created = false;
    {
        std::lock_guard<std::mutex> lock(lock_);
        // The own user id is the sid looked up; without hooks no session is found.
        auto it = hooks ? sessions_.find(static_cast<int32_t>(hooks->ownUin())) : sessions_.end();
        if (it == sessions_.end()) {
            LOG(3) << "incoming_trigger failed, session not exist";
            return;
        }
        Session& session = *it->second;
        if (from != session.peer()) {
            LOG(3) << "incoming_trigger dropped, " << from.toString()
                   << " is not the session's media server " << session.peer().toString();
            return;
        }
        // An endpoint of a session released while its hand-over was on the
        // way: the talker's packets go there, not to this session's.
        if (endpoint != session.endpoint().get()) {
            LOG(1) << "incoming_trigger dropped, ssrc=" << ssrc
                   << " came through an endpoint the session does not hold";
            return;
        }
        // Runs under the map's lock, then the session's, matching the order of locks the sessions
        // keep.
        created = session.createIncomingTransaction(ssrc);
    }
    if (created) {
        // Called outside lock_, and only when the scheduler accepted the spurt.
        hooks->setSpeaker(static_cast<int>(srcId), 1);
    }
}

void SessionMap::playLocalFile(const std::string& path) {
    auto* file = new SilkFileStreamSource(path, context_.sources);
    // true preempts what plays; a refused file source is deleted here.
    if (!context_.sources.scheduler->delegateIncoming(file, true)) {
        delete file;
    }
}

int32_t SessionMap::stopPlayLocalFile() {
    LOG(1) << "stopPlayLocalFile -";
    context_.sources.scheduler->stopPlay();
    return 0;
}
