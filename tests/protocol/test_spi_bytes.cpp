// The SPI boot-loader protocol's exact bytes: every frame, poll, dummy byte
// and acknowledge of each operation against a scripted link.
#include "protocol/ProtocolGlobals.h"
#include "protocol/SPI_BLProtocol.h"
#include "tests/protocol/RecordingLink.h"

#include "link/QzUSBAdapter2SPI_Interface.h"
#include "platform/Sleep.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace {

using Bytes = std::vector<unsigned char>;
using Chunks = std::vector<Bytes>;

// Sleeps are recorded, not slept.
struct SleepRecorder {
    // Requested pauses in milliseconds, in call order; ConnectSettlesAfterTheAnswer reads them
    // back.
    std::vector<int> pauses;
    // The hook captures this, so the recorder has to stay at one address while the hook is set.
    SleepRecorder()
    {
        Sleep::setHook([this](int ms) { pauses.push_back(ms); });
    }
    // An empty hook replaces the lambda, which would otherwise point at a destroyed recorder once
    // the test ends.
    ~SleepRecorder() { Sleep::setHook({}); }
};

struct Row {
    const char* name;
    Chunks answers;                                   // what the slave clocks back, chunk by chunk
    std::function<int(SPI_BLProtocol&)> action;
    // In this table 0 stands for success and 20 for a refused input or a failed exchange.
    int result;
    Bytes sent;                                       // every byte the host clocked out on writes
};

class SpiBytes : public ::testing::Test {
protected:
    // Builds a fresh protocol on a fresh recording link. gtest calls it once per test and run()
    // calls it again for each row. The fixture never deletes link, it just keeps the pointer to
    // script answers and read back the events.
    void SetUp() override
    {
        proto = std::make_unique<SPI_BLProtocol>(InterfaceKind::UsbAdapter);
        link = new RecordingLink();
        proto->ReplaceTransport(link);
    }

    // The second SetUp() drops the answers and events of the row before, so a row that stops early
    // cannot feed its leftovers to the next one.
    void run(const Row& row)
    {
        SCOPED_TRACE(row.name);
        SetUp();
        link->answer(row.answers);
        EXPECT_EQ(row.action(*proto), row.result);
        // Compares the written bytes alone; the dummy bytes and polls happen on reads and are
        // checked in ReadKeepsTheDataAfterTheDummyByte.
        EXPECT_EQ(link->sent(), row.sent);
    }

    // Declared before proto so that it is destroyed after it: the hook stays in place for as long
    // as the protocol object lives.
    SleepRecorder sleeps;
    std::unique_ptr<SPI_BLProtocol> proto;
    RecordingLink* link = nullptr;
};

// Sixteen bytes are enough for the 4-byte reads and the IDs. The rows that pass 256 or 257 with
// this buffer must be refused before it is touched, or they would run past its end.
uchar g_buf[16];

} // namespace

TEST_F(SpiBytes, FramesPerOperation)
{
    // The write row sends count - 1 = 0x02, then these bytes, then the XOR of all four: 0x02 ^
    // 0xA1 ^ 0xB2 ^ 0xC3 = 0xD2.
    const uchar three[3] = {0xA1, 0xB2, 0xC3};
    const uchar sectors[2] = {0x01, 0x02};
    // A command goes out as 0x5A, code, complement. After the slave's 0x79 the host writes 0x79
    // back before its next step; after 0x1F it stops without that byte. Erase page 5 shows the
    // rest: 00 00 is the page count minus one, 00 05 the page, 05 the XOR. An empty sent list
    // means the input was refused before any write.
    const std::vector<Row> rows = {
        {"connect, ACK after filler", {{0xA5}, {0xA5}, {0x79}}, [](SPI_BLProtocol& p) { return p.BL_Connect(); }, 0,
         {0x5A, 0x79}},
        {"connect, NACK: already synchronised", {{0x1F}}, [](SPI_BLProtocol& p) { return p.BL_Connect(); }, 0,
         {0x5A}},
        {"mass erase", {{0x79}, {0xA5, 0x79}}, [](SPI_BLProtocol& p) { return p.BL_MassErase(2); }, 0,
         {0x5A, 0x44, 0xBB, 0x79, 0xFF, 0xFF, 0x00, 0x79}},
        {"bank 1 erase", {{0x79}, {0x79}}, [](SPI_BLProtocol& p) { return p.BL_EraseBank1(2); }, 0,
         {0x5A, 0x44, 0xBB, 0x79, 0xFF, 0xFD, 0x02, 0x79}},
        {"data-flash erase", {{0x79}, {0x79}}, [](SPI_BLProtocol& p) { return p.BL_EraseDFlash(2); }, 0,
         {0x5A, 0x44, 0xBB, 0x79, 0xFF, 0xFA, 0x05, 0x79}},
        {"erase page 5", {{0x79}, {0x79}}, [](SPI_BLProtocol& p) { return p.BL_ErasePage(0, 5, 2); }, 0,
         {0x5A, 0x44, 0xBB, 0x79, 0x00, 0x00, 0x00, 0x05, 0x05, 0x79}},
        {"erase a page past 16 bits", {}, [](SPI_BLProtocol& p) { return p.BL_ErasePage(0, 0x10005, 2); }, 20, {}},
        {"erase refused", {{0x1F}}, [](SPI_BLProtocol& p) { return p.BL_MassErase(2); }, 20, {0x5A, 0x44, 0xBB}},
        {"read 4 at 0x08000000", {{0x79}, {0x79}, {0x79}, {0xEE, 1, 2, 3, 4}, {0xA5, 0x79}},
         [](SPI_BLProtocol& p) { return p.BL_READ(0x08000000u, 4, g_buf); }, 0,
         {0x5A, 0x11, 0xEE, 0x79, 0x08, 0x00, 0x00, 0x00, 0x08, 0x79, 0x03, 0xFC, 0x79, 0x79}},
        {"read 257", {}, [](SPI_BLProtocol& p) { return p.BL_READ(0x08000000u, 257, g_buf); }, 20, {}},
        {"read address refused", {{0x79}, {0x1F}},
         [](SPI_BLProtocol& p) { return p.BL_READ(0x08000000u, 4, g_buf); }, 20,
         {0x5A, 0x11, 0xEE, 0x79, 0x08, 0x00, 0x00, 0x00, 0x08}},
        {"write 3, no padding", {{0x79}, {0x79}, {0x79}},
         [&](SPI_BLProtocol& p) { return p.BL_WRITE(0x08000100u, 3, three, 0); }, 0,
         {0x5A, 0x31, 0xCE, 0x79, 0x08, 0x00, 0x01, 0x00, 0x09, 0x79, 0x02, 0xA1, 0xB2, 0xC3, 0x02 ^ 0xA1 ^ 0xB2 ^ 0xC3,
          0x79}},
        {"write 257", {}, [](SPI_BLProtocol& p) { return p.BL_WRITE(0x08000000u, 257, g_buf, 0); }, 20, {}},
        {"write 0", {}, [](SPI_BLProtocol& p) { return p.BL_WRITE(0x08000000u, 0, g_buf, 0); }, 20, {}},
        {"write data refused", {{0x79}, {0x79}, {0x1F}},
         [&](SPI_BLProtocol& p) { return p.BL_WRITE(0x08000000u, 3, three, 0); }, 20,
         {0x5A, 0x31, 0xCE, 0x79, 0x08, 0x00, 0x00, 0x00, 0x08, 0x79, 0x02, 0xA1, 0xB2, 0xC3,
          0x02 ^ 0xA1 ^ 0xB2 ^ 0xC3}},
        {"get ID", {{0x79}, {0xEE, 0x02, 0x04, 0x10}, {0x79}}, [](SPI_BLProtocol& p) { return p.BL_GetID(g_buf); }, 0,
         {0x5A, 0x06, 0xF9, 0x79, 0x79}},
        {"get ID with 9 bytes", {{0x79}, {0xEE, 0x09, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
         [](SPI_BLProtocol& p) { return p.BL_GetID(g_buf); }, 20, {0x5A, 0x06, 0xF9, 0x79}},
        {"readout unprotect", {{0x79}, {0xA5, 0xA5, 0x79}}, [](SPI_BLProtocol& p) { return p.BL_ReadoutUnprotect(); },
         0, {0x5A, 0x92, 0x6D, 0x79, 0x79}},
        {"readout protect", {{0x79}, {0x79}}, [](SPI_BLProtocol& p) { return p.BL_ReadoutProtect(); }, 0,
         {0x5A, 0x82, 0x7D, 0x79, 0x79}},
        {"write unprotect", {{0x79}, {0x79}}, [](SPI_BLProtocol& p) { return p.BL_WriteUnprotect(); }, 0,
         {0x5A, 0x73, 0x8C, 0x79, 0x79}},
        {"write protect 2 sectors", {{0x79}, {0x79}},
         [&](SPI_BLProtocol& p) { return p.BL_WriteProtect(2, sectors); }, 0,
         {0x5A, 0x63, 0x9C, 0x79, 0x01, 0x01, 0x02, 0x02, 0x79}},
        {"write protect 256 sectors", {}, [&](SPI_BLProtocol& p) { return p.BL_WriteProtect(256, g_buf); }, 20, {}},
        {"go", {{0x79}, {0x79}, {0x79}}, [](SPI_BLProtocol& p) { return p.BL_JumpToRun(0x08000000u); }, 0,
         {0x5A, 0x21, 0xDE, 0x79, 0x08, 0x00, 0x00, 0x00, 0x08, 0x79, 0x79}},
        {"go without the third ACK", {{0x79}, {0x79}, {0x1F}},
         [](SPI_BLProtocol& p) { return p.BL_JumpToRun(0x08000000u); }, 20,
         {0x5A, 0x21, 0xDE, 0x79, 0x08, 0x00, 0x00, 0x00, 0x08, 0x79}},
        {"slots without traffic", {},
         [](SPI_BLProtocol& p) {
             // The results are added so that one row covers four operations; each is expected to
             // return 0 without a write.
             return p.BL_WriteUnprotectCNVM() + p.BL_WriteProtectCNVM(1, g_buf) + p.BL_SetBaudRate(9600) +
                    p.BL_IapReserved19(0, 0, 0);
         },
         0, {}},
    };
    for (const Row& r : rows)
        run(r);
}

TEST_F(SpiBytes, ReadKeepsTheDataAfterTheDummyByte)
{
    // 0xEE is the dummy byte ahead of the data; it must not reach the caller's buffer.
    link->answer({{0x79}, {0x79}, {0x79}, {0xEE, 1, 2, 3, 4}, {0x79}});
    uchar buf[4] = {};
    ASSERT_EQ(proto->BL_READ(0x08000000u, 4, buf), 0);
    EXPECT_EQ(Bytes(buf, buf + 4), (Bytes{1, 2, 3, 4}));
    // One byte per poll, one dummy, then the data.
    std::vector<int> reads;
    // For a read call the event value is the number of bytes asked for: three ACK polls, the
    // dummy, four data bytes in one read, then the closing ACK.
    for (const auto& e : link->events)
        if (e.kind == RecordingLink::ReadCall)
            reads.push_back(e.value);
    EXPECT_EQ(reads, (std::vector<int>{1, 1, 1, 1, 4, 1}));
}

TEST_F(SpiBytes, CommandListDrivesTheEraseCheck)
{
    // With no stored list the answer is 20, which differs from 0 for a list that has no erase
    // command.
    EXPECT_EQ(proto->BL_CheckEraseCommand(), 20);  // before any GET
    // The count 0x03 covers the commands 00 44 11 but not the version 0x31 in front of them, so
    // four bytes follow it.
    link->answer({{0x79}, {0xEE, 0x03, 0x31, 0x00, 0x44, 0x11}, {0x79}});
    ASSERT_EQ(proto->BL_GetCommand(), 0);
    EXPECT_EQ(link->sent(), (Bytes{0x5A, 0x00, 0xFF, 0x79, 0x79}));
    EXPECT_EQ(proto->version(), 0x31);
    EXPECT_EQ(proto->commandList(), (Bytes{0x00, 0x44, 0x11}));
    // 0x44 in the stored list is enough for a 1.
    EXPECT_EQ(proto->BL_CheckEraseCommand(), 1);
    // The second list lacks 0x44. The result turns to 0, which shows that a new GET replaces the
    // old list instead of adding to it.
    link->answer({{0x79}, {0xEE, 0x02, 0x31, 0x00, 0x11}, {0x79}});
    ASSERT_EQ(proto->BL_GetCommand(), 0);
    EXPECT_EQ(proto->BL_CheckEraseCommand(), 0);
}

TEST_F(SpiBytes, GetIdFillsTheBuffer)
{
    link->answer({{0x79}, {0xEE, 0x02, 0x04, 0x10}, {0x79}});
    // The 0xCC fill makes a store beyond the two announced ID bytes visible at id[2].
    uchar id[8] = {0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC};
    ASSERT_EQ(proto->BL_GetID(id), 0);
    EXPECT_EQ(id[0], 0x04);
    EXPECT_EQ(id[1], 0x10);
    EXPECT_EQ(id[2], 0xCC);
    EXPECT_EQ(proto->BL_GetID(nullptr), 20);
}

TEST_F(SpiBytes, ConnectSettlesAfterTheAnswer)
{
    link->answer({{0x79}});
    ASSERT_EQ(proto->BL_Connect(), 0);
    ASSERT_FALSE(sleeps.pauses.empty());
    // After an ACK the last pause is pinned and earlier ones are left open; after a NACK, below,
    // the 200 ms pause must be the sole one.
    EXPECT_EQ(sleeps.pauses.back(), 200);
    sleeps.pauses.clear();
    link->answer({{0x1F}});
    ASSERT_EQ(proto->BL_Connect(), 0);
    EXPECT_EQ(sleeps.pauses, (std::vector<int>{200}));
}

TEST_F(SpiBytes, WaitAckIsQuietAndBounded)
{
    // Nothing but filler: the wait ends by its time bound and prints nothing.
    testing::internal::CaptureStdout();
    // Real time is measured because the hook swallows sleeps: a wait that counted its pauses
    // instead of reading a clock would end far too early here.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(proto->WaitAck(1000));
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 1000);
    EXPECT_GT(link->count(RecordingLink::ReadCall), 1);
    // Without an ACK from the slave the host must not send its own 0x79.
    EXPECT_EQ(link->count(RecordingLink::WriteCall), 0);
}

TEST_F(SpiBytes, SizesAndTimeOutStay)
{
    // Both setters leave the block size at 240, whatever is asked for.
    proto->SetDownloadSize(64);
    proto->SetUploadSize(64);
    EXPECT_EQ(proto->downloadSize, 240);
    EXPECT_EQ(proto->uploadSize, 240);

    SPI_BLProtocol adapter(InterfaceKind::UsbAdapter);
    auto* spi = dynamic_cast<QzUSBAdapter2SPI_Interface*>(adapter.transport);
    ASSERT_NE(spi, nullptr);
    // Whole seconds are kept: 2999 / 1000 = 2, and the ACK wait follows with 2000 ms.
    adapter.SetTimeOut(2999);
    EXPECT_EQ(spi->timeOutSeconds(), 2);
    EXPECT_EQ(adapter.ackTimeOutMs(), 2000);

    // This kind gets no transport, so operations have to return 20 instead of using the null
    // pointer.
    SPI_BLProtocol serial(InterfaceKind::Serial);
    EXPECT_EQ(serial.transport, nullptr);
    EXPECT_EQ(serial.BL_Connect(), 20);
    EXPECT_EQ(serial.BL_MassErase(2), 20);
    uchar b[4];
    EXPECT_EQ(serial.BL_READ(0x08000000u, 4, b), 20);
}
