#include "support/media_relay.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace {

std::vector<std::string> relayArgs(const std::string& signalControl, const std::string& config) {
    std::vector<std::string> args{"--config", config};
    if (!signalControl.empty()) {
        args.push_back("--signal");
        args.push_back(signalControl);
    }
    return args;
}

}  // namespace

MediaRelay::MediaRelay(const std::string& signalControl, const std::string& config)
    : process_("media_relay.py", relayArgs(signalControl, config)) {}

MediaRelay::~MediaRelay() = default;

std::vector<RelayRecord> MediaRelay::log() {
    const auto doc = QJsonDocument::fromJson(QByteArray::fromStdString(request("GET", "/log", "")));
    std::vector<RelayRecord> out;
    for (const auto& v : doc.array()) {
        const QJsonObject o = v.toObject();
        RelayRecord r;
        r.t = o.value("t").toDouble();
        r.mono = o.value("mono").toDouble();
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

void MediaRelay::clear() {
    request("POST", "/clear", "{}");
}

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
