#pragma once

// A fresh temporary directory made the current directory for as long as the
// object lives; the earlier one comes back however the test ends.

#include <QDir>
#include <QString>
#include <QTemporaryDir>

class ScopedCurrentDir {
public:
    ScopedCurrentDir() : old_(QDir::currentPath()) {
        if (dir_.isValid()) {
            QDir::setCurrent(dir_.path());
        }
    }
    ~ScopedCurrentDir() { QDir::setCurrent(old_); }
    ScopedCurrentDir(const ScopedCurrentDir&) = delete;
    ScopedCurrentDir& operator=(const ScopedCurrentDir&) = delete;

    bool isValid() const { return dir_.isValid(); }
    QString path() const { return dir_.path(); }
    QString filePath(const QString& name) const { return dir_.filePath(name); }

private:
    QString old_;
    QTemporaryDir dir_;
};
