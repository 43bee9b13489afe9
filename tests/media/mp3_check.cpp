#include "media/mp3_check.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>

#include "media/media_test_util.h"

extern char** environ;

namespace media_test {

DecodedMp3 decodeMp3(const std::string& path) {
    DecodedMp3 out;
    const std::string dir = makeTempDir("ptt_mp3_");
    if (dir.empty()) {
        return out;
    }
    const std::string wav = dir + "/decoded.wav";
    std::vector<std::string> args = {"mpg123", "-q", "-w", wav, path};
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    int status = -1;
    if (posix_spawnp(&pid, "mpg123", nullptr, nullptr, argv.data(), environ) == 0) {
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        out.samples = readWav(wav, &out.rate, &out.channels);
        out.ok = out.rate > 0;
    }
    std::filesystem::remove_all(dir);
    return out;
}

}  // namespace media_test
