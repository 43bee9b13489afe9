#pragma once

// What has gone through a connected TCP socket so far, as the system counts
// it: every byte of data received, whether the program has read it yet or
// not, and every byte sent that the peer has acknowledged, a count that goes
// on rising while what the program handed over drains from the socket's
// outgoing queue.

#include <cstdint>

// 0 with both counts, or -1 when fd is no connected TCP socket.
int sock_tcp_traffic(int fd, uint64_t* received, uint64_t* acked);
