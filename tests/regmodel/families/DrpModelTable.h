#pragma once
// Shared cases of the register models with the DRP polarity rule (Dunmore,
// Eskar): the rule on hand-written descriptions, where each edge shows.
#include "../Fixture.h"

#include <functional>
#include <memory>

namespace drptable {

constexpr quint32 kMain = 0x1FFFC000u;
constexpr quint32 kSecond = 0x1FFEC000u;

inline void putHalf(QByteArray& bytes, int offset, quint32 v)
{
    bytes[offset] = char(quint8(v));
    bytes[offset + 1] = char(quint8(v >> 8));
}

// A description of one 16-byte block at 0x1FFFC000: SPC at byte 1 and a
// 16-bit register WP0 at byte 8 holding the given fields (name, brief, offset,
// width). With sizeKB, the registers form the one layout of that flash size.
struct Field {
    const char* name;
    const char* brief;
    int offset, width;
};

inline QByteArray describe(const std::vector<Field>& wp0, int sizeKB = 0)
{
    QByteArray x = "<MemoryBlocks><B baseAddress=\"1FFFC000\" length=\"16\" RegType=\"OptionBytes\"/></MemoryBlocks>\n";
    if (sizeKB)
        x += "<Architectures><G type=\"1\"><S Size=\"" + QByteArray::number(sizeKB) +
             "\"/></G></Architectures>\n<OPBytesArchitecture type=\"1\">";
    x += "<OPBytes baseAddress=\"1FFFC000\" length=\"10\" RegType=\"OptionBytes\">"
                   "<Register><name>SPC</name><addressOffset>1</addressOffset><size>8</size><complement>FFFF</complement>"
                   "<fields><f><name>SPC</name><brief>Read protection (security) code</brief><bitOffset>0</bitOffset>"
                   "<bitWidth>8</bitWidth></f></fields></Register>"
                   "<Register><name>WP0</name><addressOffset>8</addressOffset><size>10</size><complement>FFFF</complement><fields>";
    for (const Field& f : wp0)
        x += QByteArray("<f><name>") + f.name + "</name><brief>" + f.brief + "</brief><bitOffset>" +
             QByteArray::number(f.offset) + "</bitOffset><bitWidth>" + QByteArray::number(f.width) + "</bitWidth></f>";
    x += "</fields></Register></OPBytes>\n";
    if (sizeKB)
        x += "</OPBytesArchitecture>\n";
    return x;
}

inline OPBMap image(quint32 wp0)
{
    QByteArray bytes(16, char(0xFF));
    bytes[1] = char(0xAA);
    putHalf(bytes, 8, wp0);
    return OPBMap{{kMain, rawBlock(kMain, bytes)}};
}

inline QMap<QString, int> areaValues(const RegisterInfo& m)
{
    QMap<QString, int> out;
    const QMap<QString, ProtectArea> areas = m.protectAreas();
    for (auto it = areas.constBegin(); it != areas.constEnd(); ++it)
        out.insert(it.key(), it->value);
    return out;
}

using Make = std::function<std::unique_ptr<RegisterInfo>()>;
using Apply = std::function<void(RegisterInfo&)>;

// The rule and the range query on small descriptions; file is the series'
// description file name, make builds the model, apply runs its rule.
inline void runEdgeCases(const QString& file, const Make& make, const Apply& apply, int sizeKB = 0)
{
    const Field a{"WP0[0]", "08000000~08003FFF", 0, 1};
    const Field b{"WP0[1]", "08004000~08007FFF", 1, 1};
    const Field drp{"DRP", "Write-protect polarity", 15, 1};
    struct Case {
        const char* what;
        std::vector<Field> fields;
        quint32 wp0;
        int runs;  // how often the rule runs after the decode
        QMap<QString, int> areas;
    };
    const std::vector<Case> cases = {
        {"no DRP field: nothing changes", {a, b}, 0x0001u, 1, {{"WP0##WP0[0]", 1}, {"WP0##WP0[1]", 0}}},
        {"DRP 1 inverts one-bit areas", {a, b, drp}, 0x8001u, 1, {{"WP0##WP0[0]", 0}, {"WP0##WP0[1]", 1}}},
        {"a second run changes nothing", {a, b, drp}, 0x8001u, 2, {{"WP0##WP0[0]", 0}, {"WP0##WP0[1]", 1}}},
        {"three runs as one", {a, b, drp}, 0x8002u, 3, {{"WP0##WP0[0]", 1}, {"WP0##WP0[1]", 0}}},
        {"DRP 0 keeps every bit of a wide area", {{"WPX", "08000000~0800FFFF", 0, 9}, drp}, 0x01FFu, 1,
         {{"WP0##WPX", 0x1FF}}},
        {"DRP 1 flips only the low bit of a wide area", {{"WPX", "08000000~0800FFFF", 0, 9}, drp}, 0x81FFu, 2,
         {{"WP0##WPX", 0x1FE}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DescriptionDir dir;
        dir.write(file, describe(c.fields, sizeKB));
        std::unique_ptr<RegisterInfo> m = make();
        ASSERT_EQ(m->loadXml(), 1) << m->lastError().toStdString();
        ASSERT_EQ(m->decodeOptionBytes(image(c.wp0)), 1);
        for (int i = 0; i < c.runs; ++i)
            apply(*m);
        EXPECT_EQ(areaValues(*m), c.areas);
        // A fresh decode gives the raw sense back, and the rule applies again.
        if (c.runs > 0 && c.fields.size() == 3) {
            ASSERT_EQ(m->decodeOptionBytes(image(c.wp0)), 1);
            EXPECT_EQ(m->protectAreas().value("WP0##WP0[0]").value, int(c.wp0 & 1u));
            apply(*m);
            EXPECT_EQ(m->protectAreas().value("WP0##WP0[0]").value, int((c.wp0 & 1u) ^ 1u));
        }
    }

    // Range answers: the last area in key order holding the whole range.
    DescriptionDir dir;
    dir.write(file, describe({{"WP0[0]", "08000000~08003FFF", 0, 1},
                              {"WP0[1]", "08004000~08007FFF", 1, 1},
                              {"WP0[2]", "08000000~08007FFF", 2, 1}},
                             sizeKB));
    std::unique_ptr<RegisterInfo> m = make();
    ASSERT_EQ(m->loadXml(), 1);
    ASSERT_EQ(m->decodeOptionBytes(image(0x0003u)), 1);  // [0]=1, [1]=1, [2]=0
    struct Query {
        quint32 start, end;
        int value;
    };
    for (const Query& q : {Query{0x08000000u, 0x08003FFFu, 0}, Query{0x08004000u, 0x08004FFFu, 0},
                           Query{0x08003000u, 0x08004FFFu, 0}, Query{0x08007000u, 0x08008FFFu, 1},
                           Query{0x08010000u, 0x08010FFFu, 1}})
        EXPECT_EQ(m->protectValueForRange(q.start, q.end, 0), q.value) << std::hex << q.start << ".." << q.end;

    // No areas at all: everything is writable.
    DescriptionDir bare;
    bare.write(file, describe({{"DRP", "Write-protect polarity", 15, 1}}, sizeKB));
    std::unique_ptr<RegisterInfo> none = make();
    ASSERT_EQ(none->loadXml(), 1);
    ASSERT_EQ(none->decodeOptionBytes(image(0x8000u)), 1);
    apply(*none);
    EXPECT_TRUE(none->protectAreas().isEmpty());
    EXPECT_EQ(none->protectValueForRange(0x08000000u, 0x08003FFFu, 0), 1);
}

} // namespace drptable
