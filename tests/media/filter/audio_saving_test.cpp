/*
 * These tests check that AudioSaving appends frames to a file until the saved duration passes its
 * total, then logs and closes on the next call. They also check that a file it cannot create drops
 * frames until a later call succeeds. Each test gets its own temporary directory, removed in
 * TearDown. frameOf fills frames with counting bytes, so the file can be compared byte for byte
 * with what was passed in.
 */
#include "media/filter/audio_saving.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/log_capture.h"
#include "media/media_test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace media_test;

// ms of 8000 Hz mono 16-bit PCM whose bytes count up from first.
AudioFramePtr frameOf(int ms, uint8_t first) {
    // 8000 Hz mono 16-bit is 16 bytes per ms, so 40 ms makes 640 bytes.
    const uint64_t size = static_cast<uint64_t>(ms) * 16;
    auto frame = std::make_shared<AudioFrame>(AudioFormat{2, 1, 8000}, size);
    for (uint64_t i = 0; i < size; ++i) {
        // The byte values wrap modulo 256.
        frame->data[i] = static_cast<uint8_t>(first + i);
    }
    return frame;
}

std::string bytesOf(const AudioFramePtr& frame) {
    return std::string(reinterpret_cast<const char*>(frame->data.get()), frame->size);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class AudioSavingTest : public testing::Test {
protected:
    void SetUp() override { dir = makeTempDir("ptt_saving_"); }
    void TearDown() override { fs::remove_all(dir); }
    std::string dir;
};

TEST_F(AudioSavingTest, WritesUntilTheTotalIsPassedAndClosesOnTheNextCall) {
    LogCapture log;
    const std::string path = dir + "/pcm.raw";
    AudioSaving saving(path, 100);
    std::string expected;
    for (int i = 0; i < 3; ++i) {
        const AudioFramePtr frame = frameOf(40, static_cast<uint8_t>(i * 50));
        saving.save(frame);
        expected += bytesOf(frame);
    }
    // 120 ms written: the fourth frame closes the file and is not written.
    EXPECT_FALSE(log.has("_current_save_ms"));
    // 3 × 40 = 120 ms is already past the 100 ms total, so this call only logs and closes.
    saving.save(frameOf(40, 200));
    EXPECT_TRUE(log.has("_current_save_ms : 120  _total_save_ms:100"));
    saving.save(frameOf(40, 210));
    EXPECT_EQ(log.count("_current_save_ms : "), 1);
    EXPECT_EQ(readFile(path), expected);
}

TEST_F(AudioSavingTest, AFileThatCannotBeCreatedDropsFramesUntilItCan) {
    const std::string sub = dir + "/later";
    const std::string path = sub + "/pcm.raw";
    const AudioFramePtr second = frameOf(10, 7);
    {
        AudioSaving saving(path, 1000);
        saving.save(frameOf(10, 1));
        EXPECT_FALSE(fs::exists(path));
        fs::create_directory(sub);
        // Now that the directory exists, this call creates the file and writes the frame. The file
        // ends up holding only this frame, so the null frame adds nothing.
        saving.save(second);
        saving.save(nullptr);
    }
    // The destructor closed the file.
    EXPECT_EQ(readFile(path), bytesOf(second));
}

}  // namespace
