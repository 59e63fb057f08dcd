#pragma once
// Shipped data folders are looked up relative to the current directory first,
// then beside the program, so it runs from anywhere. Tests can pin a root.
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QString>

namespace DataPath {

inline QString& overrideRoot()
{
    static QString root;
    return root;
}

// Pins every lookup to one folder (empty restores the normal search).
inline void setRoot(const QString& root) { overrideRoot() = root; }

// Full path of a shipped data entry, e.g. "OptionBytesXML/Foo.xml" or "OptionBytesXML".
// Returns the first candidate that exists, else the current-directory candidate.
inline QString find(const QString& relative)
{
    if (!overrideRoot().isEmpty())
        return QDir(overrideRoot()).filePath(relative);
    const QString cwd = QDir::current().filePath(relative);
    if (QFileInfo::exists(cwd))
        return cwd;
    if (QCoreApplication::instance()) {
        const QString beside = QDir(QCoreApplication::applicationDirPath()).filePath(relative);
        if (QFileInfo::exists(beside))
            return beside;
    }
    return cwd;
}

} // namespace DataPath
