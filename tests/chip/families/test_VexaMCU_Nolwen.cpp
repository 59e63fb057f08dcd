// The Nolwen chip family (series 36, VexaY474RET6: 512 KB in 2 KB pages):
// option-byte images to page flags, with a data-flash page added to show
// the data-flash write protection.
#include "AreaChipSupport.h"
#include "chip/families/VexaMCU_Nolwen.h"
#include "regmodel/families/RegisterInfo_Nolwen.h"

using namespace areachip;

namespace {

// Runs option images through a read and compares the resulting flags for 256 flash pages and one
// added data-flash page. Area words are laid out as start in the low half and end in the high
// half, and are empty when the start is above the end. The data page must be in the page map
// before the read, because the flags are set on the pages present at that time.
constexpr const char* kPart = "VexaY474RET6";
constexpr uint32_t kBase = 0x40022020u;
constexpr int kDataPage = 256;  // one 512-byte data-flash page after the 256 flash pages

constexpr uint32_t area(uint32_t start, uint32_t end) { return start | (end << 16); }

Bytes shipped()
{
    Bytes b(32, 0xFF);
    // The two closing zeros mean no secure pages and no locked data-flash block; here a set bit
    // locks, not a cleared one.
    const uint32_t words[] = {0xFFFFFFA5u, area(0x3F, 0), area(0x3F, 0), area(0x3F, 0), area(0x3F, 0), 0, 0};
    for (size_t i = 0; i < 7; ++i)
        family::putWord(b, 4 * i, words[i]);
    return b;
}

} // namespace

TEST(NolwenChip, ConstantsAndModel)
{
    VexaMCU_Nolwen mcu;
    EXPECT_EQ(mcu.flashSizeRegister, 0x1FFF0BE0u);
    EXPECT_EQ(mcu.sramSizeRegister, 0x1FFF0BE2u);
    EXPECT_EQ(mcu.optionByteBase, kBase);
    EXPECT_EQ(mcu.sramBase, 0x20000000u);
    EXPECT_NE(dynamic_cast<RegisterInfo_Nolwen*>(mcu.registerInfo.get()), nullptr);
}

TEST(NolwenChip, ImagesToPageFlags)
{
    struct Case {
        const char* what;
        Bytes block;
        Flags flags;
    };
    const Bytes s = shipped();
    // DCRP and WP units are both 512 bytes, four to a page: unit 5 lies in page 5 / 4 = 1, and
    // units 4 to 11 fill pages 1 and 2. Read protection also covers the added data page.
    const std::vector<Case> cases = {
        {"as shipped", s, {}},
        {"DCRP0 unit 5 touches page 1", withWord(s, 4, area(5, 5)), {{1}, {1}}},
        {"WP1 units 4 to 11: pages 1 and 2", withWord(s, 16, area(4, 11)), {{1, 2}, {}}},
        {"four secure pages of 512 bytes: page 0 only", withWord(s, 20, 4), {{0}, {0}}},
        {"data-flash block 0 locked, still readable", withWord(s, 24, 1), {{kDataPage}, {}}},
        {"data-flash block 1 does not hold the page", withWord(s, 24, 2), {}},
        {"read-protected", withByte(s, 0, 0xBB), {{}, span(0, kDataPage)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AreaChip<VexaMCU_Nolwen> f(kPart, kBase, c.block);
        ASSERT_EQ(f.mcu.pageMap->pages.size(), 256);
        FlashPage data;
        data.start = 0x08800000u;
        // The end address is inclusive: 0x08800000 + 512 - 1.
        data.end = 0x088001FFu;
        data.size = 512;
        data.type = QStringLiteral("DFlash");
        f.mcu.pageMap->pages.insert(kDataPage, data);
        EXPECT_EQ(f.read(), c.flags);
    }
}
