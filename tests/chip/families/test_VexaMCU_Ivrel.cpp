// The Ivrel chip family (series 35, VexaW303CCT6 and VexaW303RET6, 2 KB
// pages): 8 KB write-protection groups, the last one running to the end of
// the 512 KB chip's flash.
#include "AreaChipSupport.h"
#include "chip/families/VexaMCU_Ivrel.h"
#include "regmodel/families/RegisterInfo_Ivrel.h"

using namespace areachip;

// Each test builds the chip around a fake protocol holding one 16-byte option block, and the flags
// are worked out from what is read back through it. The write-protection bits lie in the even
// bytes 8 to 14, and a cleared bit locks its group of four pages. Flags lists the write-locked
// pages first and the unreadable ones second.
TEST(IvrelChip, LayoutOfTheFlashSizeToPageFlags)
{
    constexpr uint32_t kBase = 0x1FFFF800u;
    const Bytes s{0xA5, 0x5A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    struct Case {
        const char* part;
        Bytes block;
        int pages;
        Flags flags;
    };
    // 0x7F in byte 14 clears bit 7, so group 24 + 7 = 31 starts at page 31 * 4 = 124. 0xFC in byte
    // 10 clears groups 8 and 9, pages 32 to 39.
    const std::vector<Case> cases = {
        {"VexaW303CCT6", s, 128, {}},
        {"VexaW303CCT6", withByte(s, 14, 0x7F), 128, {span(124, 127), {}}},
        {"VexaW303RET6", withByte(s, 14, 0x7F), 256, {span(124, 255), {}}},
        {"VexaW303RET6", withByte(s, 10, 0xFC), 256, {span(32, 39), {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.part);
        AreaChip<VexaMCU_Ivrel> f(c.part, kBase, c.block);
        EXPECT_NE(dynamic_cast<RegisterInfo_Ivrel*>(f.mcu.registerInfo.get()), nullptr);
        ASSERT_EQ(f.mcu.pageMap->pages.size(), c.pages);
        EXPECT_EQ(f.read(), c.flags);
    }
}

TEST(IvrelChip, EditsOfWriteProtectionBitsToBytesWritten)
{
    constexpr uint32_t kBase = 0x1FFFF800u;
    const Bytes s{0xA5, 0x5A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    AreaChip<VexaMCU_Ivrel> f("VexaW303RET6", kBase, withByte(s, 8, 0xFE));
    EXPECT_EQ(f.read(), (Flags{span(0, 3), {}}));
    f.proto->calls.clear();
    OPBMap image = *f.mcu.optionBytes;
    image[kBase].data[8] = 0xFF;  // WP[0] off
    image[kBase].data[12] = 0xEF; // WP[20] on
    ASSERT_EQ(f.mcu.Qz_BL_SetOptionBytes(&image, 1), 1);
    ASSERT_EQ(f.writes().size(), 1u);
    EXPECT_EQ(f.writes()[0].data, withByte(s, 12, 0xEF));
    // The read returns the bytes just written: group 20 starts at page 80, and group 0 is open
    // again.
    EXPECT_EQ(f.read(), (Flags{span(80, 83), {}}));
}
