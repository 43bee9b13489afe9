/*
 * Builds the JavaScript call texts the client runs in its page. Numbers are printed in decimal
 * through sgn and usg, and the one argument set inside quotes, a group name, goes through jsEscape
 * first.
 */
#include "ptt/page_script.h"

namespace page {

QString jsEscape(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        switch (c.unicode()) {
            case '\\': out += QLatin1String("\\\\"); break;
            case '\'': out += QLatin1String("\\'"); break;
            case '"': out += QLatin1String("\\\""); break;
            case '\n': out += QLatin1String("\\n"); break;
            case '\r': out += QLatin1String("\\r"); break;
            // U+2028 and U+2029 end a line inside a string literal in older JavaScript, so they
            // are written as escapes.
            case 0x2028: out += QLatin1String("\\u2028"); break;
            case 0x2029: out += QLatin1String("\\u2029"); break;
            default:
                if (c.unicode() < 0x20) {
                    // Other control characters become two-digit hex escapes, e.g. a tab (0x09)
                    // becomes \x09.
                    out += QString("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
                } else {
                    out += c;
                }
        }
    }
    return out;
}

QString uschatStaus(int32_t id, int32_t a, int32_t b) {
    return QStringLiteral("uschatStaus(%0,%1,%2)").arg(sgn(id), sgn(a), sgn(b));
}

QString usingroupStaus(const QString& id, int32_t kind, const QString& status) {
    return QStringLiteral("usingroupStaus(%0,%1,%2)").arg(id, sgn(kind), status);
}

QString againGroup(const QString& groupName, int32_t groupId) {
    // The name sits between single quotes, so its quotes and backslashes must be escaped to keep
    // the literal closed.
    return QStringLiteral("againGroup('%1',%2)").arg(jsEscape(groupName), sgn(groupId));
}

QString openSos(uint32_t time, uint32_t sendUin, int32_t lat, int32_t lon) {
    // The first argument is always 0, ahead of the time, sender and position.
    return QStringLiteral("Open_SOS(%0,%1,%2,%3,%4)")
        .arg(sgn(0), usg(time), usg(sendUin), sgn(lat), sgn(lon));
}

QString sosCall(uint32_t sendUin) { return QStringLiteral("sosCall(%1)").arg(usg(sendUin)); }

QString client2PC(uint32_t uin) { return QStringLiteral("client2PC(%1)").arg(usg(uin)); }

QString downloadDone(const QString& result) {
    return QStringLiteral("js_download_file_done(%1)").arg(result);
}

}  // namespace page
