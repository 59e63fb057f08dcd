/*
 * Supplies the input and the comparable output of register-model tests. A DescriptionDir must be
 * alive while a model loads, since it points the shared data root at its own folder and clears it
 * on destruction. paramsFor selects the series and flash size, and rawBlock wraps the bytes handed
 * to the decoder. The dump functions nest, fields within registers within the model, so two models
 * compare as one string.
 */
#pragma once
// Helpers for the register-model tests: description files written into a
// private temporary folder, raw option-byte images and a text dump of a model.
#include "platform/DataPath.h"
#include "regmodel/RegisterInfo.h"

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <random>

// A data folder holding OptionBytesXML/<name>; every lookup goes there while
// the object lives.
class DescriptionDir {
public:
    DescriptionDir()
    {
        // QFile creates no missing folders, so the subfolder has to exist before write() opens a
        // file in it.
        QDir(m_dir.path()).mkpath(QStringLiteral("OptionBytesXML"));
        DataPath::setRoot(m_dir.path());
    }
    // The body runs before m_dir is destroyed, so the root stops naming the folder before the
    // folder is removed.
    ~DescriptionDir() { DataPath::setRoot(QString()); }

    // A failed open ends only this function, because ASSERT_TRUE returns from the function it
    // stands in; the calling test goes on. A second write under the same name replaces the file.
    void write(const QString& name, const QByteArray& text)
    {
        QFile f(QDir(m_dir.path()).filePath(QStringLiteral("OptionBytesXML/") + name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
    }
    QString path() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
};

// Series 0 reads "VexaAuklet.xml"; the tests use it for their fixtures.
inline McuParams paramsFor(int series, int flashKB = 64, const QString& partNo = QString())
{
    McuParams p;
    p.series = series;
    p.partNo = partNo;
    p.flashSizeKB = flashKB;
    // flashEnd is the last byte, not one past it: 64 KB gives flashBase + 0xFFFF.
    p.flashEnd = p.flashBase + quint32(flashKB) * 1024u - 1u;
    return p;
}

// A negative length means the number of bytes given. An explicit length is stored as it is and may
// differ from the data; copying stops at kOptionBlockBytes.
inline OPBytesRawBlock rawBlock(quint32 address, const QByteArray& bytes, int length = -1)
{
    OPBytesRawBlock b;
    b.address = address;
    b.length = quint32(length < 0 ? bytes.size() : length);
    for (int i = 0; i < bytes.size() && i < kOptionBlockBytes; ++i)
        b.data[i] = quint8(bytes.at(i));
    return b;
}

inline QByteArray randomBytes(std::mt19937& rng, int n)
{
    QByteArray out(n, 0);
    for (int i = 0; i < n; ++i)
        out[i] = char(rng() & 0xFF);
    return out;
}

inline QString dumpField(const BitFieldItem& f)
{
    return QStringLiteral("%1|%2|%3|%4|%5|%6|%7")
        .arg(f.name, f.brief, f.description, f.bitOffset, f.bitWidth)
        .arg(f.value)
        .arg(f.registerName);
}

inline QString dumpRegister(const RegisterItem& r)
{
    QStringList parts{r.name, r.displayName, r.addressOffset, r.size, r.access, QString::number(r.reset),
                      r.complement, QString::number(r.groupBaseAddress), QString::number(r.currentValue),
                      QString::number(r.complementFlag)};
    for (const BitFieldItem& f : r.fields)
        parts << dumpField(f);
    return parts.join(QLatin1Char(';'));
}

// Everything a model describes and decoded, as comparable text.
inline QString dumpModel(const RegisterInfo& m)
{
    QStringList out;
    out << QStringLiteral("regions %1").arg(m.regionTypes());
    for (const MemoryBlockInfo& b : m.memoryBlocks())
        out << QStringLiteral("block %1 %2 %3").arg(b.baseAddress).arg(b.length).arg(b.RegType);
    const auto groups = m.groups();
    for (const OPBytesInfo& g : groups) {
        out << QStringLiteral("group %1 %2 %3").arg(g.baseAddress).arg(g.length).arg(g.RegType);
        for (const RegisterItem& r : g.registers) {
            out << QStringLiteral("  reg ") + dumpRegister(r);
            // The register is dumped again through the lookup by name, so a group list and a
            // lookup that disagree show up as two different lines.
            out << QStringLiteral("  map ") + dumpRegister(m.getRegister(r.name));
        }
    }
    // A local copy keeps both iterators on one map, whose key order makes the text independent of
    // insertion order.
    const auto fields = m.bitFields();
    for (auto it = fields.cbegin(); it != fields.cend(); ++it)
        out << QStringLiteral("field %1 = %2").arg(it.key(), dumpField(it.value()));
    const auto areas = m.protectAreas();
    for (auto it = areas.cbegin(); it != areas.cend(); ++it)
        out << QStringLiteral("area %1 %2 %3 %4 %5")
                   .arg(it.key(), it->name)
                   .arg(it->startAddress, 8, 16, QLatin1Char('0'))
                   .arg(it->endAddress, 8, 16, QLatin1Char('0'))
                   .arg(it->value);
    for (const OTPBlockRange& r : m.otpBlockRanges())
        out << QStringLiteral("otprange %1 %2").arg(r.baseAddress).arg(r.length);
    for (const OTPBlockInfo& b : m.otpBlocks()) {
        out << QStringLiteral("otp %1 %2 %3 %4").arg(b.name).arg(b.baseAddress).arg(b.endAddress).arg(b.fields.size());
        for (const OTPFieldInfo& f : b.fields)
            out << QStringLiteral("  otpfield %1 %2 %3 %4").arg(f.name).arg(f.locked).arg(f.LockType, f.blockName);
    }
    return out.join(QLatin1Char('\n'));
}
