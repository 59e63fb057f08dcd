// The Zephyr chip family (series 24, VexaQ743ZIT6: 2 MB in sixteen 128 KB
// sectors): decode into page flags, option-byte writes by range, the AES key
// and IV writers, the secure-mode questions and read-protection removal.
#include "ZephyrChipSupport.h"
#include "chip/families/VexaMCU_Zephyr.h"
#include "regmodel/families/RegisterInfo_Zephyr.h"

using namespace family;
using namespace zephyr;

namespace {

// Runs the chip class against a fake protocol whose memory holds an option-byte, an eFuse and an
// IV block, and compares results, protocol calls and recorded pauses with what is expected. Most
// tests fill that memory with Chip::holds, read it with readOptionBytes so that the chip object
// gets its own image, and then write an edited image or a key. The order matters, because the
// writers work on what the last read left in the chip object and refuse when there was none. The
// call lists expected after readOptionBytes do not include its reads.
constexpr const char* kPart = "VexaQ743ZIT6";
constexpr uint32_t kEfuse = 0x40022814u;

struct Chip : FakeFamilyChip<VexaMCU_Zephyr> {
    explicit Chip(int link = LinkType::UART) : FakeFamilyChip<VexaMCU_Zephyr>(kPart, link) { mcu.linkType = link; }
    // Fills only the fake memory; mcu.optionBytes stays as it was until the option bytes are read.
    // The IV block is the default one in every test that comes through here.
    void holds(const Bytes& option, const Bytes& efuse = efuseBlock())
    {
        proto->poke(kOption, option);
        proto->poke(kEfuse, efuse);
        proto->poke(kIv, ivBlock());
    }
};

// Lists the pages in the order the map is walked. The tests compare the result with ascending
// lists, so it relies on the map going by page index.
std::vector<int> unreadablePages(const VexaMCU& mcu)
{
    std::vector<int> out;
    for (auto it = mcu.pageMap->pages.constBegin(); it != mcu.pageMap->pages.constEnd(); ++it)
        if (!it->readable)
            out.push_back(it.key());
    return out;
}

} // namespace

TEST(ZephyrChip, ConstantsAndOwnedObjects)
{
    // The counter outlives the inner scope, so after the chip object is gone it shows how often
    // the protocol was destroyed: 0 would be a leak, 2 a double delete.
    int destroyed = 0;
    {
        VexaMCU_Zephyr m;
        EXPECT_EQ(m.sramBase, 0x24000000u);
        EXPECT_EQ(m.flashSizeRegister, 0x1FF0F7E2u);
        EXPECT_EQ(m.sramSizeRegister, 0x1FF0F7E0u);
        EXPECT_EQ(m.optionByteBase, 0x5200201Cu);
        EXPECT_EQ(m.efuseBlockBase, 0x40022814u);
        EXPECT_EQ(m.ivBlockBase, 0x52002068u);
        EXPECT_NE(dynamic_cast<RegisterInfo_Zephyr*>(m.registerInfo.get()), nullptr);
        EXPECT_TRUE(m.optionBytes->isEmpty());
        m.blProtocol.reset(new FakeProtocol(240, 240, &destroyed));
    }
    EXPECT_EQ(destroyed, 1) << "the protocol object goes exactly once";
}

TEST(ZephyrChip, ImageToFieldsAreasAndPageFlags)
{
    struct Case {
        const char* what;
        Bytes option, efuse;
        int readProtected;
        std::vector<int> locked, unreadable;
    };
    // DCRP areas count in 4 KB units, 32 to a 128 KB sector. 0x005F0040 runs from unit 0x40 to
    // 0x5F, that is 64 to 95, which is sector 2; 0x00BF00A0 runs from 160 to 191, sector 5. Bit 31
    // of the same word is the lock that makes the 32 KB area count instead: 0x0B080000 holds units
    // 8 to 11, four to a sector, so sector 2 again. In the write-protection word a cleared bit
    // protects: 0xFFF7 has bit 3 clear, hence sector 3.
    const std::vector<Case> cases = {
        {"no protection", optionBlock(), efuseBlock(), 0, {}, {}},
        {"security level 0xBB", optionBlock(0x0000BBD0u), efuseBlock(), 1, {},
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
        {"level 0xAA with SPC_H", optionBlock(kOptsr | 0x10000u), efuseBlock(), 1, {},
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
        {"sector 3 write-protected", optionBlock(kOptsr, kAreaOff, kAreaOff, 0xFFF7u), efuseBlock(), 0, {3}, {}},
        {"DCRP over sector 2", optionBlock(kOptsr, 0x005F0040u), efuseBlock(), 0, {2}, {2}},
        // Locked 32 KB SCR units 8 to 11 (sector 2): the DCRP area (sector 5) no longer counts.
        {"locked 32 KB secure area", optionBlock(kOptsr, 0x80BF00A0u), efuseBlock(0x0B080000u), 0, {2}, {2}},
        {"unlocked 32 KB secure area: DCRP rules", optionBlock(kOptsr, 0x00BF00A0u), efuseBlock(0x0B080000u), 0,
         {5}, {5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Chip f;
        f.holds(c.option, c.efuse);
        ASSERT_EQ(f.mcu.Qz_BL_GetOptionBytes(0), 1);
        EXPECT_EQ(f.proto->calls, (std::vector<FakeCall>{
                                      {"ReadBlock", kEfuse, 32}, {"ReadBlock", kOption, 76}, {"ReadBlock", kIv, 32}}));
        EXPECT_EQ(f.mcu.securityField.name, QString("SPC[7:0]"));
        EXPECT_EQ(f.mcu.optionBytesValid, 1);
        EXPECT_EQ(f.mcu.readProtected, 0) << "reading the option bytes does not judge protection";
        // Reading, judging protection and setting page flags are three separate steps. The flag is
        // still 0 after the read, so the test judges protection before it has the page flags
        // updated.
        EXPECT_EQ(f.mcu.Qz_BL_EvalReadProtection(), c.readProtected);
        f.mcu.Qz_BL_UpdatePageProtection();
        ASSERT_EQ(f.mcu.pageMap->pages.size(), 16);
        EXPECT_EQ(lockedPages(f.mcu), c.locked);
        EXPECT_EQ(unreadablePages(f.mcu), c.unreadable);
    }
}

TEST(ZephyrChip, OptionByteWritesByRange)
{
    struct Case {
        const char* what;
        int range;
        bool dropBlocks;
        int result;
        std::vector<FakeCall> calls;
        std::vector<int> pauses;
    };
    // Range 0 writes eFuse, option bytes and IV in that order, with a Connect after each block and
    // one pause of 1500 per block. Ranges 1 and 2 write their single block and neither reconnect
    // nor pause. A range whose block is not in the image gives 0 and sends nothing.
    const std::vector<Case> cases = {
        {"every block", 0, false, 1,
         {{"WriteBlock", kEfuse, 32}, {"Connect"}, {"WriteBlock", kOption, 76}, {"Connect"}, {"WriteBlock", kIv, 32},
          {"Connect"}},
         {1500, 1500, 1500}},
        {"option bytes", 1, false, 1, {{"WriteBlock", kOption, 76}}, {}},
        {"eFuse", 2, false, 1, {{"WriteBlock", kEfuse, 32}}, {}},
        {"OTP is not a range of this family", 3, false, 0, {}, {}},
        {"option bytes missing from the image", 1, true, 0, {}, {}},
        {"eFuse missing from the image", 2, true, 0, {}, {}},
        {"an empty image", 0, true, 0, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Chip f;
        f.holds(optionBlock());
        f.readOptionBytes();
        OPBMap image = *f.mcu.optionBytes;
        // One byte is changed in each of these two blocks, so that the data check further down can
        // tell bytes taken from this image from the bytes the chip object read earlier.
        image[kOption].data[0x18] = 0xF0;
        image[kEfuse].data[4] = 0x01;
        if (c.dropBlocks)
            image.clear();
        EXPECT_EQ(f.mcu.Qz_BL_SetOptionBytes(&image, c.range), c.result);
        EXPECT_EQ(f.proto->calls, c.calls);
        EXPECT_EQ(f.sleeps.pauses, c.pauses);
        for (const FakeCall& w : f.writes())
            EXPECT_EQ(w.data, blockBytes(image, w.address));
    }

    // The written security level decides the read-protected flag.
    Chip f;
    f.holds(optionBlock());
    f.readOptionBytes();
    OPBMap image = *f.mcu.optionBytes;
    // Byte 1 of the option block is bits 15 to 8 of its first word, the SPC[7:0] field. After the
    // write both the flag and securityField must follow the new 0xBB without another read.
    image[kOption].data[1] = 0xBB;
    ASSERT_EQ(f.mcu.Qz_BL_SetOptionBytes(&image, 1), 1);
    EXPECT_EQ(f.mcu.readProtected, 1);
    EXPECT_EQ(f.mcu.securityField.value, 0xBBu);

    // Without a description's security field nothing is written.
    Chip blank;
    // The memory is filled but not read, so the chip object has no security field yet. Both
    // writers must stop there, although the image handed to them does hold an option block.
    blank.holds(optionBlock());
    OPBMap some{{kOption, image[kOption]}};
    EXPECT_EQ(blank.mcu.Qz_BL_SetOptionBytes(&some, 1), 0);
    EXPECT_EQ(blank.mcu.Qz_BL_ApplyAESIV(&some), 0);
    EXPECT_TRUE(blank.proto->calls.empty());
}

TEST(ZephyrChip, KeyAndIvGoIntoTheirBlocksOnce)
{
    Chip f;
    // 0x11223344 makes a lost byte visible: the key write sends the whole 32-byte block, so bytes
    // 0 to 15 have to go back exactly as they were read.
    f.holds(optionBlock(), efuseBlock(0x11223344u, 0x1u));
    f.readOptionBytes();
    ASSERT_EQ(f.mcu.CanStoreAESKey(), 1);
    const OPBMap before = *f.mcu.optionBytes;
    const Bytes key = key16();
    ASSERT_EQ(f.mcu.Qz_BL_WriteAESKey(key.data(), 16), 1);
    EXPECT_EQ(f.proto->calls, (std::vector<FakeCall>{{"WriteBlock", kEfuse, 32}, {"Connect"}}));
    Bytes expected = efuseBlock(0x11223344u, 0x1u);
    std::copy(key.begin(), key.end(), expected.begin() + 16);
    ASSERT_EQ(f.writes().size(), 1u);
    EXPECT_EQ(f.writes()[0].data, expected) << "the block as read, the key in bytes 16 to 31";
    EXPECT_EQ(f.sleeps.pauses, (std::vector<int>{1500, 1500}));
    EXPECT_EQ(blockBytes(*f.mcu.optionBytes, kEfuse), blockBytes(before, kEfuse)) << "the key is not kept in memory";

    // writes() is drawn from calls, so clearing the log makes entry 0 the IV write instead of the
    // key write. The pauses are cleared for the same reason.
    f.proto->calls.clear();
    f.sleeps.pauses.clear();
    const Bytes iv = iv12();
    ASSERT_EQ(f.mcu.Qz_BL_WriteAESIV(iv.data(), 12), 1);
    Bytes expectedIv = ivBlock();
    // The 12 bytes of IV land in bytes 12 to 23 of the block, and everything around them goes back
    // as read.
    std::copy(iv.begin(), iv.end(), expectedIv.begin() + 12);
    ASSERT_EQ(f.writes().size(), 1u);
    EXPECT_EQ(f.writes()[0].address, kIv);
    EXPECT_EQ(f.writes()[0].data, expectedIv);
    EXPECT_EQ(f.sleeps.pauses, (std::vector<int>{1500, 1500}));
}

TEST(ZephyrChip, KeyAndIvWritesRefuseWhatDoesNotFit)
{
    const Bytes key = key16();
    struct Case {
        const char* what;
        std::function<void(Chip&)> prepare;
        const uchar* bytes;
        int length;
        bool iv;
        int writes;
    };
    const auto read = [](Chip& f) { f.readOptionBytes(); };
    // The two shortened blocks lack exactly one byte. The key fills bytes 16 to 31 and needs a
    // length of 32, so 31 is refused; the IV fills bytes 12 to 23 and needs 24, so 23 is refused.
    // Only the last case gets as far as sending a write.
    const std::vector<Case> cases = {
        {"15 bytes of key", read, key.data(), 15, false, 0},
        {"17 bytes of key", read, key.data(), 17, false, 0},
        {"no key", read, nullptr, 16, false, 0},
        {"16 bytes of IV", read, key.data(), 16, true, 0},
        {"option bytes never read", [](Chip&) {}, key.data(), 16, false, 0},
        {"eFuse block too short for the key",
         [](Chip& f) {
             f.readOptionBytes();
             (*f.mcu.optionBytes)[kEfuse].length = 31;
         },
         key.data(), 16, false, 0},
        {"IV block too short for the IV",
         [](Chip& f) {
             f.readOptionBytes();
             (*f.mcu.optionBytes)[kIv].length = 23;
         },
         key.data(), 12, true, 0},
        {"the chip refuses the key",
         [](Chip& f) {
             f.readOptionBytes();
             // An answer of 20 is a failure and 0 a success. The write has gone out by then, but
             // the writer returns 0 and leaves out the Connect and both pauses that follow a
             // successful key write.
             f.proto->answer = [](const FakeCall& c) { return uchar(c.op == "WriteBlock" ? 20 : 0); };
         },
         key.data(), 16, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Chip f;
        f.holds(optionBlock());
        // Runs after holds because most cases read the filled memory first and then shorten a
        // block in the chip object's own image.
        c.prepare(f);
        const int r = c.iv ? f.mcu.Qz_BL_WriteAESIV(c.bytes, c.length) : f.mcu.Qz_BL_WriteAESKey(c.bytes, c.length);
        EXPECT_EQ(r, 0);
        EXPECT_EQ(int(f.writes().size()), c.writes);
        EXPECT_TRUE(f.proto->callsOf("Connect").empty());
        EXPECT_TRUE(f.sleeps.pauses.empty());
    }
    // The eFuse block is whole here and only the IV block is cut, to 20 of the 24 bytes needed.
    // CanStoreAESKey still says 0, so it answers for the key and the IV together.
    Chip shortBlock;
    shortBlock.holds(optionBlock());
    shortBlock.readOptionBytes();
    (*shortBlock.mcu.optionBytes)[kIv].length = 20;
    EXPECT_EQ(shortBlock.mcu.CanStoreAESKey(), 0);
}

TEST(ZephyrChip, ApplyAesIvWritesTheEditedIvBlock)
{
    Chip f;
    f.holds(optionBlock());
    f.readOptionBytes();
    OPBMap image = *f.mcu.optionBytes;
    image[kIv].data[12] = 0x5A;
    // Writes the IV block of the given image as it stands, where Qz_BL_WriteAESIV merges 12 bare
    // bytes into the block read before. No pause goes with it.
    EXPECT_EQ(f.mcu.Qz_BL_ApplyAESIV(&image), 1);
    ASSERT_EQ(f.writes().size(), 1u);
    EXPECT_EQ(f.writes()[0].address, kIv);
    EXPECT_EQ(f.writes()[0].data, blockBytes(image, kIv));
    EXPECT_TRUE(f.sleeps.pauses.empty());

    f.proto->calls.clear();
    image.remove(kIv);
    EXPECT_EQ(f.mcu.Qz_BL_ApplyAESIV(&image), 0) << "an image without the IV block writes nothing";
    EXPECT_EQ(f.mcu.Qz_BL_ApplyAESIV(nullptr), 0);
    EXPECT_TRUE(f.proto->calls.empty());
}

TEST(ZephyrChip, SecureModeQuestions)
{
    struct Case {
        const char* what;
        uint32_t scrr, efuse0;
        int mdf, efuse;
        int secure, efuseSecure;
    };
    // A request or an area alone gives 0; both are needed. The 4 KB area has its first unit in the
    // low half and its last in the high half: 0x00030002 is units 2 to 3, while 0x00010002 ends
    // before it starts and is empty. An eFuse word of 0 counts as no 32 KB area. The eFuse
    // question accepts an area of either size.
    const std::vector<Case> cases = {
        {"nothing asked", 0x00030002u, 0x03030000u, 0, 0, 0, 0},
        {"SCR_MDF with a 4 KB area", 0x00030002u, 0, 1, 0, 1, 0},
        {"SCR_MDF with an area that ends before its first unit", 0x00010002u, 0, 1, 0, 0, 0},
        {"SCR_EFUSE with a 32 KB area", 0x00010002u, 0x03030000u, 0, 1, 0, 1},
        {"SCR_EFUSE with a 4 KB area", 0x00030002u, 0, 0, 1, 0, 1},
        {"SCR_EFUSE without any area", 0x00010002u, 0, 0, 1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Chip f;
        f.holds(optionBlock(kOptsr, kAreaOff, c.scrr), efuseBlock(c.efuse0));
        f.readOptionBytes();
        auto* m = dynamic_cast<RegisterInfo_Zephyr*>(f.mcu.registerInfo.get());
        ASSERT_NE(m, nullptr);
        // Set after the read, because the read derives both requests from the option bytes and
        // would overwrite values set earlier.
        m->setScrMdfRequested(c.mdf);
        m->setScrEfuseRequested(c.efuse);
        EXPECT_EQ(f.mcu.IsSecureModeRequested(), c.secure);
        EXPECT_EQ(f.mcu.IsEfuseSecureModeRequested(), c.efuseSecure);
    }
    // The option-byte read takes the requests from SCR_EFT and SCR_EFUSE.
    Chip f;
    f.holds(optionBlock(kOptsr | (1u << 21), kAreaOff, 0x00030002u), efuseBlock(0, 1));
    f.readOptionBytes();
    auto* m = dynamic_cast<RegisterInfo_Zephyr*>(f.mcu.registerInfo.get());
    EXPECT_EQ(m->scrMdfRequested(), 1);
    EXPECT_EQ(m->scrEfuseRequested(), 1);
}

TEST(ZephyrChip, ReadoutUnprotectByLink)
{
    // DFU: the security level 0xAA in a freshly read image, option-byte block only.
    Chip dfu(LinkType::DFU);
    dfu.holds(optionBlock(0x0000BBD0u, 0x005F0040u));
    ASSERT_EQ(dfu.mcu.Qz_BL_ReadoutUnprotect(), 1);
    EXPECT_EQ(dfu.proto->ops(), (std::vector<std::string>{"ReadBlock", "ReadBlock", "ReadBlock", "WriteBlock"}));
    ASSERT_EQ(dfu.writes().size(), 1u);
    EXPECT_EQ(dfu.writes()[0].address, kOption);
    // The DCRP area goes back as it was read, so lifting read protection this way leaves the other
    // settings in the block alone.
    EXPECT_EQ(dfu.writes()[0].data, optionBlock(kOptsr, 0x005F0040u));
    EXPECT_EQ(dfu.mcu.readProtected, 0);

    struct Case {
        int link;
        std::vector<std::string> ops;
        int result;
    };
    // UART, I2C and CAN send the bootloader's own command and need no image, so no block is read
    // or written. The last two links are refused before anything is sent.
    const std::vector<Case> cases = {
        {LinkType::UART, {"ReadoutUnprotect"}, 1},
        {LinkType::I2C, {"ReadoutUnprotect"}, 1},
        {LinkType::CAN, {"ReadoutUnprotect"}, 1},
        {LinkType::DFUIapEx, {}, 0},
        {LinkType::LIN, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        Chip f(c.link);
        f.holds(optionBlock(0x0000BBD0u));
        EXPECT_EQ(f.mcu.Qz_BL_ReadoutUnprotect(), c.result);
        EXPECT_EQ(f.proto->ops(), c.ops);
    }
}
