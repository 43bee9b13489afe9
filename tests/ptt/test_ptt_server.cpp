// The PttServer object as the outside world meets it: datagrams that arrive
// while it is being built, a network that cannot be set up, and whatever the
// page passes to its slots.
#include <arpa/inet.h>
#include <signal.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>

#include <QJsonObject>
#include <QMetaObject>
#include <QNetworkReply>

#include "ptt/ptt_fixture.h"
#include "support/thread_names.h"

namespace {

// Called by the constructor while it builds the object, before its network
// is set up.
class HookedVoice : public FakeVoice {
public:
    std::function<void(PttServer*)> onStart;
    void startScheduler(PttServer* server) override {
        FakeVoice::startScheduler(server);
        if (onStart) {
            onStart(server);
        }
    }
};

// What reaches the object before anyone signed in: a second login reported
// by a ping reply and an unrequested call reply with an error (both looked
// at and dropped, signed out as the client is), what a sign-in takes (a
// session key, a group name, a join with its media address), and a
// member-status push after them, whose acknowledgement shows that all were
// handled.
void sendHostileDatagrams(SignalStandin& standin, uint16_t port) {
    const std::string to = "127.0.0.1:" + std::to_string(port);
    standin.push(18, {{"BaseResponse", QJsonObject{{"Ret", -4},
                                                   {"ErrMsg", QJsonObject{{"String", "x"}}}}}},
                 to);
    standin.push(1025, {{"BaseResponse", QJsonObject{{"Ret", -1}}}}, to);
    standin.push(18, {{"BaseResponse", QJsonObject{{"Ret", 0},
                                                   {"ErrMsg", QJsonObject{{"String", "sk-early"}}}}}},
                 to);
    standin.push(518, {{"BaseResponse", QJsonObject{{"Ret", 0}}},
                       {"GroupName", QJsonObject{{"String", "early"}}}},
                 to);
    standin.push(21, {{"BaseResponse", QJsonObject{{"Ret", 0}}}, {"cmd", 3}, {"GroupId", 7},
                      {"mediaip", 16777343}, {"mediaport", 30000}},
                 to);
    standin.push(22, {{"userStatus", QJsonObject{{"Count", 0}}}, {"seq", 3}}, to);
}

// Whether a thread of this process carries the name.
bool threadNamed(const std::string& name) {
    return threadsNamed(name) > 0;
}

// Socket calls of the test's own thread can be made to fail, and the next
// successful bind of a UDP socket can run an action with its port. Armed and
// disarmed on the test's thread.
struct SocketFaults {
    std::atomic<bool> armed{false};
    std::thread::id thread;
    int failSocketCall = 0;  // the n-th socket() call fails (1-based), 0: none
    int socketCalls = 0;
    bool failUdpBind = false;
    std::function<void(uint16_t)> onUdpBind;

    bool mine() const { return armed.load() && std::this_thread::get_id() == thread; }
} g_faults;

void armFaults(int failSocketCall, bool failUdpBind, std::function<void(uint16_t)> onUdpBind) {
    g_faults.thread = std::this_thread::get_id();
    g_faults.failSocketCall = failSocketCall;
    g_faults.socketCalls = 0;
    g_faults.failUdpBind = failUdpBind;
    g_faults.onUdpBind = std::move(onUdpBind);
    g_faults.armed = true;
}
void disarmFaults() {
    g_faults.armed = false;
    g_faults.onUdpBind = nullptr;
}

template <typename F>
F realFunction(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int socket(int domain, int type, int protocol) {
    static const auto real = realFunction<int (*)(int, int, int)>("socket");
    if (g_faults.mine() && ++g_faults.socketCalls == g_faults.failSocketCall) {
        errno = EMFILE;
        return -1;
    }
    return real(domain, type, protocol);
}

extern "C" int bind(int fd, const sockaddr* addr, socklen_t len) {
    static const auto real = realFunction<int (*)(int, const sockaddr*, socklen_t)>("bind");
    int type = 0;
    socklen_t typeLen = sizeof type;
    const bool udp = getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLen) == 0 &&
                     type == SOCK_DGRAM;
    if (udp && g_faults.mine() && g_faults.failUdpBind) {
        errno = EADDRINUSE;
        return -1;
    }
    const int rc = real(fd, addr, len);
    if (rc == 0 && udp && g_faults.mine() && g_faults.onUdpBind) {
        auto action = std::move(g_faults.onUdpBind);
        g_faults.onUdpBind = nullptr;
        sockaddr_in local{};
        socklen_t localLen = sizeof local;
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen);
        action(ntohs(local.sin_port));
    }
    return rc;
}

class PttServerLife : public PttServerTest {
protected:
    void SetUp() override {
        standin = std::make_unique<SignalStandin>();
        ASSERT_TRUE(standin->ready()) << "stand-in did not start";
    }
    void build() {
        server = std::make_unique<PttServer>(QString::fromStdString(standin->address()), &hooked);
        server->setPageRunner([this](const QString& s) { page << s; });
    }
    HookedVoice hooked;
};

// A datagram may arrive as soon as the signalling socket is bound, and the
// network thread reads it as soon as it runs: whatever the dispatcher
// reaches must exist by then. The datagrams are queued on the socket the
// moment it is bound (in the bind below), so they wait for the thread.
TEST_F(PttServerLife, DatagramsQueuedAtBindAreHandledSafely) {
    bool apiThreadAtBind = false;
    bool sent = false;
    armFaults(0, false, [&](uint16_t port) {
        apiThreadAtBind = threadNamed("api_thread");
        sendHostileDatagrams(*standin, port);
        sent = true;
    });
    build();
    disarmFaults();
    ASSERT_TRUE(sent);
    EXPECT_TRUE(apiThreadAtBind) << "the socket was bound before \"api_thread\" existed";
    ASSERT_TRUE(waitSent(23));
    EXPECT_EQ(3, standin->received(23)[0].fields.value("seq").toInt());
    settle(50);
    const auto st = server->callState();
    EXPECT_EQ("sk-early", st.sessionKey);
    EXPECT_EQ("early", st.groupName);
    EXPECT_TRUE(st.joinConfirmed);
    EXPECT_FALSE(st.hasSession);
    EXPECT_TRUE(page.isEmpty());
    EXPECT_FALSE(hooked.sawAny("raise"));
}

// The network thread has its own alternate signal stack, so the crash dump
// is written even when that thread overflows its stack.
TEST_F(PttServerLife, NetworkThreadHasItsOwnSignalStack) {
    struct StackProbe : HookedVoice {
        std::atomic<int> seen{-1};  // 1: an alternate stack, 0: none
        std::shared_ptr<VoiceSession> raiseSession(uint32_t uin, uint32_t ip, uint16_t port,
                                                   bool engross) override {
            stack_t current{};
            if (port == 30001) {  // the call's, raised on the network thread
                seen = sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE);
            }
            return FakeVoice::raiseSession(uin, ip, port, engross);
        }
    };
    StackProbe probe;
    server = std::make_unique<PttServer>(QString::fromStdString(standin->address()), &probe);
    server->I_InitializeOcx(1001, 7);
    ASSERT_TRUE(waitSent(17));
    // The call's answer, with a media address, raises the call's voice
    // session on the network thread.
    server->singalCall(1001, 1002);
    ASSERT_TRUE(waitFor([&] { return probe.seen.load() != -1; }));
    EXPECT_EQ(1, probe.seen.load());
    server.reset();
}

// The network cannot be set up: no socket, a socket that cannot be bound,
// or no wake-up pair to stop the network thread with. The client runs
// offline, the page's calls do no harm, and it can be destroyed.
struct SetUpFault {
    const char* name;
    int failSocketCall;
    bool failUdpBind;
};

void PrintTo(const SetUpFault& f, std::ostream* os) { *os << f.name; }

class NetworkSetUpFails : public PttServerLife, public ::testing::WithParamInterface<SetUpFault> {};

TEST_P(NetworkSetUpFails, LeavesAnOfflineClientThatEndsCleanly) {
    const SetUpFault f = GetParam();
    // Armed by the constructor's last call before the network.
    hooked.onStart = [&](PttServer*) { armFaults(f.failSocketCall, f.failUdpBind, nullptr); };
    build();
    disarmFaults();
    EXPECT_EQ(0, server->localPort());

    server->setUserStatus(1);
    server->Heartbeat();
    server->groupCall("1002");
    server->m_record_insome();
    server->m_record_out();
    settle(100);
    server.reset();  // returns: no network thread to wait for
    EXPECT_TRUE(standin->log().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, NetworkSetUpFails,
                         ::testing::Values(SetUpFault{"NoSocket", 1, false},
                                           SetUpFault{"NoBind", 0, true},
                                           SetUpFault{"NoPairListener", 2, false},
                                           SetUpFault{"NoPairWriter", 3, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The page may call every published slot with any argument the web channel
// can deliver: null objects, negative and extreme ids, empty, null and
// oversized strings. No call may crash the client, and it goes on working.
TEST_F(SignedInTest, PageSlotsSurviveAnyArgument) {
    const QString huge(100000, QChar('9'));
    const QString hugeUrl = "http://127.0.0.1:1/" + huge;
    struct SlotCall {
        const char* name;
        std::function<bool(QObject*)> invoke;
    };
    auto call = [](const char* slot, auto... args) {
        return [slot, args...](QObject* o) {
            return QMetaObject::invokeMethod(o, slot, Qt::DirectConnection,
                                             QArgument<decltype(args)>(
                                                 QMetaType::typeName(qMetaTypeId<decltype(args)>()),
                                                 args)...);
        };
    };
    const std::vector<SlotCall> calls = {
        {"replyHttpFinished(null)", call("replyHttpFinished", static_cast<QNetworkReply*>(nullptr))},
        {"rep_NotifyUserStatus(min)", call("rep_NotifyUserStatus", INT_MIN)},
        {"setUserStatus(-1)", call("setUserStatus", -1)},
        {"GroupAction(min,-1)", call("GroupAction", INT_MIN, -1)},
        {"Group_operation(4,min)", call("Group_operation", 4, INT_MIN)},
        {"setDefaultgroud(-1)", call("setDefaultgroud", -1)},
        {"getGroupinfo(max)", call("getGroupinfo", INT_MAX)},
        {"singalCallAnswer(-1)", call("singalCallAnswer", -1)},
        {"groupIncomingCallRep(-1,-1,-1)", call("groupIncomingCallRep", -1, -1, -1)},
        {"groupCall(null)", call("groupCall", QString())},
        {"groupCall(huge)", call("groupCall", huge)},
        {"m_temp_group_call(-1,huge)", call("m_temp_group_call", -1, huge)},
        {"m_temp_group_call(min,empty)", call("m_temp_group_call", INT_MIN, QString(""))},
        {"m_temp_group_close(-1)", call("m_temp_group_close", -1)},
        {"m_CHeckVideoStatus(min)", call("m_CHeckVideoStatus", INT_MIN)},
        {"m_canSpeak(-1)", call("m_canSpeak", -1)},
        {"m_hang(min,max)", call("m_hang", INT_MIN, INT_MAX)},
        {"m_broad_play(null,null)", call("m_broad_play", QString(), QString())},
        {"m_broad_play(huge,huge)", call("m_broad_play", hugeUrl, huge)},
        {"m_broad_play(garbage)", call("m_broad_play", QString("::not a url::"), QString("x"))},
        {"m_broad_play_stop(huge)", call("m_broad_play_stop", huge)},
        {"m_getOcxDirectory(-1,-1)", call("m_getOcxDirectory", -1, -1)},
        {"m_download_file(empty)", call("m_download_file", QString(), QString(""), QString())},
        {"m_group_out(-1,min)", call("m_group_out", -1, INT_MIN)},
        {"singalCall(min,max)", call("singalCall", INT_MIN, INT_MAX)},
        {"m_record_inone(-1,-1)", call("m_record_inone", -1, -1)},
        {"m_group_in(1001,-1)", call("m_group_in", 1001, -1)},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.invoke(server.get())) << "not published with these types";
        settle(20);
    }
    // Still working: it answers the page and the server.
    QString inCall;
    ASSERT_TRUE(QMetaObject::invokeMethod(server.get(), "m_CHeckVideoStatus", Qt::DirectConnection,
                                          Q_RETURN_ARG(QString, inCall), Q_ARG(int, 0)));
    EXPECT_TRUE(inCall == "0" || inCall == "1");
    standin->clear();
    standin->push(22, {{"userStatus", QJsonObject{{"Count", 0}}}, {"seq", 8}});
    EXPECT_TRUE(waitSent(23));
}
