#pragma once
// The shipped data files (chip database, flash layouts, option-byte
// descriptions, Xmodem loaders) are read from one place: the program's data
// folder, the folder the program itself lies in. Never from the working
// folder, so a run started elsewhere cannot pick up other files. Tests pin
// the folder with setRoot.
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QString>

namespace DataPath {

namespace detail {
inline QMutex& mutex()
{
    static QMutex m;
    return m;
}
inline QString& overrideRoot()
{
    static QString root;
    return root;
}
} // namespace detail

// Pins the data folder (empty: the program's folder again).
inline void setRoot(const QString& root)
{
    QMutexLocker lock(&detail::mutex());
    detail::overrideRoot() = root;
}

// The pinned folder, empty when none.
inline QString pinnedRoot()
{
    QMutexLocker lock(&detail::mutex());
    return detail::overrideRoot();
}

// The data folder: the pinned one, else the folder of the running program.
inline QString root()
{
    {
        QMutexLocker lock(&detail::mutex());
        if (!detail::overrideRoot().isEmpty())
            return detail::overrideRoot();
    }
    if (QCoreApplication::instance())
        return QCoreApplication::applicationDirPath();
    const QString exe = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
    return exe.isEmpty() ? QString() : QFileInfo(exe).absolutePath();
}

// Full path of a shipped data entry in the data folder, e.g.
// "OptionBytesXML/Foo.xml" or "xmodem"; whether it exists is for the caller.
inline QString find(const QString& relative)
{
    return QDir(root()).filePath(relative);
}

} // namespace DataPath
