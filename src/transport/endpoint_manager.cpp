#include "transport/endpoint_manager.h"

#include <vector>

#include "base/logger.h"
#include "base/utils.h"
#include "net/socket_util.h"

// Takes endpoints whose last reference went over to the loop thread, which
// destroys them at its next wake, outside any callback of theirs (the last
// reference may go inside one, on the loop thread itself); it also carries
// the coalesced wake of the command pair. Outlives the manager while any
// endpoint's deleter holds it.
class EndPointManager::HandOver {
public:
    explicit HandOver(int wakeFd) : wakeFd_(wakeFd) {}

    void loopStarted() {
        std::lock_guard<std::mutex> g(lock_);
        running_ = true;
    }

    // The deleter of every endpoint.
    void dispose(UdpEndPoint* endpoint) {
        {
            std::lock_guard<std::mutex> g(lock_);
            if (running_) {
                doomed_.push_back(endpoint);
                endpoint = nullptr;
            }
        }
        if (endpoint) {
            delete endpoint;  // no loop runs
        } else {
            wake();
        }
    }

    // Loop thread: destroys what was handed over.
    void drain() {
        std::vector<UdpEndPoint*> doomed;
        {
            std::lock_guard<std::mutex> g(lock_);
            doomed.swap(doomed_);
        }
        for (UdpEndPoint* e : doomed) {
            delete e;
        }
    }

    // After the loop thread ended: what is still waiting.
    std::vector<UdpEndPoint*> loopStopped() {
        std::lock_guard<std::mutex> g(lock_);
        running_ = false;
        std::vector<UdpEndPoint*> doomed;
        doomed.swap(doomed_);
        return doomed;
    }

    void wake() {
        if (wakeFd_ < 0 || wakePending_.exchange(true)) {
            return;
        }
        const int32_t cmd = kCommandWake;
        if (sock_send(wakeFd_, &cmd, sizeof cmd) != static_cast<int>(sizeof cmd)) {
            wakePending_.store(false);
            LOG(3) << "EndPointManager wake failed";
        }
    }

    // Loop thread, after reading the pair and before draining: a wake read
    // from the pair is never one written after this.
    void takeWake() { wakePending_.store(false); }

private:
    const int wakeFd_;
    std::atomic<bool> wakePending_{false};
    std::mutex lock_;
    bool running_ = false;
    std::vector<UdpEndPoint*> doomed_;
};

EndPointManager* EndPointManager::instance() {
    static EndPointManager* manager = new EndPointManager();
    return manager;
}

EndPointManager::EndPointManager(Options options)
    : shared_(std::make_unique<EndPointShared>(
          options.now ? std::move(options.now) : std::function<int64_t()>(nowMs),
          options.random ? std::move(options.random) : std::function<float()>(randomUnit))) {
    if (sock_pair(commandPair_) != 0) {
        LOG(3) << "EndPointManager command pair failed, voice endpoints unavailable";
        handOver_ = std::make_shared<HandOver>(-1);
        return;
    }
    // Writers of a wake never wait on the pair.
    sock_set_nonblock(commandPair_[1], 1);
    commandWatcher_ = loop_.newWatcher(&EndPointManager::onCommand, this);
    loop_.watchCommandPair(commandWatcher_, commandPair_[0]);
    LOG(1) << "pipe fd: " << commandPair_[0] << ", " << commandPair_[1];
    handOver_ = std::make_shared<HandOver>(commandPair_[1]);
    if (options.startThread) {
        handOver_->loopStarted();
        thread_ = std::thread(&EndPointManager::threadMain, this);
    }
}

EndPointManager::~EndPointManager() {
    LOG(3) << "EndPointManager unexpected destruct";
    if (thread_.joinable()) {
        sendCommand(kCommandStop);
        thread_.join();
    }
    for (UdpEndPoint* e : handOver_->loopStopped()) {
        delete e;
    }
    std::map<uint16_t, std::shared_ptr<UdpEndPoint>> endpoints;
    {
        std::lock_guard<std::mutex> g(lock_);
        endpoints.swap(endpoints_);
    }
    endpoints.clear();
    if (commandWatcher_) {
        loop_.freeWatcher(commandWatcher_);
    }
    for (int fd : commandPair_) {
        if (fd >= 0) {
            sock_close(fd);
        }
    }
}

void EndPointManager::threadMain() {
    setThreadName("event_loop");
    LOG(1) << "event loop start";
    loop_.run();
    LOG(1) << "event loop stop";
}

void EndPointManager::onCommand(EventLoop* loop, IoWatcher*, int fd, int, void* self) {
    auto* manager = static_cast<EndPointManager*>(self);
    bool stop = false;
    int32_t cmd = 0;
    while (sock_recv(fd, &cmd, sizeof cmd) == static_cast<int>(sizeof cmd)) {
        if (cmd == kCommandStop) {
            stop = true;
        }
        // Anything else only ended the wait: the next pass takes up the
        // watchers and timers added meanwhile.
    }
    manager->handOver_->takeWake();
    manager->handOver_->drain();
    if (stop) {
        loop->stop();
    }
}

void EndPointManager::sendCommand(int32_t command) {
    if (command == kCommandWake) {
        handOver_->wake();
        return;
    }
    if (commandPair_[1] >= 0) {
        sock_send(commandPair_[1], &command, sizeof command);
    }
}

std::shared_ptr<UdpEndPoint> EndPointManager::createEndpoint(uint16_t port) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = endpoints_.find(port);
    if (it != endpoints_.end()) {
        LOG(3) << "EndPointManager creat endpoint already exist";
        return it->second;
    }
    if (!commandWatcher_) {
        LOG(3) << "EndPointManager create udp endpoint failed, no event loop";
        return nullptr;
    }
    std::unique_ptr<UdpEndPoint> made = UdpEndPoint::create(&loop_, shared_.get());
    if (!made) {
        LOG(3) << "EndPointManager create udp endpoint failed, port:" << port;
        return nullptr;
    }
    std::shared_ptr<UdpEndPoint> endpoint(
        made.release(), [handOver = handOver_](UdpEndPoint* e) { handOver->dispose(e); });
    sendCommand(kCommandWake);
    endpoints_.emplace(port, endpoint);
    LOG(1) << "EndPointManager create udp endpoint, size:" << endpoints_.size();
    return endpoint;
}

void EndPointManager::releaseEndpoint(const std::shared_ptr<UdpEndPoint>& endpoint) {
    std::shared_ptr<UdpEndPoint> released;
    {
        std::lock_guard<std::mutex> g(lock_);
        for (auto it = endpoints_.begin(); it != endpoints_.end(); ++it) {
            if (it->second == endpoint) {
                released = std::move(it->second);
                endpoints_.erase(it);
                break;
            }
        }
    }
    // Dropped here, outside the lock.
}

void EndPointManager::setIncomingTrigger(IncomingTrigger trigger) {
    shared_->setIncomingTrigger(std::move(trigger));
}

void EndPointManager::setIncomingGate(IncomingGate gate) {
    shared_->setIncomingGate(std::move(gate));
}

size_t EndPointManager::endpointCount() {
    std::lock_guard<std::mutex> g(lock_);
    return endpoints_.size();
}
