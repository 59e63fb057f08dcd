// The Mavis chip family (series 30, VexaN071CBT6: 128 KB in 2 KB pages):
// option-byte images to DCRP, WP and secure areas and page flags, and edits
// of the area bounds to the bytes written.
#include "AreaChipSupport.h"
#include "chip/families/VexaMCU_Mavis.h"
#include "regmodel/families/RegisterInfo_Mavis.h"

using namespace areachip;

namespace {

// Feeds 32-byte option images to the chip and compares the pages it marks as locked or unreadable,
// then edits single area words and follows them through write and read-back. An area word holds
// its first unit in the low half and its last unit in the high half, and a start above the end
// means no area. Flags depend on the state held in the chip, so a read must come before they
// reflect the image.
constexpr const char* kPart = "VexaN071CBT6";
constexpr uint32_t kBase = 0x40022020u;

constexpr uint32_t area(uint32_t start, uint32_t end) { return start | (end << 16); }

// OPTR, DCRP0, DCRP1, WP0, WP1, SCR as the chip ships them.
Bytes shipped()
{
    Bytes b(32, 0xFF);
    // 0x7F to 0 and 0x3F to 0 are empty areas, and a final 0 means no secure pages. The last two
    // words of the block stay 0xFF.
    const uint32_t words[] = {0xFFFFFFA5u, area(0x7F, 0), area(0x7F, 0), area(0x3F, 0), area(0x3F, 0), 0};
    for (size_t i = 0; i < 6; ++i)
        family::putWord(b, 4 * i, words[i]);
    return b;
}

} // namespace

TEST(MavisChip, ConstantsAndModel)
{
    VexaMCU_Mavis mcu;
    EXPECT_EQ(mcu.flashSizeRegister, 0x1FFF0BE0u);
    EXPECT_EQ(mcu.sramSizeRegister, 0x1FFF0BE2u);
    EXPECT_EQ(mcu.optionByteBase, kBase);
    EXPECT_EQ(mcu.sramBase, 0x20000000u);
    EXPECT_NE(dynamic_cast<RegisterInfo_Mavis*>(mcu.registerInfo.get()), nullptr);
    // The map exists from construction on but has no blocks until a read.
    EXPECT_TRUE(mcu.optionBytes->isEmpty());
}

TEST(MavisChip, ImagesToPageFlags)
{
    struct Case {
        const char* what;
        Bytes block;
        Flags flags;
    };
    const Bytes s = shipped();
    // A DCRP unit is a quarter page and marks any page it touches: units 8 to 12 give 8 / 4 = 2 up
    // to 12 / 4 = 3. A WP unit is half a page and locks only pages it covers whole. Secure pages
    // are 1 KB, and a half-covered page counts, so three of them mark pages 0 and 1.
    const std::vector<Case> cases = {
        {"as shipped", s, {}},
        {"DCRP0 units 3 to 3 in page 0", withWord(s, 4, area(3, 3)), {{0}, {0}}},
        {"DCRP1 units 8 to 12 over pages 2 and 3", withWord(s, 8, area(8, 12)), {{2, 3}, {2, 3}}},
        {"WP1 over pages 2 and 3", withWord(s, 16, area(4, 7)), {{2, 3}, {}}},
        {"a 1 KB WP area holds no 2 KB page", withWord(s, 12, area(4, 4)), {}},
        {"WP end below start", withWord(s, 12, area(5, 4)), {}},
        {"three secure pages", withWord(s, 20, 3), {{0, 1}, {0, 1}}},
        {"read-protected", withByte(s, 0, 0xBB), {{}, span(0, 63)}},
        {"all at once", withWord(withWord(withWord(s, 4, area(0x7E, 0x7F)), 12, area(0x20, 0x21)), 20, 1),
         {{0, 16, 31}, {0, 31}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AreaChip<VexaMCU_Mavis> f(kPart, kBase, c.block);
        ASSERT_EQ(f.mcu.pageMap->pages.size(), 64);
        EXPECT_EQ(f.read(), c.flags);
        EXPECT_EQ(f.proto->callsOf("ReadBlock"), (std::vector<FakeCall>{{"ReadBlock", kBase, 32}}));
    }
}

TEST(MavisChip, NothingReadYetEveryPageWritable)
{
    // The fake chip holds a WP0 area that would lock pages 0 to 4, but without a read the update
    // must not know of it.
    AreaChip<VexaMCU_Mavis> f(kPart, kBase, withWord(shipped(), 12, area(0, 10)));
    f.mcu.Qz_BL_UpdatePageProtection();
    EXPECT_EQ(flagsOf(f.mcu), Flags{});
    // Setting the member by hand is enough, as the update takes read protection from it and needs
    // no image.
    f.mcu.readProtected = 1;
    f.mcu.Qz_BL_UpdatePageProtection();
    EXPECT_EQ(flagsOf(f.mcu), (Flags{{}, span(0, 63)}));
}

// The editor changes the start and end fields inside the image; the write
// carries exactly those bytes and the next read guards the new pages.
TEST(MavisChip, EditsOfAreaBoundsToBytesWritten)
{
    struct Case {
        const char* what;
        size_t offset;
        uint32_t word;
        Flags after;
    };
    const std::vector<Case> cases = {
        {"WP0 over pages 4 to 5", 12, area(8, 11), {{0, 4, 5}, {}}},
        {"DCRP0 over page 10", 4, area(40, 43), {{0, 10}, {10}}},
        {"secure pages 0 to 3", 20, 8, {span(0, 3), span(0, 3)}},
        {"WP1 switched off again", 16, area(0x3F, 0), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AreaChip<VexaMCU_Mavis> f(kPart, kBase, withWord(shipped(), 16, area(0, 1)));
        EXPECT_EQ(f.read(), (Flags{{0}, {}}));
        f.proto->calls.clear();
        OPBMap image = *f.mcu.optionBytes;
        // The word goes in low byte first: area(8, 11) is 0x000B0008 and becomes 08 00 0B 00.
        for (size_t i = 0; i < 4; ++i)
            image[kBase].data[c.offset + i] = uint8_t(c.word >> (8 * i));
        ASSERT_EQ(f.mcu.Qz_BL_SetOptionBytes(&image, 1), 1);
        ASSERT_EQ(f.writes().size(), 1u);
        EXPECT_EQ(f.writes()[0].address, kBase);
        Bytes expected = withWord(shipped(), 16, area(0, 1));
        family::putWord(expected, c.offset, c.word);
        EXPECT_EQ(f.writes()[0].data, expected);
        EXPECT_EQ(f.mcu.readProtected, 0);
        EXPECT_EQ(f.read(), c.after) << "page 0 stays under WP1 unless WP1 is edited";
    }
}
