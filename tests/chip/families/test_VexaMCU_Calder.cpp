// The Calder chip family (series 28, VexaU7A3ZIT6: 1 MB in 8 KB pages, SRAM
// from 0x24000000): page flags from both banks' areas under either bank
// mode, the 0xAA security code, the option-byte write of one block, and
// read-protection removal by link.
#include "AreaChipSupport.h"
#include "chip/families/VexaMCU_Calder.h"
#include "regmodel/families/RegisterInfo_Calder.h"

using namespace areachip;

namespace {

constexpr const char* kPart = "VexaU7A3ZIT6";
constexpr uint32_t kBase = 0x40022020u;
constexpr uint32_t kSingleBank = 0xFFFEFFAAu;

constexpr uint32_t wpPair(uint32_t s0, uint32_t e0, uint32_t s1, uint32_t e1)
{
    return s0 | (e0 << 8) | (s1 << 16) | (e1 << 24);
}

Bytes shipped()
{
    Bytes b(32, 0xFF);
    const uint32_t words[] = {0xFFFFFFAAu, 0x7FFF, wpPair(0xFF, 0, 0xFF, 0), 0,
                              0x7FFF, wpPair(0xFF, 0, 0xFF, 0), 0};
    for (size_t i = 0; i < 7; ++i)
        family::putWord(b, 4 * i, words[i]);
    return b;
}

} // namespace

TEST(CalderChip, ConstantsAndModel)
{
    VexaMCU_Calder mcu;
    EXPECT_EQ(mcu.sramBase, 0x24000000u);
    EXPECT_EQ(mcu.flashSizeRegister, 0x1FFFB3E0u);
    EXPECT_EQ(mcu.sramSizeRegister, 0x1FFFB3E2u);
    EXPECT_EQ(mcu.optionByteBase, kBase);
    EXPECT_NE(dynamic_cast<RegisterInfo_Calder*>(mcu.registerInfo.get()), nullptr);
}

TEST(CalderChip, ImagesToPageFlags)
{
    struct Case {
        const char* what;
        Bytes block;
        Flags flags;
    };
    const Bytes s = shipped();
    const std::vector<Case> cases = {
        {"as shipped", s, {}},
        {"dual: bank 0 WP0 units 8 to 23", withWord(s, 8, wpPair(8, 23, 0xFF, 0)), {{1, 2}, {}}},
        // Bank 1 of this part starts after bank 0's 64 pages, at 0x08080000.
        {"dual: bank 1 WP1 from 0x08080000", withWord(s, 20, wpPair(0xFF, 0, 0, 7)), {{64}, {}}},
        {"dual: DCRP1 unit 0 at 0x08080000", withWord(s, 16, 0), {{64}, {64}}},
        {"dual: eight secure pages of bank 1", withWord(s, 24, 8), {{64}, {64}}},
        {"single: bank 1 WP in 2 KB units from the base", withWord(withWord(s, 0, kSingleBank), 20, wpPair(4, 7, 0xFF, 0)),
         {{1}, {}}},
        {"single: bank 1 secure pages ignored", withWord(withWord(s, 0, kSingleBank), 24, 8), {}},
        {"read-protected: any code but 0xAA", withByte(s, 0, 0xA5), {{}, span(0, 127)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AreaChip<VexaMCU_Calder> f(kPart, kBase, c.block);
        ASSERT_EQ(f.mcu.pageMap->pages.size(), 128);
        f.read();
        // The read leaves the code to the protection check, as the connect does.
        f.mcu.Qz_BL_EvalReadProtection();
        f.mcu.Qz_BL_UpdatePageProtection();
        EXPECT_EQ(flagsOf(f.mcu), c.flags);
        EXPECT_EQ(f.mcu.securityField.name, QStringLiteral("SPC[7:0]"));
    }
}

TEST(CalderChip, OptionByteWriteAndUnprotect)
{
    AreaChip<VexaMCU_Calder> f(kPart, kBase, withByte(shipped(), 0, 0x00));
    f.read();
    EXPECT_EQ(f.mcu.Qz_BL_EvalReadProtection(), 1);
    f.proto->calls.clear();

    // Only the option-byte block is written; the code it carries decides.
    OPBMap image = *f.mcu.optionBytes;
    image.insert(0x1FFF0000u, OPBytesRawBlock{});
    image[kBase].data[0] = 0xAA;
    ASSERT_EQ(f.mcu.Qz_BL_SetOptionBytes(&image, 0), 1);
    ASSERT_EQ(f.writes().size(), 1u);
    EXPECT_EQ(f.writes()[0].address, kBase);
    EXPECT_EQ(f.mcu.readProtected, 0);

    // A map without it writes nothing and is not reported as done.
    f.proto->calls.clear();
    OPBMap other{{0x1FFF0000u, OPBytesRawBlock{}}};
    EXPECT_EQ(f.mcu.Qz_BL_SetOptionBytes(&other, 1), 0);
    EXPECT_TRUE(f.writes().empty());
}

TEST(CalderChip, UnprotectByLink)
{
    struct Case {
        int link;
        int result;
        std::vector<std::string> ops;
    };
    const std::vector<Case> cases = {
        {LinkType::UART, 1, {"ReadoutUnprotect"}},
        {LinkType::I2C, 1, {"ReadoutUnprotect"}},
        {LinkType::SPI, 1, {"ReadoutUnprotect"}},
        {LinkType::LIN, 0, {}},
        {LinkType::DFU, 1, {"ReadBlock", "WriteBlock"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        AreaChip<VexaMCU_Calder> f(kPart, kBase, withByte(shipped(), 0, 0x00), c.link);
        f.read();
        f.proto->calls.clear();
        EXPECT_EQ(f.mcu.Qz_BL_ReadoutUnprotect(), c.result);
        EXPECT_EQ(f.proto->ops(), c.ops);
        if (c.link == LinkType::DFU) {
            EXPECT_EQ(f.writes()[0].data, shipped()) << "0xAA written into the code, the rest as read";
            EXPECT_EQ(f.mcu.readProtected, 0);
        }
    }
}
