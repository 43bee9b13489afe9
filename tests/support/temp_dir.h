#pragma once

// A new folder in the temporary directory (or another), removed with
// everything in it when the object goes; as a function's static, at the
// process's exit.

#include <stdlib.h>

#include <filesystem>
#include <string>

class TempDir {
public:
    // In parent, the temporary directory by default.
    explicit TempDir(const std::string& prefix,
                     const std::filesystem::path& parent = std::filesystem::temp_directory_path()) {
        std::string pattern = (parent / (prefix + "XXXXXX")).string();
        if (::mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    ~TempDir() {
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // "" when none could be made.
    const std::string& path() const { return path_; }

private:
    std::string path_;
};
