/*
 * Ties a UDP descriptor to an EventLoop watcher whose callback, onEvents, sends read readiness to
 * onReadable and write readiness to onWritable. onReadable emits each datagram through signalRead,
 * and onWritable drains the send queue. sendTo and onWritable both flush while holding sendLock_,
 * so queued datagrams leave oldest first. Write interest is added only when something is queued
 * and removed once the queue empties.
 */
#include "net/udp_socket.h"

#include "net/event_loop.h"
#include "net/socket_util.h"

UdpSocket::UdpSocket(EventLoop* loop, int fd) : loop_(loop), fd_(fd) {
    buffer_[0] = '\0';
    watcher_ = loop_->newWatcher(&UdpSocket::onEvents, this);
    loop_->watch(watcher_, fd_, kIoRead);
}

UdpSocket::~UdpSocket() {
    // The watcher goes before the descriptor is closed, so the loop stops watching before the
    // number can be reused.
    loop_->freeWatcher(watcher_);
    sock_close(fd_);
    queue_.clear();
    signalRead.disconnect_all();
}

int UdpSocket::sendOne(int fd, const char* data, uint64_t len, const NetAddress& to) {
    const sockaddr_in addr = to.toSockaddr();
    return sock_sendto(fd, data, static_cast<size_t>(len), reinterpret_cast<const sockaddr*>(&addr),
                       sizeof(addr));
}

int UdpSocket::flushQueueLocked() {
    while (!queue_.empty()) {
        const QueuedDatagram& q = queue_.front();
        const int n = sendOne(fd_, q.bytes.data(), q.bytes.size(), q.to);
        // Would block: the datagram stays at the front for the next writable event.
        if (n == 0) {
            return 0;
        }
        queue_.pop_front();
        // A failed datagram has already been popped, so it is never retried.
        if (n < 0) {
            return -1;
        }
    }
    return 1;
}

int UdpSocket::sendTo(const void* data, uint64_t len, const NetAddress& to) {
    const char* bytes = static_cast<const char*>(data);
    std::lock_guard<std::mutex> g(sendLock_);
    const int flushed = flushQueueLocked();
    if (flushed < 0) {
        return -1;
    }
    // Sends directly only when the queue is empty, so the new datagram cannot overtake queued
    // ones.
    if (flushed > 0) {
        const int n = sendOne(fd_, bytes, len, to);
        if (n != 0) {
            return n;
        }
    }
    queue_.push_back(QueuedDatagram{std::vector<char>(bytes, bytes + len), to});
    loop_->watch(watcher_, fd_, kIoWrite);
    return static_cast<int>(len);
}

void UdpSocket::onEvents(EventLoop*, IoWatcher*, int, int bits, void* self) {
    auto* socket = static_cast<UdpSocket*>(self);
    if (bits & kIoRead) {
        socket->onReadable();
    }
    if (bits & kIoWrite) {
        socket->onWritable();
    }
}

void UdpSocket::onReadable() {
    sockaddr_in from{};
    socklen_t fromLen = sizeof(from);
    const int n =
        sock_recvfrom(fd_, buffer_, kBufferSize, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n <= 0) {
        return;
    }
    const NetAddress sender = from.sin_family == AF_INET ? NetAddress(from) : NetAddress();
    // n is at most kBufferSize, so the terminator lands in the extra byte of buffer_.
    buffer_[n] = '\0';
    signalRead.emit(this, buffer_, static_cast<uint64_t>(n), sender);
}

void UdpSocket::onWritable() {
    std::lock_guard<std::mutex> g(sendLock_);
    // On 0 or -1 the write watch stays, so the next writable event goes on draining the queue.
    if (flushQueueLocked() > 0) {
        loop_->unwatch(watcher_, fd_, kIoWrite);
    }
}
