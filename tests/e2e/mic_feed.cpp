/*
 * Feeds a test's microphone. A parec listener drains the server's pipe source into /dev/null so
 * the source keeps running. For each block, the server's feed calls back to fill it and then
 * reports when it was written. say queues samples under lock_, the fill callback drains them, and
 * writtenAtMs reads the recorded times.
 */
#include "e2e/mic_feed.h"

#include <algorithm>

#include "e2e/timed_recorder.h"
#include "support/child_process.h"
#include "support/pulse_server.h"

MicFeed::MicFeed(PulseServer& server) : server_(server) {
    listener_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/parec", "--server=" + server.address(),
                                 std::string("--device=") + PulseServer::kPipeSource,
                                 "--format=s16le", "--rate=48000", "--channels=1", "--raw",
                                 "--latency-msec=10", "/dev/null"},
        "");
    server_.startFeed(
        [this](int16_t* block, uint64_t index) {
            std::lock_guard<std::mutex> lock(lock_);
            // Copies at most one block; once pending_ is used up, n is 0 and nothing is copied.
            const size_t n = std::min(PulseServer::kFeedBlockSamples, pending_.size() - at_);
            std::copy_n(pending_.begin() + static_cast<long>(at_), n, block);
            at_ += n;
            next_ = index + 1;
        },
        [this](uint64_t index) {
            const double now = steadyMs();
            std::lock_guard<std::mutex> lock(lock_);
            // Grows written_ with zeros, so indices not yet reported read as not written.
            written_.resize(std::max<size_t>(written_.size(), index + 1), 0.0);
            written_[index] = now;
        });
}

MicFeed::~MicFeed() {
    // The callbacks capture this, so the feed is stopped while the members they use still exist.
    server_.stopFeed();
}

uint64_t MicFeed::say(const std::vector<int16_t>& samples) {
    std::lock_guard<std::mutex> lock(lock_);
    // What is pending fills whole blocks after the next one: with next_ 100 and one and a half
    // blocks pending, the new samples begin at block 102.
    const uint64_t begins =
        next_ + (pending_.size() - at_ + PulseServer::kFeedBlockSamples - 1) /
                    PulseServer::kFeedBlockSamples;
    // What is still to be said ends on a block boundary, so the new samples
    // begin with a block of their own.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(at_));
    at_ = 0;
    pending_.resize((pending_.size() + PulseServer::kFeedBlockSamples - 1) /
                        PulseServer::kFeedBlockSamples * PulseServer::kFeedBlockSamples,
                    0);
    pending_.insert(pending_.end(), samples.begin(), samples.end());
    return begins;
}

bool MicFeed::done() {
    std::lock_guard<std::mutex> lock(lock_);
    return at_ >= pending_.size();
}

double MicFeed::writtenAtMs(uint64_t index) {
    std::lock_guard<std::mutex> lock(lock_);
    return index < written_.size() ? written_[index] : 0.0;
}
