#pragma once

// The one private sound server of a voice test process: the audio device
// module connects to it once, so every manager of the process uses it.

#include "support/pulse_server.h"

namespace voice_test {

inline PulseServer& soundServer() {
    static PulseServer* server = [] {
        static PulseServer instance;
        instance.exportToEnvironment();
        return &instance;
    }();
    return *server;
}

}  // namespace voice_test
