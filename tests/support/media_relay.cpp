#include "support/media_relay.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cstdio>
#include <stdexcept>

#include "support/child_process.h"

#ifndef PTT_SOURCE_DIR
#error "PTT_SOURCE_DIR must name the source tree"
#endif

MediaRelay::MediaRelay(const std::string& signalControl, const std::string& config) {
    const std::string script = std::string(PTT_SOURCE_DIR) + "/tools/standin/media_relay.py";
    std::vector<std::string> argv{"/usr/bin/python3", script, "--auto-addr", "--config", config};
    if (!signalControl.empty()) {
        argv.push_back("--signal");
        argv.push_back(signalControl);
    }
    process_ = std::make_unique<ChildProcess>(argv, "");
    const std::string line = process_->firstLine(20000);
    char udp[64] = {};
    int control = 0;
    if (sscanf(line.c_str(), "READY %63s %d", udp, &control) == 2) {
        const std::string u(udp);
        address_ = u.substr(0, u.rfind(':'));
        basePort_ = static_cast<uint16_t>(std::stoi(u.substr(u.rfind(':') + 1)));
        controlPort_ = control;
    }
}

MediaRelay::~MediaRelay() = default;

std::string MediaRelay::request(const std::string& method, const std::string& path,
                                const std::string& body) {
    bool ok = false;
    std::string reply = httpRequest(address_, controlPort_, method, path, body, &ok);
    if (!ok) {
        throw std::runtime_error("media relay control: " + method + " " + path + " failed");
    }
    return reply;
}

std::vector<RelayRecord> MediaRelay::log() {
    const auto doc = QJsonDocument::fromJson(QByteArray::fromStdString(request("GET", "/log", "")));
    std::vector<RelayRecord> out;
    for (const auto& v : doc.array()) {
        const QJsonObject o = v.toObject();
        RelayRecord r;
        r.t = o.value("t").toDouble();
        r.port = o.value("port").toInt();
        r.from = o.value("from").toString().toStdString();
        r.len = o.value("len").toInt();
        r.kind = o.value("kind").toString().toStdString();
        r.dropped = o.value("dropped").toString().toStdString();
        for (const auto& t : o.value("to").toArray()) {
            r.to.push_back(t.toString().toStdString());
        }
        r.hex = o.value("hex").toString().toStdString();
        out.push_back(r);
    }
    return out;
}

void MediaRelay::clear() { request("POST", "/clear", "{}"); }

void MediaRelay::configure(const QJsonObject& config) {
    request("POST", "/config", QJsonDocument(config).toJson().toStdString());
}

std::string MediaRelay::memberAddress(uint32_t uin, uint16_t port) {
    const auto doc =
        QJsonDocument::fromJson(QByteArray::fromStdString(request("GET", "/members", "")));
    return doc.object()
        .value(QString::number(port))
        .toObject()
        .value(QString::number(uin))
        .toString()
        .toStdString();
}

void MediaRelay::inject(const std::string& to, const std::string& hex, bool foreign,
                        uint16_t port) {
    QJsonObject order{{"to", QString::fromStdString(to)},
                      {"hex", QString::fromStdString(hex)},
                      {"from", foreign ? "foreign" : "relay"},
                      {"port", port}};
    request("POST", "/inject", QJsonDocument(order).toJson().toStdString());
}
