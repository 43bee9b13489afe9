// The cost of a log statement: below the threshold (logging off, as
// delivered) and, for comparison, enabled with no logger to write to.
#include <benchmark/benchmark.h>

#include <string>

#include "base/logger.h"

namespace {

// Sets the threshold for one benchmark and restores it afterwards.
class Threshold {
public:
    explicit Threshold(int threshold) : saved_(Logger::instance()->threshold()) {
        Logger::instance()->setThreshold(threshold);
    }
    ~Threshold() { Logger::instance()->setThreshold(saved_); }

private:
    int saved_;
};

void logOnce(int i, const std::string& text) {
    LOG(kLogInfo) << "group  action cmd:" << i << " " << text << ", groupid:" << i + 1;
}

void BM_DisabledLogStatement(benchmark::State& state) {
    Threshold off(kLogOff);
    const std::string text = "join";
    int i = 0;
    for (auto _ : state) {
        logOnce(++i, text);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_DisabledLogStatement);

void BM_EnabledLogStatementWithoutLogger(benchmark::State& state) {
    Threshold on(kLogDebug);
    const std::string text = "join";
    int i = 0;
    for (auto _ : state) {
        logOnce(++i, text);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_EnabledLogStatementWithoutLogger);

}  // namespace
