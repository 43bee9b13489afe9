#include "ptt/signal_standin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QJsonDocument>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>

#ifndef PTT_SOURCE_DIR
#error "PTT_SOURCE_DIR must name the source tree"
#endif

// If the pipe cannot be made, no child is started and address_ and controlPort_ are never set.
SignalStandin::SignalStandin(const std::string& config) {
    int out[2];
    if (pipe(out) != 0) {
        return;
    }
    const std::string script = std::string(PTT_SOURCE_DIR) + "/tools/standin/signal_server.py";
    pid_ = fork();
    if (pid_ == 0) {
        // Goes with the test process, however that ends.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The child's stdout becomes the pipe's write end, so the line the script prints first
        // reaches the parent; both original ends are then closed in the child.
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        execl("/usr/bin/python3", "python3", script.c_str(), "--auto-addr", "--config",
              config.c_str(), static_cast<char*>(nullptr));
        // Reached only if exec failed; _exit skips the parent's atexit handlers and copied stdio
        // buffers.
        _exit(127);
    }
    // Without closing its own write end, the parent's fgets would block forever if the child died
    // before printing.
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char line[256] = {};
    if (f && fgets(line, sizeof line, f)) {
        char udp[64] = {};
        int control = 0;
        if (sscanf(line, "READY %63s %d", udp, &control) == 2) {
            std::string u(udp);
            address_ = u.substr(0, u.rfind(':'));
            controlPort_ = control;
        }
    }
    if (f) {
        fclose(f);
    }
}

SignalStandin::~SignalStandin() {
    if (pid_ > 0) {
        // waitpid blocks until the child has exited, so no zombie outlives the fixture.
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

std::string SignalStandin::request(const std::string& method, const std::string& path,
                                   const std::string& body) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(controlPort_));
    inet_pton(AF_INET, address_.c_str(), &addr.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        throw std::runtime_error("stand-in control not reachable");
    }
    std::ostringstream req;
    req << method << " " << path << " HTTP/1.0\r\nContent-Type: application/json\r\n"
        << "Content-Length: " << body.size() << "\r\n\r\n"
        << body;
    const std::string r = req.str();
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the test
    // process.
    if (send(fd, r.data(), r.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(r.size())) {
        close(fd);
        throw std::runtime_error("stand-in control: short write");
    }
    std::string reply;
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) {
        reply.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    const auto split = reply.find("\r\n\r\n");
    // Anything but a 200 status with a header/body separator throws, quoting the status line.
    if (reply.compare(0, 12, "HTTP/1.0 200") != 0 || split == std::string::npos) {
        throw std::runtime_error("stand-in control: " + reply.substr(0, reply.find('\r')));
    }
    return reply.substr(split + 4);
}

std::vector<Datagram> SignalStandin::log() {
    // Fetches the whole log on each call; a record without cmd gets -1.
    const auto doc = QJsonDocument::fromJson(QByteArray::fromStdString(request("GET", "/log", "")));
    std::vector<Datagram> out;
    for (const auto& v : doc.array()) {
        const QJsonObject o = v.toObject();
        Datagram d;
        d.t = o.value("t").toDouble();
        d.cmd = o.value("cmd").toInt(-1);
        d.len = o.value("len").toInt();
        d.ok = o.value("ok").toBool();
        d.fields = o.value("fields").toObject();
        d.hex = o.value("hex").toString().toStdString();
        out.push_back(d);
    }
    return out;
}

// Filters a freshly fetched log, so each call costs one control request.
std::vector<Datagram> SignalStandin::received(int cmd) {
    std::vector<Datagram> out;
    for (auto& d : log()) {
        if (d.cmd == cmd) {
            out.push_back(d);
        }
    }
    return out;
}

void SignalStandin::clear() { request("POST", "/clear", "{}"); }

void SignalStandin::configure(const QJsonObject& config) {
    request("POST", "/config", QJsonDocument(config).toJson().toStdString());
}

void SignalStandin::push(int cmd, const QJsonObject& fields) {
    QJsonObject spec{{"cmd", cmd}, {"fields", fields}};
    request("POST", "/push", QJsonDocument(spec).toJson().toStdString());
}

void SignalStandin::pushRaw(const std::string& hex) {
    QJsonObject spec{{"raw", QString::fromStdString(hex)}};
    request("POST", "/push", QJsonDocument(spec).toJson().toStdString());
}

// Two lowercase digits per byte, high nibble first: byte 0x1f gives "1f".
std::string hexOf(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}
