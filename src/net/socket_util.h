#pragma once

// Thin wrappers over the POSIX socket calls with one result convention:
// descriptors are ints, -1 meaning none; operations return -1 on failure.
// The transfer helpers return the byte count when data moved, 0 when a
// non-blocking call would block, and -1 on any other error (a closed stream
// included). "on" flags count only by their low byte.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

// Process-wide socket start-up and clean-up; nothing to do on this platform.
int sock_startup();
void sock_cleanup();

// New UDP socket, AF_INET when ipv4 is set, else AF_INET6.
int sock_udp(int ipv4);
// Binds to an IPv4 address text and port: 0, or -1.
int sock_bind(int fd, const std::string& ip, uint16_t port);
int sock_close(int fd);
// Switches non-blocking mode; always 0.
int sock_set_nonblock(int fd, int on);
int sock_set_nodelay(int fd, int on);
int sock_set_reuseaddr(int fd, int on);
// Does nothing; -1.
int sock_option_stub(int fd);

// Local port in host order; 0 when unknown.
uint16_t sock_local_port(int fd);
// Port of an AF_INET or AF_INET6 address in host order, else 0.
uint16_t sock_addr_port(const sockaddr* addr);
// Peer of a connected IPv4 socket: 0 with its dotted text (ipOut: at least
// 64 bytes) and port; -1 with "?" and port 0 when there is none. Either out
// pointer may be null.
int sock_peer(int fd, char* ipOut, uint16_t* portOut);

// Connected TCP socket with TCP_NODELAY, blocking unless nonblock is set;
// -1 (socket closed) when the connection is not established at once.
int sock_tcp_connect(const std::string& ip, uint16_t port, int nonblock);
// Non-blocking listening TCP socket with SO_REUSEADDR, backlog 4095.
int sock_tcp_listen(const std::string& ip, uint16_t port);
// Accepts one connection: the new descriptor with the peer's text (ipOut: at
// least 128 bytes) and port, or -1.
int sock_accept(int fd, char* ipOut, uint16_t* portOut);

// Connected loopback TCP pair. ends[0] (non-blocking) is the end a loop
// watches, ends[1] (blocking) the end other threads write 4-byte host-order
// integers into. 0, or -1 with both ends -1 and nothing left open.
int sock_pair(int ends[2]);

// recv(): bytes, 0 when it would block, -1 on error or when the peer closed.
int sock_recv(int fd, void* buf, size_t size);
// recvfrom(): bytes, 0 when it would block, -1 on error, for an empty
// datagram and for one longer than size (dropped whole).
int sock_recvfrom(int fd, void* buf, size_t size, sockaddr* addr, socklen_t* addrLen);
// send(): the count sent (0 included), 0 when it would block, -1 on error.
// Never raises SIGPIPE.
int sock_send(int fd, const void* data, size_t len);
// sendto(): bytes sent, 0 when it would block, -1 on error, when nothing was
// sent, and for the destination 0.0.0.0.
int sock_sendto(int fd, const void* data, size_t len, const sockaddr* addr, socklen_t addrLen);
// Plain recv() and send() (without SIGPIPE), results unchanged.
int sock_read(int fd, void* buf, size_t size);
int sock_write(int fd, const void* data, size_t len);
