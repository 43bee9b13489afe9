#pragma once

// Counts, per file name, the opens of files in one folder while the object
// lives (inotify), to show that a file made there is written through the
// descriptor its creation returned and never opened again by its name.
// Closes are watched too: inotify merges an event into an identical one
// just before it, and a close keeps two opens of a name apart. (A second
// open while the first descriptor is still open and nothing came between
// is counted once.)

#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>

class OpenWatch {
public:
    explicit OpenWatch(const std::string& folder) {
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ >= 0 && ::inotify_add_watch(fd_, folder.c_str(), IN_OPEN | IN_CLOSE) < 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~OpenWatch() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;

    bool valid() const { return fd_ >= 0; }

    // Opens of named files in the folder since the last call (the folder's
    // own opens are left out); the events of every open that has returned
    // are there.
    std::map<std::string, int> opens() {
        std::map<std::string, int> counts;
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            const ssize_t got = ::read(fd_, buffer, sizeof buffer);
            if (got <= 0) {
                return counts;
            }
            for (ssize_t at = 0; at < got;) {
                inotify_event event{};
                std::memcpy(&event, buffer + at, sizeof event);
                if ((event.mask & IN_OPEN) && event.len > 0 && !(event.mask & IN_ISDIR)) {
                    ++counts[std::string(buffer + at + sizeof event)];
                }
                at += static_cast<ssize_t>(sizeof event + event.len);
            }
        }
    }

private:
    int fd_ = -1;
};
