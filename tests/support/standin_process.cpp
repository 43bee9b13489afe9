#include "support/standin_process.h"

#include <cstdio>
#include <stdexcept>

#include "support/child_process.h"

#ifndef PTT_SOURCE_DIR
#error "PTT_SOURCE_DIR must name the source tree"
#endif

StandinProcess::StandinProcess(const std::string& script, const std::vector<std::string>& args,
                               bool autoAddress)
    : script_(script) {
    std::vector<std::string> argv{"/usr/bin/python3",
                                  std::string(PTT_SOURCE_DIR) + "/tools/standin/" + script};
    if (autoAddress) {
        argv.push_back("--auto-addr");
    }
    argv.insert(argv.end(), args.begin(), args.end());
    process_ = std::make_unique<ChildProcess>(argv, "");
    const std::string line = process_->firstLine(20000);
    char udp[64] = {};
    int control = 0;
    if (sscanf(line.c_str(), "READY %63s %d", udp, &control) == 2) {
        const std::string u(udp);
        const size_t colon = u.rfind(':');
        address_ = u.substr(0, colon);
        port_ = static_cast<uint16_t>(std::stoi(u.substr(colon + 1)));
        controlPort_ = control;
    }
}

StandinProcess::~StandinProcess() = default;

std::string StandinProcess::request(const std::string& method, const std::string& path,
                                    const std::string& body) {
    bool ok = false;
    std::string reply = httpRequest(address_, controlPort_, method, path, body, &ok);
    // The error names the script, method and path.
    if (!ok) {
        throw std::runtime_error(script_ + " control: " + method + " " + path + " failed");
    }
    return reply;
}
