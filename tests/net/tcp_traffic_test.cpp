#include "net/tcp_traffic.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

// A connected pair of TCP sockets on the loopback.
struct TcpPair {
    TcpPair() {
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), length) != 0 ||
            ::listen(listener, 1) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
            ::close(listener);
            return;
        }
        client = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(client, reinterpret_cast<sockaddr*>(&addr), length) == 0) {
            server = ::accept(listener, nullptr, nullptr);
        }
        ::close(listener);
    }
    ~TcpPair() {
        for (const int fd : {client, server}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    bool ok() const { return client >= 0 && server >= 0; }
    // Sends n bytes from the server's end, which the client's end receives
    // whether it reads them or not.
    void toClient(size_t n) const {
        const std::string bytes(n, 'x');
        ASSERT_EQ(::send(server, bytes.data(), n, 0), static_cast<ssize_t>(n));
    }

    int client = -1;
    int server = -1;
};

// The client end of from is closed behind everyone's back, and to's client
// end takes its descriptor number.
bool takeNumber(TcpPair& to, TcpPair& from) {
    const int number = from.client;
    if (::dup2(to.client, number) != number) {
        return false;
    }
    ::close(to.client);
    to.client = number;
    from.client = -1;
    return true;
}

// The kernel counts a received byte once it has it; on the loopback that is
// by the time send() returns, yet wait for it rather than assume.
uint64_t settledTotal(TcpTrafficSet& set, uint64_t atLeast) {
    uint64_t total = set.total();
    for (int i = 0; i < 2000 && total < atLeast; ++i) {
        ::usleep(1000);
        total = set.total();
    }
    return total;
}

TEST(TcpTrafficSet, CountsWhatItsSocketsReceive) {
    TcpPair pair;
    ASSERT_TRUE(pair.ok());
    TcpTrafficSet set;
    set.add(pair.client);
    // The handshake's SYN, which the peer acknowledged.
    uint64_t received = 1;
    const uint64_t start = set.total(&received);
    EXPECT_LE(start, 1u);
    EXPECT_EQ(received, 0u);
    pair.toClient(1000);
    EXPECT_EQ(settledTotal(set, start + 1000), start + 1000);
    // What the peer took in moves the total, not what was received.
    ASSERT_EQ(::send(pair.client, "abc", 3, 0), 3);
    EXPECT_EQ(settledTotal(set, start + 1003), start + 1003);
    set.total(&received);
    EXPECT_EQ(received, 1000u);
}

// A socket closed without the set being told, whose descriptor number
// another connection then takes: what the other connection moves is never
// the transfer's, and what the closed socket moved stays counted.
TEST(TcpTrafficSet, ANumberReusedByAnotherConnectionCountsNothing) {
    TcpPair first;
    ASSERT_TRUE(first.ok());
    TcpTrafficSet set;
    set.add(first.client);
    const uint64_t start = set.total();
    first.toClient(1000);
    ASSERT_EQ(settledTotal(set, start + 1000), start + 1000);

    TcpPair second;
    ASSERT_TRUE(second.ok());
    // The first socket goes behind the set's back, and the second takes its
    // number.
    const int number = first.client;
    ASSERT_TRUE(takeNumber(second, first));
    ASSERT_NE(sock_identity(number), 0u);

    second.toClient(5000);
    ::usleep(20000);
    EXPECT_EQ(set.total(), start + 1000);
    EXPECT_EQ(set.size(), 0u);
    second.toClient(5000);
    ::usleep(20000);
    EXPECT_EQ(set.total(), start + 1000);
}

// A socket told to go leaves with what it moved; the number, once added
// again for a new socket, counts that socket from nothing.
TEST(TcpTrafficSet, ASocketRemovedKeepsItsCountAndItsNumberStartsAfresh) {
    TcpPair first;
    ASSERT_TRUE(first.ok());
    TcpTrafficSet set;
    set.add(first.client);
    const uint64_t start = set.total();
    first.toClient(700);
    ASSERT_EQ(settledTotal(set, start + 700), start + 700);
    set.remove(first.client);
    EXPECT_EQ(set.total(), start + 700);

    TcpPair second;
    ASSERT_TRUE(second.ok());
    const int number = first.client;
    ASSERT_TRUE(takeNumber(second, first));
    set.add(number);
    const uint64_t added = set.total();
    EXPECT_LE(added, start + 700 + 1);
    second.toClient(300);
    EXPECT_EQ(settledTotal(set, added + 300), added + 300);
}

TEST(TcpTrafficSet, IdentityIsNoneForWhatIsNoSocket) {
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    EXPECT_EQ(sock_identity(pipeEnds[0]), 0u);
    EXPECT_EQ(sock_identity(-1), 0u);
    TcpTrafficSet set;
    set.add(pipeEnds[0]);
    EXPECT_EQ(set.size(), 0u);
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
}

}  // namespace
