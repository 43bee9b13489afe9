#pragma once

// Runs the stand-in signalling server (tools/standin/signal_server.py) as a
// child process on a free 127.0.x.y address and talks to its HTTP control
// interface.

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/standin_process.h"

struct Datagram {
    double t = 0;  // arrival, ms since the stand-in started
    int cmd = -1;
    int len = 0;
    bool ok = false;
    QJsonObject fields;
    std::string hex;
};

class SignalStandin {
public:
    // config: initial configuration as a JSON object text.
    explicit SignalStandin(const std::string& config = "{}");
    // On a given address and control port, as a restarted server comes back
    // where it was.
    SignalStandin(const std::string& config, const std::string& address, int controlPort);
    ~SignalStandin();

    bool ready() const { return process_.ready(); }
    const std::string& address() const { return process_.address(); }
    // "address:control port", for the media relay stand-in.
    std::string controlAddress() const {
        return process_.address() + ":" + std::to_string(process_.controlPort());
    }
    int controlPort() const { return process_.controlPort(); }

    std::vector<Datagram> log();
    std::vector<Datagram> received(int cmd);
    void clear();
    void configure(const QJsonObject& config);
    // Sends a push built from JSON fields (the message of the command), to
    // the last client that sent something, or to "address:port".
    void push(int cmd, const QJsonObject& fields, const std::string& to = "");
    // Sends raw bytes (hex) as one datagram to the client.
    void pushRaw(const std::string& hex);
    // Sets a group's members, as if they had joined it.
    void setMembers(uint32_t gid, const std::vector<uint32_t>& uins);

private:
    std::string request(const std::string& method, const std::string& path,
                        const std::string& body) {
        return process_.request(method, path, body);
    }

    StandinProcess process_;
};

// A datagram's bytes in lower-case hex, for building raw pushes.
std::string hexOf(const std::string& bytes);
