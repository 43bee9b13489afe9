#include "support/stall_watch.h"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>

namespace {

constexpr auto kSleep = std::chrono::milliseconds(1);
// How often the watched processes' threads are read, the stretch within
// which a thread's waits add up to a stall, and how often a process's
// threads are listed anew.
constexpr int kSampleEvery = 10;  // sleeps
constexpr auto kWaitStretch = std::chrono::milliseconds(40);
constexpr auto kListEvery = std::chrono::milliseconds(250);

// The nanoseconds the thread has waited for a processor so far.
bool readWait(const std::string& path, uint64_t* ns) {
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) {
        return false;
    }
    unsigned long long running = 0;
    unsigned long long waiting = 0;
    const bool ok = std::fscanf(f, "%llu %llu", &running, &waiting) == 2;
    std::fclose(f);
    *ns = waiting;
    return ok;
}

std::vector<pid_t> threadsOf(pid_t pid) {
    std::vector<pid_t> tids;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') {
                tids.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
            }
        }
        closedir(d);
    }
    return tids;
}

}  // namespace

StallWatch::StallWatch(std::chrono::milliseconds late)
    : bound_(kSleep + late), watcher_([this] { watch(); }) {}

StallWatch::~StallWatch() {
    quit_ = true;
    watcher_.join();
}

void StallWatch::watch() {
    for (int n = 1; !quit_; ++n) {
        const auto before = Clock::now();
        std::this_thread::sleep_for(kSleep);
        const auto after = Clock::now();
        if (after - before > bound_) {
            std::lock_guard<std::mutex> lock(mutex_);
            stalls_.emplace_back(before, after);
        }
        if (n % kSampleEvery == 0) {
            sampleProcesses();
        }
    }
}

void StallWatch::watchProcess(pid_t pid, std::function<bool(const std::string&)> threads) {
    std::lock_guard<std::mutex> lock(mutex_);
    processes_[pid].threads = std::move(threads);
}

void StallWatch::sampleProcesses() {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = Clock::now();
    const auto bound = std::chrono::duration_cast<std::chrono::nanoseconds>(bound_ - kSleep);
    for (auto p = processes_.begin(); p != processes_.end();) {
        WatchedProcess& process = p->second;
        if (now - process.listedAt >= kListEvery) {
            process.listedAt = now;
            const std::vector<pid_t> tids = threadsOf(p->first);
            if (tids.empty()) {
                p = processes_.erase(p);  // gone
                continue;
            }
            for (pid_t tid : tids) {
                if (process.watched.count(tid) > 0) {
                    continue;
                }
                const std::string task =
                    "/proc/" + std::to_string(p->first) + "/task/" + std::to_string(tid);
                std::string name;
                std::getline(std::ifstream(task + "/comm"), name);
                if (!process.threads || process.threads(name)) {
                    process.watched[tid].path = task + "/schedstat";
                }
            }
        }
        for (auto t = process.watched.begin(); t != process.watched.end();) {
            uint64_t waited = 0;
            if (!readWait(t->second.path, &waited)) {
                t = process.watched.erase(t);  // the thread ended
                continue;
            }
            auto& waits = t->second.waits;
            waits.emplace_back(now, waited);
            while (now - waits.front().first > kWaitStretch) {
                waits.pop_front();
            }
            if (waited - waits.front().second > static_cast<uint64_t>(bound.count())) {
                stalls_.emplace_back(waits.front().first, now);
                waits.erase(waits.begin(), waits.end() - 1);
            }
            ++t;
        }
        ++p;
    }
}

double StallWatch::worstWithin(Clock::time_point from, Clock::time_point to,
                               std::chrono::milliseconds margin) const {
    std::lock_guard<std::mutex> lock(mutex_);
    double worst = 0;
    for (const auto& [begin, end] : stalls_) {
        if (end >= from - margin && begin <= to + margin) {
            worst = std::max(worst,
                             std::chrono::duration<double, std::milli>(end - begin - kSleep).count());
        }
    }
    return worst;
}

bool StallWatch::keptTime(Clock::time_point from, Clock::time_point to) const {
    const double stall = worstWithin(from, to);
    if (stall > 0) {
        std::cout << "the machine stalled for " << stall
                  << " ms meanwhile: how it sounded is not judged" << std::endl;
    }
    return stall == 0;
}
