#pragma once

// A stdio stream for writing whose writes to its file fail while failing is
// set and succeed otherwise (what reached the file is in written). Written
// unbuffered, each write reaches the file at once; with a buffer, writes
// land in it and only flushes reach the file, the final one included (a
// full disk or a network share reports a failure that way: every write
// succeeds and the close fails).

#include <stdio.h>
#include <sys/types.h>

#include <cerrno>
#include <string>
#include <vector>

class FlakyStream {
public:
    // bufferBytes 0: unbuffered.
    explicit FlakyStream(size_t bufferBytes = 0) : buffer_(bufferBytes) {
        cookie_io_functions_t io{};
        io.write = [](void* cookie, const char* data, size_t size) -> ssize_t {
            auto* self = static_cast<FlakyStream*>(cookie);
            if (self->failing) {
                errno = ENOSPC;
                return 0;  // a cookie's failed write
            }
            self->written.append(data, size);
            return static_cast<ssize_t>(size);
        };
        stream_ = fopencookie(this, "w", io);
        if (stream_ != nullptr) {
            if (buffer_.empty()) {
                setvbuf(stream_, nullptr, _IONBF, 0);
            } else {
                setvbuf(stream_, buffer_.data(), _IOFBF, buffer_.size());
            }
        }
    }
    FlakyStream(const FlakyStream&) = delete;
    FlakyStream& operator=(const FlakyStream&) = delete;

    // The stream, closed by whoever it is handed to; this object must
    // outlive it.
    FILE* stream() const { return stream_; }

    bool failing = false;
    std::string written;

private:
    std::vector<char> buffer_;
    FILE* stream_ = nullptr;
};
