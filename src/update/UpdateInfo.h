#pragma once

#include <QString>

// What the start-up dialog knows about an offered update. The update dialog
// only logs the download URL.
struct UpdateInfo {
    QString versionName;
    QString versionCode;
    QString downloadUrl;
    QString description;
    QString fileSize;
    QString fileMd5;
    QString releaseDate;
};
