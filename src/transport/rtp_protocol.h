#pragma once

// The RTP view of a voice packet, the queue item that carries it, and the
// stateless codec that checks, decodes and encodes the RTP header.
//
// Every packet this client sends is version 2 with the 12-byte session
// extension (profile 0, 3 words: source id, destination id, session type,
// 0x21, 0, 0), so its header is 28 bytes. A received packet is decoded in
// place: payload, extension and CSRC list point into the packet's own buffer.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "net/net_address.h"

// Base of every wire object travelling through the voice engine.
class ProtoObject {
public:
    ProtoObject() = default;
    virtual ~ProtoObject();
    ProtoObject(const ProtoObject&) = delete;
    ProtoObject& operator=(const ProtoObject&) = delete;

    // Writes the send time into the encoded bytes, right before the packet
    // goes to the socket.
    virtual void stampSendTime() = 0;

    std::unique_ptr<uint8_t[]> buffer;  // none when bufferSize is 0
    uint64_t bufferSize = 0;
    uint64_t packetLength = 0;  // bytes of buffer that form the datagram; set by encoding
    bool encoded = false;       // the header bytes reflect the fields
    bool decoded = false;       // the header fields are valid
};

class RTPObject : public ProtoObject {
public:
    // buffer gets length bytes: a copy of source, or zeros without a source.
    RTPObject(const void* source, uint64_t length);
    ~RTPObject() override;

    // Low 32 bits of nowMs, big-endian, into bytes 4-7 of the buffer.
    void stampSendTime() override;

    // Gives the packet its own copy of an extension (length in bytes, a
    // multiple of 4), so the builder's storage may go at once.
    void setExtension(uint16_t profile, const uint8_t* data, uint64_t length);
    // Gives the packet its own copy of a CSRC list (entries in wire order).
    void setCsrcList(const uint32_t* list, uint32_t count);

    bool hasExtension = false;
    bool marker = false;
    uint8_t payloadType = 0;
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;

    uint8_t* payload = nullptr;  // into buffer
    uint64_t payloadLength = 0;

    uint16_t extensionProfile = 0;
    const uint8_t* extensionData = nullptr;
    uint64_t extensionLength = 0;  // bytes, a multiple of 4
    bool extensionOwned = false;

    uint32_t csrcCount = 0;
    const uint32_t* csrcList = nullptr;  // csrcCount entries in wire order
    bool csrcOwned = false;

private:
    friend class RTPProtocol;
    void dropOwnedExtension();
    void dropOwnedCsrcList();

    std::vector<uint8_t> extensionStore_;
    std::vector<uint32_t> csrcStore_;
};

// One packet in an IOQueue: for an outgoing item the queue's peer, for a
// received one the datagram's sender.
struct Transmittable {
    Transmittable(NetAddress peer, std::shared_ptr<ProtoObject> packet)
        : peer(std::move(peer)), packet(std::move(packet)) {}

    NetAddress peer;
    std::shared_ptr<ProtoObject> packet;
};

// Shape of an outgoing header: extension words (0: no extension) and CSRCs.
struct RTPDescription {
    uint32_t extensionWords = 0;
    uint32_t csrcCount = 0;
};

class EptProtocol {
public:
    virtual ~EptProtocol() = default;
    virtual bool encode(const std::shared_ptr<ProtoObject>& packet, uint8_t* dest = nullptr,
                        uint64_t destLength = 0) = 0;
    virtual bool decode(std::shared_ptr<ProtoObject> packet, const uint8_t* data,
                        uint64_t length) = 0;
    virtual bool parse(const uint8_t* data, uint32_t length) = 0;
};

// Stateless: one instance serves every packet, from any thread. Every
// refusal is logged at level 3.
class RTPProtocol : public EptProtocol {
public:
    static constexpr uint64_t kFixedHeader = 12;
    static constexpr uint32_t kMaxCsrcs = 15;

    // Checks a received datagram before anything is allocated for it: the
    // version, and that the CSRC list, the extension and the padding all lie
    // inside it.
    bool parse(const uint8_t* data, uint32_t length) override;
    // Reads the header fields of data into packet (an RTPObject whose buffer
    // holds a copy of the same bytes) and points payload, extension and CSRC
    // list into that buffer. Refuses, without changing the packet, anything
    // parse refuses.
    bool decode(std::shared_ptr<ProtoObject> packet, const uint8_t* data, uint64_t length) override;
    // Writes the header for the packet's fields in front of its payload,
    // which the builder put at offset headerLength() of its buffer. With a
    // destination (and a non-zero length) the header goes there instead.
    bool encode(const std::shared_ptr<ProtoObject>& packet, uint8_t* dest = nullptr,
                uint64_t destLength = 0) override;

    // Header size of an outgoing packet: 12 without a description, else
    // 12 + 4 x CSRCs, plus 4 + 4 x words when there is an extension.
    static uint64_t headerLength(const RTPDescription* description);
};
