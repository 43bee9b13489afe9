#include "ptt/work_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <utility>
#include <vector>

#include "base/logger.h"
#include "base/utils.h"

namespace {

const char* const kPrefix = ".download-";
constexpr size_t kUnique = 6;
const char* const kSuffixes[] = {".silk", ".mp3"};
constexpr int kNameAttempts = 100;
// A named file of work that nothing has written for this long was left by a
// client that ended mid-way: it is written all through its download or its
// conversion.
constexpr time_t kStaleAfterSec = 600;

// "<folder>/.download-XXXXXX<suffix>", six random letters or digits.
std::string randomPath(const std::string& folder, const std::string& suffix) {
    static constexpr char kChars[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<size_t> pick(0, sizeof kChars - 2);
    std::string path = folder + "/" + kPrefix;
    for (size_t i = 0; i < kUnique; ++i) {
        path += kChars[pick(random)];
    }
    return path + suffix;
}

// Creates a new file under a fresh name in folder, made when missing (also
// when another client's sweep took it away a moment ago): its descriptor,
// or -1.
int createNamed(const std::string& folder, const std::string& suffix, std::string* path) {
    bool folderMade = false;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        *path = randomPath(folder, suffix);
        const int fd = ::open(path->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            return fd;
        }
        if (errno == ENOENT && !folderMade) {
            makeDirs(folder);
            folderMade = true;
            continue;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    path->clear();
    return -1;
}

// Removes the named files of work in folder that a client killed mid-way
// left there.
void sweepFolder(const std::string& folder, time_t now) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        return;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        const std::string path = folder + "/" + name;
        struct stat info {};
        if (!WorkFile::isWorkFileName(name) || ::lstat(path.c_str(), &info) != 0 ||
            !S_ISREG(info.st_mode) || now - info.st_mtime < kStaleAfterSec) {
            continue;
        }
        if (removeFile(path) == 0) {
            LOG(1) << "m_download_file, removed an unfinished download: " << path;
        }
    }
    ::closedir(dir);
}

}  // namespace

WorkFile::WorkFile(int fd, std::string folder, std::string path, std::string suffix)
    : fd_(fd), folder_(std::move(folder)), path_(std::move(path)), suffix_(std::move(suffix)) {}

WorkFile::~WorkFile() { release(); }

WorkFile::WorkFile(WorkFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      folder_(std::move(other.folder_)),
      path_(std::exchange(other.path_, {})),
      suffix_(std::move(other.suffix_)) {}

WorkFile& WorkFile::operator=(WorkFile&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
        folder_ = std::move(other.folder_);
        path_ = std::exchange(other.path_, {});
        suffix_ = std::move(other.suffix_);
    }
    return *this;
}

void WorkFile::release() {
    if (!path_.empty()) {
        removeFile(path_);
        path_.clear();
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

WorkFile WorkFile::unnamed(const std::string& folder, const char* suffix) {
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0) {
        return {};
    }
    return WorkFile(fd, folder, "", suffix);
}

WorkFile WorkFile::named(const std::string& folder, const char* suffix) {
    std::string path;
    const int fd = createNamed(folder, suffix, &path);
    if (fd < 0) {
        return {};
    }
    return WorkFile(fd, folder, path, suffix);
}

UniqueFile WorkFile::stream() const {
    if (fd_ < 0) {
        return {};
    }
    const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        return {};
    }
    UniqueFile file(::fdopen(fd, "w+b"));
    if (!file) {
        ::close(fd);
        return {};
    }
    std::rewind(file.get());
    return file;
}

void WorkFile::dropName() {
    if (!path_.empty()) {
        removeFile(path_);
        path_.clear();
    }
}

bool WorkFile::saveAs(const std::string& savePath, const std::string& workFolder) {
    if (fd_ < 0) {
        errno = EBADF;
        return false;
    }
    if (!path_.empty()) {
        if (std::rename(path_.c_str(), savePath.c_str()) != 0) {
            return false;
        }
        path_.clear();
        return true;
    }
    // An unnamed file gets a fresh name, which then replaces the save name
    // in one step: an earlier file stays whole until then. The name is in
    // the folder of work where a rename can take it from there to the save
    // name, so that what a kill between the two leaves is swept.
    std::string linkFolder = folder_;
    if (!workFolder.empty() && makeDirs(workFolder) && onOneMount(folder_, workFolder)) {
        linkFolder = workFolder;
    }
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    bool folderMade = false;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const std::string fresh = randomPath(linkFolder, suffix_);
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, fresh.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            if (errno == EEXIST) {
                continue;
            }
            // Another client's sweep may have taken the empty folder of
            // work away a moment ago.
            if (errno == ENOENT && linkFolder != folder_ && !folderMade) {
                makeDirs(linkFolder);
                folderMade = true;
                continue;
            }
            return false;
        }
        if (std::rename(fresh.c_str(), savePath.c_str()) != 0) {
            const int error = errno;
            removeFile(fresh);
            errno = error;
            return false;
        }
        return true;
    }
    errno = EEXIST;
    return false;
}

bool WorkFile::isWorkFileName(const std::string& name) {
    const size_t prefix = std::strlen(kPrefix);
    if (name.compare(0, prefix, kPrefix) != 0 || name.size() < prefix + kUnique) {
        return false;
    }
    for (size_t i = prefix; i < prefix + kUnique; ++i) {
        if (!std::isalnum(static_cast<unsigned char>(name[i]))) {
            return false;
        }
    }
    const std::string suffix = name.substr(prefix + kUnique);
    for (const char* ours : kSuffixes) {
        if (suffix == ours) {
            return true;
        }
    }
    return false;
}

namespace {

// The mount path lies on: its mount's id (byMount) or, where the kernel
// tells none, its file system's device. False when path cannot be reached.
bool mountOf(const std::string& path, uint64_t* id, bool* byMount) {
    struct statx info {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_MNT_ID, &info) == 0) {
        if ((info.stx_mask & STATX_MNT_ID) != 0) {
            *id = info.stx_mnt_id;
            *byMount = true;
        } else {
            *id = ::makedev(info.stx_dev_major, info.stx_dev_minor);
            *byMount = false;
        }
        return true;
    }
    if (errno != ENOSYS) {
        return false;
    }
    struct stat old {};
    if (::stat(path.c_str(), &old) != 0) {
        return false;
    }
    *id = old.st_dev;
    *byMount = false;
    return true;
}

}  // namespace

bool onOneMount(const std::string& a, const std::string& b) {
    // One file system can be mounted twice (a bind mount, a network share
    // mounted at two places): its device is the same in both, yet the
    // kernel moves no file from one to the other by a rename or a link.
    uint64_t first = 0;
    uint64_t second = 0;
    bool firstByMount = false;
    bool secondByMount = false;
    return mountOf(a, &first, &firstByMount) && mountOf(b, &second, &secondByMount) &&
           firstByMount == secondByMount && first == second;
}

void sweepWorkFolders(const std::string& root) {
    const time_t now = std::time(nullptr);
    // The folder of files of work without a group, then each group's.
    sweepFolder(root, now);
    std::vector<std::string> folders;
    if (DIR* dir = ::opendir(root.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            struct stat info {};
            const std::string path = root + "/" + name;
            if (name != "." && name != ".." && ::lstat(path.c_str(), &info) == 0 &&
                S_ISDIR(info.st_mode)) {
                folders.push_back(path);
            }
        }
        ::closedir(dir);
    }
    for (const std::string& folder : folders) {
        sweepFolder(folder, now);
        // Only an empty folder goes; one that holds anything stays.
        if (::rmdir(folder.c_str()) == 0) {
            LOG(1) << "m_download_file, removed an empty folder of work: " << folder;
        }
    }
}
