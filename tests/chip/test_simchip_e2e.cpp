// The chip object over the real serial protocol and termios, against a
// simulated chip served on a pseudo-terminal.
#include "tests/common/TestTimeouts.h"
#include "ChipTestSupport.h"
#include "link/COMInterface.h"
#include "protocol/UART_BLProtocol.h"
#include "tools/simchip/SimChipDatabase.h"
#include "tools/simchip/SimSerialBootloader.h"
#include "tools/simchip/SimTarget.h"

#include <QFileInfo>

namespace {

// A simulated chip that answers like the database entry.
SimChipConfig impersonate(const chipdb::ChipEntry& e)
{
    SimChipConfig cfg;
    std::string error;
    // The helper returns a value, so it cannot use an ASSERT macro. A failed lookup is recorded
    // and the configuration is still returned.
    EXPECT_TRUE(simConfigForEntry(e, &cfg, &error)) << e.partNo << ": " << error;
    return cfg;
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed = 3)
{
    std::vector<uint8_t> v(n);
    // The i >> 8 term makes neighbouring 256-byte stretches differ. 13 x 256 is a multiple of 256,
    // so without it the bytes would repeat every 256 and data written 256 bytes off would still
    // compare equal. With seed 3, byte 0 is 3 and byte 256 is 4.
    for (size_t i = 0; i < n; ++i)
        v[i] = uint8_t(seed + i * 13 + (i >> 8));
    return v;
}

// A chip object connected to a simulated chip over the serial protocol.
class SerialSession {
public:
    explicit SerialSession(const SimChipConfig& cfg) : target(cfg), boot(target) {}

    // The simulated boot loader must run first, because the port path comes from it, and the port
    // settings must be in place before the link opens. A failed step is recorded and gives false,
    // so callers wrap this in ASSERT_TRUE.
    bool open()
    {
        std::string err;
        if (!boot.start(&err)) {
            ADD_FAILURE() << err;
            return false;
        }
        mcu.CreateProtocol(0, 0);
        // The transport is held by a general type, and the cast gives null if the protocol was
        // created with something other than a serial link.
        auto* link = dynamic_cast<COMInterface*>(mcu.blProtocol->transport);
        if (!link) {
            ADD_FAILURE() << "no serial link";
            return false;
        }
        SerialPortSettings s;
        s.portName = QString::fromStdString(boot.slavePath());
        s.timeoutMs = kTestTimeoutMs;
        link->setParam(s);
        if (!link->Open()) {
            ADD_FAILURE() << "cannot open " << boot.slavePath();
            return false;
        }
        // The link was opened directly and not through the chip object, so its flag is set by
        // hand.
        mcu.linkOpened = 1;
        // Connect reports success as 0, unlike the Qz_BL_ methods, which return 1.
        return mcu.Connect() == 0;
    }
    ~SerialSession()
    {
        // open() can fail before a protocol exists, hence the null checks. The port is closed
        // before the simulated loader at its other end stops.
        if (mcu.blProtocol && mcu.blProtocol->transport)
            mcu.blProtocol->transport->Close();
        boot.stop();
    }

    // The order of these members matters: boot is built from target, so target has to come first
    // and is destroyed after it.
    SimTarget target;
    SimSerialBootloader boot;
    VexaMCU mcu;
};

class SimChipE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        loadShippedDatabase();
        DataPath::setRoot(sourceData());
    }
    void TearDown() override { DataPath::setRoot(QString()); }
};

// Identify, read the sizes, load the description and the layout, read the
// option bytes and set the page flags: what the serial executor's connect does.
void identifyFully(SerialSession& s, const char* partNo = nullptr)
{
    if (partNo)
        ASSERT_EQ(s.mcu.InitByPartNo(partNo), 1);
    else
        ASSERT_EQ(s.mcu.InitByMcuId(), 1);
    ASSERT_EQ(s.mcu.registerInfo->loadXml(), 1) << s.mcu.registerInfo->lastError().toStdString();
    // A protected chip refuses the option-byte read that follows, so the sequence requires an
    // unprotected one.
    ASSERT_EQ(s.mcu.Qz_BL_CheckReadProtection(), 0);
    ASSERT_EQ(s.mcu.Qz_BL_GetOptionBytes(0), 1);
    // The layout is chosen with the option bytes as input, so they must have been read by now. The
    // page flags come last because they need both the pages and the option bytes.
    ASSERT_EQ(s.mcu.pageMap->LoadFlashXml(s.mcu.params, *s.mcu.optionBytes), 1);
    s.mcu.Qz_BL_UpdatePageProtection();
}

} // namespace

TEST_F(SimChipE2E, IdentifiesThreeDatabaseChips)
{
    struct Case { const char* partNo; const char* description; const char* layout; };
    const Case cases[] = {
        {"VexaA030C8T6", "VexaAuklet.xml", "VexaA030.xml"},
        {"VexaB103RBT6", "VexaBittern.xml", "VexaB103.xml"},
        {"VexaG303CBT6", "VexaGannet.xml", "VexaG303.xml"},
    };
    for (const Case& c : cases) {
        const chipdb::ChipEntry* e = entryByPart(c.partNo);
        ASSERT_NE(e, nullptr) << c.partNo;
        SerialSession s(impersonate(*e));
        ASSERT_TRUE(s.open()) << c.partNo;
        EXPECT_EQ(s.mcu.ReadCommandList(), 1);
        EXPECT_EQ(s.mcu.Qz_BL_NoEraseCommand(), 0) << "the boot loader lists an erase command";
        ASSERT_NO_FATAL_FAILURE(identifyFully(s));

        EXPECT_EQ(s.mcu.params.partNo, QString::fromUtf8(c.partNo));
        EXPECT_EQ(s.mcu.params.series, e->series);
        EXPECT_EQ(s.mcu.params.flashSizeKB, e->flashSizeKB);
        // For a 64 KB part this is 0x08000000 + 0x10000 - 1 = 0x0800FFFF, the last byte and not
        // the one after it.
        EXPECT_EQ(s.mcu.flashEnd, 0x08000000u + uint32_t(e->flashSizeKB) * 1024u - 1u);
        EXPECT_EQ(s.mcu.writeChunk, 240);
        int flash = 0;
        int sram = 0;
        ASSERT_EQ(s.mcu.Qz_BL_GetFlashSize(&flash), 1);
        ASSERT_EQ(s.mcu.Qz_BL_GetSRAMSize(&sram), 1);
        EXPECT_EQ(flash, e->flashSizeKB);
        EXPECT_EQ(sram, e->sramSizeKB);

        EXPECT_EQ(QFileInfo(s.mcu.registerInfo->descriptionFilePath(s.mcu.params.series)).fileName(),
                  QString::fromUtf8(c.description));
        EXPECT_EQ(FlashPageMap::LayoutFileName(s.mcu.params), QString::fromUtf8(c.layout));
        ASSERT_EQ(s.mcu.pageMap->pages.size(), e->flashSizeKB * 1024 / e->pageSize);
        EXPECT_EQ(s.mcu.pageMap->pages.first().size, uint32_t(e->pageSize));
        EXPECT_EQ(s.mcu.securityField.value, 0xA5u);
        EXPECT_EQ(s.mcu.readProtected, 0);
        for (const FlashPage& p : s.mcu.pageMap->pages) {
            EXPECT_EQ(p.writable, 1);
            EXPECT_EQ(p.readable, 1);
        }
    }
}

TEST_F(SimChipE2E, UnknownIdFails)
{
    SimChipConfig cfg;
    cfg.id = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    SerialSession s(cfg);
    ASSERT_TRUE(s.open());
    EXPECT_EQ(s.mcu.InitByMcuId(), 0);
    // The id that was read is kept although no part matches it, while name, series and flash end
    // stay unset.
    EXPECT_EQ(s.mcu.params.id[0], 0x11);
    EXPECT_TRUE(s.mcu.params.partNo.isEmpty());
    EXPECT_EQ(s.mcu.params.series, 0);
    EXPECT_EQ(s.mcu.flashEnd, 0u);
    // The user then picks the part by hand.
    EXPECT_EQ(s.mcu.InitByPartNo("VexaA030C8T6"), 1);
    EXPECT_EQ(s.mcu.params.flashSizeKB, 64);
}

TEST_F(SimChipE2E, DownloadAndVerifyAcrossPages)
{
    SerialSession s(impersonate(*entryByPart("VexaA030C8T6")));
    ASSERT_TRUE(s.open());
    ASSERT_NO_FATAL_FAILURE(identifyFully(s, "VexaA030C8T6"));
    // Starts 16 bytes into page 3. The 5300 bytes end at 0x080020C3 in page 8, so neither end
    // falls on a page boundary.
    const uint32_t address = 0x08000C10;
    std::vector<uint8_t> image = pattern(5000);
    image.insert(image.end(), 300, 0xFF); // trailing erased bytes are not sent
    ASSERT_EQ(s.mcu.Qz_BL_EraseRange(address, uint32_t(image.size())), 1);
    ASSERT_EQ(s.mcu.Qz_BL_Download(image.data(), int(image.size()), address, 1), 1);
    // The count stops at 5000 of 5300 bytes, and the progress still reaches 100 because the
    // trailing FF bytes are left out of the total.
    EXPECT_EQ(s.mcu.bytesDone, 5000);
    EXPECT_EQ(s.mcu.percent, 100);
    // The whole image compares equal, as the bytes that were not sent read FF from the erased
    // pages.
    EXPECT_EQ(s.target.peek(address, image.size()), image);
    ASSERT_EQ(s.mcu.Qz_BL_VerifyData(image.data(), uint32_t(image.size()), address), 1);

    std::vector<uint8_t> back(image.size());
    s.mcu.ResetProgress(int(back.size()));
    ASSERT_EQ(s.mcu.Qz_BL_ReadData(address, back.data(), uint32_t(back.size())), 1);
    EXPECT_EQ(back, image);

    // Written again without an erase, bits can only clear: verify sees it.
    std::vector<uint8_t> other = pattern(5000, 0x55);
    ASSERT_EQ(s.mcu.Qz_BL_Download(other.data(), int(other.size()), address, 1), 1);
    EXPECT_EQ(s.mcu.Qz_BL_VerifyData(other.data(), uint32_t(other.size()), address), 0);
    EXPECT_EQ(s.mcu.errorFlag, 1);
    EXPECT_EQ(s.mcu.Qz_BL_JumpToRun(0x08000000), 1);
    EXPECT_TRUE(s.boot.hasJumped());
}

TEST_F(SimChipE2E, EveryEraseForm)
{
    SimChipConfig cfg = impersonate(*entryByPart("VexaA030C8T6"));
    // 32 pages of 1 KB make bank 0 end at 0x08007FFF, so bank 1 begins at 0x08008000.
    cfg.bank0Pages = 32;
    cfg.regions.push_back({SimRegionKind::DataFlash, 0x08080000, 0x1000, 0, 0x00});
    cfg.regions.push_back({SimRegionKind::Rram, 0x08400000, 0x1000, 1024, 0x00});
    // Whatever its name says, this is a page of 00. It counts as not erased in flash and in both
    // added regions, so a true below can only come from an erase.
    const std::vector<uint8_t> ones(1024, 0x00);

    struct Case { const char* what; std::function<int(VexaMCU&)> erase; std::vector<std::pair<uint32_t, bool>> erased; };
    const Case cases[] = {
        {"full", [](VexaMCU& m) { return m.Qz_BL_FullErase(); },
         {{0x08000000, true}, {0x0800FC00, true}, {0x08080000, false}}},
        {"range", [](VexaMCU& m) { return m.Qz_BL_EraseRange(0x08000500, 0x900); },
         {{0x08000000, false}, {0x08000400, true}, {0x08000800, true}, {0x08000C00, true}, {0x08001000, false}}},
        {"pages", [](VexaMCU& m) {
             // The map passed in is the list of pages to erase. Key 3 is 0x08000C00 and key 9 is
             // 0x08002400, and the pages in between must survive.
             FlashPageMap some;
             some.pages.insert(3, m.pageMap->pages.value(3));
             some.pages.insert(9, m.pageMap->pages.value(9));
             return m.Qz_BL_ErasePages(some);
         },
         {{0x08000800, false}, {0x08000C00, true}, {0x08001000, false}, {0x08002400, true}}},
        {"bank 0", [](VexaMCU& m) { return m.Qz_BL_Bank0Erase(); }, {{0x08000000, true}, {0x08008000, false}}},
        {"bank 1", [](VexaMCU& m) { return m.Qz_BL_Bank1Erase(); }, {{0x08007C00, false}, {0x08008000, true}}},
        {"data flash", [](VexaMCU& m) { return m.Qz_BL_DFlashErase(); }, {{0x08000000, false}, {0x08080000, true}}},
        {"all flash", [](VexaMCU& m) { return m.Qz_BL_AllFlashErase(); },
         {{0x08000000, true}, {0x08080000, true}, {0x08400000, false}}},
        {"RRAM", [](VexaMCU& m) { return m.Qz_BL_FullRRAMErase(); }, {{0x08000000, false}, {0x08400000, true}}},
    };
    for (const Case& c : cases) {
        SerialSession s(cfg);
        // Fills all 64 pages straight in the simulated chip, without the protocol, before the
        // session opens.
        for (uint32_t a = 0x08000000; a < 0x08010000; a += 1024)
            s.target.poke(a, ones);
        s.target.poke(0x08080000, ones);
        s.target.poke(0x08400000, ones);
        ASSERT_TRUE(s.open());
        ASSERT_NO_FATAL_FAILURE(identifyFully(s, "VexaA030C8T6"));
        EXPECT_EQ(c.erase(s.mcu), 1) << c.what;
        EXPECT_EQ(s.mcu.errorFlag, 0) << c.what;
        for (const auto& [page, erased] : c.erased)
            EXPECT_EQ(s.target.isErased(page, 1024), erased) << c.what << " page 0x" << std::hex << page;
    }
    // A chip that refuses the bank erase (one bank only): failure and the error flag.
    SerialSession single(impersonate(*entryByPart("VexaA030C8T6")));
    ASSERT_TRUE(single.open());
    ASSERT_NO_FATAL_FAILURE(identifyFully(single, "VexaA030C8T6"));
    // The data-flash region added to the configuration above is not added here, so the erase has
    // nothing to act on.
    EXPECT_EQ(single.mcu.Qz_BL_DFlashErase(), 0);
    EXPECT_EQ(single.mcu.errorFlag, 1);
}

TEST_F(SimChipE2E, ReadoutProtectThenUnprotect)
{
    SerialSession s(impersonate(*entryByPart("VexaA030C8T6")));
    // Puts data into the flash first, so that the erase caused by removing the protection can be
    // seen at the end.
    s.target.poke(0x08000000, pattern(2048));
    ASSERT_TRUE(s.open());
    ASSERT_NO_FATAL_FAILURE(identifyFully(s, "VexaA030C8T6"));

    ASSERT_EQ(s.mcu.Qz_BL_ReadoutProtect(), 1);
    EXPECT_TRUE(s.target.isReadProtected());
    // The test connects anew after each protection change, before it sends the next command.
    ASSERT_EQ(s.mcu.Connect(), 0);
    EXPECT_EQ(s.mcu.Qz_BL_CheckReadProtection(), 1);
    EXPECT_EQ(s.mcu.readProtected, 1);
    EXPECT_EQ(s.mcu.Qz_BL_GetOptionBytes(0), 0); // refused, and not taken as unprotected
    EXPECT_EQ(s.mcu.readProtected, 1);
    std::vector<uint8_t> buf(256);
    EXPECT_EQ(s.mcu.Qz_BL_ReadData(0x08000000, buf.data(), 256), 0);

    ASSERT_EQ(s.mcu.Qz_BL_ReadoutUnprotect(), 1);
    EXPECT_FALSE(s.target.isReadProtected());
    ASSERT_EQ(s.mcu.Connect(), 0);
    EXPECT_EQ(s.mcu.Qz_BL_CheckReadProtection(), 0);
    ASSERT_EQ(s.mcu.Qz_BL_GetOptionBytes(0), 1);
    EXPECT_EQ(s.mcu.securityField.value, 0xA5u);
    EXPECT_EQ(s.mcu.readProtected, 0);
    EXPECT_EQ(s.target.optionBytes(0x1FFFF800)[0], 0xA5);
    EXPECT_TRUE(s.target.isErased(0x08000000, 64 * 1024)); // removal mass-erased the flash
}

TEST_F(SimChipE2E, WriteProtectedPagesRefuseWrites)
{
    SerialSession s(impersonate(*entryByPart("VexaA030C8T6")));
    ASSERT_TRUE(s.open());
    ASSERT_NO_FATAL_FAILURE(identifyFully(s, "VexaA030C8T6"));
    const uint8_t groups[1] = {2}; // 4 KB from 0x08002000: pages 8..11
    // Over the serial command the number counts groups of four pages: 2 x 4 KB is 0x2000, and
    // 0x2000 / 1024 is page 8.
    ASSERT_EQ(s.mcu.Qz_BL_WriteProtect(1, groups), 1);
    ASSERT_EQ(s.mcu.Connect(), 0);

    // The page flags follow the option bytes read back.
    ASSERT_EQ(s.mcu.Qz_BL_GetOptionBytes(0), 1);
    s.mcu.Qz_BL_UpdatePageProtection();
    for (auto it = s.mcu.pageMap->pages.constBegin(); it != s.mcu.pageMap->pages.constEnd(); ++it)
        EXPECT_EQ(it->writable, it.key() >= 8 && it.key() <= 11 ? 0 : 1) << it.key();

    const std::vector<uint8_t> data = pattern(512);
    s.mcu.ResetProgress(512);
    EXPECT_EQ(s.mcu.Qz_BL_Write(data.data(), 512, 0x08002200), 0);
    // Nothing of the refused write got through, not even its first chunk.
    EXPECT_TRUE(s.target.isErased(0x08002000, 4096));
    s.mcu.ResetProgress(512);
    // 0x08003000 is page 12, the first one after the protected group, so the protection ends
    // exactly there.
    EXPECT_EQ(s.mcu.Qz_BL_Write(data.data(), 512, 0x08003000), 1);

    ASSERT_EQ(s.mcu.Qz_BL_WriteUnprotect(), 1);
    ASSERT_EQ(s.mcu.Connect(), 0);
    // The flags change only when the option bytes are read again and the update runs after that.
    ASSERT_EQ(s.mcu.Qz_BL_GetOptionBytes(0), 1);
    s.mcu.Qz_BL_UpdatePageProtection();
    for (const FlashPage& p : s.mcu.pageMap->pages)
        EXPECT_EQ(p.writable, 1);
    s.mcu.ResetProgress(512);
    // The same data at the same address is now accepted, which ties the earlier refusal to the
    // protection alone.
    EXPECT_EQ(s.mcu.Qz_BL_Write(data.data(), 512, 0x08002200), 1);
    EXPECT_EQ(s.target.peek(0x08002200, 512), data);
}

TEST_F(SimChipE2E, RawCommandExchange)
{
    SerialSession s(impersonate(*entryByPart("VexaA030C8T6")));
    ASSERT_TRUE(s.open());
    const uint8_t get[2] = {0x00, 0xFF};
    const size_t codes = s.target.config().commands.size();
    std::vector<uint8_t> reply(codes + 4, 0);
    // Goes in as the room in the buffer and comes back as the number of bytes received.
    int length = int(reply.size());
    ASSERT_EQ(s.mcu.Qz_BL_SendRawCommand(get, 2, reply.data(), &length), 1);
    // The reply is as long as the command list plus four bytes, among them the count in second
    // place and the 0x79 at each end.
    EXPECT_EQ(length, int(codes + 4));
    EXPECT_EQ(reply.front(), 0x79);
    EXPECT_EQ(reply[1], uint8_t(codes));
    EXPECT_EQ(reply.back(), 0x79);
}
