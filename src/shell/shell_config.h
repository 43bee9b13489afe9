#pragma once

#include <QString>
#include <QVector>

// One entry of the start-up dialog's region list.
struct Region {
    QString label;
    QString address;  // region server: IPv4 text without scheme or port
};

// Where the start-up dialog finds its servers. deployed() holds the values
// compiled into the program (CMake cache variables); tests build their own.
struct ShellConfig {
    QVector<Region> regions;
    QString updateHost;           // the update server's host
    QString installerUrl;         // the fixed installer URL handed to the update dialog
    quint16 serverListPort = 80;  // HTTP port of the region servers' server list
    quint16 updatePort = 8088;    // HTTP port of the update server
    int requestTimeoutMs = 3000;  // server-list request timer

    // The region table: "US", "China", "China2", "Singapore", "Germany",
    // "Papua New Guinea" and, in a debug build, "local_test".
    static ShellConfig deployed();
};
