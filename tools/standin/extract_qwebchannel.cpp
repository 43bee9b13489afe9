// Copies the web channel's client script out of Qt's resources, so the local
// page, which is served over http and may not load qrc: URLs, can serve it.
//
//     extract_qwebchannel OUTPUT_FILE

#include <QFile>
#include <QWebChannel>

#include <cstdio>

int main(int argc, char* argv[]) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_FILE\n", argv[0]);
        return 2;
    }
    // Keeps the web channel library, whose resources hold the script, linked in.
    (void)QWebChannel::staticMetaObject.className();

    QFile script(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    if (!script.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "qwebchannel.js is not among Qt's resources\n");
        return 1;
    }
    const QByteArray text = script.readAll();
    QFile out(QString::fromLocal8Bit(argv[1]));
    if (text.isEmpty() || !out.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        out.write(text) != text.size() || !out.flush()) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
