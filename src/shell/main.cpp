// The desktop program: the start-up dialog, then the main window with the page.

#include <curl/curl.h>
#include <spdlog/spdlog.h>

#include <QApplication>
#include <QString>

#include <cstdio>
#include <cstdlib>

#include "base/logger.h"
#include "base/utils.h"
#include "ptt/voice_engine_link.h"
#include "shell/crash_dump.h"
#include "shell/ipview.h"
#include "shell/mainwindown.h"
#include "voice/audio_dev_mgr.h"

namespace {

// Process-wide libraries, set up before main like the rest of the statics.
// libcurl counts its initialisations, so the HTTP client's own one is harmless.
// The sockets need no start-up on this platform.
struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_ALL); }
    ~CurlGlobal() { curl_global_cleanup(); }
};
const CurlGlobal curlGlobal;

// Writes out what the logger still holds: its worker drains the queue into the
// file, then the C streams are flushed.
void flushLogs() {
    if (Logger::instance()->threshold() < kLogOff) {
        spdlog::shutdown();
    }
    std::fflush(nullptr);
}

}  // namespace

int main(int argc, char* argv[]) {
    ptt::installCrashDumpHandler();
    Logger::instance()->setThreshold(g_debugMode ? kLogDebug : kLogOff);
    Logger::instance()->init(getExeDir(), g_debugMode);

    // The browser view shares its GL contexts with the widgets.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);

    IpViewHooks hooks;
    // The sound card's device lists are read here, on the GUI thread.
    hooks.createAudioDevices = [] { AudioDevMgr::instance(); };
    hooks.openMainWindow = [](const QString& signalServer, const QString& regionAddress) {
        // The voice engine as the signalling client drives it; like the
        // client, never deleted.
        static VoiceEngineLink* voice = new VoiceEngineLink;
        auto* window = new mainwindown(regionAddress, signalServer, voice);
        window->show();
    };
    IpView dialog(nullptr, hooks);
    dialog.show();

    const int result = app.exec();

    // The signalling client, its threads and the voice engine are never
    // stopped: end the process here, without the static destructors and the
    // application's tear-down, which those threads could still be using.
    flushLogs();
    std::_Exit(result);
}
