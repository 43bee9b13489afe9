#pragma once

// What has gone through a connected TCP socket so far, as the system counts
// it: every byte of data received, whether the program has read it yet or
// not, and every byte sent that the peer has acknowledged, a count that goes
// on rising while what the program handed over drains from the socket's
// outgoing queue.

#include <cstddef>
#include <cstdint>
#include <vector>

// 0 with both counts, or -1 when fd is no connected TCP socket.
int sock_tcp_traffic(int fd, uint64_t* received, uint64_t* acked);

// What the system calls the socket open as fd: a number it never gives
// another socket while this one lives, nor after (unlike the descriptor
// number, which the next socket opened may take). 0 when fd is no socket.
uint64_t sock_identity(int fd);

// The TCP sockets of one transfer and the bytes that went through them
// (received, and acknowledged by the peer). A socket is known by its
// descriptor and its identity together: one whose descriptor was closed
// behind the set's back, even if another connection now has the number,
// leaves the set, and what the other connection moves is never counted.
// What a socket moved before it left the set stays counted, so the total
// never goes down. One thread at a time.
class TcpTrafficSet {
public:
    // fd: a socket opened for the transfer.
    void add(int fd);
    // fd is about to be closed.
    void remove(int fd);
    // Everything the set's sockets moved, those gone included; received,
    // when given, takes what of it they received.
    uint64_t total(uint64_t* received = nullptr);
    // The sockets still in the set.
    size_t size() const { return sockets_.size(); }

private:
    struct Socket {
        int fd;
        uint64_t identity;
        uint64_t moved;  // as last read
        uint64_t received;
    };
    std::vector<Socket> sockets_;
    // What sockets that left the set moved, and received.
    uint64_t gone_ = 0;
    uint64_t goneReceived_ = 0;
};
