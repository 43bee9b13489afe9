#pragma once

// Two headless clients (ptt_peer), and a third when asked for, that talk to
// each other for real: the stand-in signalling server and the stand-in media
// relay on 127.0.x.y, and for each client its own process, its own
// PulseAudio server with a fed microphone and a recorded speaker, and its own
// working directory. All sign in to one group.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "e2e/mic_feed.h"
#include "e2e/peer.h"
#include "e2e/timed_recorder.h"
#include "support/media_relay.h"
#include "support/pulse_server.h"
#include "support/signal_standin.h"
#include "support/stall_watch.h"

class TwoClients {
public:
    static constexpr uint32_t kGroup = 7;

    struct Side {
        uint32_t uin = 0;
        std::unique_ptr<PulseServer> sound;
        std::unique_ptr<MicFeed> mic;
        std::unique_ptr<Peer> peer;
        // What its speaker played, from construction on.
        std::unique_ptr<TimedRecorder> speaker;
    };

    // Starts the stand-ins, the sound servers and the peers (1001 and 1002,
    // and 1003 with third); the working directories go under a fresh
    // temporary directory. quiet: the clients do not log, as delivered.
    explicit TwoClients(bool quiet = false, bool third = false);
    ~TwoClients();

    TwoClients(const TwoClients&) = delete;
    TwoClients& operator=(const TwoClients&) = delete;

    // What did not start or went wrong, or "" when nothing did.
    const std::string& problem() const { return problem_; }
    // The last lines of both clients, for failure messages.
    std::string logs() const;

    // Every client signs in to kGroup and the relay has heard every group
    // heartbeat.
    bool signIn();

    // How long after the press a talker starts talking.
    static constexpr int kLeadMs = 100;

    // The speaker presses and says what (8000 Hz) kLeadMs after the press,
    // as a user talks; the microphone block it begins in.
    static uint64_t startTalking(Side& speaker, const std::vector<int16_t>& what);

    // How long after the last word went into the microphone a talker lets
    // go of the button: what is said is still on its way through capture.
    static constexpr int kTrailMs = 300;

    // A stretch of time; for a spurt, from the press to the listener's
    // playout stopped again.
    struct Span {
        StallWatch::Clock::time_point from;
        StallWatch::Clock::time_point to;
    };
    // One talk spurt: speaker presses, says what (8000 Hz) kLeadMs after the
    // press, as a user talks, and releases trailMs after it has been said;
    // done when the listener's playout has stopped again. saidAll runs when
    // everything has been said. ok tells whether it went so.
    struct Spurt {
        Span span;
        uint64_t saidBlock = 0;  // the speaker's microphone block it begins in
        size_t heardFrom = 0;    // where the listener's recording stood before it
        size_t speakerMark = 0;
        size_t listenerMark = 0;
        bool ok = false;
    };
    static Spurt talk(Side& speaker, Side& listener, const std::vector<int16_t>& what,
                      const std::function<void()>& saidAll = {}, int trailMs = kTrailMs);
    // What the listener heard from the spurt on, at 8000 Hz.
    static std::vector<int16_t> heard(const Side& listener, const Spurt& spurt);
    // Milliseconds from the speaker's microphone to the listener's speaker,
    // for speech found delay (8000 Hz samples) after the spurt's start in
    // what was heard.
    static double mouthToEarMs(const Side& speaker, const Side& listener, const Spurt& spurt,
                               int delay);
    // When the listener's speaker played the first 200 ms of what (8000 Hz)
    // in the spurt, in ms of the steady clock; 0 when it is not found there.
    static double firstHeardAtMs(const Side& listener, const Spurt& spurt,
                                 const std::vector<int16_t>& what);
    // The side's sound server ends under its client and starts again downMs
    // later (its microphone and speaker recorder with it).
    bool restartSound(Side& side, int downMs);
    // The side's sound server hangs (its process stopped: it keeps its
    // clients' connections and answers none of them) until it goes on.
    static bool hangSound(Side& side);
    static bool continueSound(Side& side);
    // The signalling server ends and starts again on its address and
    // control port (with its state lost).
    bool restartSignal();

    // A machine that holds a thread up more than this may leave a gap in
    // what a listener hears: its playout device keeps 10-20 ms ahead, and
    // its first packet's audio waits 10-20 ms for the next.
    static constexpr std::chrono::milliseconds kStall{10};

    // The relay's port for single calls, and its address as "addr:port".
    uint16_t callPort() const { return static_cast<uint16_t>(relay->basePort() + 1); }
    // The signalling address the clients send from, for pushes to one.
    std::string signallingAddressOf(const Side& side) const;
    // The media address as the signalling messages carry it.
    int64_t mediaIpValue() const;

    std::string dir;
    // The machine's stalls of more than kStall, from construction on.
    StallWatch stalls{kStall};
    std::unique_ptr<SignalStandin> signal;
    std::unique_ptr<MediaRelay> relay;
    Side a;
    Side b;
    Side c;  // only with third

private:
    // The sides that run.
    std::vector<Side*> sides();
    bool startDevices(Side& side);

    bool startSide(Side& side, uint32_t uin, bool quiet);

    std::string signalConfig_;
    std::string problem_;
};

// The playout stopped: what the page hears at the end of a heard spurt.
inline constexpr const char* kPlayoutStopped = "uschatStaus(0,1,0)";

// Speech spoken by espeak-ng at 8000 Hz, cut to its spoken part (no leading
// or trailing silence).
std::vector<int16_t> spokenSpeech(const std::string& text, const std::string& voice = "en");
