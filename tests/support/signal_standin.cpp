/*
 * Drives a signal_server.py child through its HTTP control interface: every call below is one
 * request via process_. log() parses the JSON array the server returns into Datagram records, and
 * received() filters that; push, pushRaw, setMembers and configure post JSON orders built here.
 */
#include "support/signal_standin.h"

#include <QJsonDocument>

SignalStandin::SignalStandin(const std::string& config)
    : process_("signal_server.py", {"--config", config}) {}

SignalStandin::SignalStandin(const std::string& config, const std::string& address,
                             int controlPort)
    : process_("signal_server.py",
               {"--addr", address, "--control-port", std::to_string(controlPort), "--config",
                config},
               false) {}

SignalStandin::~SignalStandin() = default;

std::vector<Datagram> SignalStandin::log() {
    // An unparsable reply gives a null document whose array is empty, so the result is empty.
    const auto doc = QJsonDocument::fromJson(QByteArray::fromStdString(request("GET", "/log", "")));
    std::vector<Datagram> out;
    for (const auto& v : doc.array()) {
        const QJsonObject o = v.toObject();
        Datagram d;
        d.t = o.value("t").toDouble();
        // A record without cmd keeps -1, matching Datagram's default.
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
    // Fetches and parses the whole log on each call.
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
    // Without "to" the server sends to the last client that sent something.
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
        // Widened to qint64 because a uint32_t above 2^31 such as 3000000000 would turn negative
        // as int.
        list.append(static_cast<qint64>(u));
    }
    QJsonObject order{{"gid", static_cast<qint64>(gid)}, {"uins", list}};
    request("POST", "/members", QJsonDocument(order).toJson().toStdString());
}

std::string hexOf(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        // unsigned char keeps high bytes in range: 0xA5 becomes "a5".
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}
