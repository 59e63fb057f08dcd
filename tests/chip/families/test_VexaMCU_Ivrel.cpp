// The Ivrel chip family (series 35, VexaW303CCT6 and VexaW303RET6, 2 KB
// pages): 8 KB write-protection groups, the last one running to the end of
// the 512 KB chip's flash.
#include "AreaChipSupport.h"
#include "chip/families/VexaMCU_Ivrel.h"
#include "regmodel/families/RegisterInfo_Ivrel.h"

using namespace areachip;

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
