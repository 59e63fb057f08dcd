// The Yarrow chip family (series 47, VexaY0B1CCT6: 256 KB in 2 KB pages):
// option-byte images to page flags.
#include "AreaChipSupport.h"
#include "chip/families/VexaMCU_Yarrow.h"
#include "regmodel/families/RegisterInfo_Yarrow.h"

using namespace areachip;

namespace {

// Starts from an option-byte image without protection, changes one word or byte of it per case,
// lets a fake chip read the result and compares the page flags that come out.
constexpr const char* kPart = "VexaY0B1CCT6";
constexpr uint32_t kBase = 0x40022020u;

// Packs the first unit into the low half and the last into the high half. A start above the end,
// as in area(0x7F, 0), protects nothing.
constexpr uint32_t area(uint32_t start, uint32_t end) { return start | (end << 16); }

Bytes shipped()
{
    Bytes b(32, 0xFF);
    family::putWord(b, 0, 0xFFFFFFA5u);
    family::putWord(b, 12, area(0x7F, 0));
    family::putWord(b, 16, area(0x7F, 0));
    return b;
}

} // namespace

TEST(YarrowChip, ConstantsAndModel)
{
    VexaMCU_Yarrow mcu;
    EXPECT_EQ(mcu.flashSizeRegister, 0x1FFF0BE0u);
    EXPECT_EQ(mcu.sramSizeRegister, 0x1FFF0BE2u);
    EXPECT_EQ(mcu.optionByteBase, kBase);
    EXPECT_NE(dynamic_cast<RegisterInfo_Yarrow*>(mcu.registerInfo.get()), nullptr);
}

TEST(YarrowChip, ImagesToPageFlags)
{
    struct Case {
        const char* what;
        Bytes block;
        Flags flags;
    };
    const Bytes s = shipped();
    // Four units make one 2 KB page, and a page counts only when the area covers it whole: units 3
    // to 8 touch pages 0, 1 and 2 but fill only page 1, units 4 to 7.
    const std::vector<Case> cases = {
        {"as shipped", s, {}},
        {"WP0 units 4 to 11: pages 1 and 2", withWord(s, 12, area(4, 11)), {{1, 2}, {}}},
        {"WP1 units 3 to 8 hold only page 1", withWord(s, 16, area(3, 8)), {{1}, {}}},
        {"end below start", withWord(s, 12, area(8, 4)), {}},
        {"read-protected", withByte(s, 0, 0x00), {{}, span(0, 127)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AreaChip<VexaMCU_Yarrow> f(kPart, kBase, c.block);
        ASSERT_EQ(f.mcu.pageMap->pages.size(), 128);
        EXPECT_EQ(f.read(), c.flags);
    }
}
