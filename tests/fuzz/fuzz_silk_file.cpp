// Fuzz target: a SILK storage file read block by block, each payload through
// the SILK decoder, and the blocks read written back, which must give the
// same bytes. Input without the magic is cut into payloads by a length byte
// and decoded, so the decoder sees arbitrary blocks either way.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "media/base/silk_codec.h"
#include "media/base/silk_file.h"

namespace {

// Writes each fuzz input to a per-process scratch file and reads it back as a SILK storage file,
// block by block, decoding every payload. An input the reader cannot open as such is instead cut
// into payloads by a length byte, and each piece is decoded. Every block read is checked against
// its bounds, and the reader's final result must agree with how many bytes the blocks used. The
// blocks are then written to a second file, which must match the input byte for byte up to that
// count.
std::string scratchPath(const char* name) {
    const char* dir = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    return std::string(dir) + "/ptt_fuzz_silk_" + std::to_string(::getpid()) + "_" + name;
}

void writeFile(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        std::abort();
    }
    if (size > 0 && std::fwrite(data, 1, size, f) != size) {
        std::abort();
    }
    std::fclose(f);
}

std::vector<uint8_t> readFile(const std::string& path) {
    std::vector<uint8_t> bytes;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return bytes;
    }
    uint8_t buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0) {
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    std::fclose(f);
    return bytes;
}

void decodeAll(SilkCodec& decoder, const uint8_t* payload, size_t size) {
    int16_t* out = nullptr;
    const size_t bytes = decoder.decode(payload, size, &out);
    // Touch every sample reported, so a short buffer shows.
    volatile int16_t sink = 0;
    for (size_t i = 0; i < bytes / 2; ++i) {
        sink = static_cast<int16_t>(sink ^ out[i]);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The paths are built once per process; the pid in the name keeps fuzz processes running side
    // by side apart.
    static const std::string input = scratchPath("in");
    static const std::string output = scratchPath("out");
    writeFile(input, data, size);

    SilkCodec decoder(false);
    SilkFile reader(input, false);
    if (!reader.is_readable()) {
        for (size_t pos = 0; pos < size;) {
            // A length byte of 2 asks for 17 bytes, but with 10 bytes after it only 10 are taken.
            // The last byte of the input gets 0 bytes.
            const size_t len = std::min<size_t>(data[pos] * 8 + 1, size - pos - 1);
            decodeAll(decoder, data + pos + 1, len);
            pos += 1 + len;
        }
        return 0;
    }

    std::vector<SilkBlock> blocks;
    // Counts the input bytes the blocks account for: 7 before the first block, then 6 plus the
    // payload length for each block.
    size_t consumed = 7;
    SilkBlock block;
    while (reader.read_block(block)) {
        if (block.spr < 0 || block.spr > 3 || block.length != block.payload.size() ||
            block.length == 0 || block.length > 8191) {
            std::abort();
        }
        decodeAll(decoder, block.payload.data(), block.payload.size());
        consumed += 6 + block.length;
        blocks.push_back(block);
    }
    const SilkReadResult result = reader.read_result();
    // The read must stop in a final state, and that state is SRB_END exactly when the blocks used
    // the whole input.
    if (result == SRB_BLOCK || result == SRB_NONE || result == SRB_UNREADABLE ||
        (result == SRB_END) != (consumed == size)) {
        std::abort();
    }
    if (blocks.empty()) {
        return 0;
    }
    {
        SilkFile writer(output, true);
        for (const SilkBlock& b : blocks) {
            if (!writer.write_block(b)) {
                std::abort();
            }
        }
    }
    const std::vector<uint8_t> written = readFile(output);
    // Only the bytes the blocks used are compared, so input after the last block is left out.
    if (written.size() != consumed || std::memcmp(written.data(), data, consumed) != 0) {
        std::abort();
    }
    return 0;
}
