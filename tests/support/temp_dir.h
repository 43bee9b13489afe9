#pragma once

// A new folder in the temporary directory, removed with everything in it
// when the object goes; as a function's static, at the process's exit.

#include <stdlib.h>

#include <filesystem>
#include <string>

class TempDir {
public:
    explicit TempDir(const std::string& prefix) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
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
