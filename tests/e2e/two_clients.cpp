#include "e2e/two_clients.h"

#include <arpa/inet.h>
#include <signal.h>

#include <QJsonObject>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "media/media_test_util.h"
#include "support/event_log.h"

#ifndef PTT_PEER_PROGRAM
#error "PTT_PEER_PROGRAM must name the headless client"
#endif

TwoClients::TwoClients(bool quiet, bool third) {
    dir = media_test::makeTempDir("ptt_e2e_");
    signal = std::make_unique<SignalStandin>();
    if (!signal->ready()) {
        problem_ = "the signalling stand-in did not start";
        return;
    }
    // The group's members are also the relay's own, so that talk in the
    // group goes on while the signalling server is away.
    relay = std::make_unique<MediaRelay>(
        signal->controlAddress(),
        R"({"groups": {")" + std::to_string(kGroup) + R"(": [1001, 1002, 1003]}})");
    if (!relay->ready()) {
        problem_ = "the media relay did not start";
        return;
    }
    const QJsonObject media{{"media_ip", QString::fromStdString(relay->address())},
                            {"media_port", relay->basePort()}};
    signal->configure(media);
    signalConfig_ = "{\"media_ip\": \"" + relay->address() +
                    "\", \"media_port\": " + std::to_string(relay->basePort()) + "}";
    // Short-circuiting starts b only if a started, and starts c only when third is asked for.
    if (!startSide(a, 1001, quiet) || !startSide(b, 1002, quiet) ||
        (third && !startSide(c, 1003, quiet))) {
        return;
    }
}

std::vector<TwoClients::Side*> TwoClients::sides() {
    std::vector<Side*> out;
    // Only sides that have a client object count, so c is left out unless it was started.
    for (Side* side : {&a, &b, &c}) {
        if (side->peer) {
            out.push_back(side);
        }
    }
    return out;
}

TwoClients::~TwoClients() {
    for (Side* side : {&a, &b, &c}) {
        // Each side's recorder, client and microphone are released before the PulseAudio server
        // they connect to.
        side->speaker.reset();
        side->peer.reset();
        side->mic.reset();
        side->sound.reset();
    }
    if (!dir.empty() && std::getenv("PTT_E2E_KEEP") == nullptr) {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
}

bool TwoClients::startDevices(Side& side) {
    side.mic = std::make_unique<MicFeed>(*side.sound);
    side.speaker = std::make_unique<TimedRecorder>(*side.sound);
    if (!side.speaker->recording()) {
        problem_ = "a speaker recorder did not start";
        return false;
    }
    return true;
}

bool TwoClients::restartSound(Side& side, int downMs) {
    // The recorder and microphone are dropped before the server stops, and they are built again
    // against it after it restarts.
    side.speaker.reset();
    side.mic.reset();
    side.sound->stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(downMs));
    if (!side.sound->start()) {
        problem_ = "a PulseAudio server did not start again";
        return false;
    }
    return startDevices(side);
}

bool TwoClients::hangSound(Side& side) {
    // SIGSTOP freezes the sound server process without closing its connections, and continueSound
    // resumes it with SIGCONT; each returns whether the signal was delivered.
    return kill(side.sound->pid(), SIGSTOP) == 0;
}

bool TwoClients::continueSound(Side& side) {
    return kill(side.sound->pid(), SIGCONT) == 0;
}

bool TwoClients::startSide(Side& side, uint32_t uin, bool quiet) {
    side.uin = uin;
    side.sound = std::make_unique<PulseServer>();
    if (!side.sound->running()) {
        problem_ = "a PulseAudio server did not start";
        return false;
    }
    if (!startDevices(side)) {
        return false;
    }
    side.peer = std::make_unique<Peer>(PTT_PEER_PROGRAM, signal->address(), *side.sound,
                                       dir + "/client" + std::to_string(uin), quiet);
    if (!side.peer->ready()) {
        problem_ = "client " + std::to_string(uin) + " did not start:\n" + side.peer->logTail();
        return false;
    }
    return true;
}

bool TwoClients::signIn() {
    for (Side* side : sides()) {
        if (!side->peer->command("login " + std::to_string(side->uin) + " " +
                                 std::to_string(kGroup))) {
            problem_ = "client " + std::to_string(side->uin) + " took no login";
            return false;
        }
    }
    // Every client must see the page call for entering the group, and then the relay must know
    // that client's address on the base port, which it learns from a heartbeat.
    const std::string entered = "againGroup('Group 7'," + std::to_string(kGroup) + ")";
    for (Side* side : sides()) {
        if (!side->peer->waitPage(entered)) {
            problem_ = "client " + std::to_string(side->uin) + " did not enter the group";
            return false;
        }
        if (!eventually(
                [&] { return !relay->memberAddress(side->uin, relay->basePort()).empty(); })) {
            problem_ = "the relay heard no heartbeat of " + std::to_string(side->uin);
            return false;
        }
    }
    return true;
}

bool TwoClients::restartSignal() {
    const std::string address = signal->address();
    const int control = signal->controlPort();
    signal.reset();
    signal = std::make_unique<SignalStandin>(signalConfig_, address, control);
    return signal->ready();
}

std::string TwoClients::logs() const {
    std::string text;
    for (const Side* side : {&a, &b, &c}) {
        if (side->peer) {
            text += side->peer->logTail();
        }
    }
    return text;
}

std::string TwoClients::signallingAddressOf(const Side& side) const {
    return "127.0.0.1:" + std::to_string(side.peer->signallingPort());
}

int64_t TwoClients::mediaIpValue() const {
    in_addr addr{};
    inet_pton(AF_INET, relay->address().c_str(), &addr);
    // s_addr stays in network byte order, so the value is the address as it is stored in memory;
    // an unparseable address gives 0.
    return static_cast<int64_t>(addr.s_addr);
}

uint64_t TwoClients::startTalking(Side& speaker, const std::vector<int16_t>& what) {
    speaker.peer->send("press");
    // A user starts talking a moment after the button is down.
    std::this_thread::sleep_for(std::chrono::milliseconds(kLeadMs));
    return speaker.mic->say(media_test::resampleMono(what, 8000, TimedRecorder::kRate));
}

TwoClients::Spurt TwoClients::talk(Side& speaker, Side& listener,
                                   const std::vector<int16_t>& what,
                                   const std::function<void()>& saidAll, int trailMs) {
    Spurt spurt;
    spurt.span.from = StallWatch::Clock::now();
    // The listener's recording position before the spurt bounds the audio that heard and the
    // timing helpers look at.
    spurt.heardFrom = listener.speaker->size();
    spurt.speakerMark = speaker.peer->mark();
    spurt.listenerMark = listener.peer->mark();
    spurt.saidBlock = startTalking(speaker, what);
    const bool said = eventually([&] { return speaker.mic->done(); });
    if (saidAll) {
        saidAll();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(trailMs));
    // The spurt is ok only if all the speech was said, the release was acknowledged, and the
    // listener's page reported playout stopped after the mark taken before talking.
    spurt.ok = said && speaker.peer->command("release") &&
               listener.peer->waitPage(kPlayoutStopped, spurt.listenerMark);
    spurt.span.to = StallWatch::Clock::now();
    return spurt;
}

std::vector<int16_t> TwoClients::heard(const Side& listener, const Spurt& spurt) {
    const std::vector<int16_t> all = listener.speaker->samples();
    const std::vector<int16_t> after(all.begin() + static_cast<long>(std::min(spurt.heardFrom, all.size())),
                                     all.end());
    return media_test::resampleMono(after, TimedRecorder::kRate, 8000);
}

double TwoClients::mouthToEarMs(const Side& speaker, const Side& listener, const Spurt& spurt,
                                int delay) {
    // delay is counted in 8000 Hz samples, and each one is six recorder samples; for example, 800
    // (100 ms) lands 4800 samples past heardFrom.
    const size_t at =
        spurt.heardFrom + static_cast<size_t>(delay) * (TimedRecorder::kRate / 8000);
    return listener.speaker->playedAtMs(at) - speaker.mic->writtenAtMs(spurt.saidBlock);
}

double TwoClients::firstHeardAtMs(const Side& listener, const Spurt& spurt,
                                  const std::vector<int16_t>& what) {
    const std::vector<int16_t> window(what.begin(),
                                      what.begin() + static_cast<long>(std::min<size_t>(1600, what.size())));
    const std::vector<int16_t> got = heard(listener, spurt);
    if (got.size() < window.size()) {
        return 0;
    }
    const media_test::Alignment where = media_test::align(window, got);
    // A correlation of 0.7 or less, or too little audio, returns 0, which is the not-heard value
    // that spurtStages takes.
    if (where.correlation <= 0.7) {
        return 0;
    }
    return listener.speaker->playedAtMs(spurt.heardFrom + static_cast<size_t>(where.lag) *
                                                              (TimedRecorder::kRate / 8000));
}

std::vector<int16_t> spokenSpeech(const std::string& text, const std::string& voice) {
    std::vector<int16_t> speech = media_test::spokenAt8k(text, voice);
    // After firstAbove's start, trailing samples quieter than 300 in magnitude are trimmed.
    const size_t begin = media_test::firstAbove(speech, 300);
    size_t end = speech.size();
    while (end > begin && std::abs(speech[end - 1]) < 300) {
        --end;
    }
    return std::vector<int16_t>(speech.begin() + static_cast<long>(begin),
                                speech.begin() + static_cast<long>(end));
}
