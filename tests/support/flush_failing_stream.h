#pragma once

// A stdio stream for writing whose every write to its file fails, with a
// buffer large enough for all a test writes: each fwrite succeeds and only
// the stream's flushes fail, its final one included (fflush or fclose
// returns EOF). A full disk or a network share shows itself that way.

#include <stdio.h>
#include <sys/types.h>

#include <cerrno>
#include <vector>

class FlushFailingStream {
public:
    explicit FlushFailingStream(size_t bufferBytes = 8 * 1024 * 1024) : buffer_(bufferBytes) {
        cookie_io_functions_t io{};
        io.write = [](void*, const char*, size_t) -> ssize_t {
            errno = ENOSPC;
            return -1;
        };
        stream_ = fopencookie(nullptr, "w", io);
        if (stream_) {
            setvbuf(stream_, buffer_.data(), _IOFBF, buffer_.size());
        }
    }
    FlushFailingStream(const FlushFailingStream&) = delete;
    FlushFailingStream& operator=(const FlushFailingStream&) = delete;

    // The stream, for whoever closes it; the buffer lives as long as this
    // object, which must outlive the stream.
    FILE* stream() const { return stream_; }

private:
    std::vector<char> buffer_;
    FILE* stream_ = nullptr;
};
