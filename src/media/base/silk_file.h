#pragma once

// The SILK storage file: the 7-byte magic "#!SILK\n", then blocks back to
// back, each a 6-byte big-endian header (a 16-bit word of spr in bits 15-13
// and the payload length in bits 12-0, then a 32-bit block value) and the
// payload, one SILK packet. Read or written one block at a time.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// One block as read or written.
struct SilkBlock {
    int32_t spr = 0;
    uint32_t length = 0;
    uint32_t value = 0;
    std::vector<uint8_t> payload;
};

// What the last SilkFile::read_block found. Only SRB_END is the normal end of
// a file; the others tell a damaged or unreadable file.
enum SilkReadResult {
    SRB_NONE,        // nothing read yet
    SRB_BLOCK,       // a whole block
    SRB_END,         // no byte left where the next header starts
    SRB_TRUNCATED,   // the file ends inside a header or a payload
    SRB_BAD_HEADER,  // spr above 3 or a length of 0
    SRB_UNREADABLE,  // no file, or opened for writing
};

class SilkFile {
public:
    // Opens path for writing ("wb", nothing written yet) or for reading (the
    // magic is checked). The object exists even when opening failed.
    SilkFile(const std::string& path, bool write_mode);
    // The same over file, a stream opened for the mode (null: opening
    // failed), which the object takes over; a file to read is read from its
    // start. name stands for the file in log lines.
    SilkFile(FILE* file, bool write_mode, const std::string& name);
    virtual ~SilkFile();

    SilkFile(const SilkFile&) = delete;
    SilkFile& operator=(const SilkFile&) = delete;

    bool is_readable() const { return file_ != nullptr && !write_mode_; }
    bool is_writable() const { return file_ != nullptr && write_mode_; }

    // Reads the next block into block. False at the end of the file and on
    // any damage; read_result() tells which.
    bool read_block(SilkBlock& block);
    SilkReadResult read_result() const { return read_result_; }

    // Appends a block; the magic goes in front of the first block of a file.
    bool write_block(const SilkBlock& block);

    // Flushes and closes the file (the destructor does so too). False when
    // a file opened for writing could not be written out whole, or none is
    // open.
    bool close();

    // Back to the first block of a file opened for reading.
    bool rewind();

    // In write mode only, and only for 1.
    bool set_format(int32_t format);

    // -1 until the magic of a file opened for reading matched, then 1.
    int32_t format() const { return format_; }

    static std::string magic();

private:
    // Takes file over; in read mode, checks the magic.
    void adopt(FILE* file, const std::string& name);

    FILE* file_ = nullptr;
    int32_t format_ = -1;
    bool write_mode_ = false;
    SilkReadResult read_result_ = SRB_NONE;
};
