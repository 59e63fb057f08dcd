#pragma once
// Table runner for the register models with WRP0/WRP1 page ranges: an
// option-byte image decoded by the shipped description gives page-field
// values, two address areas and answers for address ranges.
#include "../Fixture.h"
#include "regmodel/families/RegisterInfo_Alvar.h"

#include <functional>
#include <memory>
#include <vector>

namespace wrptable {

constexpr quint32 kMain = 0x40022040u;
constexpr quint32 kExtra = 0x40022808u;

struct Query {
    quint32 start, end;
    int outside;  // isOutsideWrpAreas
};

struct Case {
    const char* what;
    quint32 wrp0Word;  // the 32-bit registers at offsets 8 and 12 of the main block
    quint32 wrp1Word;
    quint32 wrp0Start, wrp0End, wrp1Start, wrp1End;  // the areas after the decode
    std::vector<Query> queries;
};

inline void putWord(QByteArray& bytes, int offset, quint32 word)
{
    for (int i = 0; i < 4; ++i)
        bytes[offset + i] = char(quint8(word >> (8 * i)));
}

// The main block as a chip holds it (security code 0xAA at byte 0) with the two
// WRP registers, and an erased second block when the description has one.
inline OPBMap imageWith(const RegisterInfo& model, quint32 wrp0Word, quint32 wrp1Word)
{
    OPBMap image;
    for (const MemoryBlockInfo& b : model.memoryBlocks()) {
        QByteArray bytes(int(b.length), char(0xFF));
        if (b.baseAddress == kMain) {
            putWord(bytes, 0, 0x0C8FF0AAu);
            putWord(bytes, 8, wrp0Word);
            putWord(bytes, 12, wrp1Word);
        }
        image.insert(b.baseAddress, rawBlock(b.baseAddress, bytes));
    }
    return image;
}

inline QString hex(quint32 v) { return QStringLiteral("0x%1").arg(v, 8, 16, QLatin1Char('0')); }

// Runs every case on a freshly loaded model made by make(), from the shipped
// description of its series. fieldWidth: bits of each page field.
inline void run(const std::function<std::unique_ptr<RegisterInfo_Alvar>()>& make, const std::vector<Case>& cases,
                int fieldWidth)
{
    const quint32 mask = (1u << fieldWidth) - 1u;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<RegisterInfo_Alvar> m = make();
        ASSERT_EQ(m->loadXml(), 1) << m->lastError().toStdString();
        ASSERT_EQ(m->decodeOptionBytes(imageWith(*m, c.wrp0Word, c.wrp1Word)), 1);

        // Fields: the page numbers as the registers hold them.
        const QStringList names = m->wrpFieldNames();
        const quint32 expectedPages[4] = {c.wrp0Word & mask, (c.wrp0Word >> 16) & mask, c.wrp1Word & mask,
                                          (c.wrp1Word >> 16) & mask};
        const QMap<QString, BitFieldItem> fields = m->bitFields();
        const QMap<QString, ProtectArea> areas = m->protectAreas();
        for (int i = 0; i < 4; ++i) {
            const QString key = RegisterInfo::fieldKey(QStringLiteral("WRP%1R").arg(i / 2), names[i]);
            ASSERT_TRUE(fields.contains(key)) << key.toStdString();
            EXPECT_EQ(fields.value(key).value, expectedPages[i]) << key.toStdString();
            // Protect area of the field: its name and value, never an address.
            ASSERT_TRUE(areas.contains(key)) << key.toStdString();
            EXPECT_EQ(areas.value(key).name, names[i]);
            EXPECT_EQ(quint32(areas.value(key).value), expectedPages[i]) << key.toStdString();
            EXPECT_EQ(areas.value(key).startAddress, 0u);
            EXPECT_EQ(areas.value(key).endAddress, 0u);
        }
        // Areas.
        EXPECT_EQ(hex(m->wrp0Area().startAddress), hex(c.wrp0Start));
        EXPECT_EQ(hex(m->wrp0Area().endAddress), hex(c.wrp0End));
        EXPECT_EQ(hex(m->wrp1Area().startAddress), hex(c.wrp1Start));
        EXPECT_EQ(hex(m->wrp1Area().endAddress), hex(c.wrp1End));
        for (const Query& q : c.queries)
            EXPECT_EQ(m->isOutsideWrpAreas(q.start, q.end), q.outside)
                << hex(q.start).toStdString() << ".." << hex(q.end).toStdString();
    }
}

} // namespace wrptable
