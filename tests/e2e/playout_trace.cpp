/*
 * Writes a playout trace as the raw bytes of its PlayedBlock structs and reads it back the same
 * way, so a file reads correctly only in a build with the same struct layout.
 */
#include "e2e/playout_trace.h"

#include <cstdio>
#include <memory>

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

bool writePlayedBlocks(const std::string& path, const std::vector<PlayedBlock>& blocks) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
    if (!file) {
        return false;
    }
    return std::fwrite(blocks.data(), sizeof(PlayedBlock), blocks.size(), file.get()) ==
               blocks.size() &&
           std::fflush(file.get()) == 0;
}

std::vector<PlayedBlock> readPlayedBlocks(const std::string& path) {
    std::vector<PlayedBlock> blocks;
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        return blocks;
    }
    PlayedBlock block;
    // A trailing partial record is dropped, and a file that cannot be opened yields an empty list.
    while (std::fread(&block, sizeof block, 1, file.get()) == 1) {
        blocks.push_back(block);
    }
    return blocks;
}
