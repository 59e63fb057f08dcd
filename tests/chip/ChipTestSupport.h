#pragma once
// Shared helpers of the chip tests: the shipped chip database, a chip object
// over the recording protocol, small page maps and option-byte descriptions.
#include "FakeProtocol.h"
#include "platform/Sleep.h"
#include "chip/VexaMCU.h"
#include "platform/DataPath.h"
#include "platform/chipdb/ChipDatabase.h"
#include "protocol/ProtocolGlobals.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <string>
#include <vector>

inline QString sourceData() { return QStringLiteral(VEXA_SOURCE_DIR "/data"); }

inline void loadShippedDatabase()
{
    std::string error;
    ASSERT_TRUE(chipdb::loadFile((sourceData() + QStringLiteral("/VexaMCUDatabase.xml")).toStdString(), &error))
        << error;
}

inline const chipdb::ChipEntry* entryByPart(const char* partNo)
{
    return chipdb::findByPartNo(partNo);
}

// Sets the single-device page's g_LinkType for one test and puts the old
// value back; chip operations must not follow it.
class LinkTypeScope {
public:
    explicit LinkTypeScope(int type) : m_old(g_LinkType) { g_LinkType = type; }
    ~LinkTypeScope() { g_LinkType = m_old; }

private:
    int m_old;
};

// Records the pauses instead of sleeping.
class SleepRecorder {
public:
    SleepRecorder()
    {
        Sleep::setHook([this](int ms) { pauses.push_back(ms); });
    }
    ~SleepRecorder() { Sleep::setHook({}); }
    std::vector<int> pauses;
};

// A chip object over a FakeProtocol it owns.
struct FakeChip {
    explicit FakeChip(int down = 240, int up = 240)
    {
        auto* p = new FakeProtocol(down, up);
        proto = p;
        mcu.blProtocol.reset(p);
    }
    VexaMCU mcu;
    FakeProtocol* proto = nullptr;
};

// Pages of one size from base, indexes from 0, with one region per run.
inline void fillPages(FlashPageMap& map, uint32_t base, uint32_t pageSize, int count, const QString& type = QStringLiteral("Flash"))
{
    FlashRegion r;
    r.startIndex = 0;
    r.endIndex = count - 1;
    r.startAddress = base;
    r.endAddress = base + pageSize * uint32_t(count) - 1;
    r.pageSize = int(pageSize);
    r.type = type;
    map.ExpandRegion(r);
    map.regions.clear();
    map.regionList.clear();
    map.regions.insert(0, r);
    map.regionList.append(r);
}

// A private data folder with an option-byte description for series 0.
class DescriptionFolder {
public:
    DescriptionFolder()
    {
        EXPECT_TRUE(m_dir.isValid());
        QDir(m_dir.path()).mkpath(QStringLiteral("OptionBytesXML"));
        QDir(m_dir.path()).mkpath(QStringLiteral("VexaMCUFlashXML"));
        DataPath::setRoot(m_dir.path());
    }
    ~DescriptionFolder() { DataPath::setRoot(QString()); }
    void write(const QString& relative, const QByteArray& text) const
    {
        QFile f(QDir(m_dir.path()).filePath(relative));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
    }

private:
    QTemporaryDir m_dir;
};

// Option-byte description: one 16-byte block at 0x1FFFF800 with SPC at byte 0
// and, per entry of wpRegisters, a 32-bit write-protect register of that many
// one-bit fields (WPk[i], each guarding one 1 KB page from 0x08000000 on).
inline QByteArray describeOptionBytes(const std::vector<int>& wpRegisters, bool numbered = true)
{
    QByteArray x = "<MemoryBlocks><Block baseAddress=\"0x1FFFF800\" length=\"16\" RegType=\"OptionBytes\"/></MemoryBlocks>\n"
                   "<OPBytes baseAddress=\"0x1FFFF800\" length=\"10\" RegType=\"OptionBytes\">\n"
                   "<Register><name>SPC</name><addressOffset>0</addressOffset><size>8</size><complement>FFFF</complement>"
                   "<fields><f><name>SPC</name><brief>Read protection (security) level</brief><bitOffset>0</bitOffset><bitWidth>8</bitWidth></f></fields></Register>\n";
    uint32_t page = 0;
    for (size_t k = 0; k < wpRegisters.size(); ++k) {
        const QByteArray reg = numbered ? "WP" + QByteArray::number(int(k)) : QByteArray("WRPR");
        x += "<Register><name>" + reg + "</name><addressOffset>" + QByteArray::number(4 + 4 * int(k), 16) +
             "</addressOffset><size>20</size><complement>FFFF</complement><fields>";
        for (int i = 0; i < wpRegisters[k]; ++i, ++page) {
            const uint32_t start = 0x08000000u + page * 1024u;
            const QByteArray name = numbered ? reg + "[" + QByteArray::number(i) + "]" : "WP[" + QByteArray::number(int(page)) + "]";
            x += "<f><name>" + name + "</name><brief>" + QByteArray::number(start, 16) + "~" +
                 QByteArray::number(start + 1023, 16) + "</brief><bitOffset>" + QByteArray::number(i) +
                 "</bitOffset><bitWidth>1</bitWidth></f>";
        }
        x += "</fields></Register>\n";
    }
    x += "</OPBytes>\n";
    return x;
}
