#pragma once

// A real PttServer against the stand-in signalling server, with the page and
// the voice engine replaced by recorders.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QJsonObject>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ptt/ptt_server.h"
#include "support/event_wait.h"
#include "support/signal_standin.h"

// Records what the signalling client asks of the voice engine.
class FakeVoice : public VoiceLink {
public:
    class Session : public VoiceSession {
    public:
        Session(FakeVoice* owner, int id) : owner_(owner), id_(id) {}
        void start_HeartBeat(uint32_t ip, uint16_t port, uint32_t uin) override {
            owner_->note("heartbeat " + std::to_string(ip) + " " + std::to_string(port) + " " +
                         std::to_string(uin));
        }
        void createSpeak(uint32_t ssrc, uint32_t src, uint32_t dst, int type) override {
            owner_->note("speak " + std::to_string(src) + " " + std::to_string(dst) + " " +
                         std::to_string(type));
            std::lock_guard<std::mutex> lock(owner_->mutex_);
            owner_->lastSsrc = ssrc;
            owner_->lastSpeakSession_ = id_;
        }
        void stopSpeak() override { owner_->note("stop speak"); }

    private:
        FakeVoice* owner_;
        int id_;
    };

    // Sessions are numbered from 1 in the order raised; a raise of an id
    // replaces its session, a release of the id ends it.
    std::shared_ptr<VoiceSession> raiseSession(uint32_t uin, uint32_t ip, uint16_t port,
                                               bool engross) override {
        note("raise " + std::to_string(uin) + " " + std::to_string(ip) + " " +
             std::to_string(port) + (engross ? " engross" : ""));
        int id;
        std::function<void(uint16_t)> after;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            id = ++raised_;
            live_[uin] = id;
            ports_[id] = port;
            after = afterRaise_;
        }
        if (after) {
            after(port);
        }
        return std::make_shared<Session>(this, id);
    }
    void releaseSession(uint32_t uin) override {
        note("release " + std::to_string(uin));
        std::function<void(uint32_t)> after;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            live_.erase(uin);
            after = afterRelease_;
        }
        if (after) {
            after(uin);
        }
    }
    void playLocalFile(const std::string& path) override { note("play " + path); }
    void stopPlayLocalFile() override { note("stop play"); }
    void setTalkbackServer(const QString& server, uint32_t uin) override {
        note("talkback " + server.toStdString() + " " + std::to_string(uin));
    }
    void startScheduler(PttServer*) override { note("scheduler start"); }
    void stopScheduler() override { note("scheduler stop"); }

    std::vector<std::string> events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    bool saw(const std::string& e) {
        for (const auto& x : events()) {
            if (x == e) return true;
        }
        return false;
    }
    // Whether any event begins with prefix.
    bool sawAny(const std::string& prefix) {
        for (const auto& x : events()) {
            if (x.compare(0, prefix.size(), prefix) == 0) return true;
        }
        return false;
    }
    void forget() {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.clear();
    }
    // The sessions not released: id -> session number.
    std::map<uint32_t, int> live() {
        std::lock_guard<std::mutex> lock(mutex_);
        return live_;
    }
    int portOf(int session) {
        std::lock_guard<std::mutex> lock(mutex_);
        return ports_.count(session) ? ports_[session] : -1;
    }
    // The session the last talk press went to.
    int lastSpeakSession() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lastSpeakSession_;
    }
    uint32_t lastSsrc = 0;
    // Runs in every raise once the session is registered, before it is
    // returned.
    void setAfterRaise(std::function<void(uint16_t port)> after) {
        std::lock_guard<std::mutex> lock(mutex_);
        afterRaise_ = std::move(after);
    }
    // Runs in every release once the session is gone.
    void setAfterRelease(std::function<void(uint32_t uin)> after) {
        std::lock_guard<std::mutex> lock(mutex_);
        afterRelease_ = std::move(after);
    }

private:
    void note(const std::string& e) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(e);
    }
    std::mutex mutex_;
    std::vector<std::string> events_;
    std::map<uint32_t, int> live_;
    std::map<int, int> ports_;
    int raised_ = 0;
    int lastSpeakSession_ = 0;
    std::function<void(uint16_t)> afterRaise_;
    std::function<void(uint32_t)> afterRelease_;
};

// The signalling server tells uin that he has logged in elsewhere, in its
// answer to the ping the page sends now and to every later ping of his.
inline void reportLoginElsewhere(SignalStandin& standin, PttServer& server, uint32_t uin = 1001) {
    standin.configure({{"ping_ret_of", QJsonObject{{QString::number(uin), -4}}}});
    server.Heartbeat();
}

// A gate a client thread waits at until the test opens it.
class Hold {
public:
    // Called on the held thread.
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        reached_ = true;
        opened_.wait(lock, [this] { return open_; });
    }
    bool reached() {
        std::lock_guard<std::mutex> lock(mutex_);
        return reached_;
    }
    void open() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool reached_ = false;
    bool open_ = false;
};

class PttServerTest : public ::testing::Test {
protected:
    // Override to start the stand-in with another configuration.
    virtual std::string standinConfig() const { return "{}"; }

    void SetUp() override {
        standin = std::make_unique<SignalStandin>(standinConfig());
        ASSERT_TRUE(standin->ready()) << "stand-in did not start";
        server = std::make_unique<PttServer>(QString::fromStdString(standin->address()), &voice);
        server->setPageRunner([this](const QString& s) { page << s; });
    }

    void TearDown() override {
        // Whatever a case left held goes on, so the client can end.
        seamHold.open();
        apiHold.open();
        if (server) {
            server->setSeamForTest(nullptr);
        }
        server.reset();
    }

    // Holds the first thread that reaches where with detail (a command) at
    // seamHold, until the test opens it.
    void holdAt(PttServer::Seam where, int detail) {
        auto first = std::make_shared<std::atomic<bool>>(true);
        server->setSeamForTest([this, where, detail, first](PttServer::Seam at, int d) {
            if (at == where && d == detail && first->exchange(false)) {
                seamHold.wait();
            }
        });
    }

    // Runs the GUI thread's events until pred holds or ms have passed.
    bool waitFor(const std::function<bool()>& pred, int ms = 5000) { return waitForEvents(pred, ms); }
    // Runs the GUI thread's events for ms.
    void settle(int ms) {
        waitFor([] { return false; }, ms);
    }
    bool pageHas(const QString& call) { return page.contains(call); }
    bool waitPage(const QString& call, int ms = 5000) {
        return waitFor([&] { return pageHas(call); }, ms);
    }
    bool waitSent(int cmd, size_t count = 1, int ms = 5000) {
        return waitFor([&] { return standin->received(cmd).size() >= count; }, ms);
    }
    // Waits without running the GUI thread's events, so what other threads
    // post to it stays queued.
    static bool waitHeld(const std::function<bool()>& pred, int ms = 8000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    // Returns once the client has handled every datagram the stand-in sent
    // before, and the GUI thread has run what that handling posted to it. A
    // request of the client's is logged once the stand-in has answered
    // everything before it; the client answers a push after handling what
    // came before it.
    void syncWithClient() {
        const size_t lists = standin->received(519).size();
        server->getUserGroupIDList();
        ASSERT_TRUE(waitSent(519, lists + 1));
        const size_t acks = standin->received(23).size();
        standin->push(22, {{"userStatus", QJsonObject{{"Count", 0}}}, {"seq", 1}});
        ASSERT_TRUE(waitSent(23, acks + 1));
        QCoreApplication::sendPostedEvents();
    }
    // Returns once "api_thread" has run every task posted before and what
    // they sent has reached the stand-in: the heartbeat's tick after the
    // next is queued behind them, and its ping comes after what they sent.
    void syncApiThread() {
        const size_t pings = standin->received(17).size();
        ASSERT_TRUE(waitSent(17, pings + 2));
    }
    // Holds "api_thread" at a task of its own until apiHold opens: the
    // heartbeat's ticks queue behind it.
    void holdApiThread() {
        server->postToApiThreadForTest([this] { apiHold.wait(); });
        ASSERT_TRUE(waitHeld([&] { return apiHold.reached(); }));
    }
    // Returns once "api_thread" has run every task queued before.
    void drainApiThread() {
        auto done = std::make_shared<std::atomic<bool>>(false);
        server->postToApiThreadForTest([done] { *done = true; });
        ASSERT_TRUE(waitFor([&] { return done->load(); }, 12000));
    }
    std::vector<int> commands() {
        std::vector<int> out;
        for (const auto& d : standin->log()) out.push_back(d.cmd);
        return out;
    }
    // The same, pings left out.
    std::vector<int> commandsBesidesPings() {
        std::vector<int> out;
        for (const auto& d : standin->log()) {
            if (d.cmd != 17) out.push_back(d.cmd);
        }
        return out;
    }
    // The call is as it was.
    static void expectSameCall(const PttServer::CallState& before,
                               const PttServer::CallState& after) {
        EXPECT_EQ(before.inCall, after.inCall);
        EXPECT_EQ(before.sessionType, after.sessionType);
        EXPECT_EQ(before.peerUin, after.peerUin);
        EXPECT_EQ(before.callGroupId, after.callGroupId);
        EXPECT_EQ(before.callMediaIp, after.callMediaIp);
        EXPECT_EQ(before.callMediaPort, after.callMediaPort);
    }

    // Signs in as uin and waits until group is entered.
    void signIn(int uin, int group) {
        server->I_InitializeOcx(uin, group);
        ASSERT_TRUE(waitSent(545, 1, 8000)) << "group entry did not finish";
        ASSERT_TRUE(waitPage(QString("againGroup('Group %1',%1)").arg(group)));
    }

    FakeVoice voice;
    Hold seamHold;
    Hold apiHold;
    QStringList page;
    std::unique_ptr<SignalStandin> standin;
    std::unique_ptr<PttServer> server;
};

// Signed in as 1001 and in group 7, with the records of getting there
// forgotten.
class SignedInTest : public PttServerTest {
protected:
    void SetUp() override {
        PttServerTest::SetUp();
        signIn(1001, 7);
        standin->clear();
        page.clear();
        voice.forget();
    }
};
