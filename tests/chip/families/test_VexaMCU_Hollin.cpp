// The Hollin chip family (series 34, VexaV103C8T6 and VexaV103CBT6, 1 KB
// pages): the write-protection bits of the layout of each flash size to
// page flags.
#include "AreaChipSupport.h"
#include "chip/families/VexaMCU_Hollin.h"
#include "regmodel/families/RegisterInfo_Hollin.h"

using namespace areachip;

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
