// The Hollin register model over the shipped Veery description: the layout
// of the chip's flash size, its write-protection ranges and the OTP layer.
#include "ShippedModel.h"
#include "regmodel/RegisterInfoArchSize.h"
#include "regmodel/families/RegisterInfo_Hollin.h"

TEST_F(ShippedFamilyData, HollinLayoutByFlashSizeAndItsRanges)
{
    constexpr quint32 kBase = 0x1FFFF800u;
    struct Case {
        int flashKB;
        QStringList wrpRegisters;
        int areas;
        // WRP2 bit 0 cleared: the 4 KB from 0x08010000 are write-protected on
        // the 128 KB chip; the 64 KB chip has no such bit.
        int valueAt64K;
    };
    const std::vector<Case> cases = {
        {64, {"WRP0", "WRP1"}, 16, 1},
        {128, {"WRP0", "WRP1", "WRP2", "WRP3"}, 32, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flashKB);
        RegisterInfo_Hollin m(new RegisterInfoArchSize(paramsFor(34, c.flashKB), nullptr));
        ASSERT_EQ(m.loadXml(), 1) << m.lastError().toStdString();
        ASSERT_EQ(m.decodeOptionBytes(imageOf(m, {{12, QByteArray("\xFE", 1)}, {8, QByteArray("\x7F", 1)}}, kBase)), 1);
        EXPECT_EQ(m.selectedLayout(), c.flashKB == 64 ? 1 : 2);
        QStringList wrp;
        for (const RegisterItem& r : m.groups().value(kBase).registers)
            if (r.name.startsWith(QLatin1String("WRP")))
                wrp << r.name;
        EXPECT_EQ(wrp, c.wrpRegisters);
        EXPECT_EQ(m.protectAreas().size(), c.areas);
        EXPECT_EQ(m.protectValueForRange(0x08010000u, 0x08010FFFu, 0), c.valueAt64K);
        EXPECT_EQ(m.protectValueForRange(0x08007000u, 0x080073FFu, 0), 0) << "WP[7]";
        EXPECT_EQ(m.protectValueForRange(0x08006000u, 0x080063FFu, 0), 1) << "WP[6] stays off";
        EXPECT_EQ(m.hasRegionType(2), 1);
        EXPECT_EQ(m.bitFields().value("SPC##SPC").value, 0xFFu);
    }
}
