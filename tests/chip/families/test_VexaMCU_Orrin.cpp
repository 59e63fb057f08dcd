// The Orrin chip family (series 49, VexaG0C1K8U6: 64 KB in 2 KB pages):
// option-byte images to page flags, and the write of the option-byte block
// alone.
#include "AreaChipSupport.h"
#include "chip/families/VexaMCU_Orrin.h"
#include "regmodel/families/RegisterInfo_Orrin.h"

using namespace areachip;

namespace {

constexpr const char* kPart = "VexaG0C1K8U6";
constexpr uint32_t kBase = 0x40022020u;

constexpr uint32_t area(uint32_t start, uint32_t end) { return start | (end << 16); }

Bytes shipped()
{
    Bytes b(32, 0xFF);
    family::putWord(b, 0, 0xFFFFFFA5u);
    for (size_t off : {4, 8, 12, 16})
        family::putWord(b, off, area(0xFF, 0));
    return b;
}

} // namespace

TEST(OrrinChip, ConstantsAndModel)
{
    VexaMCU_Orrin mcu;
    EXPECT_EQ(mcu.flashSizeRegister, 0x1FFF0BE0u);
    EXPECT_EQ(mcu.sramSizeRegister, 0x1FFF0BE2u);
    EXPECT_EQ(mcu.optionByteBase, kBase);
    EXPECT_NE(dynamic_cast<RegisterInfo_Orrin*>(mcu.registerInfo.get()), nullptr);
}

TEST(OrrinChip, ImagesToPageFlags)
{
    struct Case {
        const char* what;
        Bytes block;
        Flags flags;
    };
    const Bytes s = shipped();
    const std::vector<Case> cases = {
        {"as shipped", s, {}},
        {"DCRP0 unit 3 touches page 1", withWord(s, 4, area(3, 3)), {{1}, {1}}},
        {"DCRP1 units 4 to 8 touch pages 2 to 4", withWord(s, 8, area(4, 8)), {{2, 3, 4}, {2, 3, 4}}},
        {"WP0 units 2 to 5: pages 1 and 2 locked, readable", withWord(s, 12, area(2, 5)), {{1, 2}, {}}},
        {"WP1 a single 1 KB unit holds no page", withWord(s, 16, area(6, 6)), {}},
        {"read-protected", withByte(s, 0, 0xCC), {{}, span(0, 31)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AreaChip<VexaMCU_Orrin> f(kPart, kBase, c.block);
        ASSERT_EQ(f.mcu.pageMap->pages.size(), 32);
        EXPECT_EQ(f.read(), c.flags);
    }
}

TEST(OrrinChip, WritesTheOptionByteBlockOnly)
{
    AreaChip<VexaMCU_Orrin> f(kPart, kBase, shipped());
    f.read();
    f.proto->calls.clear();
    OPBMap image = *f.mcu.optionBytes;
    image.insert(0x1FFF7800u, OPBytesRawBlock{});  // a block the chip never writes
    image[kBase].data[0] = 0xBB;
    ASSERT_EQ(f.mcu.Qz_BL_SetOptionBytes(&image, 0), 1);
    ASSERT_EQ(f.writes().size(), 1u);
    EXPECT_EQ(f.writes()[0].address, kBase);
    EXPECT_EQ(f.writes()[0].data, withByte(shipped(), 0, 0xBB));
    EXPECT_EQ(f.mcu.readProtected, 1);

    // Without that block nothing is written and the request fails.
    f.proto->calls.clear();
    OPBMap other{{0x1FFF7800u, OPBytesRawBlock{}}};
    EXPECT_EQ(f.mcu.Qz_BL_SetOptionBytes(&other, 1), 0);
    EXPECT_TRUE(f.writes().empty());

    // A refused write is a failure and leaves the code as it was.
    f.proto->answer = [](const FakeCall& c) { return uchar(c.op == "WriteBlock" ? 20 : 0); };
    image[kBase].data[0] = 0xA5;
    EXPECT_EQ(f.mcu.Qz_BL_SetOptionBytes(&image, 1), 0);
    EXPECT_EQ(f.mcu.readProtected, 1);
}
