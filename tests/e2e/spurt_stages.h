#pragma once

// Where the time of one heard talk spurt goes, for the speech's first
// window (its first word), from the speaker's microphone to the listener's
// speaker:
//   captureToWire  the word went into the speaker's microphone .. the packet
//                  that carries it was sent (its RTP timestamp, the sender's
//                  clock); most of it is the packet's own 200 ms of audio
//   relay          sent .. relayed on by the stand-in media relay
//   wireToDecode   relayed .. decoded into the listener's playout ring
//   ring           decoded .. taken out of the ring by the render thread
//   device         taken .. played by the listener's sound server
// Their sum is the mouth-to-ear delay. All clocks are the machine's steady
// clock: the processes share it.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "e2e/playout_trace.h"
#include "support/media_relay.h"

struct SpurtStages {
    // Where the first window went missing, if it did: "" (it did not),
    // "not sent", "not decoded", "not played" (decoded but not in what the
    // render thread took) or "not heard" (taken but not found at the speaker).
    std::string missing;
    bool complete = false;  // every stage below was measured
    double captureToWire = 0;
    double packetAudio = 0;  // of captureToWire: the packet's audio after the word
    double relay = 0;
    double wireToDecode = 0;
    double ring = 0;
    double device = 0;
    // The playout device when the word was taken: its target and the delay
    // it reports, and its underflows over the spurt.
    uint32_t targetMs = 0;
    uint32_t reportedDelayMs = 0;
    int32_t allowanceMs = 0;  // the listener's playout allowance for the spurt
    int underflows = 0;
    // How much later than the first packet's pace (200 ms of audio a packet)
    // the latest packet of the spurt was relayed, in ms; and the blocks of
    // silence the render thread played between the spurt's first and last
    // audio because the playout ring had run dry.
    double latestArrival = 0;
    int dryBlocks = 0;

    double total() const { return captureToWire + relay + wireToDecode + ring + device; }
};

// said: what was said (8000 Hz); saidAtMs: when its first sample went into
// the speaker's microphone; speakerUin: whose packets to follow in the
// relay's log of the spurt; played: the listener's trace over the spurt;
// earMs: when the listener's speaker played the first word (0: it was not
// found there).
SpurtStages spurtStages(const std::vector<int16_t>& said, double saidAtMs, uint32_t speakerUin,
                        const std::vector<RelayRecord>& relayed,
                        const std::vector<PlayedBlock>& played, double earMs);

std::ostream& operator<<(std::ostream& out, const SpurtStages& s);

class RTPObject;
// The speaker a voice packet names in its session extension; 0 without one.
uint32_t speakerOf(const RTPObject& packet);
