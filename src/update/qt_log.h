#pragma once

// Lets Qt text be streamed into a log record: LOG(kLogInfo) << qstring.
#include <QByteArray>
#include <QString>

#include "base/logger.h"

inline LogStream& operator<<(LogStream& stream, const QString& value) {
    return stream << value.toStdString();
}

inline LogStream& operator<<(LogStream& stream, const QByteArray& value) {
    return stream << value.toStdString();
}
