#include "support/signal_standin.h"

#include <QJsonDocument>

#include <cstdio>
#include <stdexcept>

#include "support/child_process.h"

#ifndef PTT_SOURCE_DIR
#error "PTT_SOURCE_DIR must name the source tree"
#endif

SignalStandin::SignalStandin(const std::string& config) {
    const std::string script = std::string(PTT_SOURCE_DIR) + "/tools/standin/signal_server.py";
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", script, "--auto-addr", "--config", config},
        "");
    const std::string line = process_->firstLine(20000);
    char udp[64] = {};
    int control = 0;
    if (sscanf(line.c_str(), "READY %63s %d", udp, &control) == 2) {
        const std::string u(udp);
        address_ = u.substr(0, u.rfind(':'));
        controlPort_ = control;
    }
}

SignalStandin::~SignalStandin() = default;

std::string SignalStandin::request(const std::string& method, const std::string& path,
                                   const std::string& body) {
    bool ok = false;
    std::string reply = httpRequest(address_, controlPort_, method, path, body, &ok);
    if (!ok) {
        throw std::runtime_error("stand-in control: " + method + " " + path + " failed");
    }
    return reply;
}

std::vector<Datagram> SignalStandin::log() {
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

void SignalStandin::push(int cmd, const QJsonObject& fields, const std::string& to) {
    QJsonObject order{{"cmd", cmd}, {"fields", fields}};
    if (!to.empty()) {
        order.insert("to", QString::fromStdString(to));
    }
    request("POST", "/push", QJsonDocument(order).toJson().toStdString());
}

void SignalStandin::pushRaw(const std::string& hex) {
    QJsonObject order{{"raw", QString::fromStdString(hex)}};
    request("POST", "/push", QJsonDocument(order).toJson().toStdString());
}

void SignalStandin::setMembers(uint32_t gid, const std::vector<uint32_t>& uins) {
    QJsonArray list;
    for (uint32_t u : uins) {
        list.append(static_cast<qint64>(u));
    }
    QJsonObject order{{"gid", static_cast<qint64>(gid)}, {"uins", list}};
    request("POST", "/members", QJsonDocument(order).toJson().toStdString());
}

std::string hexOf(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}
