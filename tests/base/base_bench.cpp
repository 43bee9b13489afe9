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

// One statement at the given threshold: kLogOff (as delivered), or kLogDebug
// with no logger to write to.
void BM_LogStatement(benchmark::State& state, int threshold) {
    Threshold set(threshold);
    const std::string text = "join";
    int i = 0;
    for (auto _ : state) {
        logOnce(++i, text);
        benchmark::ClobberMemory();
    }
}
BENCHMARK_CAPTURE(BM_LogStatement, Disabled, kLogOff);
BENCHMARK_CAPTURE(BM_LogStatement, EnabledWithoutLogger, kLogDebug);

}  // namespace
