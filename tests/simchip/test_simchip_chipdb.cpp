// Simulated chips impersonating chip-database entries: what the host reads
// while identifying them, their flash layout and their option bytes.
#include "HostSide.h"
#include "platform/DataPath.h"
#include "platform/chipdb/ChipDatabase.h"
#include "regmodel/RegisterInfo.h"
#include "tools/simchip/SimChipDatabase.h"
#include "tools/simchip/SimSerialBootloader.h"
#include "tools/simchip/SimTarget.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

namespace {

using namespace simtest;

// Turns chip-database entries into simulator configurations and checks that each simulated chip
// looks like its entry, both through direct calls and to a host talking over a pseudo-terminal.
// The fixture points the global data root at the shipped files and loads the database, because
// configurations need descriptions and layouts as well as the entry itself. Checks of memory,
// pages and protection feed a configuration to a SimTarget. Those that need wire traffic wrap it
// in Served, which starts the boot loader and synchronises before anything else is sent. Two tests
// stand apart from the fixture: one writes its own description into a temporary directory, the
// other runs the simulator as a separate program.
QString shippedData() { return QStringLiteral(VEXA_SOURCE_DIR "/data"); }

class SimChipDatabase : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The data root is process-wide state, so it is set again for each test and cleared in
        // TearDown. The database is loaded from an explicit path; the root serves the lookups of
        // descriptions and layouts that follow.
        DataPath::setRoot(shippedData());
        std::string error;
        ASSERT_TRUE(chipdb::loadFile((shippedData() + "/VexaMCUDatabase.xml").toStdString(), &error)) << error;
    }
    void TearDown() override { DataPath::setRoot(QString()); }

    // Looks the part up in the database loaded by SetUp. A failure is recorded but does not stop
    // the test, since a fatal assertion cannot be used in a function that returns a value; the
    // caller then gets whatever the configuration holds.
    SimChipConfig configFor(const std::string& partNo)
    {
        SimChipConfig cfg;
        std::string error;
        EXPECT_TRUE(simConfigForPart(partNo, &cfg, &error)) << partNo << ": " << error;
        return cfg;
    }
};

// A chip served on a pseudo-terminal with a host synchronised to it.
struct Served {
    // Synchronises once, in the constructor: 0x7F is the first byte the boot loader sees and must
    // be acknowledged before read() or a test sends a command.
    explicit Served(const SimChipConfig& cfg) : chip(cfg), bl(chip)
    {
        std::string err;
        EXPECT_TRUE(bl.start(&err)) << err;
        host = std::make_unique<Host>(bl.slavePath());
        EXPECT_EQ(host->xfer({0x7F}, 1), Bytes{ACK});
    }
    // Read Memory's data, empty when refused.
    Bytes read(uint32_t address, size_t n)
    {
        // Sends three frames: the command, the address, then the length as n - 1 with its
        // complement. For n = 4 the last frame is 03 FC. The length has to fit one byte after the
        // subtraction, so n runs from 1 to 256.
        const Bytes r = host->steps({cmd(0x11), addr(address), {uint8_t(n - 1), uint8_t((n - 1) ^ 0xFF)}}, n + 1);
        // Each of the three frames earns one ACK ahead of the data, so a full answer has n + 3
        // bytes. A refusal at any stage leaves it shorter, and the empty result tells the caller
        // so.
        if (r.size() != n + 3)
            return {};
        return Bytes(r.begin() + 3, r.end());
    }
    uint32_t read16(uint32_t address)
    {
        const Bytes b = read(address, 2);
        // Low byte first: 80 00 gives 128. A refused read gives 0xFFFFFFFF, which no 16-bit
        // register can hold, so it cannot pass for a real size.
        return b.size() == 2 ? uint32_t(b[0] | b[1] << 8) : 0xFFFFFFFFu;
    }
    // Declaration order matters: the boot loader is constructed on the chip, and destruction runs
    // backwards, so the host goes first and the chip outlives both.
    SimTarget chip;
    SimSerialBootloader bl;
    std::unique_ptr<Host> host;
};

// Where the host reads the flash-size and SRAM-size registers, by series.
std::pair<uint32_t, uint32_t> sizeRegisters(int series)
{
    // Each pair is flash size first, SRAM size second, whichever lies lower in memory. Series 7
    // has SRAM at ...20 and flash at ...22, while series 30 has them the other way round.
    static const std::map<int, std::pair<uint32_t, uint32_t>> special = {
        {7, {0x1FFF7A22, 0x1FFF7A20}},  {27, {0x1FFF7A22, 0x1FFF7A20}}, {41, {0x1FFF605A, 0x1FFF6058}},
        {30, {0x1FFF0BE0, 0x1FFF0BE2}}, {36, {0x1FFF0BE0, 0x1FFF0BE2}}, {47, {0x1FFF0BE0, 0x1FFF0BE2}},
        {49, {0x1FFF0BE0, 0x1FFF0BE2}}, {28, {0x1FFFB3E0, 0x1FFFB3E2}}, {24, {0x1FF0F7E2, 0x1FF0F7E0}},
        {45, {0x1FF0F7E0, 0x1FF0F7E2}}, {38, {0x1FF0F7E0, 0x1FF0F7E2}},
    };
    const auto it = special.find(series);
    // The u suffixes give the default the same pair type as the table's values, which the
    // conditional expression needs. Series absent from the table use this default.
    return it != special.end() ? it->second : std::make_pair(0x1FFFF7E0u, 0x1FFFF7E2u);
}

bool hasDescription(const chipdb::ChipEntry& e)
{
    // A series can have no description name at all, or a name whose file is not shipped; both
    // count as having none, and the option-byte checks are skipped for them.
    const QString name = RegisterInfo::descriptionFileName(e.series, QString::fromStdString(e.partNo));
    return !name.isEmpty() && QFileInfo::exists(shippedData() + "/OptionBytesXML/" + name);
}

TEST_F(SimChipDatabase, EveryEntryAnswersIdentificationLikeItsChip)
{
    const std::vector<chipdb::ChipEntry> entries = chipdb::entries();
    ASSERT_FALSE(entries.empty());
    for (const chipdb::ChipEntry& e : entries) {
        SCOPED_TRACE(e.partNo);
        SimChipConfig cfg;
        std::string error;
        ASSERT_TRUE(simConfigForEntry(e, &cfg, &error)) << error;
        Served s(cfg);

        // The expected answer is ACK, the ID length, the ID bytes and a closing ACK. An eight-byte
        // ID therefore makes 11 bytes. Only the first idSize bytes of the entry's ID array are
        // used.
        Bytes id{ACK, uint8_t(e.idSize)};
        id.insert(id.end(), e.id.begin(), e.id.begin() + e.idSize);
        id.push_back(ACK);
        EXPECT_EQ(s.host->xfer(cmd(0x06), id.size()), id);

        const auto regs = sizeRegisters(e.series);
        EXPECT_EQ(s.read16(regs.first), uint32_t(e.flashSizeKB)) << "flash-size register";
        EXPECT_EQ(s.read16(regs.second), uint32_t(e.sramSizeKB)) << "SRAM-size register";

        // An entry without a flash base falls back to 0x08000000.
        const uint32_t flashBase = e.base(0) ? e.base(0) : 0x08000000u;
        if (e.flashSizeKB > 0) {
            EXPECT_EQ(s.read(flashBase, 1), Bytes{0xFF});
            // Reading the last byte shows that flash reaches its full size: 64 KB from 0x08000000
            // ends at 0x0800FFFF. Both ends read 0xFF because a new chip starts erased.
            EXPECT_EQ(s.read(flashBase + uint32_t(e.flashSizeKB) * 1024 - 1, 1), Bytes{0xFF});
        }
        // The last SRAM byte must be readable and the next one refused, which pins the size
        // exactly; reading only inside the range would also pass with too much SRAM.
        EXPECT_EQ(s.read(e.base(1) + uint32_t(e.sramSizeKB) * 1024 - 1, 1).size(), 1u) << "end of SRAM";
        EXPECT_TRUE(s.read(e.base(1) + uint32_t(e.sramSizeKB) * 1024, 1).empty()) << "past SRAM";

        // Regions are summed by kind, with everything other than Rram counted as data flash. An
        // entry without such memory must therefore yield totals of zero.
        uint64_t dataFlash = 0, rram = 0;
        for (const SimRegion& r : cfg.regions) {
            (r.kind == SimRegionKind::Rram ? rram : dataFlash) += r.size;
            EXPECT_EQ(s.read(r.base + r.size - 1, 1), Bytes{0xFF}) << "end of region at 0x" << std::hex << r.base;
        }
        EXPECT_EQ(dataFlash, uint64_t(e.dataFlashSizeKB) * 1024);
        EXPECT_EQ(rram, uint64_t(e.rramSizeKB) * 1024);
        if (e.bank2PageCount > 0) {
            // The simulator counts banks from 0 and the database from 1, so bank0Pages is compared
            // with bank1PageCount.
            EXPECT_EQ(cfg.bank0Pages, uint32_t(e.bank1PageCount));
        }

        // The shipped descriptions at 0x1FFFF800 are one 16-byte block: SPC
        // unprotected and its complement, WRP bytes all clear of protection.
        // The others start unprotected too.
        if (hasDescription(e) && cfg.optionByteBase != 0x1FFFF800u) {
            const Bytes ob = s.read(cfg.optionByteBase, cfg.optionBytes.size());
            ASSERT_EQ(ob.size(), cfg.optionBytes.size());
            // Keeps the indexing below inside the block that was read.
            ASSERT_LT(cfg.spcOffset, ob.size());
            EXPECT_EQ(ob[cfg.spcOffset], cfg.spcUnprotected);
            EXPECT_FALSE(s.chip.isReadProtected());
        } else if (hasDescription(e)) {
            const Bytes ob = s.read(0x1FFFF800, 16);
            ASSERT_EQ(ob.size(), 16u);
            // 0xA5 and 0x5A are complements: A5 xor FF is 5A.
            EXPECT_EQ(ob[0], 0xA5);
            EXPECT_EQ(ob[1], 0x5A);
            EXPECT_EQ(ob[8], 0xFF);
            EXPECT_FALSE(s.chip.isReadProtected());
        }
        s.bl.stop();
    }
}

TEST_F(SimChipDatabase, TheLayoutNumbersTheErasePages)
{
    struct Page {
        uint32_t index, address, size;
    };
    // mainPages counts main flash only, while erasePages also counts the data-flash or CNVM pages
    // numbered after it. The two differ on VexaE010K6U6: 256 main pages plus 16 data-flash pages
    // give 272, with page 271 at 0x08080000 + 15 * 128 = 0x08080780.
    struct Case {
        const char* partNo;
        std::vector<Page> pages;
        uint32_t mainPages;
        uint32_t bank0Pages;
        uint32_t erasePages;
    };
    // Only pages at the edges of a run are listed, where a wrong size or bank start would show. On
    // VexaStilt429ZIT6 four 16 KB sectors end at 0x08010000, one of 64 KB follows, and seven of
    // 128 KB fill bank 0 up to 0x08100000, where sector 12 starts the pattern again.
    const Case cases[] = {
        // sectors of 16, 64 and 128 KB in two banks
        {"VexaStilt429ZIT6", {{0, 0x08000000, 0x4000}, {4, 0x08010000, 0x10000}, {5, 0x08020000, 0x20000},
                              {11, 0x080E0000, 0x20000}, {12, 0x08100000, 0x4000}, {23, 0x081E0000, 0x20000}}, 24, 12, 24},
        // data-flash pages after the main ones
        {"VexaE010K6U6", {{0, 0x08000000, 128}, {255, 0x08007F80, 128}, {256, 0x08080000, 128}, {271, 0x08080780, 128}},
         256, 0, 272},
        // two banks, then CNVM pages
        {"VexaC580RET6", {{31, 0x0803E000, 0x2000}, {32, 0x08040000, 0x2000}, {64, 0x08400000, 2048}}, 64, 32, 96},
        // CNVM only
        {"VexaC560R0T6", {{0, 0x08400000, 2048}, {63, 0x0841F800, 2048}}, 0, 0, 64},
        // equal pages; the shipped DBANK bit picks the two-bank layout
        {"VexaL562CET6", {{0, 0x08000000, 2048}, {128, 0x08040000, 2048}, {255, 0x0807F800, 2048}}, 256, 128, 256},
        {"VexaA030C8T6", {{0, 0x08000000, 1024}, {63, 0x0800FC00, 1024}}, 64, 0, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.partNo);
        const SimChipConfig cfg = configFor(c.partNo);
        SimTarget chip(cfg);
        // VexaC560R0T6 expects 0 here although its page numbers run to 63: CNVM pages can be
        // erased but are not main pages.
        EXPECT_EQ(chip.pageCount(), c.mainPages);
        EXPECT_EQ(cfg.bank0Pages, c.bank0Pages);
        for (const Page& p : c.pages) {
            uint32_t address = 0, size = 0;
            ASSERT_TRUE(chip.pageRange(p.index, &address, &size)) << p.index;
            EXPECT_EQ(address, p.address) << p.index;
            EXPECT_EQ(size, p.size) << p.index;
        }
        // Tests the boundary from both sides: the highest number must resolve and the one after it
        // must be refused. The address and size are of no interest here.
        uint32_t a, n;
        EXPECT_TRUE(chip.pageRange(c.erasePages - 1, &a, &n));
        EXPECT_FALSE(chip.pageRange(c.erasePages, &a, &n)) << "no page after the last";
    }
}

// Extended Erase by page number clears exactly the layout's page, wherever it lies.
TEST_F(SimChipDatabase, ErasingAPageClearsTheLayoutsPage)
{
    struct Case {
        const char* partNo;
        uint16_t page;
        uint32_t address, size;
    };
    // Each case is a page whose address cannot be had from a single page size over main flash.
    // Page 257 of VexaE010K6U6 is the second data-flash page: 0x08080000 + 128.
    const Case cases[] = {
        {"VexaStilt429ZIT6", 5, 0x08020000, 0x20000},
        {"VexaE010K6U6", 257, 0x08080080, 128},
        {"VexaC580RET6", 65, 0x08400800, 2048},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.partNo);
        const SimChipConfig cfg = configFor(c.partNo);
        Served s(cfg);
        // Zeros cover the page and one byte on each side, written straight into the chip rather
        // than over the line. An erase that is too long or starts too early would turn a neighbour
        // into 0xFF.
        const Bytes zeros(c.size + 2, 0x00);
        ASSERT_TRUE(s.chip.poke(c.address - 1, zeros));
        // The first two bytes are the page count minus one, so zero means one page; the page
        // number follows, high byte first. The last byte is the xor of all the others, to which
        // the zero count adds nothing. Page 257 is sent as 00 00 01 01 00.
        const Bytes erase{uint8_t(0), uint8_t(0), uint8_t(c.page >> 8), uint8_t(c.page),
                          uint8_t(c.page >> 8 ^ c.page)};
        // The command is acknowledged on its own before the page frame may follow; the second ACK
        // reports the finished erase.
        EXPECT_EQ(s.host->xfer(cmd(0x44), 1), Bytes{ACK});
        EXPECT_EQ(s.host->xfer(erase, 1), Bytes{ACK});
        EXPECT_TRUE(s.chip.isErased(c.address, c.size));
        EXPECT_EQ(s.chip.peek(c.address - 1, 1), Bytes{0x00}) << "the byte before stays";
        EXPECT_EQ(s.chip.peek(c.address + c.size, 1), Bytes{0x00}) << "the byte after stays";
    }
    // Bank erases follow the layout's banks.
    Served s(configFor("VexaStilt429ZIT6"));
    // The two zeros straddle the banks: 0x080FFFFF is the last byte of the first bank, 0x08100000
    // the first of the second.
    ASSERT_TRUE(s.chip.poke(0x080FFFFF, {0x00, 0x00}));
    EXPECT_EQ(s.host->xfer(cmd(0x44), 1), Bytes{ACK});
    // 0xFFFD is the special code for erasing the second bank, and 0x02 is its checksum, FF xor FD.
    // The first bank's zero must survive.
    EXPECT_EQ(s.host->xfer({0xFF, 0xFD, 0x02}, 1), Bytes{ACK});
    EXPECT_EQ(s.chip.peek(0x080FFFFF, 2), (Bytes{0x00, 0xFF}));
}

TEST_F(SimChipDatabase, WriteProtectionGroupsFollowTheDescription)
{
    // 256 KB in 2 KB pages, WRP bits of 4 KB each; the last one guards
    // everything from 0x0801F000 to the end of flash.
    SimTarget chip(configFor("VexaB105RCT6"));
    EXPECT_EQ(chip.wrpGroupCount(), 32u);
    ASSERT_TRUE(chip.writeProtect({0, 30}));
    // A bit guards two 2 KB pages, so bit 0 covers pages 0 and 1, and bit 30 covers 60 and 61.
    // Page 62 begins at 0x0801F000 and belongs to bit 31, which is still clear of protection here.
    const std::vector<std::pair<uint32_t, bool>> pages = {
        {0, true}, {1, true}, {2, false}, {59, false}, {60, true}, {61, true}, {62, false}, {127, false}};
    for (const auto& [page, protectedNow] : pages)
        EXPECT_EQ(chip.isPageWriteProtected(page), protectedNow) << page;
    // Protection adds up: bit 30 set above stays in force, as the two cleared bits in byte 14 show
    // below. Page 127 is the last of the 128 pages, far beyond the 4 KB an ordinary bit would
    // reach.
    ASSERT_TRUE(chip.writeProtect({31}));
    EXPECT_TRUE(chip.isPageWriteProtected(62));
    EXPECT_TRUE(chip.isPageWriteProtected(127));
    EXPECT_EQ(chip.hostWrite(0x0803FFFC, Bytes(4, 0).data(), 4), SimAccess::WriteProtected);
    EXPECT_EQ(chip.optionBytes(0x1FFFF800)[14], 0x3F) << "WRP3 bits 6 and 7";
    EXPECT_EQ(chip.optionBytes(0x1FFFF800)[15], 0xC0) << "and its complement";
}

TEST_F(SimChipDatabase, StartEndAreasFollowTheDescriptionInTheSeriesUnits)
{
    // Zosterops: DCRP0, DCRP1 in 512-byte units, WP0, WP1 in 1 KB units.
    const SimChipConfig cfg = configFor("VexaN071CBT6");
    ASSERT_EQ(cfg.optionByteBase, 0x40022020u);
    struct Want {
        uint32_t wordOffset, unit;
        bool dcrp;
    };
    // One word per area, in the order of the option block. With the shifts checked below, the
    // start unit sits in the low half of the word and the end unit in the high half.
    const std::vector<Want> want = {{4, 512, true}, {8, 512, true}, {12, 1024, false}, {16, 1024, false}};
    ASSERT_EQ(cfg.wrpRanges.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cfg.wrpRanges[i].wordOffset, want[i].wordOffset);
        EXPECT_EQ(cfg.wrpRanges[i].unit, want[i].unit);
        EXPECT_EQ(cfg.wrpRanges[i].dcrp, want[i].dcrp);
        EXPECT_EQ(cfg.wrpRanges[i].startShift, 0);
        EXPECT_EQ(cfg.wrpRanges[i].endShift, 16);
    }
    SimTarget chip(cfg);
    for (uint32_t page = 0; page < chip.pageCount(); ++page)
        EXPECT_FALSE(chip.isPageWriteProtected(page)) << "shipped areas are off: " << page;
    // WP1 over units 6 and 7 and DCRP1 over unit 1; write unprotection
    // lifts the first only.
    Bytes ob = chip.optionBytes(0x40022020u);
    ob[16] = 6;
    ob[18] = 7;
    ob[8] = 1;
    ob[10] = 1;
    ASSERT_TRUE(chip.setOptionBytes(0x40022020u, ob));
    // Units 6 and 7 of 1 KB span 0x1800 to 0x1FFF, which is exactly page 3. DCRP1's unit 1 spans
    // only 0x200 to 0x3FF, yet this is enough to protect the whole of page 0 against writing.
    EXPECT_TRUE(chip.isPageWriteProtected(3));
    EXPECT_TRUE(chip.isPageWriteProtected(0));
    EXPECT_FALSE(chip.isPageWriteProtected(2));
    uint8_t b = 0;
    // A DCRP area blocks reading as well as writing, whereas a WP area leaves its memory readable.
    EXPECT_EQ(chip.hostRead(0x08000200u, &b, 1), SimAccess::ReadProtected);
    EXPECT_EQ(chip.hostRead(0x08001800u, &b, 1), SimAccess::Ok);
    chip.writeUnprotect();
    EXPECT_FALSE(chip.isPageWriteProtected(3));
    EXPECT_TRUE(chip.isPageWriteProtected(0));

    // A description with layouts by flash size: the layout of the chip's size.
    EXPECT_EQ(configFor("VexaV103C8T6").wrpOffsets, (std::vector<uint32_t>{8, 10}));
    EXPECT_EQ(configFor("VexaV103CBT6").wrpOffsets, (std::vector<uint32_t>{8, 10, 12, 14}));
    EXPECT_EQ(configFor("VexaZ103C8T6").optionByteBase, 0x40022018u);
    EXPECT_EQ(configFor("VexaZ103C8T6").spcUnprotected, 0xAA);
}

TEST_F(SimChipDatabase, UnknownOrImpossibleEntriesAreRefused)
{
    SimChipConfig cfg;
    // A marker value: every refused call below must leave the caller's configuration as it was,
    // not half filled.
    cfg.flashSize = 12345;
    std::string error;
    EXPECT_FALSE(simConfigForPart("VexaNoSuchPart", &cfg, &error));
    EXPECT_NE(error.find("VexaNoSuchPart"), std::string::npos) << error;
    EXPECT_EQ(cfg.flashSize, 12345u) << "untouched";

    // Starts from an entry that converts, so that each refusal comes from the one field a case
    // spoils. The lookup relies on the database loaded by SetUp.
    chipdb::ChipEntry good = *chipdb::findByPartNo("VexaA030C8T6");
    struct Case {
        const char* what;
        std::function<void(chipdb::ChipEntry&)> spoil;
    };
    // The limits come from the entry itself. The ID array holds 8 bytes, so 9 is one too many. 4 *
    // 1024 * 1024 KB is 2^32 bytes, more than 32 bits can count. A flash base of 0xFFFF8000 leaves
    // 32 KB below 4 GB for this part's 64 KB. The last two cases have plausible sizes that the
    // layout file does not offer.
    const Case cases[] = {
        {"no page size", [](chipdb::ChipEntry& e) { e.pageSize = 0; }},
        {"no ID", [](chipdb::ChipEntry& e) { e.idSize = 0; }},
        {"ID too long", [](chipdb::ChipEntry& e) { e.idSize = 9; }},
        {"negative size", [](chipdb::ChipEntry& e) { e.sramSizeKB = -1; }},
        {"huge flash", [](chipdb::ChipEntry& e) { e.flashSizeKB = 4 * 1024 * 1024; }},
        {"flash past 4 GB", [](chipdb::ChipEntry& e) { e.bases = {0xFFFF8000u, 0x20000000u}; }},
        {"no layout variant", [](chipdb::ChipEntry& e) { e.flashSizeKB = 96; }},
        {"layout without the data flash", [](chipdb::ChipEntry& e) { e.dataFlashSizeKB = 2; }},
    };
    for (const Case& c : cases) {
        chipdb::ChipEntry e = good;
        c.spoil(e);
        // Emptied each time, so that a message left by the previous case cannot satisfy the check
        // below.
        error.clear();
        EXPECT_FALSE(simConfigForEntry(e, &cfg, &error)) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
        EXPECT_EQ(cfg.flashSize, 12345u) << c.what;
    }
}

// A description in another shape: the option-byte block, SPC offset and
// extra blocks come from the file; without WRP bits the chip has none.
TEST(SimChipDatabaseFiles, BlocksComeFromTheDescription)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The directory has to exist first, since opening a file for writing does not create it.
    QDir(dir.path()).mkpath("OptionBytesXML");
    // Opening for writing empties an existing file, so a second call with the same name replaces
    // the description.
    auto write = [&](const QString& name, const QByteArray& text) {
        QFile f(dir.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    };
    // The numbers mix bases: the first block's length is 16 in its MemoryBlock and hexadecimal 10
    // in its OPBytes, the same 16 bytes. EXTRA's size of 20 is likewise hexadecimal, 32 bits. No
    // register describes write protection.
    const QByteArray description =
        "<MemoryBlocks>"
        "<MemoryBlock baseAddress=\"40022040\" length=\"16\" RegType=\"OptionBytes\"/>"
        "<MemoryBlock baseAddress=\"40022808\" length=\"8\" RegType=\"OptionBytes\"/>"
        "</MemoryBlocks>\n"
        "<OPBytes baseAddress=\"40022040\" length=\"10\" RegType=\"OptionBytes\">"
        "<Register><name>USER</name><addressOffset>0</addressOffset><size>8</size><reset>3C</reset>"
        "<complement>FFFF</complement><fields><field><name>BOR</name><bitOffset>0</bitOffset><bitWidth>2</bitWidth>"
        "</field></fields></Register>"
        "<Register><name>RDP</name><addressOffset>1</addressOffset><size>8</size><reset>55</reset>"
        "<complement>FFFF</complement><fields><field><name>SPC</name><bitOffset>0</bitOffset><bitWidth>8</bitWidth>"
        "</field></fields></Register>"
        "</OPBytes>\n"
        "<OPBytes baseAddress=\"40022808\" length=\"8\" RegType=\"OptionBytes\">"
        "<Register><name>EXTRA</name><addressOffset>0</addressOffset><size>20</size><reset>12345678</reset>"
        "<complement>FFFF</complement><fields><field><name>X</name><bitOffset>0</bitOffset><bitWidth>32</bitWidth>"
        "</field></fields></Register>"
        "</OPBytes>\n";
    write("OptionBytesXML/VexaMerlin.xml", description);
    DataPath::setRoot(dir.path());

    // Built by hand, because this test loads no database. Series 21 is what leads to the
    // description file written above, and 32 pages of 2048 bytes match the 64 KB of flash.
    chipdb::ChipEntry e;
    e.series = 21;
    e.partNo = "VexaM421Test";
    e.id = {{0x56, 0x04, 0x15, 0x09, 0, 0, 0, 0}};
    e.idSize = 4;
    e.flashSizeKB = 64;
    e.pageSize = 2048;
    e.pageCount = 32;
    e.sramSizeKB = 16;
    SimChipConfig cfg;
    std::string error;
    ASSERT_TRUE(simConfigForEntry(e, &cfg, &error)) << error;
    EXPECT_EQ(cfg.optionByteBase, 0x40022040u);
    // USER's reset value 3C comes from the file, but the SPC byte is 0xAA, not the file's 55: the
    // simulated chip starts unprotected. Bytes that no register describes are 0xFF.
    EXPECT_EQ(cfg.optionBytes, (Bytes{0x3C, 0xAA, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                      0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(cfg.spcOffset, 1u);
    // Neighbouring bytes are separate registers here: 3C and AA are not each other's complement,
    // unlike the pairs at 0x1FFFF800.
    EXPECT_FALSE(cfg.complementPairs);
    EXPECT_TRUE(cfg.wrpOffsets.empty());
    ASSERT_EQ(cfg.extraOptionBlocks.size(), 1u);
    EXPECT_EQ(cfg.extraOptionBlocks[0].address, 0x40022808u);
    // The reset value 12345678 is stored low byte first, and the block's other four bytes are
    // filled with 0xFF.
    EXPECT_EQ(cfg.extraOptionBlocks[0].bytes, (Bytes{0x78, 0x56, 0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_TRUE(cfg.singleAckProtection);
    EXPECT_TRUE(cfg.pageTable.empty()) << "no layout file: equal pages";
    EXPECT_EQ(cfg.sramBase, 0x20000000u);

    SimTarget chip(cfg);
    EXPECT_FALSE(chip.isReadProtected());
    EXPECT_TRUE(chip.readoutProtect());
    EXPECT_TRUE(chip.isReadProtected());
    EXPECT_EQ(chip.optionBytes(0x40022040)[1], 0x00);

    // A description that lies about its sizes is refused.
    write("OptionBytesXML/VexaMerlin.xml", QByteArray(description).replace("length=\"16\"", "length=\"1\""));
    error.clear();
    EXPECT_FALSE(simConfigForEntry(e, &cfg, &error));
    EXPECT_NE(error.find("VexaM421Test"), std::string::npos) << error;
    // There is no TearDown here, so the test itself clears the data root before the temporary
    // directory goes away.
    DataPath::setRoot(QString());
}

TEST(SimChipProgramPart, ServesADatabaseChip)
{
    Program p({"--part", "VexaG303CBT6", "--baud", "0"});
    // The program's first output line is the path of the device a host has to open.
    ASSERT_EQ(p.firstLine.rfind("/dev/", 0), 0u) << p.firstLine;
    {
        Host h(p.firstLine);
        ASSERT_TRUE(h.ok());
        EXPECT_EQ(h.xfer({0x7F}, 1), Bytes{ACK});
        EXPECT_EQ(h.xfer(cmd(0x06), 11), (Bytes{ACK, 8, 0x56, 0x04, 0x0B, 0x01, 0x0B, 0x30, 0x00, 0x63, ACK}));
        // Four bytes from 0x1FFFF7E0 take in both size registers: 128 KB of flash, then 32 KB of
        // SRAM, each low byte first.
        EXPECT_EQ(h.steps({cmd(0x11), addr(0x1FFFF7E0), {0x03, 0xFC}}, 5), (Bytes{ACK, ACK, ACK, 128, 0, 32, 0}));
    }
    EXPECT_EQ(p.finish(SIGTERM), 0);

    // A part must be known and not empty, and it excludes the options that describe a chip by
    // hand, whichever comes first on the command line.
    const std::vector<std::vector<std::string>> bad = {
        {"--part", "VexaNoSuchPart"},
        {"--part", ""},
        {"--part", "VexaG303CBT6", "--flash-kb", "16"},
        {"--id", "01", "--part", "VexaG303CBT6"},
    };
    for (const auto& args : bad) {
        Program q(args);
        // A refused command line prints no device path, so a script cannot mistake an error for a
        // port, and the exit status is 2.
        EXPECT_TRUE(q.firstLine.empty());
        EXPECT_EQ(q.finish(0), 2) << args[1];
    }
}

} // namespace

TEST_F(SimChipDatabase, AesKeyChipsGetOneTimeBlocksAndKeySlots)
{
    // secretFrom and secretTo are byte offsets within the block, such as 16 and 32; equal values
    // mean that it holds no secret range.
    struct Expect {
        uint32_t address;
        SimOneTime kind;
        uint32_t secretFrom, secretTo;
    };
    struct Case {
        const char* part;
        uint32_t optionBase;
        uint32_t spcOffset;
        std::vector<Expect> blocks;
    };
    const std::vector<Case> cases = {
        {"VexaQ743ZIT6", 0x5200201Cu, 1,
         {{0x40022814u, SimOneTime::SetBits, 16, 32}, {0x52002068u, SimOneTime::None, 12, 24}}},
        {"VexaQ730VBT6", 0x5200201Cu, 1,
         {{0x4002281Cu, SimOneTime::SetBits, 16, 32}, {0x52002068u, SimOneTime::None, 12, 24}}},
        {"VexaC581VGT6", 0x5200201Cu, 1,
         {{0x1FFF02C0u, SimOneTime::ClearBits, 0, 0}, {0x5200220Cu, SimOneTime::SetBits, 0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.part);
        const SimChipConfig cfg = configFor(c.part);
        EXPECT_EQ(cfg.optionByteBase, c.optionBase);
        EXPECT_EQ(cfg.spcOffset, c.spcOffset);
        EXPECT_EQ(cfg.spcUnprotected, 0xAA);
        EXPECT_EQ(cfg.optionBytes.at(c.spcOffset), 0xAA);
        for (const Expect& e : c.blocks) {
            // Blocks are found by address, so neither their order nor further blocks in the
            // configuration matter.
            const auto it = std::find_if(cfg.extraOptionBlocks.begin(), cfg.extraOptionBlocks.end(),
                                         [&](const SimOptionBlock& b) { return b.address == e.address; });
            // Stops before the iterator is dereferenced when the block is absent.
            ASSERT_NE(it, cfg.extraOptionBlocks.end()) << std::hex << e.address;
            EXPECT_EQ(it->oneTime, e.kind) << std::hex << e.address;
            EXPECT_EQ(it->secretFrom, e.secretFrom);
            EXPECT_EQ(it->secretTo, e.secretTo);
        }
    }
    // Other series keep plain blocks.
    for (const SimOptionBlock& b : configFor("VexaR403CCT6").extraOptionBlocks) {
        EXPECT_EQ(b.oneTime, SimOneTime::None);
        EXPECT_EQ(b.secretFrom, b.secretTo);
    }
}
