#pragma once
// Reading the image a download writes, shared by every executor.
#include "platform/Log.h"

#include <QByteArray>
#include <QFile>
#include <QString>

// Largest image file a download reads, and largest upload buffer.
constexpr qint64 kMaxImageFile = 512LL * 1024 * 1024;
constexpr qint64 kMaxUpload = 512LL * 1024 * 1024;

// The whole file; false (and logged) when it cannot be opened or is too large.
inline bool readImageFile(const QString& path, QByteArray* bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxImageFile) {
        Log::error(QStringLiteral("Failed to open the file: ") + path);
        return false;
    }
    *bytes = file.readAll();
    return true;
}

// The image's length without its trailing erased (0xFF) bytes: those are not written.
inline qint64 lengthWithoutErasedTail(const QByteArray& image)
{
    qint64 w = image.size();
    while (w > 0 && uchar(image.at(int(w - 1))) == 0xFF)
        --w;
    return w;
}
