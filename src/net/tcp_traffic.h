#pragma once

// What has gone through a connected TCP socket so far, as the system counts
// it: every byte received (protocol headers included, whether or not the
// program has read it yet) and every byte sent that the peer has taken in,
// so the count goes on rising while what a program has handed over drains
// from the socket's outgoing queue.

#include <cstdint>

// 0 with both counts, or -1 when fd is no connected TCP socket.
int sock_tcp_traffic(int fd, uint64_t* received, uint64_t* acked);
