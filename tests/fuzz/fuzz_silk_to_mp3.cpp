// Fuzz target: silk_to_mp3 on an arbitrary input file. The conversion must
// end, and its result must agree with what it leaves: an MP3 file exactly
// when it reports success.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/logger.h"
#include "media/sink/audio_transcoding.h"

namespace {

std::string scratchPath(const char* name) {
    const char* dir = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    return std::string(dir) + "/ptt_fuzz_silk_mp3_" + std::to_string(::getpid()) + "_" + name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string silk = scratchPath("in.silk");
    static const std::string mp3 = scratchPath("out.mp3");
    static const bool quiet = [] {
        Logger::instance()->setThreshold(kLogOff);
        return true;
    }();
    (void)quiet;

    FILE* f = std::fopen(silk.c_str(), "wb");
    if (!f || (size > 0 && std::fwrite(data, 1, size, f) != size) || std::fclose(f) != 0) {
        std::abort();
    }
    AudioTranscoding transcoding;
    const bool ok = transcoding.silk_to_mp3(silk, mp3);
    const bool left = ::access(mp3.c_str(), F_OK) == 0;
    if (ok != left) {
        std::abort();
    }
    std::remove(mp3.c_str());
    std::remove(silk.c_str());
    return 0;
}
