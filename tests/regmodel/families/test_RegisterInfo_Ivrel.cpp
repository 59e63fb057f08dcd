// The Ivrel register model over the shipped Wigeon description: 8 KB
// write-protection groups, the last one open-ended on the 512 KB chips.
#include "ShippedModel.h"
#include "regmodel/RegisterInfoArchSize.h"
#include "regmodel/families/RegisterInfo_Ivrel.h"

TEST_F(ShippedFamilyData, IvrelLayoutByFlashSizeAndItsRanges)
{
    constexpr quint32 kBase = 0x1FFFF800u;
    struct Case {
        int flashKB;
        quint32 lastEnd;  // where WP[31] ends
        int valueAt400K;
    };
    for (const Case& c : {Case{256, 0x0803FFFFu, 1}, Case{512, 0x0807FFFFu, 0}}) {
        SCOPED_TRACE(c.flashKB);
        McuParams p = paramsFor(35, c.flashKB);
        RegisterInfo_Ivrel m(new RegisterInfoArchSize(p, nullptr));
        ASSERT_EQ(m.loadXml(), 1) << m.lastError().toStdString();
        // WP[31] (WRP3 bit 7) and WP[0] on.
        ASSERT_EQ(m.decodeOptionBytes(imageOf(m, {{14, QByteArray("\x7F", 1)}, {8, QByteArray("\xFE", 1)}}, kBase)), 1);
        ProtectArea last;
        ASSERT_TRUE(m.getProtectArea("WRP3##WP[31]", last));
        EXPECT_EQ(last.startAddress, 0x0803E000u);
        EXPECT_EQ(last.endAddress, c.lastEnd);
        EXPECT_EQ(m.protectValueForRange(0x0803E000u, 0x0803E7FFu, 0), 0);
        EXPECT_EQ(m.protectValueForRange(0x08064000u, 0x080647FFu, 0), c.valueAt400K);
        EXPECT_EQ(m.protectValueForRange(0x08000000u, 0x08001FFFu, 0), 0);
        EXPECT_EQ(m.protectValueForRange(0x08001800u, 0x08002800u, 0), 1) << "crosses the end of WP[0]";
    }
}
