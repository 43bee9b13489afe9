#pragma once

// A stand-in server of tools/standin/ run as a child process on a free
// 127.0.x.y address. It announces itself with one line
// "READY <address>:<port> <control port>" and is driven through its HTTP
// control interface on the control port.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class ChildProcess;

class StandinProcess {
public:
    // script: the file name under tools/standin/; args follow --auto-addr,
    // or stand alone when autoAddress is false (they then name the address).
    StandinProcess(const std::string& script, const std::vector<std::string>& args,
                   bool autoAddress = true);
    ~StandinProcess();

    bool ready() const { return controlPort_ > 0; }
    const std::string& address() const { return address_; }
    uint16_t port() const { return port_; }
    int controlPort() const { return controlPort_; }

    // One control request; the reply's body. Throws std::runtime_error when
    // the request fails.
    std::string request(const std::string& method, const std::string& path,
                        const std::string& body);

private:
    std::string script_;
    std::unique_ptr<ChildProcess> process_;
    std::string address_;
    uint16_t port_ = 0;
    int controlPort_ = 0;
};
