#pragma once

// What a headless client's render thread played, block by block, as the
// peer writes it for a test ("trace <file>"): when each 10 ms block was
// taken, the playout ring's fill around the player's feed, the device's
// playout target, delay and underflows and the device manager's allowance at
// that moment, and the block.

#include <cstdint>
#include <string>
#include <vector>

struct PlayedBlock {
    static constexpr size_t kSamples = 80;  // 10 ms at 8000 Hz

    double atMs = 0;  // steady clock
    uint32_t ringBeforeFeed = 0;
    uint32_t ringAfterFeed = 0;
    uint32_t silence = 0;
    uint32_t targetMs = 0;
    uint32_t delayMs = 0;
    int32_t underflows = 0;
    int32_t allowanceMs = 0;  // the device manager's playout allowance
    int16_t samples[kSamples] = {};

    // Bytes the player decoded into the ring for this block.
    uint32_t decoded() const { return ringAfterFeed > ringBeforeFeed ? ringAfterFeed - ringBeforeFeed : 0; }
};

bool writePlayedBlocks(const std::string& path, const std::vector<PlayedBlock>& blocks);
std::vector<PlayedBlock> readPlayedBlocks(const std::string& path);
