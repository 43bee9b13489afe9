// Fuzz target: datagrams handed to the signalling client's dispatcher, as the
// network thread hands it those of the server. The input's first byte says
// whether the client is signed in (bit 0 clear) or signed out (bit 0 set)
// when the rest of it comes; the client is signed in or out first as asked.
// Signed in, the client awaits a reply to each request whose reply it acts
// on. Whatever comes, the client must not fail. Signed out, a datagram
// raises no voice session, sounds no alarm and starts no call; signed in,
// the session it stores is the one the voice engine holds, and once a
// datagram has signed it out it holds none.
#include <QCoreApplication>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

#include "base/logger.h"
#include "ptt/ptt_server.h"

namespace {

// The voice engine, reduced to which ids hold a session.
class CountingVoice : public VoiceLink {
public:
    class Session : public VoiceSession {
    public:
        void start_HeartBeat(uint32_t, uint16_t, uint32_t) override {}
        void createSpeak(uint32_t, uint32_t, uint32_t, int) override {}
        void stopSpeak() override {}
    };

    std::shared_ptr<VoiceSession> raiseSession(uint32_t uin, uint32_t, uint16_t, bool) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++raised_;
        live_.insert(uin);
        return std::make_shared<Session>();
    }
    void releaseSession(uint32_t uin) override {
        std::lock_guard<std::mutex> lock(mutex_);
        live_.erase(uin);
    }
    void playLocalFile(const std::string&) override {}
    void stopPlayLocalFile() override {}
    void setTalkbackServer(const QString&, uint32_t) override {}
    void startScheduler(PttServer*) override {}
    void stopScheduler() override {}

    size_t live() {
        std::lock_guard<std::mutex> lock(mutex_);
        return live_.size();
    }
    uint64_t raised() {
        std::lock_guard<std::mutex> lock(mutex_);
        return raised_;
    }

private:
    std::mutex mutex_;
    std::set<uint32_t> live_;
    uint64_t raised_ = 0;
};

CountingVoice* g_voice = nullptr;
PttServer* g_server = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Logger::instance()->setThreshold(4);
    static int argc = 1;
    static char name[] = "fuzz_signal_dispatch";
    static char* argv[] = {name, nullptr};
    new QCoreApplication(argc, argv);
    g_voice = new CountingVoice;
    // No server listens there: what the client sends goes nowhere, and the
    // datagrams dispatched are the fuzzer's alone.
    g_server = new PttServer(QStringLiteral("127.255.255.254"), g_voice);
    g_server->I_InitializeOcx(1001, 7);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const bool signedOut = (data[0] & 1) != 0;
    if (g_server->callState().signedIn == signedOut) {
        if (signedOut) {
            g_server->logout();
        } else {
            g_server->I_InitializeOcx(1001, 7);
        }
        QCoreApplication::sendPostedEvents();
    }
    if (!signedOut) {
        // The login awaits a reply of every kind the dispatcher takes: a
        // reply answers nothing else.
        g_server->Heartbeat();
        g_server->GroupAction(3, 7);
        g_server->getGroupinfo(7);
        g_server->singalCall(1001, 1002);
        g_server->groupCall(QStringLiteral("1002"));
        g_server->groupIncomingCallRep(901, 1004, 1);
    }
    const uint64_t raisedBefore = g_voice->raised();
    g_server->dispatchForTest(reinterpret_cast<const char*>(data + 1), size - 1);
    // What the handlers posted to the GUI thread: page calls, the alarm,
    // the return to the group.
    QCoreApplication::sendPostedEvents();
    const auto state = g_server->callState();
    const size_t live = g_voice->live();
    if (signedOut) {
        if (g_voice->raised() != raisedBefore || live != 0 || state.hasSession) {
            __builtin_trap();  // signed out, a voice session was raised
        }
        if (g_server->alarmPlaying()) {
            __builtin_trap();  // signed out, the alarm sounds
        }
        if (state.inCall) {
            __builtin_trap();  // signed out, a call was taken
        }
    } else if (!state.signedIn) {
        if (live != 0 || state.hasSession) {
            __builtin_trap();  // signed out by the datagram, a voice session stayed
        }
    } else if (state.hasSession != (live != 0)) {
        __builtin_trap();  // the session stored is not the one held
    }
    return 0;
}
