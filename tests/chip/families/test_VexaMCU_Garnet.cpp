// The Garnet chip family (series 41, VexaG431CBT6: 128 KB in 2 KB pages and
// 32 KB of data flash in 1 KB pages): the ranges of the write- and
// read-protection bits to page flags, the bit edits to the bytes written,
// and the read-protection test from the option bytes.
#include "AreaChipSupport.h"
#include "chip/families/VexaMCU_Garnet.h"
#include "regmodel/families/RegisterInfo_Garnet.h"

using namespace areachip;

namespace {

constexpr const char* kPart = "VexaG431CBT6";
constexpr uint32_t kBase = 0x1FFFF800u;

// SPC and its complement, USER, DATA0, the two WP bytes and the RP byte,
// each with its complement where the chip keeps one.
Bytes shipped()
{
    return Bytes{0xA5, 0x5A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
}

} // namespace

TEST(GarnetChip, ConstantsAndModel)
{
    VexaMCU_Garnet mcu;
    EXPECT_EQ(mcu.flashSizeRegister, 0x1FFF605Au);
    EXPECT_EQ(mcu.sramSizeRegister, 0x1FFF6058u);
    EXPECT_EQ(mcu.optionByteBase, kBase);
    EXPECT_NE(dynamic_cast<RegisterInfo_Garnet*>(mcu.registerInfo.get()), nullptr);
}

TEST(GarnetChip, BitsToPageFlags)
{
    struct Case {
        const char* what;
        Bytes block;
        int readProtected;
        Flags flags;
    };
    const Bytes s = shipped();
    const std::vector<Case> cases = {
        {"nothing protected", s, 0, {}},
        {"WP[0]: the first 8 KB", withByte(s, 8, 0xFE), 0, {span(0, 3), {}}},
        {"WP[9]", withByte(s, 10, 0xFD), 0, {span(36, 39), {}}},
        {"WP[15] runs to the end of flash", withByte(s, 10, 0x7F), 0, {span(60, 63), {}}},
        {"data flash read-protected", withByte(s, 12, 0xFE), 0, {{}, span(64, 95)}},
        {"other RP bits are not ranges", withByte(s, 12, 0x01), 0, {}},
        {"chip read-protected", withByte(withByte(s, 0, 0x00), 8, 0xFE), 1, {span(0, 3), span(0, 95)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AreaChip<VexaMCU_Garnet> f(kPart, kBase, c.block);
        ASSERT_EQ(f.mcu.pageMap->pages.size(), 96);
        EXPECT_EQ(f.read(), c.flags);
        EXPECT_EQ(f.mcu.readProtected, c.readProtected);
    }
}

TEST(GarnetChip, EditsOfProtectionBitsToBytesWritten)
{
    struct Case {
        const char* what;
        size_t offset;
        uint8_t value;
        Flags after;
    };
    const std::vector<Case> cases = {
        {"WP[1] and WP[2] on", 8, 0xF9, {span(4, 11), {}}},
        {"WP[8] on", 10, 0xFE, {span(32, 35), {}}},
        {"RP on", 12, 0xFE, {{}, span(64, 95)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AreaChip<VexaMCU_Garnet> f(kPart, kBase, shipped());
        EXPECT_EQ(f.read(), Flags{});
        f.proto->calls.clear();
        OPBMap image = *f.mcu.optionBytes;
        image[kBase].data[c.offset] = c.value;
        image[kBase].data[c.offset + 1] = uint8_t(~c.value);
        ASSERT_EQ(f.mcu.Qz_BL_SetOptionBytes(&image, 1), 1);
        ASSERT_EQ(f.writes().size(), 1u);
        Bytes expected = withByte(withByte(shipped(), c.offset, c.value), c.offset + 1, uint8_t(~c.value));
        EXPECT_EQ(f.writes()[0].data, expected);
        EXPECT_EQ(f.read(), c.after);
    }
}

TEST(GarnetChip, ReadProtectionComesFromTheOptionBytes)
{
    struct Case {
        const char* what;
        uint8_t spc;
        bool readFails;       // the option-byte read is refused
        uchar flashVerdict;   // what the trial reads of flash answer
        int serial, dfu;      // the result over UART and I2C, and over DFU
        std::vector<std::string> serialOps, dfuOps;
    };
    const std::vector<std::string> one{"ReadBlock"};
    const std::vector<Case> cases{
        {"A5", 0xA5, false, 0, 0, 0, one, one},
        {"other code", 0x00, false, 0, 1, 1, one, one},
        // A protected chip refuses the option bytes: the trial reads decide,
        // over DFU an unreadable image counts as protected.
        {"unreadable option bytes, flash refused", 0x00, true, 20, 1, 1,
         {"ReadBlock", "CheckReadable", "CheckReadable", "CheckReadable"}, {"ReadBlock", "ReadBlock"}},
        {"unreadable option bytes, flash readable", 0x00, true, 0, 0, 1, {"ReadBlock", "CheckReadable"},
         {"ReadBlock", "ReadBlock"}},
    };
    for (const Case& c : cases) {
        for (const int link : {int(LinkType::UART), int(LinkType::DFU), int(LinkType::I2C)}) {
            SCOPED_TRACE(std::string(c.what) + " link " + std::to_string(link));
            AreaChip<VexaMCU_Garnet> f(kPart, kBase, withByte(shipped(), 0, c.spc), link);
            if (c.readFails)
                f.proto->answer = [](const FakeCall& call) { return call.op == "ReadBlock" ? uchar(20) : uchar(0); };
            f.proto->readableVerdict = c.flashVerdict;
            const bool dfu = link == LinkType::DFU;
            EXPECT_EQ(f.mcu.Qz_BL_CheckReadProtection(), dfu ? c.dfu : c.serial);
            EXPECT_EQ(f.mcu.readProtected, dfu ? c.dfu : c.serial);
            EXPECT_EQ(f.proto->ops(), dfu ? c.dfuOps : c.serialOps);
        }
    }
}
