#pragma once

// Counts the threads of this process that carry a name. A joined thread may
// stay listed for a moment after its join returns, until the kernel reaps it.

#include <dirent.h>

#include <fstream>
#include <string>

inline int threadsNamed(const std::string& name) {
    int count = 0;
    DIR* dir = ::opendir("/proc/self/task");
    while (dirent* entry = dir ? ::readdir(dir) : nullptr) {
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string line;
        if (std::getline(comm, line) && line == name) {
            ++count;
        }
    }
    if (dir) {
        ::closedir(dir);
    }
    return count;
}
