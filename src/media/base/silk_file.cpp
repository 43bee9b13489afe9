/*
 * Reads and writes the SILK storage file over a stdio stream, one block per call. Both
 * constructors hand the stream to adopt, which in read mode checks the magic and leaves the
 * position on the first block header, or closes a stream that fails the check. read_block takes
 * one 6-byte header and its payload per call and records the outcome in read_result_. write_block
 * puts the magic in front only while the stream is still at offset 0. close flushes and closes
 * once; the destructor calls it too, and after an explicit close that later call does nothing.
 */
#include "media/base/silk_file.h"

#include <cstring>

#include "base/logger.h"

namespace {

constexpr char kMagic[] = "#!SILK\n";
constexpr size_t kMagicSize = 7;
// Up to this many bytes are read at open, and only the first kMagicSize of them are compared, so a
// file holding nothing but the magic still matches.
constexpr size_t kMagicProbe = 20;
constexpr size_t kHeaderSize = 6;
// The 13 low bits of the header word: 8191 is the largest payload length a header can state.
constexpr uint32_t kMaxLength = 0x1FFF;

}  // namespace

SilkFile::SilkFile(const std::string& path, bool write_mode) : write_mode_(write_mode) {
    adopt(std::fopen(path.c_str(), write_mode_ ? "wb" : "rb"), path);
}

SilkFile::SilkFile(FILE* file, bool write_mode, const std::string& name)
    : write_mode_(write_mode) {
    adopt(file, name);
}

void SilkFile::adopt(FILE* file, const std::string& name) {
    file_ = file;
    if (file_ != nullptr && !write_mode_) {
        unsigned char head[kMagicProbe];
        size_t got = 0;
        // A stream passed in may not be at its start, so seeking to 0 first makes the check see
        // the real head; if the seek or the read fails, got stays short and the file is rejected.
        if (std::fseek(file_, 0, SEEK_SET) == 0) {
            got = std::fread(head, 1, sizeof(head), file_);
        }
        if (got >= kMagicSize && std::memcmp(head, kMagic, kMagicSize) == 0 &&
            std::fseek(file_, kMagicSize, SEEK_SET) == 0) {
            format_ = 1;
            LOG(kLogInfo) << "match silk file";
        } else {
            LOG(kLogError) << "open file for read is not a silk format file, " << name;
            // A stream that fails the check is closed here, so the object keeps no file and
            // is_readable() is false; a stream handed to the second constructor is closed as well.
            std::fclose(file_);
            file_ = nullptr;
        }
    }
    if (file_ == nullptr) {
        LOG(kLogError) << "open silk file failed !!, path:" << name
                       << ", mode:" << (write_mode_ ? "w" : "r");
    }
}

SilkFile::~SilkFile() {
    close();
}

bool SilkFile::close() {
    if (file_ == nullptr) {
        return false;
    }
    LOG(kLogInfo) << "Silk storage file saved !!";
    // A full disk shows only here, when the buffered blocks go out.
    const bool flushed = std::fflush(file_) == 0;
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    // In read mode a failed flush or close still counts as a successful close.
    if (write_mode_ && !(flushed && closed)) {
        LOG(kLogError) << "Silk storage file save failed, the file is incomplete";
        return false;
    }
    return true;
}

bool SilkFile::read_block(SilkBlock& block) {
    if (!is_readable()) {
        LOG(kLogError) << "read block from unreadable file";
        read_result_ = SRB_UNREADABLE;
        return false;
    }
    unsigned char header[kHeaderSize];
    const size_t got = std::fread(header, 1, kHeaderSize, file_);
    if (got < kHeaderSize) {
        LOG(kLogInfo) << " read block ending";
        if (got == 0) {
            read_result_ = SRB_END;
        } else {
            LOG(kLogError) << " read block header truncated, bytes=" << got;
            read_result_ = SRB_TRUNCATED;
        }
        return false;
    }
    // Example: header bytes 0x60 0x14 give word 0x6014, so spr is 3 and length is 0x14, 20 bytes.
    const uint32_t word = (static_cast<uint32_t>(header[0]) << 8) | header[1];
    // The top three bits hold spr, so a masked value above 0x6000 means spr 4 to 7, which
    // write_block never produces.
    if ((word & 0xE000) > 0x6000) {
        LOG(kLogError) << " read block mode invalid";
        read_result_ = SRB_BAD_HEADER;
        return false;
    }
    const uint32_t length = word & kMaxLength;
    if (length == 0) {
        LOG(kLogError) << " read block octets = 0";
        read_result_ = SRB_BAD_HEADER;
        return false;
    }
    block.length = length;
    // The payload is sized and zeroed before the read, so after a truncated payload the block
    // holds the new length, spr and value with only part of the payload; only a true return makes
    // the block usable.
    block.payload.assign(length, 0);
    block.spr = static_cast<int32_t>(word >> 13);
    block.value = (static_cast<uint32_t>(header[2]) << 24) | (static_cast<uint32_t>(header[3]) << 16) |
                  (static_cast<uint32_t>(header[4]) << 8) | header[5];
    if (std::fread(block.payload.data(), 1, length, file_) < length) {
        LOG(kLogError) << " read block, read payload failed";
        read_result_ = SRB_TRUNCATED;
        return false;
    }
    read_result_ = SRB_BLOCK;
    return true;
}

bool SilkFile::write_block(const SilkBlock& block) {
    if (!is_writable()) {
        return false;
    }
    // The payload may be longer than length; only its first length bytes are written.
    if (block.spr < 0 || block.spr > 3 || block.length == 0 || block.length > kMaxLength ||
        block.payload.size() < block.length) {
        LOG(kLogError) << " write block failed, invalid parameter, spr=" << block.spr
                       << ", len=" << block.length;
        return false;
    }
    // Example: spr 2 and length 300 give word 0x412C, written out as 0x41 0x2C.
    const uint32_t word = (static_cast<uint32_t>(block.spr) << 13) | block.length;
    const unsigned char header[kHeaderSize] = {
        static_cast<unsigned char>(word >> 8),         static_cast<unsigned char>(word),
        static_cast<unsigned char>(block.value >> 24), static_cast<unsigned char>(block.value >> 16),
        static_cast<unsigned char>(block.value >> 8),  static_cast<unsigned char>(block.value)};
    // Position 0 means nothing has been written yet, so the magic goes out once, before the first
    // header; a stream handed in already past 0 gets no magic.
    if (std::ftell(file_) == 0 && std::fwrite(kMagic, 1, kMagicSize, file_) != kMagicSize) {
        LOG(kLogError) << " write block, write file header file failed";
        return false;
    }
    const size_t written = std::fwrite(header, 1, kHeaderSize, file_);
    if (written != kHeaderSize) {
        LOG(kLogError) << " write block, write block header failed, ret=" << written
                       << ", expect size =" << kHeaderSize;
        return false;
    }
    if (std::fwrite(block.payload.data(), 1, block.length, file_) != block.length) {
        LOG(kLogError) << " write block, write payload to file failed";
        return false;
    }
    return true;
}

bool SilkFile::rewind() {
    // In read mode format_ is 1 only when the magic matched, so a rewind needs an open, checked
    // file.
    if (format_ != 1 || !is_readable()) {
        return false;
    }
    if (std::fseek(file_, kMagicSize, SEEK_SET) != 0) {
        return false;
    }
    // Cleared so that read_result() no longer reports the end or the damage that came before the
    // rewind.
    read_result_ = SRB_NONE;
    return true;
}

bool SilkFile::set_format(int32_t format) {
    if (!write_mode_ || format != 1) {
        return false;
    }
    // The value is only recorded; write_block does not consult format_ and writes the magic either
    // way.
    format_ = 1;
    return true;
}

std::string SilkFile::magic() {
    // Built with an explicit length, so the string holds the seven magic bytes and not kMagic's
    // terminating NUL.
    return std::string(kMagic, kMagicSize);
}
