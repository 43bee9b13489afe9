#pragma once

// The background load of a benchmark's loaded run: stress-ng keeping cpus
// cores busy for as long as the object lives (nothing for 0). A benchmark
// takes "--load=N" from its command line for it, so one command runs it
// quiet or loaded: e2e_bench, e2e_bench --load=4.

#include <memory>

class ChildProcess;

class BackgroundLoad {
public:
    explicit BackgroundLoad(int cpus);
    ~BackgroundLoad();

    BackgroundLoad(const BackgroundLoad&) = delete;
    BackgroundLoad& operator=(const BackgroundLoad&) = delete;

    // Whether stress-ng runs (false for 0 cores).
    bool running() const;

    // Takes "--load=N" out of a program's arguments; N, or 0 without one.
    static int takeArgument(int* argc, char** argv);

private:
    std::unique_ptr<ChildProcess> process_;
};
