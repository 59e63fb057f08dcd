// The Garnet register model over the shipped Garnet description: its range
// areas and the keys of those a page touches, which the chip asks for.
#include "ShippedModel.h"
#include "regmodel/families/RegisterInfoChildren.h"
#include "regmodel/families/RegisterInfo_Garnet.h"

namespace {

constexpr quint32 kBase = 0x1FFFF800u;
constexpr quint32 kFlash = 0x08000000u;

class GarnetModel : public ShippedFamilyData {};

} // namespace

TEST_F(GarnetModel, NamesTheAreasARangeTouches)
{
    RegisterInfo_Garnet m(new RegisterInfoChild_Garnet(paramsFor(41, 256, QStringLiteral("VexaG431RCT6"))));
    ASSERT_EQ(m.loadXml(), 1) << m.lastError().toStdString();
    EXPECT_EQ(m.protectAreas().size(), 17) << "sixteen write-protection bits and one read-protection bit";
    // WP[0] and WP[9] on (bit 0), the rest off.
    ASSERT_EQ(m.decodeOptionBytes(imageOf(m, {{8, QByteArray("\xFE", 1)}, {10, QByteArray("\xFD", 1)}}, kBase)), 1);
    struct Case {
        quint32 start, end;
        const char* names;
        int value;  // of the last area named
    };
    const std::vector<Case> cases = {
        {kFlash, kFlash + 0x7FF, "OB_WP0##WP[0]", 0},
        {kFlash + 0x1800, kFlash + 0x27FF, "OB_WP0##WP[0];OB_WP0##WP[1]", 1},  // both, in key order
        {kFlash + 0x12000, kFlash + 0x127FF, "OB_WP1##WP[9]", 0},
        {kFlash + 0x3F800, kFlash + 0x3FFFF, "OB_WP1##WP[15]", 1},  // the open-ended last bit
        {0x08100000u, 0x081003FFu, "OB_RP##DF_RP", 1},
        {kFlash + 0x1FFFF, 0x08100000u, "OB_RP##DF_RP;OB_WP1##WP[15]", 1},
        {0x20000000u, 0x200007FFu, "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QString::number(c.start, 16).toStdString());
        const QStringList keys = m.protectAreaKeysInRange(c.start, c.end);
        EXPECT_EQ(keys.join(QLatin1Char(RegisterInfo_Garnet::kKeySeparator)), QString(c.names));
        ProtectArea last;
        EXPECT_EQ(!keys.isEmpty() && m.getProtectArea(keys.last(), last) ? last.value : 1, c.value);
    }
}

// Keys that run together could read as a write-protection key: "A_W" then
// "P##X" must not make "_WP".
TEST_F(GarnetModel, KeysNeverRunTogether)
{
    DescriptionDir dir;
    dir.write(QStringLiteral("Garnet.xml"),
              "<MemoryBlocks><B baseAddress=\"1FFFF800\" length=\"16\" RegType=\"OptionBytes\"/></MemoryBlocks>\n"
              "<OPBytes baseAddress=\"1FFFF800\" length=\"10\" RegType=\"OptionBytes\">"
              "<R><name>A_RP</name><addressOffset>0</addressOffset><size>8</size><complement>FFFF</complement><fields>"
              "<f><name>RP_W</name><brief>08000000~08000FFF</brief><bitOffset>0</bitOffset><bitWidth>1</bitWidth></f>"
              "</fields></R>"
              "<R><name>P</name><addressOffset>1</addressOffset><size>8</size><complement>FFFF</complement><fields>"
              "<f><name>RPX</name><brief>08000000~08000FFF</brief><bitOffset>0</bitOffset><bitWidth>1</bitWidth></f>"
              "</fields></R></OPBytes>\n");
    RegisterInfo_Garnet m(new RegisterInfoChild_Garnet(paramsFor(41, 64)));
    ASSERT_EQ(m.loadXml(), 1) << m.lastError().toStdString();
    const QString names =
        m.protectAreaKeysInRange(0x08000000u, 0x08000FFFu).join(QLatin1Char(RegisterInfo_Garnet::kKeySeparator));
    EXPECT_EQ(names, QString("A_RP##RP_W;P##RPX"));
    EXPECT_FALSE(names.toUpper().contains(QLatin1String("_WP")));
}
