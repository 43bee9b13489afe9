#include "net/tcp_traffic.h"

#include <netinet/in.h>
#include <sys/socket.h>
// The system's own tcp_info: the C library's copy lacks the byte counts.
#include <linux/tcp.h>

#include <cstddef>

int sock_tcp_traffic(int fd, uint64_t* received, uint64_t* acked) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
        return -1;
    }
    *received = info.tcpi_bytes_received;
    *acked = info.tcpi_bytes_acked;
    return 0;
}
