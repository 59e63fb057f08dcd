/*
 * Works out the directory for the program's own files anew at every call, so the answer can change
 * while the program runs. An override that is set wins over the normal lookup. The two override
 * texts are shared state and are read and written only under one mutex.
 */
#include "operations/AppPaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QStandardPaths>

#include <unistd.h>

namespace {

QMutex g_overrideMutex;
QString g_programOverride;
QString g_configOverride;

// Write permission alone is not enough: creating a file in a directory also needs search
// permission, hence X_OK beside W_OK.
bool dirWritable(const QString& dir)
{
    if (dir.isEmpty())
        return false;
    const QFileInfo info(dir);
    if (!info.isDir())
        return false;
    // access() also sees a read-only file system.
    return ::access(QFile::encodeName(info.absoluteFilePath()).constData(), W_OK | X_OK) == 0;
}

} // namespace

namespace AppPaths {

void setOverrides(const QString& programDirPath, const QString& userConfigDirPath)
{
    QMutexLocker lock(&g_overrideMutex);
    g_programOverride = programDirPath;
    g_configOverride = userConfigDirPath;
}

QString programDir()
{
    {
        QMutexLocker lock(&g_overrideMutex);
        if (!g_programOverride.isEmpty())
            return g_programOverride;
    }
    // applicationDirPath() needs an application object; before one exists, the link /proc/self/exe
    // names the running binary, and the current directory is the last resort.
    if (QCoreApplication::instance())
        return QCoreApplication::applicationDirPath();
    const QString exe = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
    return exe.isEmpty() ? QDir::currentPath() : QFileInfo(exe).absolutePath();
}

QString userConfigDir()
{
    {
        QMutexLocker lock(&g_overrideMutex);
        if (!g_configOverride.isEmpty())
            return g_configOverride;
    }
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    if (base.isEmpty())
        base = QDir::homePath() + QStringLiteral("/.config");
    return base + QStringLiteral("/VexaMarrowProgrammer");
}

QString writableDir()
{
    const QString program = programDir();
    if (dirWritable(program))
        return program;
    const QString config = userConfigDir();
    // mkpath() also creates missing parents and succeeds when the directory is already there.
    QDir().mkpath(config);
    return config;
}

QString filePath(const QString& fileName)
{
    return writableDir() + QLatin1Char('/') + fileName;
}

} // namespace AppPaths
