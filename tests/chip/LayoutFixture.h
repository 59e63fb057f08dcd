#pragma once
// Writes small flash-layout files into a private folder and points the data
// lookup at it, so every test sees only its own files.
#include "platform/DataPath.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

class LayoutFolder {
public:
    LayoutFolder()
    {
        EXPECT_TRUE(m_dir.isValid());
        QDir(m_dir.path()).mkpath(QStringLiteral("VexaMCUFlashXML"));
        DataPath::setRoot(m_dir.path());
    }
    ~LayoutFolder() { DataPath::setRoot(QString()); }

    void write(const QString& name, const QByteArray& text) const
    {
        QFile f(QDir(m_dir.path()).filePath(QStringLiteral("VexaMCUFlashXML/") + name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(f.write(text), text.size());
    }
    QString root() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
};
