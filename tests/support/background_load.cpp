#include "support/background_load.h"

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "support/child_process.h"

BackgroundLoad::BackgroundLoad(int cpus) {
    if (cpus <= 0) {
        return;
    }
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/stress-ng", "--cpu", std::to_string(cpus), "--quiet"},
        "");
    if (!process_->started()) {
        std::cerr << "BackgroundLoad: stress-ng did not start (scripts/setup.sh installs it)\n";
        process_.reset();
    }
}

BackgroundLoad::~BackgroundLoad() = default;

bool BackgroundLoad::running() const {
    return process_ != nullptr;
}

int BackgroundLoad::takeArgument(int* argc, char** argv) {
    constexpr const char* kFlag = "--load=";
    int cpus = 0;
    int out = 1;
    for (int i = 1; i < *argc; ++i) {
        if (std::strncmp(argv[i], kFlag, std::strlen(kFlag)) == 0) {
            cpus = std::atoi(argv[i] + std::strlen(kFlag));
            continue;
        }
        argv[out++] = argv[i];
    }
    *argc = out;
    argv[out] = nullptr;
    return cpus;
}
