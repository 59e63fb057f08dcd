// The serial boot-loader protocol end to end: the real COMInterface on a
// pseudo-terminal, a simulated chip's boot loader on the master side.
#include "tests/common/TestTimeouts.h"
#include "link/COMInterface.h"
#include "protocol/ProtocolGlobals.h"
#include "protocol/UART_BLProtocol.h"
#include "tools/simchip/SimSerialBootloader.h"
#include "tools/simchip/SimTarget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <random>

namespace {

using Bytes = std::vector<uint8_t>;
// Page n starts at kFlash + n * kPage, so page 3 is at 0x08000C00. The tests compute every flash
// address this way, so kPage has to equal the page size of the simulated chip.
constexpr uint32_t kFlash = 0x08000000u;
constexpr uint32_t kPage = 1024u;
// The serial series codes that pick each erase command.
constexpr int kEraseSeries = 0;     // Erase (0x43)
constexpr int kExtendedSeries = 2;  // Extended Erase (0x44)

// The C++ standard fixes the output of mt19937, so a seed gives the same bytes on every platform
// and a failure can be repeated. Each byte is the low eight bits of one draw.
Bytes pattern(size_t n, uint32_t seed)
{
    std::mt19937 gen(seed);
    Bytes b(n);
    for (auto& x : b)
        x = static_cast<uint8_t>(gen());
    return b;
}

// Holds one simulated chip, its boot loader and the protocol object under test. A test calls
// startChip first, then connect, then drives proto. It checks the outcome through chip, which
// looks at the memory directly and not over the serial link.
class SimSerial : public ::testing::Test {
protected:
    // Starts the chip and opens the protocol's own serial link on its pseudo-terminal.
    void startChip(const SimChipConfig& cfg = SimChipConfig(), int timeoutMs = kTestTimeoutMs)
    {
        // The boot loader is built on a reference to the chip, so the chip has to exist first and
        // outlive it.
        chip = std::make_unique<SimTarget>(cfg);
        bl = std::make_unique<SimSerialBootloader>(*chip);
        std::string err;
        ASSERT_TRUE(bl->start(&err)) << err;
        proto = std::make_unique<UART_BLProtocol>(InterfaceKind::Serial);
        // com is a borrowed pointer to the transport that proto created, valid only as long as
        // proto. The cast gives null if the transport is of another kind, which the next check
        // catches.
        com = dynamic_cast<COMInterface*>(proto->transport);
        ASSERT_NE(com, nullptr);
        com->setParam({QString::fromStdString(bl->slavePath()), 115200, 8, 2, 1.0f, timeoutMs});
        ASSERT_TRUE(com->Open()) << "errno " << com->lastError();
    }

    // Returns void because the ASSERT macros need that. A failed ASSERT in a helper ends the
    // helper only, not the test that called it.
    void connect() { ASSERT_EQ(proto->BL_Connect(), 0); }

    // Writes and reads in the protocol's chunk sizes, as the chip model does.
    int writeAll(uint32_t address, const Bytes& data)
    {
        // The loop header has no step: done moves on only after a chunk succeeded. With a
        // downloadSize of 256, 600 bytes go out as 256, 256 and 88. The first non-zero status is
        // returned at once, with the earlier chunks already written. Empty data sends nothing and
        // returns 0.
        for (size_t done = 0; done < data.size();) {
            const int n = static_cast<int>(std::min<size_t>(proto->downloadSize, data.size() - done));
            const int r = proto->BL_WRITE(address + static_cast<uint32_t>(done), n, data.data() + done, 0);
            if (r != 0)
                return r;
            done += static_cast<size_t>(n);
        }
        return 0;
    }
    // The size of out sets how much is read, so the caller sizes it beforehand. On a failure the
    // chunks already read stay in out and the rest keeps its old content.
    int readAll(uint32_t address, Bytes& out)
    {
        for (size_t done = 0; done < out.size();) {
            const int n = static_cast<int>(std::min<size_t>(proto->uploadSize, out.size() - done));
            const int r = proto->BL_READ(address + static_cast<uint32_t>(done), n, out.data() + done);
            if (r != 0)
                return r;
            done += static_cast<size_t>(n);
        }
        return 0;
    }

    // Sets the memory through the chip model, without any protocol traffic. Tests fill with a
    // value other than the erased 0xFF so that a later erase can be seen.
    void fillPages(uint32_t firstPage, uint32_t count, uint8_t value)
    {
        ASSERT_TRUE(chip->poke(kFlash + firstPage * kPage, Bytes(count * kPage, value)));
    }
    // True only if the whole page is erased. False means that at least one byte is not.
    bool pageErased(uint32_t page) const { return chip->isErased(kFlash + page * kPage, kPage); }

    // The order of these members matters. They are destroyed in reverse, so proto goes first, then
    // bl, then the chip that bl refers to.
    std::unique_ptr<SimTarget> chip;
    std::unique_ptr<SimSerialBootloader> bl;
    std::unique_ptr<UART_BLProtocol> proto;  // closes the port before the chip stops
    COMInterface* com = nullptr;
};

} // namespace

TEST_F(SimSerial, ConnectListAndIdentify)
{
    SimChipConfig cfg;
    cfg.id = {0x04, 0x10, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    startChip(cfg);
    EXPECT_EQ(proto->BL_Connect(), 0);
    // Again: the boot loader answers NACK, which means it is already in sync.
    EXPECT_EQ(proto->BL_Connect(), 0);
    EXPECT_EQ(proto->BL_GetCommand(), 0);
    EXPECT_EQ(proto->BL_CheckEraseCommand(), 1);

    uchar id[8] = {};
    ASSERT_EQ(proto->BL_GetID(id), 0);
    EXPECT_EQ(Bytes(id, id + 8), cfg.id);

    // Get Version through the raw exchange.
    const uchar cmd[2] = {0x01, 0xFE};
    uchar reply[8] = {};
    int n = 5;
    // This call reports success as 1, while the BL_ methods used here return 0. The second command
    // byte is the complement of the first: 0x01 ^ 0xFF = 0xFE. n passes in the five bytes wanted
    // and is checked again afterwards.
    EXPECT_EQ(proto->SendAndReceive(cmd, 2, reply, &n), 1);
    EXPECT_EQ(n, 5);
    // The version byte and two more bytes stand between two acknowledge bytes, 0x79.
    EXPECT_EQ(Bytes(reply, reply + 5), (Bytes{0x79, cfg.bootLoaderVersion, 0x00, 0x00, 0x79}));
}

TEST_F(SimSerial, ChipWithoutEraseCommandsSaysSo)
{
    SimChipConfig cfg;
    // The list holds neither 0x43 nor 0x44, so the check below returns 0, where a chip with the
    // default list gives 1.
    cfg.commands = {0x00, 0x01, 0x02, 0x06, 0x11, 0x21, 0x31, 0x63, 0x73, 0x82, 0x92};
    startChip(cfg);
    connect();
    EXPECT_EQ(proto->BL_CheckEraseCommand(), 0);
}

TEST_F(SimSerial, UnalignedOddWritesAcrossPagesReadBackEqual)
{
    startChip();
    connect();
    // One frame across a page boundary, starting off a word boundary.
    const Bytes small{0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07};
    // The frame covers 0x080003FD to 0x08000403: three bytes at the end of page 0 and four at the
    // start of page 1.
    ASSERT_EQ(proto->BL_WRITE(kFlash + kPage - 3, 7, small.data(), 0), 0);
    Bytes back(7);
    ASSERT_EQ(proto->BL_READ(kFlash + kPage - 3, 7, back.data()), 0);
    EXPECT_EQ(back, small);

    // Many chunks over several pages: odd start and odd length.
    const uint32_t start = kFlash + 3 * kPage - 333;
    const Bytes data = pattern(2 * kPage + 201, 7);
    ASSERT_EQ(writeAll(start, data), 0);
    Bytes read(data.size());
    ASSERT_EQ(readAll(start, read), 0);
    EXPECT_EQ(read, data);
    // Looks at the chip's memory directly as well. An address error made alike by writing and
    // reading would cancel out in the read-back above.
    EXPECT_EQ(chip->peek(start, data.size()), data);
    // The fill that rounds the last frame up to whole words left the flash erased.
    EXPECT_TRUE(chip->isErased(start + static_cast<uint32_t>(data.size()), 3));
    // The bytes just below the odd start must be untouched too, which shows that the write was not
    // moved down to a word boundary.
    EXPECT_TRUE(chip->isErased(start - 16, 16));

    // Full-size frames at both ends of what one count byte carries.
    const Bytes one{0x5A};
    ASSERT_EQ(proto->BL_WRITE(kFlash + 40 * kPage + 1, 1, one.data(), 0), 0);
    const Bytes big = pattern(256, 9);
    ASSERT_EQ(proto->BL_WRITE(kFlash + 41 * kPage, 256, big.data(), 0), 0);
    Bytes big2(256);
    // A read sends its length minus one, as the traffic test below shows with 0x01 for two bytes.
    // 256 therefore goes out as 0xFF, the largest value a byte holds, and the single byte read
    // below as 0x00.
    ASSERT_EQ(proto->BL_READ(kFlash + 41 * kPage, 256, big2.data()), 0);
    EXPECT_EQ(big2, big);
    Bytes one2(1);
    ASSERT_EQ(proto->BL_ReadBlock(kFlash + 40 * kPage + 1, 1, one2.data()), 0);
    EXPECT_EQ(one2, one);
}

TEST_F(SimSerial, WriteWithoutEraseShowsAsDifferentData)
{
    startChip();
    connect();
    fillPages(5, 1, 0x0F);
    const Bytes data{0xF0, 0xF0, 0xF0, 0xF0};
    ASSERT_EQ(proto->BL_WriteBlock(kFlash + 5 * kPage, 4, data.data()), 0);
    Bytes back(4);
    ASSERT_EQ(proto->BL_READ(kFlash + 5 * kPage, 4, back.data()), 0);
    // Programming can only clear bits, so old and new data combine as 0x0F & 0xF0 = 0x00. The
    // write itself still returns 0, and only reading back shows the difference.
    EXPECT_EQ(back, Bytes(4, 0x00));
}

namespace {

// One erase call and what it may change. configure and extra can be null and are then skipped, but
// op has to be set. The page lists are samples, chosen at the ends of the flash and next to the
// boundaries that matter.
struct EraseCase {
    const char* name;
    std::function<void(SimChipConfig&)> configure;
    std::function<int(UART_BLProtocol&)> op;
    std::vector<uint32_t> erasedPages;   // main-flash pages expected erased
    std::vector<uint32_t> intactPages;   // main-flash pages expected untouched
    std::function<bool(SimTarget&)> extra; // further checks (other regions)
};

// GoogleTest finds this overload by the type of its argument and prints the case name in its
// messages. It has to stay in the namespace of EraseCase to be found.
void PrintTo(const EraseCase& c, std::ostream* os) { *os << c.name; }

// Data flash begins 512 KiB above kFlash, well clear of the 128 main pages, which end at
// 0x08020000.
constexpr uint32_t kDataFlash = 0x08080000u;
constexpr uint32_t kRram = 0x10000000u;

// Both extra regions start filled with 0x00, so an erase that reaches them by mistake shows up
// just like a wanted one.
void withRegions(SimChipConfig& cfg)
{
    cfg.bank0Pages = 64;  // 128 pages: two banks of 64
    SimRegion df;
    df.kind = SimRegionKind::DataFlash;
    df.base = kDataFlash;
    df.size = 4096;
    df.fill = 0x00;
    SimRegion rram;
    rram.kind = SimRegionKind::Rram;
    rram.base = kRram;
    rram.size = 2048;
    rram.fill = 0x00;
    cfg.regions = {df, rram};
}

bool regionErased(SimTarget& t, uint32_t base, size_t n) { return t.isErased(base, n); }
// Full means that every byte still has its 0x00 fill. One changed byte makes this false, so it is
// stricter than asking whether the region is not erased.
bool regionFull(SimTarget& t, uint32_t base, size_t n) { return t.peek(base, n) == Bytes(n, 0x00); }

class EraseForms : public SimSerial, public ::testing::WithParamInterface<EraseCase> {};

} // namespace

TEST_P(EraseForms, ErasesWhatItNamesAndNothingElse)
{
    const EraseCase& c = GetParam();
    SimChipConfig cfg;
    withRegions(cfg);
    // Calling an empty std::function throws, so optional hooks are tested first.
    if (c.configure)
        c.configure(cfg);
    startChip(cfg);
    connect();
    // Fills all of main flash after connecting and just before the operation, so a page found
    // erased below can only come from that operation.
    fillPages(0, chip->pageCount(), 0x00);
    EXPECT_EQ(c.op(*proto), 0);
    for (uint32_t p : c.erasedPages)
        EXPECT_TRUE(pageErased(p)) << "page " << p;
    for (uint32_t p : c.intactPages)
        EXPECT_FALSE(pageErased(p)) << "page " << p;
    if (c.extra) {
        EXPECT_TRUE(c.extra(*chip));
    }
}

// Pages 63 and 64 lie on either side of the bank boundary, and 0 and 127 are the ends of the
// flash. Several cases also check a region that must not change: the mass erase with Erase and the
// RRAM erase both leave data flash filled. The last argument turns the case name into the test
// name, so names must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Serial, EraseForms,
    ::testing::Values(
        EraseCase{"page_with_erase", nullptr,
                  [](UART_BLProtocol& p) { return p.BL_ErasePage(kFlash + 2 * kPage, 2, kEraseSeries); },
                  {2}, {0, 1, 3, 127}, nullptr},
        EraseCase{"page_with_extended_erase", nullptr,
                  [](UART_BLProtocol& p) { return p.BL_ErasePage(kFlash + 100 * kPage, 100, kExtendedSeries); },
                  {100}, {0, 99, 101}, nullptr},
        EraseCase{"mass_with_erase", nullptr, [](UART_BLProtocol& p) { return p.BL_MassErase(23); }, {0, 63, 64, 127},
                  {}, [](SimTarget& t) { return regionFull(t, kDataFlash, 4096); }},
        EraseCase{"mass_with_extended_erase", nullptr, [](UART_BLProtocol& p) { return p.BL_MassErase(40); },
                  {0, 63, 64, 127}, {}, nullptr},
        EraseCase{"bank0", nullptr, [](UART_BLProtocol& p) { return p.BL_EraseBank0(kEraseSeries); }, {0, 63},
                  {64, 127}, nullptr},
        EraseCase{"bank1", nullptr, [](UART_BLProtocol& p) { return p.BL_EraseBank1(kEraseSeries); }, {64, 127},
                  {0, 63}, nullptr},
        EraseCase{"data_flash", nullptr, [](UART_BLProtocol& p) { return p.BL_EraseDFlash(kExtendedSeries); }, {},
                  {0, 127}, [](SimTarget& t) { return regionErased(t, kDataFlash, 4096); }},
        EraseCase{"all_flash", nullptr, [](UART_BLProtocol& p) { return p.BL_EraseAllFlash(kExtendedSeries); },
                  {0, 127}, {}, [](SimTarget& t) { return regionErased(t, kDataFlash, 4096); }},
        EraseCase{"full_rram", nullptr, [](UART_BLProtocol& p) { return p.BL_EraseFullRRAM(kExtendedSeries); }, {},
                  {0, 127},
                  [](SimTarget& t) { return regionErased(t, kRram, 2048) && regionFull(t, kDataFlash, 4096); }}),
    [](const ::testing::TestParamInfo<EraseCase>& info) { return std::string(info.param.name); });

TEST_F(SimSerial, ErasePageAbove255WithEraseIsRefusedNotWrapped)
{
    SimChipConfig cfg;
    cfg.flashSize = 512u * 1024u;  // 512 pages
    startChip(cfg);
    connect();
    // With every page filled, both a wrong erase of page 0 and a wanted one of page 256 can be
    // seen.
    fillPages(0, 512, 0x00);
    // Page 256 would go out as page 0.
    EXPECT_EQ(proto->BL_ErasePage(kFlash + 256 * kPage, 256, kEraseSeries), 20);
    EXPECT_FALSE(pageErased(0));
    EXPECT_FALSE(pageErased(256));
    // The extended command carries it.
    EXPECT_EQ(proto->BL_ErasePage(kFlash + 256 * kPage, 256, kExtendedSeries), 0);
    EXPECT_TRUE(pageErased(256));
    // 256 is 0x0100, so losing the high byte of the page number would have erased page 0 here.
    EXPECT_FALSE(pageErased(0));
}

TEST_F(SimSerial, ReadoutProtectionRefusesReadsAndItsRemovalErases)
{
    startChip();
    connect();
    // Gives the pages content, so that the erase caused by removing the protection is visible
    // further down.
    fillPages(0, 2, 0x00);
    EXPECT_EQ(proto->BL_CheckReadable(), 0);
    ASSERT_EQ(proto->BL_ReadoutProtect(), 0);
    EXPECT_TRUE(chip->isReadProtected());
    // The tests connect again after each protection change before they send another command.
    connect();
    uchar buf[4];
    // A read refused by protection has its own status, 36, while the refused writes and erases in
    // these tests give 20.
    EXPECT_EQ(proto->BL_READ(kFlash, 4, buf), 36);
    // 0 means readable and 1 means protected, the reverse of what a yes or no answer would
    // suggest.
    EXPECT_EQ(proto->BL_CheckReadable(), 1);

    ASSERT_EQ(proto->BL_ReadoutUnprotect(), 0);
    EXPECT_FALSE(chip->isReadProtected());
    EXPECT_TRUE(pageErased(0));
    connect();
    ASSERT_EQ(proto->BL_READ(kFlash, 4, buf), 0);
    // The old 0x00 bytes are gone: reading is allowed again, but only erased flash is left to
    // read.
    EXPECT_EQ(Bytes(buf, buf + 4), Bytes(4, 0xFF));
}

TEST_F(SimSerial, WriteProtectionGuardsPagesUntilRemoved)
{
    startChip();
    connect();
    const uchar groups[1] = {0};  // the first group of pages
    // The first argument is the number of entries in groups and has to match the array.
    ASSERT_EQ(proto->BL_WriteProtect(1, groups), 0);
    EXPECT_TRUE(chip->isPageWriteProtected(0));
    connect();
    const Bytes data{1, 2, 3, 4};
    EXPECT_EQ(proto->BL_WRITE(kFlash, 4, data.data(), 0), 20);
    // The status alone would not show whether some bytes were programmed before the refusal, so
    // the flash is checked as well.
    EXPECT_TRUE(chip->isErased(kFlash, 4));

    ASSERT_EQ(proto->BL_WriteUnprotect(), 0);
    EXPECT_FALSE(chip->isPageWriteProtected(0));
    connect();
    EXPECT_EQ(proto->BL_WRITE(kFlash, 4, data.data(), 0), 0);
    EXPECT_EQ(chip->peek(kFlash, 4), data);
}

TEST_F(SimSerial, CnvmWriteProtection)
{
    SimChipConfig cfg;
    SimRegion rram;
    rram.kind = SimRegionKind::Rram;
    rram.base = kRram;
    rram.size = 4096;
    // 4096 bytes in pages of 512 give eight pages, numbered 0 to 7.
    rram.pageSize = 512;
    cfg.regions = {rram};
    // One more byte pair after WRP0..WRP3 guards the CNVM pages (0xFF: none protected).
    cfg.optionBytes.push_back(0xFF);
    cfg.optionBytes.push_back(0x00);
    // The pair pushed above lies at offset 16 only while the default option bytes are sixteen
    // long. If that default changes, this offset has to follow.
    cfg.cnvmWrpOffsets = {16};
    cfg.commands.push_back(0x65);
    cfg.commands.push_back(0x75);
    startChip(cfg);
    connect();
    const uchar groups[2] = {1, 2};
    ASSERT_EQ(proto->BL_WriteProtectCNVM(2, groups), 0);
    EXPECT_TRUE(chip->isCnvmPageWriteProtected(1));
    EXPECT_TRUE(chip->isCnvmPageWriteProtected(2));
    // Page 0 was not in the list, so this catches numbers that are off by one or a count taken for
    // a page.
    EXPECT_FALSE(chip->isCnvmPageWriteProtected(0));
    connect();
    ASSERT_EQ(proto->BL_WriteUnprotectCNVM(), 0);
    EXPECT_FALSE(chip->isCnvmPageWriteProtected(1));
}

TEST_F(SimSerial, SingleAcknowledgeProtectionCommands)
{
    SimChipConfig cfg;
    cfg.singleAckProtection = true;
    startChip(cfg);
    connect();
    fillPages(0, 1, 0x00);
    ASSERT_EQ(proto->BL_ReadoutProtectSingleAck(), 0);
    EXPECT_TRUE(chip->isReadProtected());
    connect();
    ASSERT_EQ(proto->BL_ReadoutUnprotectSingleAck(), 0);
    EXPECT_FALSE(chip->isReadProtected());
    EXPECT_TRUE(pageErased(0));
    connect();
    const uchar groups[1] = {3};
    // Setting write protection uses the ordinary call even on this chip. The other three
    // protection commands here go through their single-acknowledge forms.
    ASSERT_EQ(proto->BL_WriteProtect(1, groups), 0);
    connect();
    ASSERT_EQ(proto->BL_WriteUnprotectSingleAck(), 0);
    // Group 3 is checked through page 12, the first page of that group at four pages to a group: 3
    // * 4 = 12.
    EXPECT_FALSE(chip->isPageWriteProtected(12));
}

TEST_F(SimSerial, GoLeavesTheBootLoader)
{
    startChip();
    connect();
    ASSERT_EQ(proto->BL_JumpToRun(kFlash + 0x100), 0);
    EXPECT_TRUE(bl->hasJumped());
    EXPECT_EQ(bl->jumpAddress(), kFlash + 0x100);
    EXPECT_FALSE(bl->inBootLoader());
    // The application runs: the boot loader is silent now.
    EXPECT_EQ(proto->BL_Connect(), 20);
    // Back in the boot loader after a reset.
    bl->reset(true);
    EXPECT_EQ(proto->BL_Connect(), 0);
}

TEST_F(SimSerial, RecordsTheTrafficOfARead)
{
    startChip();
    g_TrafficRecords.clear();
    // Recording is switched on before connecting, so the synchronisation byte 0x7F is the first
    // record expected. The poke below does not use the link and leaves no record.
    g_RecordTraffic = 1;
    ASSERT_TRUE(chip->poke(kFlash, {0xDE, 0xAD}));
    connect();
    uchar buf[2];
    const int r = proto->BL_READ(kFlash, 2, buf);
    // The flag is global, so it is cleared before any check on r can end the test. Otherwise a
    // failed read would leave recording on for later tests.
    g_RecordTraffic = 0;
    ASSERT_EQ(r, 0);
    // Each record starts with its direction, 0 for sent and 1 for received. 0x11 goes with its
    // complement 0xEE. The address bytes are followed by their XOR, 0x08. The count is 2 - 1 =
    // 0x01, and its complement 0xFE is a record of its own. The last acknowledge and the two data
    // bytes arrive as one record.
    const std::vector<TrafficRecord> expected = {
        {0, 0x7F},
        {1, 0x79},
        {0, 0x11, 0xEE},
        {1, 0x79},
        {0, 0x08, 0x00, 0x00, 0x00, 0x08},
        {1, 0x79},
        {0, 0x01},
        {0, 0xFE},
        {1, 0x79, 0xDE, 0xAD},
    };
    EXPECT_EQ(g_TrafficRecords.takeAll(), expected);
}

TEST_F(SimSerial, SeveralChipsAtOnce)
{
    // Each protocol has its own link and chip; nothing crosses over.
    SimTarget chipB;
    SimSerialBootloader blB(chipB);
    std::string err;
    ASSERT_TRUE(blB.start(&err)) << err;
    startChip();
    // Declared after chipB and blB so that it is destroyed before them, the same order as in the
    // fixture.
    UART_BLProtocol protoB(InterfaceKind::Serial);
    auto* comB = dynamic_cast<COMInterface*>(protoB.transport);
    comB->setParam({QString::fromStdString(blB.slavePath()), 115200, 8, 2, 1.0f, kTestTimeoutMs});
    ASSERT_TRUE(comB->Open());
    connect();
    ASSERT_EQ(protoB.BL_Connect(), 0);
    // Both chips get different data at the same address, and both links are open before either
    // write. A frame sent to the wrong chip would therefore leave the wrong bytes in one of them.
    const Bytes a{1, 1, 1, 1};
    const Bytes b{2, 2, 2, 2};
    ASSERT_EQ(proto->BL_WRITE(kFlash, 4, a.data(), 0), 0);
    ASSERT_EQ(protoB.BL_WRITE(kFlash, 4, b.data(), 0), 0);
    EXPECT_EQ(chip->peek(kFlash, 4), a);
    EXPECT_EQ(chipB.peek(kFlash, 4), b);
}

// ---- faults: each step of each command refused, silent, or garbled ----

namespace {

// What a fault leaves in flash at 0x08000000.
enum class AfterFault {
    NotChecked,
    Erased,        // a refused write changed nothing
    ErasedOrData,  // nothing or exactly the data, never a mix
    Kept,          // the pattern written before the fault survives: nothing was erased
};

// One fault and the status that the operation must return under it. connectFirst is false where op
// is the connect itself. flash also decides whether the test writes a pattern before the fault.
struct FaultCase {
    const char* name;
    SimFault fault;
    bool connectFirst;
    std::function<int(UART_BLProtocol&)> op;
    int expected;
    AfterFault flash;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

// Builds a fault in one expression for the table below. By default it strikes the first match and
// keeps no bytes. A code of -1 matches any command, and nth 0 is used where the fault has to go on
// through repeated attempts.
SimFault fault(SimFaultAction action, SimStep step, int code, Bytes bytes = {}, int nth = 1, int keep = 0)
{
    SimFault f;
    f.action = action;
    f.step = step;
    f.commandCode = code;
    f.bytes = std::move(bytes);
    f.nth = nth;
    f.keepBytes = keep;
    return f;
}

const Bytes kFour{1, 2, 3, 4};
const uchar kGroups[1] = {0};
// Shared target for reads whose content is not looked at, only their status.
uchar g_scratch[300];

int doRead(UART_BLProtocol& p) { return p.BL_READ(kFlash, 16, g_scratch); }
// Writes the same four bytes at the same address that the test below uses to build its expected
// flash content.
int doWrite(UART_BLProtocol& p) { return p.BL_WRITE(kFlash, 4, kFour.data(), 0); }

class Faults : public SimSerial, public ::testing::WithParamInterface<FaultCase> {};

using A = SimFaultAction;
using S = SimStep;

} // namespace

// The refusal at each step, byte for byte, is in the byte table; here each
// fault comes over a real line from the simulated chip, and what it leaves in
// flash is checked where the operation could change it.
TEST_P(Faults, GiveTheExpectedStatus)
{
    const FaultCase& c = GetParam();
    startChip();
    // This local hides the pattern function inside the test.
    const Bytes pattern(16, 0x5A);
    // Only the Kept cases need content beforehand. The other checked cases rely on a new chip
    // starting with erased flash.
    if (c.flash == AfterFault::Kept) {
        ASSERT_TRUE(chip->poke(kFlash, pattern));
    }
    if (c.connectFirst) {
        connect();
    }
    // Added after connecting, so the synchronisation cannot use up a fault meant for the next
    // command.
    bl->addFault(c.fault);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(c.op(*proto), c.expected);
    // Bounded by the time-outs, never a hang.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    const Bytes now = chip->peek(kFlash, 16);
    // What flash holds if the write went through: 1, 2, 3, 4 and then twelve erased bytes.
    Bytes written(16, 0xFF);
    std::copy(kFour.begin(), kFour.end(), written.begin());
    switch (c.flash) {
    case AfterFault::NotChecked:
        break;
    case AfterFault::Erased:
        EXPECT_TRUE(chip->isErased(kFlash, 16));
        break;
    case AfterFault::ErasedOrData:
        // When the answer is lost or garbled, status 20 does not tell whether the data was
        // programmed. Both outcomes are accepted, but not a partial write.
        EXPECT_TRUE(chip->isErased(kFlash, 16) || now == written);
        break;
    case AfterFault::Kept:
        EXPECT_EQ(now, pattern);
        break;
    }
}

// The step says how far a command gets before the fault strikes. A write refused at any step must
// leave flash erased, while one that falls silent after its data may have been programmed. The
// synchronisation case ends with 18 and all others with 20.
INSTANTIATE_TEST_SUITE_P(
    Serial, Faults,
    ::testing::Values(
        // Synchronisation: 00 then garbage until the attempts run out.
        FaultCase{"sync_00_then_garbage", fault(A::Garbage, S::AfterCommand, 0x7F, {0x00, 0x42}, 0), false,
                  [](UART_BLProtocol& p) { return p.BL_Connect(); }, 18, AfterFault::NotChecked},
        // GET and Get ID
        FaultCase{"get_stray_byte", fault(A::StrayByte, S::AfterCommand, 0x00, {0x00}), true,
                  [](UART_BLProtocol& p) { return p.BL_GetCommand(); }, 20, AfterFault::NotChecked},
        FaultCase{"get_id_silent", fault(A::Silence, S::AfterData, 0x06), true,
                  [](UART_BLProtocol& p) { return p.BL_GetID(g_scratch); }, 20, AfterFault::NotChecked},
        // Read Memory
        FaultCase{"read_stray_byte", fault(A::StrayByte, S::AfterCommand, 0x11, {0x00}), true, doRead, 20,
                  AfterFault::NotChecked},
        FaultCase{"read_garbage_data", fault(A::Garbage, S::AfterData, 0x11), true, doRead, 20, AfterFault::NotChecked},
        FaultCase{"read_line_dropped", fault(A::DropLine, S::AfterData, 0x11, {}, 1, 4), true, doRead, 20,
                  AfterFault::NotChecked},
        // Write Memory
        FaultCase{"write_refused", fault(A::Nack, S::AfterCommand, 0x31), true, doWrite, 20, AfterFault::Erased},
        FaultCase{"write_refused_address", fault(A::Nack, S::AfterAddress, 0x31), true, doWrite, 20,
                  AfterFault::Erased},
        FaultCase{"write_refused_data", fault(A::Nack, S::AfterData, 0x31), true, doWrite, 20, AfterFault::Erased},
        FaultCase{"write_silent", fault(A::Silence, S::AfterData, 0x31), true, doWrite, 20, AfterFault::ErasedOrData},
        FaultCase{"write_stray_byte", fault(A::StrayByte, S::AfterAddress, 0x31, {0x00}), true, doWrite, 20,
                  AfterFault::ErasedOrData},
        FaultCase{"write_line_dropped", fault(A::DropLine, S::AfterAddress, 0x31), true, doWrite, 20,
                  AfterFault::Erased},
        // Erase, Extended Erase: a refusal erases nothing
        FaultCase{"erase_refused", fault(A::Nack, S::AfterCommand, 0x43), true,
                  [](UART_BLProtocol& p) { return p.BL_ErasePage(kFlash, 0, kEraseSeries); }, 20, AfterFault::Kept},
        FaultCase{"erase_refused_pages", fault(A::Nack, S::AfterData, 0x43), true,
                  [](UART_BLProtocol& p) { return p.BL_ErasePage(kFlash, 0, kEraseSeries); }, 20, AfterFault::Kept},
        FaultCase{"mass_erase_silent", fault(A::Silence, S::AfterData, 0x43), true,
                  [](UART_BLProtocol& p) { return p.BL_MassErase(kEraseSeries); }, 20, AfterFault::NotChecked},
        FaultCase{"extended_erase_refused", fault(A::Nack, S::AfterCommand, 0x44), true,
                  [](UART_BLProtocol& p) { return p.BL_ErasePage(kFlash, 0, kExtendedSeries); }, 20,
                  AfterFault::Kept},
        FaultCase{"extended_erase_refused_pages", fault(A::Nack, S::AfterData, 0x44), true,
                  [](UART_BLProtocol& p) { return p.BL_ErasePage(kFlash, 0, kExtendedSeries); }, 20,
                  AfterFault::Kept},
        FaultCase{"extended_mass_erase_refused", fault(A::Nack, S::AfterData, 0x44), true,
                  [](UART_BLProtocol& p) { return p.BL_MassErase(kExtendedSeries); }, 20, AfterFault::Kept},
        // Protection: a refused removal of read protection erases nothing
        FaultCase{"readout_unprotect_refused", fault(A::Nack, S::AfterCommand, 0x92), true,
                  [](UART_BLProtocol& p) { return p.BL_ReadoutUnprotect(); }, 20, AfterFault::Kept},
        FaultCase{"readout_unprotect_second_refused", fault(A::Nack, S::AfterData, 0x92), true,
                  [](UART_BLProtocol& p) { return p.BL_ReadoutUnprotect(); }, 20, AfterFault::Kept},
        FaultCase{"write_unprotect_refused", fault(A::Nack, S::AfterData, 0x73), true,
                  [](UART_BLProtocol& p) { return p.BL_WriteUnprotect(); }, 20, AfterFault::NotChecked},
        // Any command refused, by count
        FaultCase{"next_command_refused", fault(A::Nack, S::AfterCommand, -1), true, doWrite, 20, AfterFault::Erased}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// An answer the loader sent twice (an echo on the line) is never taken for
// the next command's answers: a read that follows returns the chip's bytes
// or fails, never bytes shifted by the extra one.
TEST_F(SimSerial, RepeatedAnswerNeverShiftsTheNextRead)
{
    const SimStep steps[] = {SimStep::AfterCommand, SimStep::AfterAddress, SimStep::AfterData};
    for (SimStep step : steps) {
        // Adds the step number to any failure message, as all three rounds run the same lines.
        SCOPED_TRACE(static_cast<int>(step));
        startChip();
        connect();
        const Bytes data = pattern(256, 7);
        SimFault f;
        f.action = SimFaultAction::Repeat;
        f.step = step;
        f.commandCode = 0x31;
        bl->addFault(f);
        // The repeated answer belongs to this write, which still has to succeed. The extra bytes
        // can only do harm in the reads that follow.
        ASSERT_EQ(proto->BL_WRITE(kFlash, 256, data.data(), 0), 0);
        for (int len : {16, 256}) {
            Bytes got(size_t(len), 0);
            // A failed read is accepted here. The only wrong outcome is status 0 with bytes that
            // differ from what was written.
            if (proto->BL_READ(kFlash, len, got.data()) == 0) {
                EXPECT_EQ(got, Bytes(data.begin(), data.begin() + len)) << "a read reported done with other bytes";
            }
        }
        // The connection is usable again.
        Bytes again(256, 0);
        ASSERT_EQ(readAll(kFlash, again), 0);
        EXPECT_EQ(again, data);
        // Closes the port before the boot loader stops, as the fixture's destruction does. It also
        // has to happen before the next round, because startChip replaces the chip while the old
        // boot loader object still refers to it. com is not valid again until startChip sets it.
        proto.reset();
        bl->stop();
    }
}
