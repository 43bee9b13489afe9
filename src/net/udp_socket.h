#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "net/net_address.h"
#include "rtc_base/third_party/sigslot/sigslot.h"

class EventLoop;
struct IoWatcher;

// Non-blocking UDP socket on an EventLoop. Every received datagram (at most
// 1472 bytes; longer ones are dropped) is emitted through signalRead on the
// loop thread; datagrams whose sending would block wait in a send queue until
// the socket is writable.
//
// sendTo() may be called from any thread; the send lock is taken before the
// loop's lock. The socket is destroyed on the loop thread, or while the loop
// does not run.
class UdpSocket {
public:
    static constexpr size_t kBufferSize = 1472;

    // Takes ownership of fd, a UDP socket already made non-blocking, and
    // watches it for reading.
    UdpSocket(EventLoop* loop, int fd);
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // Sends one datagram, after any that are queued; queues it when the
    // socket would block. Returns -1 on failure, else the count sent or, when
    // queued, len.
    int sendTo(const void* data, uint64_t len, const NetAddress& to);

    int fd() const { return fd_; }
    EventLoop* loop() const { return loop_; }

    // (socket, data, length, sender). The data is zero-terminated and valid
    // only during the slot call.
    sigslot::signal<UdpSocket*, const char*, uint64_t, const NetAddress&> signalRead;

private:
    struct QueuedDatagram {
        std::vector<char> bytes;
        NetAddress to;
    };

    static void onEvents(EventLoop* loop, IoWatcher* watcher, int fd, int bits, void* self);
    void onReadable();
    void onWritable();
    // Sends queued datagrams oldest first: 1 when the queue emptied, 0 when
    // the socket would block, -1 when the oldest failed (and was dropped).
    int flushQueueLocked();
    static int sendOne(int fd, const char* data, uint64_t len, const NetAddress& to);

    EventLoop* loop_;
    int fd_;
    IoWatcher* watcher_;
    char buffer_[kBufferSize + 1];
    std::mutex sendLock_;
    std::deque<QueuedDatagram> queue_;
};
