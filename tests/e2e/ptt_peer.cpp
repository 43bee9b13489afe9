// A headless client for end-to-end tests and benchmarks: the signalling
// client PttServer with the real voice engine (session map, play scheduler,
// audio device manager on whatever PulseAudio server the environment names),
// without the browser. Driven over standard input, one command a line; it
// answers on standard output:
//
//   READY <signalling port>         once, when it is up
//   PAGE <script>                   every page function the client runs
//   OK <command line>               after each command has run
//   STATE inCall=.. sessionType=.. session=.. recordMode=..   (command state)
//
// Commands (the page's slots unless said otherwise):
//   login <uin> <group>       I_InitializeOcx
//   press / release           m_record_insome / m_record_out
//   call <uin>                m_record_inone with the own id
//   hang                      m_hang
//   groupin <group>           m_group_in with the own id
//   tempcall <ids>            m_temp_group_call;  tempclose: m_temp_group_close
//   broadcast <url>           m_broad_play;  broadcast_stop: m_broad_play_stop
//   state                     prints the STATE line
//   trace                     from now on keeps every block the device plays
//   trace <file>              writes the blocks kept since the last trace
//                             command into file (see playout_trace.h)
//   device                    prints "DEVICE target=.. delay=.. underflows=.."
//                             of the playout device
//   quit                      ends the program
//
//   ptt_peer [--quiet] <signalling server address>
// It logs at info level into info.log in the current directory and, record
// by record, on standard output among the lines above; with --quiet it logs
// nothing, as delivered.

#include <QCoreApplication>
#include <QMetaObject>
#include <QString>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/logger.h"
#include "e2e/playout_trace.h"
#include "media/device/media_global.h"
#include "media/device/pulse_audio_device_module.h"
#include "ptt/ptt_server.h"
#include "ptt/voice_engine_link.h"
#include "voice/audio_dev_mgr.h"

namespace {

std::mutex outputLock;

PulseAudioDeviceModule* deviceModule() {
    return dynamic_cast<PulseAudioDeviceModule*>(MediaGlobal::instance()->audio_device_module());
}

// Keeps what the device plays, with the playout ring and the device's state.
class PlayoutTrace : public PlayoutTap {
public:
    void onPlayed(const Block& block) override {
        PlayedBlock record;
        record.atMs = std::chrono::duration<double, std::milli>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
        record.ringBeforeFeed = static_cast<uint32_t>(block.ringBeforeFeed);
        record.ringAfterFeed = static_cast<uint32_t>(block.ringAfterFeed);
        record.silence = block.silence;
        record.allowanceMs = AudioDevMgr::instance()->playoutAllowanceMs();
        if (PulseAudioDeviceModule* module = deviceModule()) {
            uint16_t delay = 0;
            module->PlayoutDelay(&delay);
            record.targetMs = module->playoutTargetMs();
            record.delayMs = delay;
            record.underflows = module->GetPlayoutUnderrunCount();
        }
        std::memcpy(record.samples, block.data,
                    std::min(block.bytes, sizeof record.samples));
        std::lock_guard<std::mutex> lock(lock_);
        blocks_.push_back(record);
    }
    std::vector<PlayedBlock> take() {
        std::lock_guard<std::mutex> lock(lock_);
        return std::exchange(blocks_, {});
    }

private:
    std::mutex lock_;
    std::vector<PlayedBlock> blocks_;
};

PlayoutTrace playoutTrace;

void say(const std::string& line) {
    std::lock_guard<std::mutex> lock(outputLock);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

void run(PttServer& server, const std::string& line) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    const int own = static_cast<int>(g_ownUin.load());
    if (command == "login") {
        int uin = 0, group = 0;
        in >> uin >> group;
        server.I_InitializeOcx(uin, group);
    } else if (command == "press") {
        server.m_record_insome();
    } else if (command == "release") {
        server.m_record_out();
    } else if (command == "call") {
        int uin = 0;
        in >> uin;
        server.m_record_inone(own, uin);
    } else if (command == "hang") {
        server.m_hang(0, 0);
    } else if (command == "groupin") {
        int group = 0;
        in >> group;
        server.m_group_in(own, group);
    } else if (command == "tempcall") {
        std::string ids;
        in >> ids;
        server.m_temp_group_call(own, QString::fromStdString(ids));
    } else if (command == "tempclose") {
        server.m_temp_group_close(own);
    } else if (command == "broadcast") {
        std::string url;
        in >> url;
        server.m_broad_play(QString::fromStdString(url), QString());
    } else if (command == "broadcast_stop") {
        server.m_broad_play_stop(QString());
    } else if (command == "state") {
        const PttServer::CallState state = server.callState();
        say("STATE inCall=" + std::to_string(state.inCall) +
            " sessionType=" + std::to_string(state.sessionType) +
            " session=" + std::to_string(state.hasSession) +
            " recordMode=" + std::to_string(AudioDevMgr::instance()->recordMode()));
    } else if (command == "trace") {
        std::string path;
        in >> path;
        AudioDevMgr::instance()->setPlayoutTapForTest(&playoutTrace);
        const std::vector<PlayedBlock> blocks = playoutTrace.take();
        if (!path.empty() && !writePlayedBlocks(path, blocks)) {
            say("FAILED " + line);
            return;
        }
    } else if (command == "device") {
        PulseAudioDeviceModule* module = deviceModule();
        uint16_t delay = 0;
        if (module) {
            module->PlayoutDelay(&delay);
        }
        say("DEVICE target=" + std::to_string(module ? module->playoutTargetMs() : 0) +
            " delay=" + std::to_string(delay) +
            " underflows=" + std::to_string(module ? module->GetPlayoutUnderrunCount() : 0));
    } else if (command == "quit") {
        QCoreApplication::quit();
    } else {
        say("UNKNOWN " + line);
        return;
    }
    say("OK " + line);
}

}  // namespace

int main(int argc, char* argv[]) {
    const bool quiet = argc == 3 && std::string(argv[1]) == "--quiet";
    if (argc != 2 && !quiet) {
        std::fprintf(stderr, "usage: ptt_peer [--quiet] <signalling server address>\n");
        return 2;
    }
    const char* signalServer = argv[argc - 1];
    Logger::instance()->setThreshold(quiet ? kLogOff : kLogInfo);
    Logger::instance()->init("./", true);
    QCoreApplication app(argc, argv);

    // As the desktop program: the device manager first (the start-up
    // dialog), then the client with the voice engine (the main window).
    AudioDevMgr::instance();
    auto* voice = new VoiceEngineLink;
    auto* server = new PttServer(QString::fromLocal8Bit(signalServer), voice);
    server->setPageRunner([](const QString& script) { say("PAGE " + script.toStdString()); });

    std::thread([server] {
        std::string line;
        while (std::getline(std::cin, line)) {
            QMetaObject::invokeMethod(
                server, [server, line] { run(*server, line); }, Qt::QueuedConnection);
        }
        QMetaObject::invokeMethod(server, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    }).detach();

    say("READY " + std::to_string(server->localPort()));
    const int result = app.exec();
    // Like the desktop program: the client and the voice engine are never
    // stopped, so the process ends without the static destructors.
    std::fflush(nullptr);
    std::_Exit(result);
}
