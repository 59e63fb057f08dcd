// The Jaspen register model over the shipped Fulmar description: the OTP
// area of the chip's flash size, the 0xAA security code and the 2 KB
// write-protection bits.
#include "ShippedModel.h"
#include "regmodel/families/RegisterInfo_Jaspen.h"

TEST_F(ShippedFamilyData, JaspenOtpAreaBySizeAndWriteProtection)
{
    constexpr quint32 kBase = 0x40022018u;
    struct Case {
        int flashKB;
        int otpType;
        QStringList otpBlocks;
    };
    for (const Case& c : {Case{64, -1, {}}, Case{256, 1, {"OTP"}}}) {
        SCOPED_TRACE(c.flashKB);
        RegisterInfo_Jaspen m(new RegisterInfo(paramsFor(39, c.flashKB)));
        ASSERT_EQ(m.loadXml(), 1) << m.lastError().toStdString();
        EXPECT_EQ(m.selectedOTPType(), c.otpType);
        EXPECT_EQ(m.otpBlocksByName().keys(), c.otpBlocks);
        EXPECT_EQ(m.hasRegionType(2), c.otpType < 0 ? 0 : 1);
        if (c.otpType >= 0) {
            EXPECT_EQ(m.otpBlocks().value(0x1FFFF000u).endAddress, 0x1FFFF1FFu);
        }
        // Code 0xAA; WP[5] (bit 5 of WRPR) on.
        ASSERT_EQ(m.decodeOptionBytes(imageOf(m, {{0, QByteArray("\xAA", 1)}, {4, QByteArray("\xDF", 1)}}, kBase)), 1);
        EXPECT_EQ(m.bitFields().value("OBR##SPC").value, 0xAAu);
        EXPECT_EQ(m.protectValueForRange(0x08002800u, 0x08002FFFu, 0), 0);
        EXPECT_EQ(m.protectValueForRange(0x08003000u, 0x080037FFu, 0), 1);
    }
}
