// Two headless clients, each with its own PulseAudio server, signed in to one
// group through the stand-in signalling server and the stand-in media relay:
// what one says into its microphone comes out of the other's speaker.
//
// Every scenario starts its own stand-ins, sound servers and clients, and
// runs as a test of its own beside the others.

#include <gtest/gtest.h>

#include <QJsonObject>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/hearing.h"
#include "e2e/two_clients.h"
#include "media/media_test_util.h"
#include "media/sink/silk_file_writer.h"
#include "support/child_process.h"
#include "support/event_log.h"

namespace {


constexpr int kRate = TimedRecorder::kRate;

std::string talking(uint32_t uin) {
    return "uschatStaus(" + std::to_string(uin) + ",1,1)";
}
std::string silentAgain(uint32_t uin) {
    return "uschatStaus(" + std::to_string(uin) + ",1,0)";
}
// The client's state comes to hold what; its state is printed when not.
testing::AssertionResult reaches(Peer& peer, const std::string& what) {
    if (eventually([&] { return peer.state().find(what) != std::string::npos; })) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "state " << peer.state() << ", not " << what;
}

// The page is told count times from the mark on that its user is in the
// group again. Only the name may be missing while the group's details are
// still asked for.
bool entersGroup(const Peer& peer, size_t count, size_t from) {
    return eventually([&] {
        const auto pages = peer.pages(from);
        return static_cast<size_t>(std::count_if(pages.begin(), pages.end(), [](const std::string& p) {
                   return p.rfind("againGroup(", 0) == 0 && p.size() > 4 &&
                          p.compare(p.size() - 4, 4, "',7)") == 0;
               })) >= count;
    });
}

void pause(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::vector<int16_t> tail(const std::vector<int16_t>& samples, size_t from) {
    return std::vector<int16_t>(samples.begin() + static_cast<long>(std::min(from, samples.size())),
                                samples.end());
}

std::vector<int16_t> joined(std::vector<int16_t> first, const std::vector<int16_t>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

std::vector<int16_t> slice(const std::vector<int16_t>& samples, size_t from, size_t count) {
    from = std::min(from, samples.size());
    count = std::min(count, samples.size() - from);
    return std::vector<int16_t>(samples.begin() + static_cast<long>(from),
                                samples.begin() + static_cast<long>(from + count));
}

class VoiceEndToEnd : public testing::Test {
protected:
    static void SetUpTestSuite() {
        hello = spokenSpeech("Hello everybody, this is the first client talking to the group.");
        answer = spokenSpeech("Thank you, the second client answers loud and clear.");
    }

    // Whether the scenario needs a third client (1003).
    virtual bool thirdClient() const { return false; }

    void SetUp() override {
        ASSERT_FALSE(hello.empty()) << "espeak-ng did not speak";
        world = std::make_unique<TwoClients>(false, thirdClient());
        ASSERT_TRUE(world->problem().empty() && world->signIn())
            << world->problem() << "\n" << world->logs();
    }

    using Spurt = TwoClients::Spurt;
    static Spurt talk(TwoClients::Side& speaker, TwoClients::Side& listener,
                      const std::vector<int16_t>& what, const std::function<void()>& saidAll = {},
                      int trailMs = TwoClients::kTrailMs) {
        const Spurt spurt = TwoClients::talk(speaker, listener, what, saidAll, trailMs);
        EXPECT_TRUE(spurt.ok) << "the spurt did not go through to its end";
        return spurt;
    }
    // What was said came through in order, first and last word included,
    // judged window by window from the listener's recording from heardFrom
    // on; printed for the record. A clean path loses nothing, not even a
    // block within the speech (the delay never falls); one that loses
    // packets passes a smaller share and may lose either end. A window that
    // the machine stalled over while it was on its way (from the talker's
    // microphone to the listener's speaker, with a block's margin) is
    // excused when it went missing: a stall leaves gaps no client can help.
    // One heard in order all the same counts as heard (leaving it out would
    // weigh the others' losses more), but its delay is not judged. The
    // others are judged as if nothing had stalled.
    Hearing expectHeard(const std::vector<int16_t>& said, const TwoClients::Side& listener,
                        size_t heardFrom, double most = kNearlyAll, bool ends = true,
                        double found = kFound) {
        const std::vector<int16_t> got = media_test::resampleMono(
            tail(listener.speaker->samples(), heardFrom), kRate, 8000);
        const Hearing h = hearing(said, got, found);
        const auto stalledOver = [&](const Hearing::Window& w) {
            const auto at = [&](int sample) {
                const size_t index = heardFrom + static_cast<size_t>(std::max(sample, 0)) *
                                                     static_cast<size_t>(kRate / 8000);
                return StallWatch::Clock::time_point(
                    std::chrono::duration_cast<StallWatch::Clock::duration>(
                        std::chrono::duration<double, std::milli>(
                            listener.speaker->playedAtMs(index))));
            };
            return world->stalls.stalledWithin(
                at(w.heardAt) - kOnTheWay, at(w.heardAt + static_cast<int>(w.length)), kBlock);
        };
        std::vector<bool> excused(h.each.size(), false);
        int judged = 0;
        int inOrder = 0;
        for (size_t i = 0; i < h.each.size(); ++i) {
            excused[i] = h.inOrder > 0 && stalledOver(h.each[i]);
            const bool spare = excused[i] && !h.each[i].inRun;
            judged += spare ? 0 : 1;
            inOrder += h.each[i].inRun ? 1 : 0;
        }
        const int spared = static_cast<int>(h.each.size()) - judged;
        excusedWindows_ += spared;
        windows_ += static_cast<int>(h.each.size());
        std::cout << h << "; " << spared << " of " << h.each.size()
                  << " windows excused (missing, the machine stalled while they were on their way)"
                  << std::endl;
        if (judged > 0) {
            EXPECT_GE(static_cast<double>(inOrder) / judged, most) << h;
        }
        if (ends && !h.each.empty()) {
            EXPECT_TRUE(h.each.front().inRun || excused.front()) << "first missing: " << h;
            EXPECT_TRUE(h.each.back().inRun || excused.back()) << "last missing: " << h;
        }
        if (most >= kNearlyAll) {
            // Nothing is dropped within the speech: the delay of the windows
            // heard in order never falls below the lowest it had, also
            // across an excused window. (A sound server held up a moment
            // catches up after: a rise that falls back.)
            int lowest = INT_MAX;
            for (size_t i = 0; i < h.each.size(); ++i) {
                const Hearing::Window& w = h.each[i];
                if (!w.inRun || excused[i]) {
                    continue;
                }
                const int delay = w.heardAt - static_cast<int>(w.at);
                if (lowest != INT_MAX) {
                    EXPECT_LE(lowest - delay, kMostFall)
                        << "audio dropped before window " << i << " ("
                        << (lowest - delay) / 8.0 << " ms): " << h;
                }
                lowest = std::min(lowest, delay);
            }
        }
        return h;
    }

    void TearDown() override {
        std::cout << "windows excused in this scenario: " << excusedWindows_ << " of " << windows_
                  << std::endl;
        if (HasFailure() && world) {
            std::cerr << world->logs();
        }
        world.reset();
    }

    // How long before it is played a window is on its way: the mouth-to-ear
    // delay (240-260 ms) with room to spare.
    static constexpr std::chrono::milliseconds kOnTheWay{300};
    static constexpr std::chrono::milliseconds kBlock{10};
    // The most the delay may fall below the lowest it had on a clean path:
    // the alignment's own wobble, well below a 10 ms block.
    static constexpr int kMostFall = 5 * 8;
    // Nearly all windows: one may fall where the capture of a loaded
    // machine started a block late.
    static constexpr double kNearlyAll = 0.9;
    // Where packets are lost on the way: a lost packet takes one or two
    // windows with it (10 % of the packets: 14 of 17 windows heard).
    static constexpr double kLossy = 0.75;
    // Found in a call (see SingleCallEngrossesTheDeviceAndReturnsToTheGroup).
    static constexpr double kInACall = 0.5;

    // Each scenario has its own stand-ins (on addresses of their own), sound
    // servers and clients, so the scenarios run in parallel.
    std::unique_ptr<TwoClients> world;
    // Windows judged and excused so far in the scenario.
    int windows_ = 0;
    int excusedWindows_ = 0;
    static std::vector<int16_t> hello;
    static std::vector<int16_t> answer;
};

std::vector<int16_t> VoiceEndToEnd::hello;
std::vector<int16_t> VoiceEndToEnd::answer;

class ThreeClientsEndToEnd : public VoiceEndToEnd {
protected:
    bool thirdClient() const override { return true; }
};

// Speech into the first client's microphone comes out of the second client's
// speaker, first syllable included; both pages learn who talks.
TEST_F(VoiceEndToEnd, SpeechReachesTheOtherSpeaker) {
    auto& a = world->a;
    auto& b = world->b;
    // The button is let go the moment the last word went into the
    // microphone.
    const Spurt spurt = talk(a, b, hello, {}, 0);

    // The first and the last word came through with the rest.
    const Hearing got = expectHeard(hello, b, spurt.heardFrom);
    const double delay = TwoClients::mouthToEarMs(a, b, spurt, got.delay);
    RecordProperty("mouth_to_ear_ms", std::to_string(delay));
    std::cout << "mouth to ear " << delay << " ms; " << got << std::endl;
    EXPECT_GT(delay, 0);

    EXPECT_TRUE(a.peer->sawPage(talking(a.uin), spurt.speakerMark));
    EXPECT_TRUE(a.peer->waitPage(silentAgain(a.uin), spurt.speakerMark));
    EXPECT_TRUE(b.peer->sawPage(talking(a.uin), spurt.listenerMark));
}

// One talker after the other: each hears the other, and each page names who
// talks.
TEST_F(VoiceEndToEnd, TwoTalkersOneAfterTheOther) {
    auto& a = world->a;
    auto& b = world->b;
    const Spurt first = talk(a, b, hello);
    const Spurt second = talk(b, a, answer);

    expectHeard(hello, b, first.heardFrom);
    expectHeard(answer, a, second.heardFrom);
    EXPECT_TRUE(b.peer->sawPage(talking(a.uin), first.listenerMark));
    EXPECT_TRUE(a.peer->sawPage(talking(b.uin), second.listenerMark));
    EXPECT_TRUE(a.peer->sawPage(kPlayoutStopped, second.listenerMark));
}

// A downloaded broadcast ("play.silk") takes the speaker from a heard spurt
// at once; stopped, it gives the speaker back, and what was said meanwhile is
// heard after it.
TEST_F(VoiceEndToEnd, BroadcastPreemptsAHeardSpurtAndGivesWay) {
    auto& a = world->a;
    auto& b = world->b;
    const std::vector<int16_t> broadcast =
        spokenSpeech("Attention please. This broadcast goes to every member.", "en+m3");
    const std::string www = world->dir + "/www";
    std::filesystem::create_directories(www);
    SilkFileWriter writer;
    ASSERT_TRUE(writer.open(www + "/broadcast.silk"));
    ASSERT_TRUE(writer.write(reinterpret_cast<const uint8_t*>(broadcast.data()),
                             broadcast.size() * 2));
    writer.close();
    ChildProcess web({"/usr/bin/python3", PTT_SOURCE_DIR "/tests/net/http_test_server.py",
                      "--root", www, "--until-killed"},
                     "");
    const std::string port = web.firstLine(20000);
    ASSERT_FALSE(port.empty());

    const std::vector<int16_t> said = joined(hello, answer);
    const size_t heardFrom = b.speaker->size();
    const size_t listenerMark = b.peer->mark();
    TwoClients::startTalking(a, said);
    ASSERT_TRUE(b.peer->waitPage(talking(a.uin), listenerMark));
    // Long enough for the part of it that is looked for below to be heard.
    pause(1500);

    const size_t preempted = b.peer->mark();
    ASSERT_TRUE(b.peer->command("broadcast http://127.0.0.1:" + port + "/files/broadcast.silk"));
    // The heard spurt stops for the broadcast, and its next packets raise it
    // again behind the broadcast.
    EXPECT_TRUE(b.peer->waitPage(kPlayoutStopped, preempted));
    EXPECT_TRUE(b.peer->waitPage(talking(a.uin), preempted));
    pause(1500);
    const size_t stopped = b.peer->mark();
    ASSERT_TRUE(b.peer->command("broadcast_stop"));
    EXPECT_TRUE(b.peer->waitPage(kPlayoutStopped, stopped));

    EXPECT_TRUE(eventually([&] { return a.mic->done(); }));
    pause(300);
    const size_t released = b.peer->mark();
    ASSERT_TRUE(a.peer->command("release"));
    EXPECT_TRUE(b.peer->waitPage(kPlayoutStopped, released));

    // Where each stretch starts in what was heard; nearly all of it must be
    // there.
    const auto heardAt = [&](const std::vector<int16_t>& stretch) {
        return expectHeard(stretch, b, heardFrom).delay;
    };
    // Heard before the broadcast.
    const int before = heardAt(slice(said, 1600, 4800));
    // Its first words, "Attention please": the fading end of "please" in
    // the second's last window is found only just (0.69-0.71), as chance
    // has it.
    const int during = heardAt(slice(broadcast, 0, 6400));
    // Said while the broadcast played.
    const int after = heardAt(slice(said, 16000, 8000));
    EXPECT_LT(before, during);
    EXPECT_LT(during, after);
    EXPECT_TRUE(std::filesystem::exists(b.peer->workDir() + "/play.silk"));
}

// A single call: both sides take the call's voice session, which engrosses
// the device (echo control on the microphone); the call's talk is heard; the
// hang-up brings both back to the group.
TEST_F(VoiceEndToEnd, SingleCallEngrossesTheDeviceAndReturnsToTheGroup) {
    auto& a = world->a;
    auto& b = world->b;
    const uint16_t port = world->callPort();
    ASSERT_TRUE(a.peer->command("call " + std::to_string(b.uin)));
    ASSERT_TRUE(eventually([&] { return !world->relay->memberAddress(a.uin, port).empty(); }));
    const size_t called = b.peer->mark();
    world->signal->push(1026,
                        QJsonObject{{"uin", static_cast<qint64>(a.uin)},
                                    {"mediaip", static_cast<qint64>(world->mediaIpValue())},
                                    {"mediaport", port}},
                        world->signallingAddressOf(b));
    ASSERT_TRUE(b.peer->waitPage("client2PC(" + std::to_string(a.uin) + ")", called));
    ASSERT_TRUE(eventually([&] { return !world->relay->memberAddress(b.uin, port).empty(); }));
    for (auto* side : {&a, &b}) {
        EXPECT_TRUE(reaches(*side->peer, "sessionType=0 session=1 recordMode=1"));
    }

    // In a call the microphone goes through the echo canceller's gain
    // control (adaptive, with compression and a limiter), which reshapes the
    // waveform within a window: heard in place, windows correlate 0.64-0.83
    // with what was said, not 0.8-0.95.
    const Spurt spurt = talk(a, b, hello);
    expectHeard(hello, b, spurt.heardFrom, kNearlyAll, true, kInACall);
    EXPECT_TRUE(b.peer->sawPage(talking(a.uin), spurt.listenerMark));

    // The server tells the caller the call stands and the callee that it has
    // ended; the caller hangs up.
    const size_t aBack = a.peer->mark();
    const size_t bBack = b.peer->mark();
    world->signal->push(1030, QJsonObject{{"uin", static_cast<qint64>(b.uin)}, {"status", 2},
                                          {"seq", 1}},
                        world->signallingAddressOf(a));
    ASSERT_TRUE(a.peer->waitPage("usingroupStaus(" + std::to_string(b.uin) + ",2,2)", aBack));
    world->signal->push(1030, QJsonObject{{"uin", static_cast<qint64>(a.uin)}, {"status", 0},
                                          {"seq", 2}},
                        world->signallingAddressOf(b));
    ASSERT_TRUE(a.peer->command("hang"));
    // Each is back in the group's voice session at once, and again when it
    // has entered the group afresh (which raises the session anew: talk
    // before that would lose its listener's endpoint).
    for (auto* side : {&a, &b}) {
        const size_t from = side == &a ? aBack : bBack;
        EXPECT_TRUE(entersGroup(*side->peer, 2, from));
        EXPECT_TRUE(reaches(*side->peer, "sessionType=1 session=1 recordMode=0"));
    }
    // Group talk works again.
    const Spurt again = talk(b, a, answer);
    expectHeard(answer, a, again.heardFrom);
}

// A temporary group: the caller and the invited member take its voice
// session (no engross) and talk in it; both return to the group after.
TEST_F(VoiceEndToEnd, TemporaryGroupTalksAndReturnsToTheGroup) {
    auto& a = world->a;
    auto& b = world->b;
    // Invited members join the caller's relay port.
    world->signal->configure(QJsonObject{{"called_group_port", 2}});
    const uint16_t port = static_cast<uint16_t>(world->relay->basePort() + 2);
    const size_t aMark = a.peer->mark();
    const size_t bMark = b.peer->mark();
    ASSERT_TRUE(a.peer->command("tempcall " + std::to_string(b.uin)));
    ASSERT_TRUE(eventually([&] { return !world->relay->memberAddress(a.uin, port).empty(); }));
    world->signal->push(1858,
                        QJsonObject{{"gid", 900},
                                    {"seq", 1},
                                    {"caller", static_cast<qint64>(a.uin)},
                                    {"uins", QJsonObject{{"String", "1001;1002"}}}},
                        world->signallingAddressOf(b));
    ASSERT_TRUE(eventually([&] { return !world->relay->memberAddress(b.uin, port).empty(); }));
    for (auto* side : {&a, &b}) {
        EXPECT_TRUE(reaches(*side->peer, "sessionType=2 session=1 recordMode=0"));
    }

    const Spurt spurt = talk(a, b, hello);
    expectHeard(hello, b, spurt.heardFrom);

    // The caller hangs up (back in the group's voice session at once and
    // again after entering the group); the member enters the group.
    ASSERT_TRUE(a.peer->command("hang"));
    ASSERT_TRUE(b.peer->command("groupin " + std::to_string(TwoClients::kGroup)));
    for (auto* side : {&a, &b}) {
        EXPECT_TRUE(entersGroup(*side->peer, side == &a ? 2 : 1, side == &a ? aMark : bMark));
        EXPECT_TRUE(reaches(*side->peer, "sessionType=1 session=1"));
    }
    const Spurt again = talk(b, a, answer);
    expectHeard(answer, a, again.heardFrom);
}

// A spurt whose end packets are all lost ends on the listener's side by its
// queue's write time-out (three to four seconds after its last packet), not
// by an end packet.
TEST_F(VoiceEndToEnd, SpurtWithoutEndPacketsEndsByTimeOut) {
    auto& a = world->a;
    auto& b = world->b;
    world->relay->configure(QJsonObject{{"drop_marker", true}});
    const size_t listenerMark = b.peer->mark();
    TwoClients::startTalking(a, hello);
    ASSERT_TRUE(b.peer->waitPage(talking(a.uin), listenerMark));
    EXPECT_TRUE(eventually([&] { return a.mic->done(); }));
    pause(300);
    ASSERT_TRUE(a.peer->command("release"));
    const double released = steadyMs();
    ASSERT_TRUE(b.peer->waitPage(kPlayoutStopped, listenerMark));
    std::cout << "ended " << steadyMs() - released << " ms after the release" << std::endl;
    const auto contains = [](const std::string& text) {
        return [text](const std::string& line) { return line.find(text) != std::string::npos; };
    };
    EXPECT_GE(b.peer->waitLine(contains("IOQueue write timeout"), listenerMark), 0);
    EXPECT_FALSE(b.peer->hasLine(contains("receive eof packer"), listenerMark));
}

// The listener's sound server goes away 600 ms into a heard spurt and is
// back 500 ms later: the listener's playout starts again under the spurt,
// which plays on rather than end for want of a device, ends with the
// talker's release instead of holding the listener for good, and the next
// spurt is heard whole.
TEST_F(VoiceEndToEnd, ListenersSoundServerRestartsMidSpurtAndTheNextSpurtIsHeard) {
    auto& a = world->a;
    auto& b = world->b;
    const size_t listenerMark = b.peer->mark();
    TwoClients::startTalking(a, joined(hello, answer));
    ASSERT_TRUE(b.peer->waitPage(talking(a.uin), listenerMark));
    pause(600);
    const size_t restartMark = b.peer->mark();
    ASSERT_TRUE(world->restartSound(b, 500)) << world->problem();
    EXPECT_TRUE(eventually([&] { return a.mic->done(); }));
    pause(TwoClients::kTrailMs);
    const size_t released = b.peer->mark();
    ASSERT_TRUE(a.peer->command("release"));
    EXPECT_TRUE(b.peer->waitPage(kPlayoutStopped, released));
    const auto logged = [&](const char* text) {
        return b.peer->hasLine(
            [&](const std::string& line) { return line.find(text) != std::string::npos; },
            restartMark);
    };
    EXPECT_TRUE(logged("playout ended by the device, starting again"));
    EXPECT_FALSE(logged("IncomingTransaction ends, the device does not play"));
    EXPECT_EQ(b.peer->pages(restartMark), std::vector<std::string>{kPlayoutStopped});

    const Spurt next = talk(a, b, hello);
    expectHeard(hello, b, next.heardFrom);
}

// The listener's sound server hangs in the middle of a heard spurt: the
// spurt whose audio the device no longer asks for ends while the server
// still hangs (it held the receive slot for the whole hang before), and once
// the server answers again the next spurt is heard whole.
TEST_F(VoiceEndToEnd, ListenersSoundServerHangsMidSpurtAndTheNextSpurtIsHeard) {
    auto& a = world->a;
    auto& b = world->b;
    const size_t listenerMark = b.peer->mark();
    TwoClients::startTalking(a, joined(hello, answer));
    ASSERT_TRUE(b.peer->waitPage(talking(a.uin), listenerMark));
    pause(600);
    const size_t hungMark = b.peer->mark();
    ASSERT_TRUE(TwoClients::hangSound(b));
    const bool endedWhileHung = b.peer->waitPage(kPlayoutStopped, hungMark);
    // The talker talks on while the server still hangs: he is not raised,
    // announced and ended again every time a player stalls.
    pause(3500);
    const std::vector<std::string> whileHung = b.peer->pages(hungMark);
    ASSERT_TRUE(TwoClients::continueSound(b));
    EXPECT_TRUE(endedWhileHung) << "the heard spurt held the listener while its server hung";
    EXPECT_EQ(std::count(whileHung.begin(), whileHung.end(), talking(a.uin)), 0);
    EXPECT_EQ(std::count(whileHung.begin(), whileHung.end(), std::string(kPlayoutStopped)), 1);
    EXPECT_TRUE(eventually([&] { return a.mic->done(); }));
    pause(TwoClients::kTrailMs);
    const size_t released = b.peer->mark();
    ASSERT_TRUE(a.peer->command("release"));
    EXPECT_TRUE(b.peer->waitPage(kPlayoutStopped, released));

    pause(1000);
    const Spurt next = talk(a, b, hello);
    expectHeard(hello, b, next.heardFrom);
}

// The talker's own sound server goes away 600 ms into his talk and is back
// 500 ms later: his capture is started again while he still presses, what
// he says once it is back reaches the listener, his last words whole, and
// the outage is told once.
TEST_F(VoiceEndToEnd, TalkersSoundServerRestartsMidTalkAndTheTalkGoesOn) {
    auto& a = world->a;
    auto& b = world->b;
    const size_t listenerMark = b.peer->mark();
    TwoClients::startTalking(a, hello);
    ASSERT_TRUE(b.peer->waitPage(talking(a.uin), listenerMark));
    pause(600);
    const size_t restartMark = a.peer->mark();
    ASSERT_TRUE(world->restartSound(a, 500)) << world->problem();
    const auto logged = [&](const char* text) {
        return [text](const std::string& line) { return line.find(text) != std::string::npos; };
    };
    ASSERT_GE(a.peer->waitLine(logged("mic start success"), restartMark), 0)
        << "capture was not started again";
    // What he says from now on, the talk's last words, is heard.
    const size_t heardFrom = b.speaker->size();
    a.mic->say(media_test::resampleMono(answer, 8000, kRate));
    EXPECT_TRUE(eventually([&] { return a.mic->done(); }));
    pause(TwoClients::kTrailMs);
    const size_t released = b.peer->mark();
    ASSERT_TRUE(a.peer->command("release"));
    ASSERT_TRUE(b.peer->waitPage(kPlayoutStopped, released));
    // Its second half, the last words: the first words come while the new
    // server's capture settles (11 ms of them were lost once in ten runs).
    expectHeard(slice(answer, answer.size() / 2, answer.size()), b, heardFrom);
    const auto lines = a.peer->lines();
    EXPECT_EQ(std::count_if(lines.begin() + static_cast<long>(restartMark), lines.end(),
                            logged("capture ended by the device, starting again")),
              1);
}

// A second talker presses while the first is heard and lets go before the
// first is done: his packets wait at the listener's endpoint, and once the
// first spurt is over the listener hears him after it, from what is still
// within the endpoint's limit of waiting packets (2 s), in order, to his
// last word.
TEST_F(ThreeClientsEndToEnd, OverlappingTalkersTheSecondIsHeardAfterTheFirst) {
    auto& a = world->a;
    auto& b = world->b;
    auto& c = world->c;
    const size_t heardFrom = b.speaker->size();
    const size_t listenerMark = b.peer->mark();
    TwoClients::startTalking(a, hello);
    ASSERT_TRUE(b.peer->waitPage(talking(a.uin), listenerMark));
    pause(500);
    const size_t secondMark = b.peer->mark();
    TwoClients::startTalking(c, answer);
    EXPECT_TRUE(eventually([&] { return c.mic->done(); }));
    pause(TwoClients::kTrailMs);
    ASSERT_TRUE(c.peer->command("release"));
    EXPECT_TRUE(eventually([&] { return a.mic->done(); }));
    pause(TwoClients::kTrailMs);
    ASSERT_TRUE(a.peer->command("release"));

    // The second talker is announced after the first one has been heard,
    // and heard until his own end.
    const long second = b.peer->waitLine(
        [&](const std::string& line) { return line == "PAGE " + talking(c.uin); }, secondMark);
    ASSERT_GE(second, 0) << "the second talker was never raised";
    EXPECT_TRUE(b.peer->waitPage(kPlayoutStopped, static_cast<size_t>(second)));
    const std::vector<int16_t> got =
        media_test::resampleMono(tail(b.speaker->samples(), heardFrom), kRate, 8000);
    expectHeard(hello, b, heardFrom);
    const Hearing h = hearing(answer, got);
    std::cout << "second talker: " << h << std::endl;
    EXPECT_TRUE(h.last) << h;
    EXPECT_FALSE(h.first) << "more than the waiting limit was kept: " << h;
    // What waited 2 s at most, less what was sent while his own first
    // words went out: his last 1.4-1.8 s, 7-9 windows of his 15.
    EXPECT_GE(h.inOrder, 5) << h;
    const Hearing first = hearing(hello, got);
    EXPECT_GT(h.delay - static_cast<int>(answer.size()), first.delay - static_cast<int>(hello.size()))
        << "heard after the first";
}

// A late copy of a voice packet of a spurt that has ended (its end packets
// came) reaches the listener: it raises nothing, and the next talker is
// heard at once, first word included.
TEST_F(VoiceEndToEnd, LatePacketOfAnEndedSpurtRaisesNothing) {
    auto& a = world->a;
    auto& b = world->b;
    world->relay->clear();
    talk(a, b, hello);
    std::string late;
    for (const RelayRecord& r : world->relay->log()) {
        if (r.kind == "rtp" && r.len > 200 && r.dropped.empty()) {
            late = r.hex;  // a voice packet (start and end packets are short)
        }
    }
    ASSERT_FALSE(late.empty());
    const size_t ended = b.peer->mark();
    for (int copy = 0; copy < 3; ++copy) {
        world->relay->inject(std::to_string(b.uin), late, false, world->relay->basePort());
    }
    const Spurt next = talk(a, b, answer);
    expectHeard(answer, b, next.heardFrom);
    // One announcement of the talker: the next spurt's, not the late copies'.
    const auto pages = b.peer->pages(ended);
    EXPECT_EQ(std::count(pages.begin(), pages.end(), talking(a.uin)), 1);
}

// Every relayed packet comes twice and is held back to be swapped with the
// next (a spurt's packets, 200 ms apart, each go out alone after the relay's
// hold; packets that come closer are swapped, in the relay tests): each is
// played once and in order, nothing is lost, and the delay does not grow (a
// packet played twice would add its 200 ms; every window is still found in
// order then). A stall while the speech was on its way may add its own
// length, and the device's buffering one rung (at most 40 ms) for it.
TEST_F(VoiceEndToEnd, RepeatedAndSwappedPacketsPlayOnceInOrder) {
    auto& a = world->a;
    auto& b = world->b;
    world->relay->configure(QJsonObject{{"duplicate", true}, {"reorder", true}});
    // The faults end before the release (see the loss scenario below).
    const Spurt spurt = talk(a, b, hello, [this] {
        world->relay->configure(QJsonObject{{"duplicate", false}, {"reorder", false}});
    });
    const Hearing h = expectHeard(hello, b, spurt.heardFrom);
    double mostRiseMs = 20;
    for (const double stall : world->stalls.within(spurt.span.from, spurt.span.to + kOnTheWay)) {
        mostRiseMs += stall + 40;
    }
    EXPECT_LE(h.rise, mostRiseMs * 8) << "the delay grew: " << h;
}

// 10 % of the relayed packets lost, and the rest held back to be swapped:
// the speech still comes through for the most part, and the spurt ends.
TEST_F(VoiceEndToEnd, SpeechSurvivesLossAndReordering) {
    auto& a = world->a;
    auto& b = world->b;
    world->relay->configure(QJsonObject{{"drop_rate", 0.1}, {"reorder", true}, {"seed", 11}});
    // The faults end before the release, so the spurt ends by its end
    // packets: a voice packet swapped behind them would raise a heard spurt
    // of its own that holds the speaker until its time-out.
    const Spurt spurt = talk(a, b, hello, [this] {
        world->relay->configure(QJsonObject{{"drop_rate", 0.0}, {"reorder", false}});
    });
    expectHeard(hello, b, spurt.heardFrom, kLossy, false);
}

// The signalling server goes away and comes back in the middle of a spurt:
// voice does not depend on it, and both clients ping the new one.
TEST_F(VoiceEndToEnd, SignallingServerRestartsMidSpurt) {
    auto& a = world->a;
    auto& b = world->b;
    const std::vector<int16_t> said = joined(hello, answer);
    const size_t heardFrom = b.speaker->size();
    const size_t listenerMark = b.peer->mark();
    TwoClients::startTalking(a, said);
    ASSERT_TRUE(b.peer->waitPage(talking(a.uin), listenerMark));
    pause(1000);
    ASSERT_TRUE(world->restartSignal());
    EXPECT_TRUE(eventually([&] { return a.mic->done(); }));
    pause(300);
    ASSERT_TRUE(a.peer->command("release"));
    ASSERT_TRUE(b.peer->waitPage(kPlayoutStopped, listenerMark));
    expectHeard(said, b, heardFrom);

    EXPECT_TRUE(eventually([&] {
        bool fromA = false;
        bool fromB = false;
        for (const auto& ping : world->signal->received(17)) {
            const int uin = ping.fields.value("BaseRequest").toObject().value("Uin").toInt();
            fromA = fromA || uin == static_cast<int>(a.uin);
            fromB = fromB || uin == static_cast<int>(b.uin);
        }
        return fromA && fromB;
    }));
    const Spurt after = talk(b, a, answer);
    expectHeard(answer, a, after.heardFrom);
}

}  // namespace
