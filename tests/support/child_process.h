#pragma once

// A helper process of a test (an X server, a stand-in server) that dies with
// the test: it gets SIGKILL when the test process ends, inherits no
// descriptor but a pipe for its standard output (and, when asked for, one
// for its standard input), and writes its standard error to a file of its
// own, so it never holds the test runner's output open.

#include <sys/types.h>

#include <string>
#include <vector>

class ChildProcess {
public:
    // argv[0] is the program's path. errPath: where its standard error goes
    // ("" for /dev/null). withInput: its standard input is a pipe the test
    // writes with writeInput (else /dev/null).
    ChildProcess(const std::vector<std::string>& argv, const std::string& errPath,
                 bool withInput = false);
    // SIGTERM, then SIGKILL if it has not ended after a few seconds.
    ~ChildProcess();

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The first line the process writes on its standard output, without the
    // line break; "" when it ends or closes its output first, or when
    // timeoutMs pass.
    std::string firstLine(int timeoutMs) { return nextLine(timeoutMs); }
    // The next line it writes, the same way; a line not yet complete when
    // the time is up is kept for the next call.
    std::string nextLine(int timeoutMs);
    // Writes text to its standard input; false when it cannot (no input
    // pipe, or the process closed it).
    bool writeInput(const std::string& text);

    bool started() const { return pid_ > 0; }
    // Whether its standard output may still bring lines (it has not been
    // seen to end).
    bool outputOpen() const { return out_ >= 0; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int in_ = -1;
    std::string pending_;  // read from out_, not yet returned
};

// One plain HTTP/1.0 request to host:port; returns the body of a 2xx reply,
// or "" (with ok false) for anything else.
std::string httpRequest(const std::string& host, int port, const std::string& method,
                        const std::string& path, const std::string& body, bool* ok = nullptr);

// A loopback TCP port that is bound but not listening, for as long as the
// object lives: connections to it are refused.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();

    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};
