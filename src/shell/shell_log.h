#pragma once

// Log statements of the desktop shell.
#include <QDebug>

#define SHELL_LOG_INFO qDebug().noquote().nospace()
#define SHELL_LOG_ERROR qWarning().noquote().nospace()
