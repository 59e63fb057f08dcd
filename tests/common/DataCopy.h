#pragma once
// A copy of the shipped data folder for a test to make lie, and the scope
// guard that points the program's data lookups at it. Needs
// VEXA_TEST_DATA_DIR, the shipped folder.
#include "platform/DataPath.h"
#include "platform/chipdb/VexaMCU_DLL.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QTemporaryDir>

namespace testdata {

// Copies every file below from to the same place below to.
inline bool copyTree(const QString& from, const QString& to)
{
    QDirIterator it(from, QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString source = it.next();
        const QString target = QDir(to).filePath(QDir(from).relativeFilePath(source));
        if (!QDir().mkpath(QFileInfo(target).absolutePath()) || !QFile::copy(source, target))
            return false;
    }
    return true;
}

// Points the data lookups at root for the life of the object; then back at
// the shipped data, with the chip database read from there again, so no
// later test meets a database this one broke.
class DataRoot {
public:
    explicit DataRoot(const QString& root) { DataPath::setRoot(root); }
    ~DataRoot()
    {
        DataPath::setRoot(QStringLiteral(VEXA_TEST_DATA_DIR));
        VexaMCU_DLL_Init();
    }
    DataRoot(const DataRoot&) = delete;
    DataRoot& operator=(const DataRoot&) = delete;
};

// The shipped data without its chip database, read (and failed) for the life
// of the object. ok() is false when that could not be arranged.
class MissingChipDatabase {
public:
    MissingChipDatabase()
        : m_copied(m_dir.isValid() && copyTree(QStringLiteral(VEXA_TEST_DATA_DIR), m_dir.path())
                   && QFile::remove(m_dir.filePath(QStringLiteral("VexaMCUDatabase.xml")))),
          m_root(m_dir.path()),
          m_failed(VexaMCU_DLL_Init() == 0)
    {
    }
    bool ok() const { return m_copied && m_failed; }

private:
    QTemporaryDir m_dir;
    bool m_copied;
    DataRoot m_root;
    bool m_failed;
};

} // namespace testdata
