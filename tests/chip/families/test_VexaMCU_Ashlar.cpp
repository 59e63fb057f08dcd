// The Ashlar chip family (series 45, VexaQ730VBT6): the Zephyr rules with its
// own size registers and eFuse block, option-byte blocks moved in packets,
// and 256-byte writes over the serial and DFU links.
#include "ZephyrChipSupport.h"
#include "chip/families/VexaMCU_Ashlar.h"
#include "regmodel/families/RegisterInfo_Ashlar.h"

using namespace family;
using namespace zephyr;

namespace {

// Checks how this chip class sizes its transfers and where its key is stored, using a fake
// protocol that records calls. A chip is loaded with an eFuse, an option-byte and an IV block,
// which a read fetches in that order, each cut into packets no larger than the protocol's upload
// size. Writes are cut by the download size instead. The key test builds on such a read, because
// the block it sends combines the key with bytes already on the chip.
constexpr const char* kPart = "VexaQ730VBT6";
constexpr uint32_t kEfuse = 0x4002281Cu;

// Keeps the transfer sizes it is given, as the serial protocol does.
struct SizedProtocol : FakeProtocol {
    SizedProtocol(int down, int up) : FakeProtocol(down, up) {}
    void SetDownloadSize(int bytes) override { downloadSize = bytes; }
    void SetUploadSize(int bytes) override { uploadSize = bytes; }
};

void holds(FakeProtocol& p)
{
    // The sector protection word differs from the helper's default, so a block that comes back
    // with 0x1 here was really read from the chip.
    p.poke(kOption, optionBlock(kOptsr, kAreaOff, kAreaOff, 0x1u));
    p.poke(kEfuse, efuseBlock());
    p.poke(kIv, ivBlock());
}

} // namespace

TEST(AshlarChip, ConstantsModelAndPacketSizes)
{
    // No part is selected and no chip is attached: these values must hold right after
    // construction.
    VexaMCU_Ashlar m;
    EXPECT_EQ(m.sramBase, 0x24000000u);
    EXPECT_EQ(m.flashSizeRegister, 0x1FF0F7E0u);
    EXPECT_EQ(m.sramSizeRegister, 0x1FF0F7E2u);
    EXPECT_EQ(m.optionByteBase, 0x5200201Cu);
    EXPECT_EQ(m.efuseBlockBase, 0x4002281Cu);
    EXPECT_EQ(m.ivBlockBase, 0x52002068u);
    EXPECT_NE(dynamic_cast<RegisterInfo_Ashlar*>(m.registerInfo.get()), nullptr);

    struct Case {
        int link;
        int down, up;
    };
    // The starting sizes 100 and 200 differ from each other and from 256, so a size that was left
    // alone can be told from one that was set. UART and DFU change the download size only; CAN and
    // I2C change neither.
    for (const Case& c : {Case{LinkType::UART, 256, 200}, Case{LinkType::DFU, 256, 200}, Case{LinkType::CAN, 100, 200},
                          Case{LinkType::I2C, 100, 200}}) {
        SCOPED_TRACE(c.link);
        VexaMCU_Ashlar chip;
        auto* proto = new SizedProtocol(100, 200);
        chip.blProtocol.reset(proto);
        chip.Qz_BL_SetPacketSize(c.link);
        EXPECT_EQ(proto->downloadSize, c.down);
        EXPECT_EQ(proto->uploadSize, c.up);
    }
}

TEST(AshlarChip, BlocksMoveInPacketsOfTheTransferSizes)
{
    struct Case {
        const char* what;
        int down, up;
        std::vector<FakeCall> reads;
        std::vector<FakeCall> writes;
        int readChunk, writeChunk;
    };
    // The 76-byte option-byte block splits into 32 + 32 + 12. A size of 0 means that none is
    // given, and the 240-byte fallback then takes each block in one piece.
    const std::vector<Case> cases = {
        {"32-byte packets", 32, 32,
         {{"ReadBlock", kEfuse, 32}, {"ReadBlock", kOption, 32}, {"ReadBlock", kOption + 32, 32},
          {"ReadBlock", kOption + 64, 12}, {"ReadBlock", kIv, 32}},
         {{"WriteBlock", kOption, 32}, {"WriteBlock", kOption + 32, 32}, {"WriteBlock", kOption + 64, 12}}, 32, 32},
        {"no size named: 240-byte packets", 0, 0,
         {{"ReadBlock", kEfuse, 32}, {"ReadBlock", kOption, 76}, {"ReadBlock", kIv, 32}},
         {{"WriteBlock", kOption, 76}}, 240, 240},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeFamilyChip<VexaMCU_Ashlar> f(kPart);
        f.proto->downloadSize = c.down;
        f.proto->uploadSize = c.up;
        holds(*f.proto);
        ASSERT_EQ(f.mcu.Qz_BL_GetOptionBytes(0), 1);
        EXPECT_EQ(f.proto->calls, c.reads);
        EXPECT_EQ(f.mcu.readChunk, c.readChunk);
        // The packets must be joined again into one block under the first address.
        EXPECT_EQ(blockBytes(*f.mcu.optionBytes, kOption), optionBlock(kOptsr, kAreaOff, kAreaOff, 0x1u));
        f.proto->calls.clear();
        OPBMap image = *f.mcu.optionBytes;
        // Byte 70 lies in the last, short packet (64 to 75), so a wrong offset or length there
        // would show in the chip's memory below.
        image[kOption].data[70] = 0x12;
        ASSERT_EQ(f.mcu.Qz_BL_SetOptionBytes(&image, 1), 1);
        EXPECT_EQ(f.proto->calls, c.writes);
        EXPECT_EQ(f.mcu.writeChunk, c.writeChunk);
        EXPECT_EQ(f.proto->peek(kOption, 76), blockBytes(image, kOption));
    }
    // A refused packet stops the read at once.
    FakeFamilyChip<VexaMCU_Ashlar> f(kPart);
    f.proto->uploadSize = 32;
    holds(*f.proto);
    // The refused packet is the third call, after the eFuse block and the first option-byte
    // packet. The remaining 12 bytes and the IV block must not be requested.
    f.proto->answer = [](const FakeCall& c) { return uchar(c.address == kOption + 32 ? 20 : 0); };
    EXPECT_EQ(f.mcu.Qz_BL_GetOptionBytes(0), 0);
    EXPECT_EQ(f.proto->calls.size(), 3u);
    EXPECT_EQ(f.mcu.optionBytesValid, 0);
}

TEST(AshlarChip, KeyGoesIntoItsOwnEfuseBlock)
{
    FakeFamilyChip<VexaMCU_Ashlar> f(kPart);
    f.mcu.linkType = LinkType::UART;
    holds(*f.proto);
    // The key write sends a whole 32-byte block, so the bytes around the key have to be known
    // first.
    f.readOptionBytes();
    const Bytes key = key16();
    ASSERT_EQ(f.mcu.Qz_BL_WriteAESKey(key.data(), 16), 1);
    ASSERT_EQ(f.writes().size(), 1u);
    EXPECT_EQ(f.writes()[0].address, kEfuse);
    Bytes expected = efuseBlock();
    // The key fills bytes 16 to 31 in its given order. Bytes 0 to 15 must go back as the chip held
    // them.
    std::copy(key.begin(), key.end(), expected.begin() + 16);
    EXPECT_EQ(f.writes()[0].data, expected);
    // The eFuse range writes the same block.
    f.proto->calls.clear();
    OPBMap image = *f.mcu.optionBytes;
    ASSERT_EQ(f.mcu.Qz_BL_SetOptionBytes(&image, 2), 1);
    EXPECT_EQ(f.proto->calls, (std::vector<FakeCall>{{"WriteBlock", kEfuse, 32}}));
}
