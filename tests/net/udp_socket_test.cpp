#include "net/udp_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "net/event_loop.h"
#include "net/guarded_loop_test.h"
#include "net/net_address.h"
#include "net/socket_util.h"

namespace {

// A bound, non-blocking UDP socket on 127.0.0.1.
int boundUdp() {
    const int fd = sock_udp(1);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(sock_bind(fd, "127.0.0.1", 0), 0);
    sock_set_nonblock(fd, 1);
    return fd;
}

struct Datagram {
    std::string data;
    bool zeroAfter = false;
    NetAddress from;
};

// Collects what a socket emits and stops the loop after `stopAfter` datagrams.
class Receiver : public sigslot::has_slots<> {
public:
    void onRead(UdpSocket* socket, const char* data, uint64_t len, const NetAddress& from) {
        got.push_back({std::string(data, len), data[len] == '\0', from});
        if (got.size() == stopAfter) {
            socket->loop()->stop();
        }
    }
    std::vector<Datagram> got;
    size_t stopAfter = 1;
};

class UdpSocketTest : public GuardedLoopTest {
protected:
    void SetUp() override {
        GuardedLoopTest::SetUp();
        socket = std::make_unique<UdpSocket>(&loop, boundUdp());
        socket->signalRead.connect(&receiver, &Receiver::onRead);
        self = NetAddress("127.0.0.1", sock_local_port(socket->fd()));
        peerFd = boundUdp();
    }
    void TearDown() override {
        socket.reset();
        close(peerFd);
        GuardedLoopTest::TearDown();
    }
    void sendFromPeer(const std::string& bytes) {
        const sockaddr_in to = self.toSockaddr();
        ASSERT_EQ(sendto(peerFd, bytes.data(), bytes.size(), 0,
                         reinterpret_cast<const sockaddr*>(&to), sizeof(to)),
                  static_cast<ssize_t>(bytes.size()));
    }

    Receiver receiver;
    std::unique_ptr<UdpSocket> socket;
    NetAddress self;
    int peerFd = -1;
};

struct SizeCase {
    size_t size;
    bool delivered;
};

void PrintTo(const SizeCase& c, std::ostream* os) {
    *os << c.size << " bytes";
}

class UdpDatagramSize : public UdpSocketTest, public ::testing::WithParamInterface<SizeCase> {};

// Each case sends the datagram under test followed by a marker; the first
// thing delivered tells whether the datagram got through.
TEST_P(UdpDatagramSize, DeliveredWholeOrDropped) {
    const SizeCase c = GetParam();
    const std::string payload(c.size, 'a');
    sendFromPeer(payload);
    sendFromPeer("marker");
    receiver.stopAfter = c.delivered ? 2 : 1;
    loop.run();
    ASSERT_FALSE(receiver.got.empty());
    if (c.delivered) {
        ASSERT_EQ(receiver.got.size(), 2u);
        EXPECT_EQ(receiver.got[0].data, payload);
        EXPECT_TRUE(receiver.got[0].zeroAfter);
    } else {
        ASSERT_EQ(receiver.got.size(), 1u);
        EXPECT_EQ(receiver.got[0].data, "marker");
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, UdpDatagramSize,
                         ::testing::Values(SizeCase{1, true}, SizeCase{1472, true},
                                           SizeCase{1473, false}, SizeCase{4000, false},
                                           SizeCase{0, false}),
                         [](const auto& info) {
                             return "Bytes" + std::to_string(info.param.size);
                         });

TEST_F(UdpSocketTest, SenderAddressIsReported) {
    sendFromPeer("hello");
    loop.run();
    ASSERT_EQ(receiver.got.size(), 1u);
    EXPECT_EQ(receiver.got[0].from, NetAddress("127.0.0.1", sock_local_port(peerFd)));
}

TEST_F(UdpSocketTest, SendToReachesThePeerAndZeroAddressFails) {
    UdpSocket peer(&loop, dup(peerFd));
    Receiver peerReceiver;
    peer.signalRead.connect(&peerReceiver, &Receiver::onRead);
    EXPECT_EQ(socket->sendTo("ping", 4, NetAddress("127.0.0.1", sock_local_port(peerFd))), 4);
    // Linux would deliver 0.0.0.0 to the local host; it must fail instead.
    EXPECT_EQ(socket->sendTo("lost", 4, NetAddress("0.0.0.0", sock_local_port(peerFd))), -1);
    EXPECT_EQ(socket->sendTo("lost", 4, NetAddress("not an address", sock_local_port(peerFd))), -1);
    loop.run();
    ASSERT_EQ(peerReceiver.got.size(), 1u);
    EXPECT_EQ(peerReceiver.got[0].data, "ping");
    EXPECT_EQ(peerReceiver.got[0].from, self);
}

// Sending on a loopback UDP socket never blocks on Linux, so the send queue is
// driven through a stream socket whose buffers are full: the queue logic only
// sees sendto() results.
class UdpSendQueue : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(sock_pair(ends), 0);
        sock_set_nonblock(ends[1], 1);
        int small = 4096;
        setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
        setsockopt(ends[0], SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        // Fill both buffers until the writer would block.
        const std::string chunk(1024, 'f');
        int n;
        while ((n = sock_send(ends[1], chunk.data(), chunk.size())) > 0) {
            filled += n;
        }
        ASSERT_EQ(n, 0) << "the writer should report would-block";
        sender = std::make_unique<UdpSocket>(&loop, ends[1]);
    }
    void TearDown() override {
        sender.reset();  // closes ends[1]
        sock_close(ends[0]);
    }
    // Reads everything the reader end holds until `want` bytes arrived,
    // running the loop in between so the queue drains.
    std::string drain(size_t want) {
        std::string got;
        char buf[4096];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
            int n;
            while ((n = sock_recv(ends[0], buf, sizeof(buf))) > 0) {
                got.append(buf, n);
            }
            LoopTimer* tick =
                loop.newTimer([](EventLoop* l, LoopTimer*, void*) { l->stop(); }, nullptr, false);
            loop.startTimer(tick, 5);
            loop.run();
            loop.deleteTimer(tick);
        }
        return got;
    }

    EventLoop loop;
    int ends[2] = {-1, -1};
    size_t filled = 0;
    std::unique_ptr<UdpSocket> sender;
    const NetAddress to{"127.0.0.1", 9};
};

TEST_F(UdpSendQueue, WouldBlockQueuesAndWritableFlushesOldestFirst) {
    EXPECT_EQ(sender->sendTo("one|", 4, to), 4);
    EXPECT_EQ(sender->sendTo("two|", 4, to), 4);
    EXPECT_EQ(sender->sendTo("three|", 6, to), 6);
    const std::string got = drain(filled + 14);
    ASSERT_EQ(got.size(), filled + 14);
    EXPECT_EQ(got.substr(filled), "one|two|three|");
    // Queue empty: the next one goes out directly.
    EXPECT_EQ(sender->sendTo("four", 4, to), 4);
    char buf[8] = {};
    int n = 0;
    for (int i = 0; i < 1000 && n == 0; ++i) {
        n = sock_recv(ends[0], buf, sizeof(buf));
    }
    EXPECT_EQ(std::string(buf, n), "four");
}

TEST_F(UdpSendQueue, FailingOldestDatagramIsDroppedAndTheNewOneIsNotSent) {
    EXPECT_EQ(sender->sendTo("queued", 6, to), 6);
    // The stream is shut down for writing: sends fail (without SIGPIPE).
    ASSERT_EQ(shutdown(ends[1], SHUT_WR), 0);
    EXPECT_EQ(sender->sendTo("new", 3, to), -1);
    EXPECT_EQ(sender->sendTo("newer", 5, to), -1);
}

// A send that fails leaves nothing in the queue: were it kept, the next send
// would first retry it, fail again and never go out itself.
TEST_F(UdpSendQueue, FailedSendLeavesNothingQueued) {
    ASSERT_EQ(drain(filled).size(), filled);  // writable again, queue empty
    const NetAddress nowhere("0.0.0.0", 9);
    EXPECT_EQ(sender->sendTo("bad|", 4, nowhere), -1);
    EXPECT_EQ(sender->sendTo("next|", 5, to), 5);
    EXPECT_EQ(drain(5), "next|");
}

TEST(UdpSocketThreaded, SendsFromManyThreadsAllArrive) {
    EventLoop loop;
    Receiver receiver;
    UdpSocket rx(&loop, boundUdp());
    rx.signalRead.connect(&receiver, &Receiver::onRead);
    UdpSocket tx(&loop, boundUdp());
    const NetAddress dest("127.0.0.1", sock_local_port(rx.fd()));
    constexpr int kThreads = 4;
    constexpr int kEach = 50;
    receiver.stopAfter = kThreads * kEach;
    LoopTimer* guard =
        loop.newTimer([](EventLoop* l, LoopTimer*, void*) { l->stop(); }, nullptr, false);
    loop.startTimer(guard, 20000);
    std::thread runner([&] { loop.run(); });
    std::vector<std::thread> senders;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const std::string msg = std::to_string(t) + ":" + std::to_string(i);
                if (tx.sendTo(msg.data(), msg.size(), dest) != static_cast<int>(msg.size())) {
                    ++failures;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    for (auto& s : senders) {
        s.join();
    }
    runner.join();  // stops after the last datagram
    loop.deleteTimer(guard);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(receiver.got.size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
