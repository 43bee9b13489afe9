/*
 * Splits one talk spurt's mouth-to-ear delay into stages by finding the speech's first 200 ms
 * window in successive records. The speaker's relayed voice packets, decoded in sequence order,
 * tie the window to the packet that carries it. That packet's index picks the listener's matching
 * decode block, and the joined played blocks give when the render thread took the window. The
 * first lookup that fails sets missing and returns, leaving later stages at zero.
 */
#include "e2e/spurt_stages.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "base/byte_ring_buffer.h"
#include "media/media_test_util.h"
#include "transport/rtp_packets.h"
#include "voice/silk_decoder.h"

namespace {

constexpr size_t kWindow = 1600;  // 200 ms at 8000 Hz, as the hearing measure
// A match needs a correlation strictly above this; a correlation exactly equal to it counts as not
// found.
constexpr double kFound = 0.7;

struct SentPacket {
    uint16_t sequence = 0;
    double sentMs = 0;
    double relayedMs = 0;
    size_t begin = 0;  // its first sample in the decoded audio of the spurt
};

// The sender's 32-bit millisecond clock read against the steady clock now.
double unwrapMs(uint32_t stamp) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now().time_since_epoch())
                         .count();
    // back is how far the stamp lies behind the low 32 bits of now, modulo 2^32, so now minus back
    // restores the stamp's high bits: now 2^32+5 and stamp 2^32-3 give back 8. A stamp ahead of
    // now wraps to a back of almost 2^32.
    const uint32_t back = static_cast<uint32_t>(now) - stamp;
    return static_cast<double>(now - back);
}

// Where window is found in signal (correlation above kFound), or -1.
long findWindow(const std::vector<int16_t>& window, const std::vector<int16_t>& signal) {
    if (signal.size() < window.size()) {
        return -1;
    }
    const media_test::Alignment where = media_test::align(window, signal);
    return where.correlation > kFound ? where.lag : -1;
}

}  // namespace

uint32_t speakerOf(const RTPObject& p) {
    // The extension must hold at least four bytes; the first four are read as a big-endian 32-bit
    // speaker id.
    if (p.extensionLength < 4) {
        return 0;
    }
    const uint8_t* e = p.extensionData;
    return static_cast<uint32_t>(e[0]) << 24 | static_cast<uint32_t>(e[1]) << 16 |
           static_cast<uint32_t>(e[2]) << 8 | e[3];
}

SpurtStages spurtStages(const std::vector<int16_t>& said, double saidAtMs, uint32_t speakerUin,
                        const std::vector<RelayRecord>& relayed,
                        const std::vector<PlayedBlock>& played, double earMs) {
    SpurtStages s;
    const std::vector<int16_t> window(said.begin(),
                                      said.begin() + static_cast<long>(std::min(kWindow, said.size())));

    // What the speaker sent, decoded packet by packet in sequence order.
    std::map<uint16_t, std::pair<std::shared_ptr<RTPObject>, double>> voice;
    for (const RelayRecord& r : relayed) {
        // Only forwarded, undropped RTP records count. A repeated sequence number keeps its first
        // record, and the map sorts by the raw 16-bit number.
        if (r.kind != "rtp" || !r.dropped.empty() || r.to.empty()) {
            continue;
        }
        auto p = rtptest::received(rtptest::unhex(r.hex));
        if (p && !p->marker && p->payloadLength > 0 && speakerOf(*p) == speakerUin) {
            voice.emplace(p->sequence, std::make_pair(p, r.mono));
        }
    }
    SilkDecoder decoder;
    ByteRingBuffer ring;
    std::vector<int16_t> sent;
    std::vector<SentPacket> packets;
    for (const auto& [sequence, entry] : voice) {
        const auto& [p, relayedMs] = entry;
        auto packet = std::make_shared<AudPacket>();
        packet->format = kAudioFormatSilk;
        packet->data.assign(p->payload, p->payload + p->payloadLength);
        packet->framed = true;
        // begin is taken before this packet's decode appends to sent, so it is where the packet's
        // audio starts in sent.
        packets.push_back({sequence, unwrapMs(p->timestamp), relayedMs, sent.size()});
        decoder.decode(packet, ring);
        std::vector<int16_t> pcm(ring.size() / 2);
        ring.read(reinterpret_cast<uint8_t*>(pcm.data()), pcm.size() * 2);
        sent.insert(sent.end(), pcm.begin(), pcm.end());
    }
    for (size_t i = 1; i < packets.size(); ++i) {
        // latestArrival is the most any packet was relayed past packet 0's relay time plus the
        // audio before it. For example, a packet beginning at sample 3200 (400 ms) and relayed 450
        // ms after packet 0 gives 50; the value stays 0 if no packet was late.
        const double pace = static_cast<double>(packets[i].begin) / 8.0;
        s.latestArrival =
            std::max(s.latestArrival, packets[i].relayedMs - packets[0].relayedMs - pace);
    }
    {
        // Counts silent blocks between the first and last audio block; with no audio block at all,
        // the loop does not run.
        size_t first = played.size();
        size_t last = 0;
        for (size_t i = 0; i < played.size(); ++i) {
            if (!played[i].silence) {
                first = std::min(first, i);
                last = i;
            }
        }
        for (size_t i = first; i < last; ++i) {
            s.dryBlocks += played[i].silence != 0;
        }
    }
    const long inSent = findWindow(window, sent);
    if (inSent < 0) {
        s.missing = "not sent";
        return s;
    }
    size_t k = 0;
    // Picks the packet whose audio span holds the window's start: the last packet that begins at
    // or before inSent.
    while (k + 1 < packets.size() && packets[k + 1].begin <= static_cast<size_t>(inSent)) {
        ++k;
    }
    const SentPacket& carrier = packets[k];
    const size_t packetEnd = k + 1 < packets.size() ? packets[k + 1].begin : sent.size();
    s.captureToWire = carrier.sentMs - saidAtMs;
    // This is the carrier's audio from the word onward. For example, a word at sample 500 in a
    // packet spanning samples 0..1600 gives (1600-500)/8 = 137.5 ms.
    s.packetAudio = static_cast<double>(packetEnd - static_cast<size_t>(inSent)) / 8.0;
    s.relay = carrier.relayedMs - carrier.sentMs;

    // The listener decodes the spurt's packets in order, one per render
    // block at most: the k-th decode is the carrier.
    size_t decodes = 0;
    const PlayedBlock* decodedIn = nullptr;
    for (const PlayedBlock& b : played) {
        // Only blocks whose ring grew count as decodes, so the block of the zero-based k-th decode
        // is taken as the carrier's.
        if (b.decoded() > 0 && decodes++ == k) {
            decodedIn = &b;
            break;
        }
    }
    if (decodedIn == nullptr) {
        s.missing = "not decoded";
        return s;
    }
    s.wireToDecode = decodedIn->atMs - carrier.relayedMs;

    std::vector<int16_t> pulled;
    pulled.reserve(played.size() * PlayedBlock::kSamples);
    for (const PlayedBlock& b : played) {
        pulled.insert(pulled.end(), b.samples, b.samples + PlayedBlock::kSamples);
    }
    const long inPulled = findWindow(window, pulled);
    if (inPulled < 0) {
        s.missing = "not played";
        return s;
    }
    const PlayedBlock& taken = played[static_cast<size_t>(inPulled) / PlayedBlock::kSamples];
    // The word's time is the block's atMs plus its offset at 8 samples per ms. For example,
    // inPulled 165 is block 2 plus 5 samples, which is 0.625 ms into that block.
    const double takenMs =
        taken.atMs + static_cast<double>(inPulled % PlayedBlock::kSamples) / 8.0;
    s.ring = takenMs - decodedIn->atMs;
    s.targetMs = taken.targetMs;
    s.reportedDelayMs = taken.delayMs;
    s.allowanceMs = decodedIn->allowanceMs;
    s.underflows = played.empty() ? 0 : played.back().underflows - played.front().underflows;
    if (earMs <= 0) {
        s.missing = "not heard";
        return s;
    }
    s.device = earMs - takenMs;
    s.complete = true;
    return s;
}

std::ostream& operator<<(std::ostream& out, const SpurtStages& s) {
    if (!s.missing.empty()) {
        out << "first window " << s.missing << "; ";
    }
    return out << "capture to wire " << s.captureToWire << " ms (packet audio after the word "
               << s.packetAudio << "), relay " << s.relay << ", wire to decode "
               << s.wireToDecode << ", ring " << s.ring << ", device " << s.device
               << " (target " << s.targetMs << ", reported " << s.reportedDelayMs
               << ", underflows " << s.underflows << "; allowance " << s.allowanceMs
               << "); latest arrival " << s.latestArrival
               << " ms, dry blocks " << s.dryBlocks;
}
