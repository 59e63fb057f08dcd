// The Hollin chip family (series 34, VexaV103C8T6 and VexaV103CBT6, 1 KB
// pages): the write-protection bits of the layout of each flash size to
// page flags.
#include "AreaChipSupport.h"
#include "chip/families/VexaMCU_Hollin.h"
#include "regmodel/families/RegisterInfo_Hollin.h"

using namespace areachip;

// Each write-protection bit covers four pages and locks them when 0. The bits sit in bytes 8, 10,
// 12 and 14: byte 12 starts at bit 16, so 0xFE there locks pages 64 to 67, and 0x7F in byte 14
// clears bit 31 for pages 124 to 127. A security code of 0x00 locks nothing but makes every page
// unreadable.
TEST(HollinChip, LayoutOfTheFlashSizeToPageFlags)
{
    constexpr uint32_t kBase = 0x1FFFF800u;
    const Bytes s{0xA5, 0x5A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    struct Case {
        const char* part;
        Bytes block;
        int pages;
        Flags flags;
    };
    const std::vector<Case> cases = {
        {"VexaV103C8T6", s, 64, {}},
        {"VexaV103C8T6", withByte(s, 8, 0xFE), 64, {span(0, 3), {}}},
        {"VexaV103C8T6", withByte(s, 12, 0x00), 64, {}},  // no such byte in the 64 KB layout
        {"VexaV103CBT6", withByte(s, 12, 0xFE), 128, {span(64, 67), {}}},
        {"VexaV103CBT6", withByte(s, 14, 0x7F), 128, {span(124, 127), {}}},
        {"VexaV103CBT6", withByte(s, 0, 0x00), 128, {{}, span(0, 127)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.part);
        AreaChip<VexaMCU_Hollin> f(c.part, kBase, c.block);
        EXPECT_NE(dynamic_cast<RegisterInfo_Hollin*>(f.mcu.registerInfo.get()), nullptr);
        EXPECT_EQ(f.mcu.optionByteBase, kBase);
        ASSERT_EQ(f.mcu.pageMap->pages.size(), c.pages);
        EXPECT_EQ(f.read(), c.flags);
    }
}

TEST(HollinChip, EditsOfWriteProtectionBitsToBytesWritten)
{
    constexpr uint32_t kBase = 0x1FFFF800u;
    const Bytes s{0xA5, 0x5A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    struct Case {
        size_t offset;
        uint8_t value;
        Flags after;
    };
    // 0xFC clears bits 0 and 1 for pages 0 to 7; 0x00 in byte 10 clears bits 8 to 15 for pages 32
    // to 63.
    for (const Case& c : {Case{8, 0xFC, {span(0, 7), {}}}, Case{14, 0x7F, {span(124, 127), {}}},
                          Case{10, 0x00, {span(32, 63), {}}}}) {
        SCOPED_TRACE(c.offset);
        AreaChip<VexaMCU_Hollin> f("VexaV103CBT6", kBase, s);
        EXPECT_EQ(f.read(), Flags{});
        // Drops the calls of the first read, so the log covers only the write.
        f.proto->calls.clear();
        OPBMap image = *f.mcu.optionBytes;
        image[kBase].data[c.offset] = c.value;
        ASSERT_EQ(f.mcu.Qz_BL_SetOptionBytes(&image, 1), 1);
        ASSERT_EQ(f.writes().size(), 1u);
        EXPECT_EQ(f.writes()[0].address, kBase);
        // The block goes out exactly as edited, with the neighbouring byte unchanged.
        EXPECT_EQ(f.writes()[0].data, withByte(s, c.offset, c.value));
        EXPECT_EQ(f.read(), c.after);
    }
}
