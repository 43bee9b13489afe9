// Fuzz target: datagrams handed to the signalling client's dispatcher, as the
// network thread hands it those of the server, with a client that is signed
// in (and signs in again whenever a datagram signed it out). Whatever comes,
// the client must not fail; signed out it holds no voice session, and signed
// in the session it stores is the one the voice engine holds.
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

private:
    std::mutex mutex_;
    std::set<uint32_t> live_;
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
    g_server->dispatchForTest(reinterpret_cast<const char*>(data), size);
    // What the handlers posted to the GUI thread: page calls, the return to
    // the group.
    QCoreApplication::sendPostedEvents();
    const auto state = g_server->callState();
    const size_t live = g_voice->live();
    if (!state.signedIn) {
        if (live != 0 || state.hasSession) {
            __builtin_trap();  // signed out, a voice session stayed
        }
        g_server->I_InitializeOcx(1001, 7);
    } else if (state.hasSession != (live != 0)) {
        __builtin_trap();  // the session stored is not the one held
    }
    return 0;
}
