#pragma once

#include <QString>

#include <cstdint>
#include <functional>

// Texts of the page functions the client calls. Numbers are decimal, signed
// or unsigned as each call prints them; every marker is filled in one pass,
// so text inserted for one marker is never read as another marker.
namespace page {

inline QString sgn(int32_t v) { return QString::number(v); }
inline QString usg(uint32_t v) { return QString::number(v); }

// Quotes nothing: escapes text for use inside a single- or double-quoted
// JavaScript string literal.
QString jsEscape(const QString& text);

QString uschatStaus(int32_t id, int32_t a, int32_t b);
QString usingroupStaus(const QString& id, int32_t kind, const QString& status);
QString againGroup(const QString& groupName, int32_t groupId);
QString openSos(uint32_t time, uint32_t sendUin, int32_t lat, int32_t lon);
QString sosCall(uint32_t sendUin);
QString client2PC(uint32_t uin);
QString downloadDone(const QString& result);

}  // namespace page

// Runs a script in the page. The client calls it on the GUI thread only.
using PageScriptRunner = std::function<void(const QString& script)>;
