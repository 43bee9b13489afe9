#pragma once

// The input of the voice fuzz targets: records of [control byte][length,
// 2 bytes little-endian][bytes]. A length is cut to what the input still
// holds and to a UDP socket's receive buffer. Each datagram is handed over
// in a copy of exactly its size, so any read past it is caught.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "net/udp_socket.h"

// each(control, datagram, length) for every record in order.
template <typename Each>
void forEachDatagram(const uint8_t* data, size_t size, Each each) {
    size_t at = 0;
    while (at + 3 <= size) {
        const uint8_t control = data[at];
        size_t len = data[at + 1] | (static_cast<size_t>(data[at + 2]) << 8);
        at += 3;
        len = std::min({len, size - at, UdpSocket::kBufferSize});
        std::unique_ptr<char[]> datagram(new char[len ? len : 1]);
        std::memcpy(datagram.get(), data + at, len);
        at += len;
        each(control, datagram.get(), len);
    }
}
