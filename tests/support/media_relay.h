#pragma once

// Runs the stand-in media relay (tools/standin/media_relay.py) as a child
// process on a free 127.0.x.y address and drives it through its HTTP control
// interface: what it relayed, the members it learnt, its faults, and
// datagrams to inject.

#include <QJsonObject>

#include <cstdint>
#include <string>
#include <vector>

#include "support/standin_process.h"

// One datagram the relay received and what became of it.
struct RelayRecord {
    double t = 0;     // arrival, ms since the relay started
    double mono = 0;  // once relayed, ms of the steady clock
    int port = 0;  // the relay port it came in on
    std::string from;
    int len = 0;
    std::string kind;             // "heartbeat", "rtp" or "other"
    std::string dropped;          // why it went nowhere, or ""
    std::vector<std::string> to;  // where it was relayed
    std::string hex;
};

class MediaRelay {
public:
    // signalControl: "host:port" of the signalling stand-in's control
    // interface, from which the relay learns group membership ("" for none).
    // config: initial configuration as a JSON object text.
    explicit MediaRelay(const std::string& signalControl = "", const std::string& config = "{}");
    ~MediaRelay();

    bool ready() const { return process_.ready(); }
    const std::string& address() const { return process_.address(); }
    // The group port; single calls use +1, group calls +2 and +3.
    uint16_t basePort() const { return process_.port(); }

    std::vector<RelayRecord> log();
    void clear();
    void configure(const QJsonObject& config);
    // The relay's address for uin on port as "addr:port", or "" while it has
    // not heard the user's heartbeat there.
    std::string memberAddress(uint32_t uin, uint16_t port);
    // Sends hex to the member uin (or to "addr:port") from the relay port, or
    // from another port of the relay's address when foreign is set.
    void inject(const std::string& to, const std::string& hex, bool foreign, uint16_t port);

private:
    std::string request(const std::string& method, const std::string& path,
                        const std::string& body) {
        return process_.request(method, path, body);
    }

    StandinProcess process_;
};
