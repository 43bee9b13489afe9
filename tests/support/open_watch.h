#pragma once

// Watches one folder while the object lives (inotify) and counts, per file
// name, the events of one kind there: OpenWatch the opens of files, to show
// that a file made there is written through the descriptor its creation
// returned and never opened again by its name; NameWatch the names files
// take there, each file made under a name, linked there or moved in.
//
// OpenWatch watches closes too: inotify merges an event into an identical
// one just before it, and a close keeps two opens of a name apart. (A
// second open while the first descriptor is still open and nothing came
// between is counted once.)

#include <sys/inotify.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>

class FolderWatch {
public:
    // watched: the events asked for; counted: those of them counted.
    FolderWatch(const std::string& folder, uint32_t watched, uint32_t counted)
        : counted_(counted) {
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ >= 0 && ::inotify_add_watch(fd_, folder.c_str(), watched) < 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~FolderWatch() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    bool valid() const { return fd_ >= 0; }

    // The counted events of named files in the folder since the last call
    // (the folders' own left out); those of every call that has returned
    // are there.
    std::map<std::string, int> counts() {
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
                if ((event.mask & counted_) && event.len > 0 && !(event.mask & IN_ISDIR)) {
                    ++counts[std::string(buffer + at + sizeof event)];
                }
                at += static_cast<ssize_t>(sizeof event + event.len);
            }
        }
    }

private:
    const uint32_t counted_;
    int fd_ = -1;
};

class OpenWatch : public FolderWatch {
public:
    explicit OpenWatch(const std::string& folder)
        : FolderWatch(folder, IN_OPEN | IN_CLOSE, IN_OPEN) {}
    std::map<std::string, int> opens() { return counts(); }
};

class NameWatch : public FolderWatch {
public:
    explicit NameWatch(const std::string& folder)
        : FolderWatch(folder, IN_CREATE | IN_MOVED_TO, IN_CREATE | IN_MOVED_TO) {}
    std::map<std::string, int> names() { return counts(); }
};
