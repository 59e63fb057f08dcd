#pragma once
// Reading the image a download writes, shared by every executor.
#include "operations/CommunicationParams.h"
#include "operations/HexFile.h"
#include "operations/OperationCodes.h"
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

// What a loader download writes: the raw file, or the data of an Intel HEX
// file, which goes to the requested address rather than its own. False with
// the failure text (the message, and its cause on the next line) otherwise.
inline bool readDownloadImage(const QString& path, QByteArray* image, QString* failure)
{
    if (!readImageFile(path, image)) {
        *failure = QString::fromUtf8(Msg::OpenFileFailed);
        return false;
    }
    if (!isHexPath(path))
        return true;
    HexImage hex;
    QString why;
    if (readHexFile(*image, &hex, &why) != 0) {
        Log::error(QStringLiteral("%1: %2").arg(path, why));
        *failure = QString::fromUtf8(Msg::ParseHexFailed) + QLatin1Char('\n') + why;
        return false;
    }
    *image = hex.bytes();
    return true;
}
