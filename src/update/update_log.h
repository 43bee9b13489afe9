#pragma once

// Log statements of the updater and the shell. Records go to the process
// logger; see base/logger.h.
#include <QDebug>

#define UPDATE_LOG_INFO qDebug().noquote().nospace()
#define UPDATE_LOG_ERROR qWarning().noquote().nospace()
