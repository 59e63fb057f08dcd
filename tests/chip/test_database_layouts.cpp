// Option bytes that fit none of the layouts of their description: the read
// fails, names the file and the reason, and leaves nothing that later edits
// could take for the chip's image.
#include "families/FamilyChipSupport.h"
#include "chip/families/VexaMCU_Eskar.h"

using namespace family;

TEST(OptionByteLayouts, BytesThatFitNoLayoutFailTheRead)
{
    FakeFamilyChip<VexaMCU_Eskar> f("VexaT405VET6", LinkType::UART);
    f.proto->poke(0x1FFFC000u, Bytes(16, 0xFF));
    f.proto->poke(0x1FFEC000u, Bytes(16, 0xFF));
    f.proto->poke(0x40023E08u, Bytes(8, 0x00));
    ASSERT_EQ(f.mcu.Qz_BL_GetOptionBytes(0), 1) << "the part's own size has its layout";
    EXPECT_EQ(f.mcu.optionBytesValid, 1);

    // The same chip taken for a size the description has no layout for.
    f.mcu.params.flashSizeKB = 768;
    f.mcu.registerInfo->setMcuParams(f.mcu.params);
    f.mcu.readProtected = 0;
    EXPECT_EQ(f.mcu.Qz_BL_GetOptionBytes(0), 0);
    EXPECT_EQ(f.mcu.optionBytesValid, 0);
    EXPECT_TRUE(f.mcu.registerInfo->noLayoutMatched());
    const QString why = f.mcu.registerInfo->lastError();
    EXPECT_TRUE(why.contains(QLatin1String("VexaSmew.xml"))) << why.toStdString();
    EXPECT_TRUE(why.contains(QLatin1String("768 KB flash"))) << why.toStdString();
    EXPECT_TRUE(f.mcu.registerInfo->groups().isEmpty());
    // Nothing can be written from such a read.
    EXPECT_EQ(f.mcu.Qz_BL_SetOptionBytes(f.mcu.optionBytes.get(), 1), 0);
    EXPECT_TRUE(f.writes().empty());
}
