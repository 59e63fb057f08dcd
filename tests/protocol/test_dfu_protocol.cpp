// The DfuSe protocol's requests, checked byte for byte against a simulated
// DfuSe device that records every control transfer, and its behaviour when the
// device stalls, refuses a block or leaves the bus.
#include "link/DFU_Interface.h"
#include "platform/Sleep.h"
#include "platform/dfu/DfuTransport.h"
#include "protocol/DFU_BLProtocol.h"
#include "protocol/ProtocolGlobals.h"
#include "tools/simchip/SimDfuDevice.h"
#include "tools/simchip/SimTarget.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// One control transfer cut down to what the tests compare. Two transfers that differ in something
// not kept here, such as wIndex, count as equal. For IN requests length is the size the host asked
// for, not the size of the reply.
struct Req {
    uint8_t type;
    uint8_t request;
    uint16_t value;
    uint16_t length;
    Bytes data;  // what the host sent; IN requests leave it empty
};

// Turns a request list into one line for failure messages: type and value in hex, request and
// length in decimal, then the bytes sent. kStatus comes out as "{A1 3 0000 6} ". The longest
// header is 18 characters, so it fits buf, and data bytes are formatted one at a time so that a
// large block cannot overrun it.
std::string describe(const std::vector<Req>& rs)
{
    std::string s;
    char buf[64];
    for (const Req& r : rs) {
        std::snprintf(buf, sizeof buf, "{%02X %u %04X %u", r.type, r.request, r.value, r.length);
        s += buf;
        for (uint8_t b : r.data) {
            std::snprintf(buf, sizeof buf, " %02X", b);
            s += buf;
        }
        s += "} ";
    }
    return s;
}

// Stays in the same namespace as Req so that std::vector's own == finds it by argument lookup; the
// tests compare whole request lists that way.
bool operator==(const Req& a, const Req& b)
{
    return a.type == b.type && a.request == b.request && a.value == b.value && a.length == b.length && a.data == b.data;
}

// Converts the device's record into comparable requests, in the order they arrived. Bit 7 of the
// request type marks device-to-host, and for those the recorded data is dropped, so an expected
// list never has to spell out what the device answered.
std::vector<Req> seen(const SimDfuDevice& dev)
{
    std::vector<Req> out;
    for (const SimDfuTransfer& t : dev.transfers())
        out.push_back(Req{t.requestType, t.request, t.value, t.length, (t.requestType & 0x80) ? Bytes() : t.data});
    return out;
}

// DFU GETSTATUS: a class request to the interface, device to host, with the fixed six-byte status
// reply.
const Req kStatus{0xA1, 3, 0, 6, {}};
// DFU ABORT, which carries no data and takes the device back to dfuIDLE. It has the same request
// number, 6, as the standard GET_DESCRIPTOR; only the type byte tells them apart.
const Req kAbort{0x21, 6, 0, 0, {}};

// Block 0 carries a DfuSe command, blocks from 2 on carry data, and an empty block 0 starts the
// jump. Braced initialisers run left to right, so the size is read before data is moved away; keep
// length ahead of data in Req.
Req dnload(uint16_t value, Bytes data) { return Req{0x21, 1, value, uint16_t(data.size()), std::move(data)}; }
// Block number 2 is fixed because it is the first data block after an address pointer. Runs that
// go on to block 3 and later build their Req by hand.
Req upload(uint16_t length) { return Req{0xA1, 2, 2, length, {}}; }
// Standard GET_DESCRIPTOR: the high byte of value is the descriptor type and the low byte its
// index, so 0x0303 is string 3 and 0x0300 the list of languages.
Req descriptor(uint16_t value, uint16_t length) { return Req{0x80, 6, value, length, {}}; }

// A DfuSe command: the command byte, then the address with its low byte first. le(0x21,
// 0x08000100) gives 21 00 01 00 08.
Bytes le(uint8_t cmd, uint32_t a) { return {cmd, uint8_t(a), uint8_t(a >> 8), uint8_t(a >> 16), uint8_t(a >> 24)}; }

// From a device not yet asked: status (idle), command, busy, done; the
// device stays in dfuDNLOAD-IDLE for what follows.
std::vector<Req> command(const Bytes& cmd) { return {kStatus, dnload(0, cmd), kStatus, kStatus}; }

// Joins two request lists so that an expected sequence reads as its parts in order. The left list
// is taken by value and extended, leaving the caller's own list alone.
std::vector<Req> operator+(std::vector<Req> a, const std::vector<Req>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Puts a protocol object in front of a simulated device, so that a test can check both ends: the
// requests that crossed, through dev, and what became of the memory, through chip.
class DfuProtocol : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Records each pause asked for, in milliseconds. Zero-length ones are left out so that a
        // test can compare the whole list exactly, and the lock keeps the list sound if a pause
        // comes from another thread.
        Sleep::setHook([this](int ms) {
            std::lock_guard<std::mutex> lock(pausesMutex);
            if (ms > 0)
                pauses.push_back(ms);
        });
        start(SimDfuConfig());
    }
    // The protocol goes first, while the backend its transport was opened on is still installed.
    // The hook captures this fixture, so it must be taken out before the fixture is destroyed or a
    // later pause would write into freed memory.
    void TearDown() override
    {
        protocol.reset();
        dfu::setBackend(nullptr);
        Sleep::setHook({});
    }

    // Replaces chip, device and protocol with new ones and opens the link. Tests call it again
    // whenever they need another configuration or a device with no history. The old protocol is
    // dropped before the device under it is replaced.
    void start(SimDfuConfig cfg, SimChipConfig chipCfg = SimChipConfig())
    {
        protocol.reset();
        // Overrides whatever the caller set: the device then asks for no wait between status
        // polls, which keeps the tests quick and leaves the pause after a jump as the one entry in
        // pauses.
        cfg.pollTimeoutMs = 0;
        chip = std::make_unique<SimTarget>(chipCfg);
        dev = std::make_shared<SimDfuDevice>(*chip, cfg);
        dfu::setBackend(dev);
        protocol = std::make_unique<DFU_BLProtocol>(InterfaceKind::UsbDevice);
        ASSERT_NE(protocol->dfuLink(), nullptr);
        protocol->transport->SetDevicePath(dev->path().c_str());
        ASSERT_TRUE(protocol->transport->Open());
        // Whatever opening the link sent is forgotten here, so recorded lists begin with the first
        // request of the operation under test.
        dev->clearTransfers();
        pauses.clear();
    }

    // The order of these members matters: they are destroyed from the last up, so the protocol
    // goes before the device and the device before the chip it works on.
    std::unique_ptr<SimTarget> chip;
    std::shared_ptr<SimDfuDevice> dev;
    std::unique_ptr<DFU_BLProtocol> protocol;
    std::mutex pausesMutex;
    std::vector<int> pauses;
};

} // namespace

// Runs each operation on a new device and compares the full list of requests, so an extra status
// or a missing abort fails as surely as a wrong byte.
TEST_F(DfuProtocol, RequestSequenceOfEachOperation)
{
    const Bytes four{0x11, 0x22, 0x33, 0x44};
    const Bytes block(16, 0xA5);
    struct Case {
        const char* what;
        std::function<int(DFU_BLProtocol&)> run;
        int result;
        // Everything sent from the opened link to the return of run, in order, with nothing left
        // out.
        std::vector<Req> expected;
    };
    uchar buf[256];
    // BL_READ and BL_WRITE leave their run open, so their lists end at the data or its status,
    // while BL_ReadBlock and BL_WriteBlock close theirs with an abort. For the page erase only the
    // address goes out: 0x08004000 becomes 00 40 00 08, and the page number 16 appears nowhere.
    const std::vector<Case> cases = {
        {"mass erase", [](DFU_BLProtocol& p) { return p.BL_MassErase(0); }, 0, command(le(0x41, 0xFFFFFFFF))},
        {"full RRAM erase", [](DFU_BLProtocol& p) { return p.BL_EraseFullRRAM(0); }, 20,
         {kStatus, dnload(0, le(0x41, 0xFFFFFFFC)), kStatus, kStatus, Req{0x21, 4, 0, 0, {}}}},  // no RRAM: refused, cleared
        {"all flash erase", [](DFU_BLProtocol& p) { return p.BL_EraseAllFlash(0); }, 0, command(le(0x41, 0xFFFFFFFB))},
        {"page erase", [](DFU_BLProtocol& p) { return p.BL_ErasePage(0x08004000, 16, 0); }, 0,
         command({0x41, 0x00, 0x40, 0x00, 0x08})},
        {"two page erases: the second straight from download-idle",
         [](DFU_BLProtocol& p) { return p.BL_ErasePage(0x08000000, 0, 0) | p.BL_ErasePage(0x08000400, 1, 0); }, 0,
         command(le(0x41, 0x08000000)) + std::vector<Req>{dnload(0, le(0x41, 0x08000400)), kStatus, kStatus}},
        // Reads go from dfuIDLE: one abort after the address pointer.
        {"read", [&](DFU_BLProtocol& p) { return p.BL_READ(0x08000000, 4, buf); }, 0,
         command(le(0x21, 0x08000000)) + std::vector<Req>{kAbort, upload(4)}},
        {"read block", [&](DFU_BLProtocol& p) { return p.BL_ReadBlock(0x1FFFF800, 16, buf); }, 0,
         command(le(0x21, 0x1FFFF800)) + std::vector<Req>{kAbort, upload(16), kAbort}},
        {"write", [&](DFU_BLProtocol& p) { return p.BL_WRITE(0x08000100, 4, four.data(), 0); }, 0,
         command(le(0x21, 0x08000100)) + std::vector<Req>{dnload(2, four), kStatus, kStatus}},
        {"write block", [&](DFU_BLProtocol& p) { return p.BL_WriteBlock(0x1FFFF800, 16, block.data()); }, 0,
         command(le(0x21, 0x1FFFF800)) + std::vector<Req>{dnload(2, block), kStatus, kStatus, kAbort}},
        {"readable probe", [](DFU_BLProtocol& p) { return p.BL_CheckReadable(); }, 0,
         command(le(0x21, 0x08000000)) + std::vector<Req>{kAbort, upload(4)}},
        {"chip ID", [&](DFU_BLProtocol& p) { return p.BL_GetID(buf); }, 0,
         {descriptor(0x0300, 4), descriptor(0x0303, 255)}},
        {"string descriptor", [&](DFU_BLProtocol& p) { return p.ReadStringDescriptor(4, buf) == 0xFF ? 20 : 0; }, 0,
         {descriptor(0x0304, 512)}},
        {"jump to 0 means flash base", [](DFU_BLProtocol& p) { return p.BL_JumpToRun(0); }, 0,
         command(le(0x21, 0x08000000)) + std::vector<Req>{dnload(0, {}), kStatus}},
    };
    for (const Case& c : cases) {
        // The first requests depend on the state left behind: a device already in download-idle
        // gets no leading status, as the second of the two page erases shows.
        start(SimDfuConfig());  // each from a device just opened
        EXPECT_EQ(c.run(*protocol), c.result) << c.what;
        const std::vector<Req> got = seen(*dev);
        EXPECT_TRUE(got == c.expected) << c.what << "\n got:      " << describe(got)
                                       << "\n expected: " << describe(c.expected);
    }
    // These two checks look at the device of the last case, the jump, which leaves the bus. A case
    // added after it would replace that device and break them.
    EXPECT_FALSE(dev->attached());
    EXPECT_EQ(dev->jumpAddress(), 0x08000000u);
}

// After one address pointer, consecutive blocks follow with wBlockNum 2, 3, ...
// in pieces of wTransferSize, across calls, and one abort ends the run.
TEST_F(DfuProtocol, ConsecutiveBlocksStreamAfterOnePointer)
{
    SimDfuConfig cfg;
    cfg.transferSize = 256;
    start(cfg);
    // 1000 bytes make three full pieces of 256 and a last one of 232, so the test covers both full
    // blocks and a short end.
    Bytes data(1000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 13 + 5);
    // The split is a multiple of the transfer size. The first call sends blocks 2 and 3, and the
    // second, starting at 0x08000200 where the first ended, carries on with blocks 4 and 5.
    const Bytes a(data.begin(), data.begin() + 512), b(data.begin() + 512, data.end());
    ASSERT_EQ(protocol->BL_WRITE(0x08000000, 512, a.data(), 0), 0);
    ASSERT_EQ(protocol->BL_WRITE(0x08000200, int(b.size()), b.data(), 0), 0);
    const auto piece = [&](size_t at, size_t n) { return Bytes(data.begin() + long(at), data.begin() + long(at + n)); };
    std::vector<Req> expected = command(le(0x21, 0x08000000));
    for (uint16_t block = 2; block <= 4; ++block)
        expected = expected + std::vector<Req>{dnload(block, piece(size_t(block - 2) * 256, 256)), kStatus, kStatus};
    expected = expected + std::vector<Req>{dnload(5, piece(768, 232)), kStatus, kStatus};
    std::vector<Req> got = seen(*dev);
    EXPECT_TRUE(got == expected) << "\n got:      " << describe(got) << "\n expected: " << describe(expected);
    EXPECT_EQ(chip->peek(0x08000000, data.size()), data);

    // A short last block ends the run: the next write needs its own pointer.
    dev->clearTransfers();
    // The address is exactly where the run stopped, 0x08000000 + 1000. Block numbers cannot reach
    // it: the device places a block at pointer + (block - 2) * 256, so block 6 would land at
    // offset 1024 instead of 1000.
    const Bytes more(4, 0x5A);
    ASSERT_EQ(protocol->BL_WRITE(0x080003E8, 4, more.data(), 0), 0);
    got = seen(*dev);
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE(got.front() == dnload(0, le(0x21, 0x080003E8))) << describe(got);

    // Reading back: one pointer, one abort, then blocks 2 to 5 across calls.
    dev->clearTransfers();
    // Four full blocks, 24 bytes more than data holds, so only the first 1000 bytes are compared
    // below.
    Bytes back(1024, 0);
    ASSERT_EQ(protocol->BL_READ(0x08000000, 512, back.data()), 0);
    ASSERT_EQ(protocol->BL_READ(0x08000200, 512, back.data() + 512), 0);
    // Reads leave the run open for a following call, so the closing abort in the expected list
    // comes from this call.
    protocol->EndStream();
    // No status leads here: the device is still in download-idle from the write before. The abort
    // is needed because uploads start from dfuIDLE.
    expected = std::vector<Req>{dnload(0, le(0x21, 0x08000000)), kStatus, kStatus, kAbort};
    for (uint16_t block = 2; block <= 5; ++block)
        expected.push_back(Req{0xA1, 2, block, 256, {}});
    expected.push_back(kAbort);
    got = seen(*dev);
    EXPECT_TRUE(got == expected) << "\n got:      " << describe(got) << "\n expected: " << describe(expected);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + 1000), data);
    // Called again with no run open, it must still leave the device in dfuIDLE.
    protocol->EndStream();
    EXPECT_EQ(dev->state(), DfuState::Idle);
}

// Uses the second page rather than the flash base, so a lost or wrong address pointer shows up as
// data in the wrong place. The read follows the write directly and so also covers the change from
// download to upload.
TEST_F(DfuProtocol, DataGoesToTheAddressAndBack)
{
    Bytes data(300);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 7 + 1);
    ASSERT_EQ(protocol->BL_ErasePage(0x08000400, 1, 0), 0);
    ASSERT_EQ(protocol->BL_WRITE(0x08000400, int(data.size()), data.data(), 0), 0);
    EXPECT_EQ(chip->peek(0x08000400, data.size()), data);
    Bytes back(data.size(), 0);
    ASSERT_EQ(protocol->BL_READ(0x08000400, int(back.size()), back.data()), 0);
    EXPECT_EQ(back, data);
}

TEST_F(DfuProtocol, NoTransferExceedsTheDeviceTransferSize)
{
    SimDfuConfig cfg;
    cfg.transferSize = 256;
    start(cfg);
    EXPECT_EQ(protocol->dfuLink()->TransferSize(), 256);
    // 600 bytes at 256 a transfer go as 256, 256 and 88.
    Bytes data(600, 0x5A);
    ASSERT_EQ(protocol->BL_WRITE(0x08000000, int(data.size()), data.data(), 0), 0);
    Bytes back(600, 0);
    ASSERT_EQ(protocol->BL_READ(0x08000000, int(back.size()), back.data()), 0);
    EXPECT_EQ(back, data);
    EXPECT_EQ(dev->largestDataBlock(), 256);
    std::vector<uint32_t> pointers;
    // Picks out the set-address commands, block 0 with five bytes starting 0x21, and puts the
    // address together again from its low byte up. The two expected entries are one for the write
    // and one for the read.
    for (const SimDfuTransfer& t : dev->transfers())
        if (t.request == 1 && t.value == 0 && t.data.size() == 5 && t.data[0] == 0x21)
            pointers.push_back(uint32_t(t.data[1]) | uint32_t(t.data[2]) << 8 | uint32_t(t.data[3]) << 16 |
                               uint32_t(t.data[4]) << 24);
    // One pointer for each run; the pieces follow as consecutive blocks.
    EXPECT_EQ(pointers, (std::vector<uint32_t>{0x08000000, 0x08000000}));
    // A transport asked for more than the device takes refuses without sending.
    dev->clearTransfers();
    // One byte over the transfer size of 256, the smallest request that has to be refused.
    Bytes big(257, 0);
    DfuRequest r;
    r.wValue = 2;
    r.wLength = 257;
    r.data = big.data();
    EXPECT_EQ(protocol->dfuLink()->Download(r), -2);
    EXPECT_EQ(protocol->dfuLink()->Upload(r), -2);
    EXPECT_TRUE(dev->transfers().empty());
}

// Each case plants a fault in a new device and expects the operation to report failure. Where a
// request is sent again after one stall, the case needs two in a row to get a failure.
TEST_F(DfuProtocol, RefusalsAndLostDevicesFail)
{
    const Bytes data(64, 0x00);
    uchar buf[64];
    struct Case {
        const char* what;
        // In the table the second value is the request hit: 1 download, 2 upload, 3 status, 6
        // descriptor. The third is true where the case aims at a data block and false for
        // commands, and the fifth is set just for the descriptor reads.
        SimDfuFault fault;
        std::function<int(DFU_BLProtocol&)> run;
        int times = 1;  // the fault hits this many requests in a row
    };
    const std::vector<Case> cases = {
        {"write refused by the device", {SimDfuFault::Kind::ErrorState, 1, true, 1},
         [&](DFU_BLProtocol& p) { return p.BL_WRITE(0x08000000, 64, data.data(), 0); }},
        {"option block refused by the device", {SimDfuFault::Kind::ErrorState, 1, true, 1},
         [&](DFU_BLProtocol& p) { return p.BL_WriteBlock(0x1FFFF800, 16, data.data()); }},
        {"option block stalled twice", {SimDfuFault::Kind::Stall, 1, true, 1},
         [&](DFU_BLProtocol& p) { return p.BL_WriteBlock(0x1FFFF800, 16, data.data()); }, 2},
        {"data block stalled twice", {SimDfuFault::Kind::Stall, 1, true, 1},
         [&](DFU_BLProtocol& p) { return p.BL_WRITE(0x08000000, 64, data.data(), 0); }, 2},
        {"erase command stalled twice", {SimDfuFault::Kind::Stall, 1, false, 1},
         [](DFU_BLProtocol& p) { return p.BL_MassErase(0); }, 2},
        {"set-address command stalled", {SimDfuFault::Kind::Stall, 1, false, 1},
         [&](DFU_BLProtocol& p) { return p.BL_READ(0x08000000, 4, buf); }},
        {"status stalled", {SimDfuFault::Kind::Stall, 3, false, 1},
         [&](DFU_BLProtocol& p) { return p.BL_READ(0x08000000, 4, buf); }},
        {"upload stalled", {SimDfuFault::Kind::Stall, 2, true, 1},
         [&](DFU_BLProtocol& p) { return p.BL_READ(0x08000000, 4, buf); }},
        {"device gone mid-write", {SimDfuFault::Kind::Gone, 1, true, 1},
         [&](DFU_BLProtocol& p) { return p.BL_WRITE(0x08000000, 64, data.data(), 0); }},
        {"device gone mid-read", {SimDfuFault::Kind::Gone, 2, true, 1},
         [&](DFU_BLProtocol& p) { return p.BL_ReadBlock(0x08000000, 64, buf); }},
        {"device gone before the jump", {SimDfuFault::Kind::Gone, 3, false, 1},
         [](DFU_BLProtocol& p) { return p.BL_JumpToRun(0x08000000); }},
        {"language descriptor never answers", {SimDfuFault::Kind::Stall, 6, false, 1, true},
         [&](DFU_BLProtocol& p) { return p.BL_GetID(buf) == 0xFF ? 20 : 0; }, 2},
        {"ID descriptor never answers", {SimDfuFault::Kind::Stall, 6, false, 2, true},
         [&](DFU_BLProtocol& p) { return p.BL_GetID(buf) == 0xFF ? 20 : 0; }, 10},
    };
    for (const Case& c : cases) {
        start(SimDfuConfig());
        // Plants one fault for each repeat, moving nth on by one. The ID descriptor case starts at
        // 2, because the language descriptor is read first, and its ten repeats cover the 2nd to
        // the 11th.
        for (int i = 0; i < c.times; ++i) {
            SimDfuFault f = c.fault;
            f.nth += i;
            dev->injectFault(f);
        }
        // Any non-zero result passes. The two BL_GetID cases are stricter: they turn 0xFF into 20
        // and everything else into 0, so they pass only when the result is 0xFF.
        EXPECT_NE(c.run(*protocol), 0) << c.what;
    }
    // After a refusal the next request starts from a cleared state.
    start(SimDfuConfig());
    // The write fails with 20 and the read on the same link still works, which it could not if the
    // device were left in its error state.
    dev->injectFault({SimDfuFault::Kind::ErrorState, 1, true, 1});
    EXPECT_EQ(protocol->BL_WRITE(0x08000000, 64, data.data(), 0), 20);
    EXPECT_EQ(protocol->BL_READ(0x08000000, 4, buf), 0);
    // A stalled command or block is sent once more and then goes through.
    chip->poke(0x08000000, Bytes(64, 0x77));
    dev->injectFault({SimDfuFault::Kind::Stall, 1, false, 1});
    EXPECT_EQ(protocol->BL_ErasePage(0x08000000, 0, 0), 0);
    // The memory was filled with 0x77 beforehand, so finding it erased proves that the repeated
    // command was carried out and not just reported as done.
    EXPECT_TRUE(chip->isErased(0x08000000, 64));
    dev->injectFault({SimDfuFault::Kind::Stall, 1, true, 1});
    EXPECT_EQ(protocol->BL_WRITE(0x08000000, 64, data.data(), 0), 0);
    EXPECT_EQ(chip->peek(0x08000000, 64), data);
}

TEST_F(DfuProtocol, ChipIdFromStringDescriptorThree)
{
    struct Case {
        Bytes idString;
        int result;
        // The caller's whole buffer after the call, including the bytes that must stay untouched.
        Bytes id;
    };
    const std::vector<Case> cases = {
        {{0x56, 0x03, 0x04, 0x01, 0x08, 0x30, 0x00, 0x68}, 0, {0x56, 0x03, 0x04, 0x01, 0x08, 0x30, 0x00, 0x68}},
        {{0x56, 0x03, 0x04, 0x01, 0x08, 0x30, 0x00, 0x68, 0x01, 0x02}, 20, Bytes(8, 0xEE)},  // length 12
        {{0x41, 0x00}, 0, {0x41, 0x00, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
    };
    for (const Case& c : cases) {
        SimDfuConfig cfg;
        cfg.idString = c.idString;
        start(cfg);
        // The 0xEE filling shows how much was written. A two-byte ID changes two bytes and leaves
        // six, and a descriptor of refused length changes none.
        Bytes id(8, 0xEE);
        EXPECT_EQ(protocol->BL_GetID(id.data()), c.result);
        EXPECT_EQ(id, c.id);
    }
    // A descriptor read that fails once is tried again.
    start(SimDfuConfig());
    // The first descriptor read, that of the languages, stalls once and the ID still arrives. Two
    // such stalls in a row make BL_GetID fail.
    dev->injectFault({SimDfuFault::Kind::Stall, 6, false, 1, true});
    Bytes id(8, 0);
    EXPECT_EQ(protocol->BL_GetID(id.data()), 0);
    EXPECT_EQ(id, SimChipConfig().id);
}

TEST_F(DfuProtocol, ConfigurationDescriptorWalk)
{
    SimDfuConfig cfg;
    cfg.layouts = {"@Internal Flash  /0x08000000/064*001Kg", "@Option Bytes  /0x1FFFF800/01*001Ke"};
    cfg.transferSize = 1024;
    start(cfg);
    uchar strings[8] = {};
    quint16 size = 0;
    // The result is the number of alternate settings found, and strings receives the string index
    // of each one in order. The simulated device numbers its layout strings from 4, so two layouts
    // give 4 and 5.
    EXPECT_EQ(protocol->ReadConfigDescriptor(strings, 8, &size), 2);
    EXPECT_EQ(strings[0], 4);
    EXPECT_EQ(strings[1], 5);
    EXPECT_EQ(size, 1024);
    // The whole descriptor is read, however long it is: header first, then all of it.
    const std::vector<Req> got = seen(*dev);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].length, uint16_t(dev->configurationDescriptor().size()));
    // Never more indexes than the caller has room for.
    uchar one[1] = {};
    // The device still has two settings, so a result of 1 shows that the count is held to the room
    // given.
    EXPECT_EQ(protocol->ReadConfigDescriptor(one, 1, &size), 1);

    // Many alternate settings: more than a fixed 45-byte read would see.
    SimDfuConfig many;
    // The configuration header and each interface descriptor take 9 bytes, so six settings need at
    // least 63.
    for (int i = 0; i < 6; ++i)
        many.layouts.push_back("@Bank " + std::to_string(i) + " /0x08000000/01*001Kg");
    start(many);
    uchar all[16] = {};
    EXPECT_EQ(protocol->ReadConfigDescriptor(all, 16, &size), 6);
    // Six layouts numbered from 4 end at 9.
    EXPECT_EQ(all[5], 9);
}

// An empty, non-numeric or negative setting means no pause. 4000000000 does not fit a signed
// 32-bit int and must come out as the maximum, neither wrapped to a negative number nor ignored.
TEST_F(DfuProtocol, PauseAfterJumpComesFromTheSettingAndIsBounded)
{
    struct Case {
        QString setting;
        std::vector<int> pauses;
    };
    const std::vector<Case> cases = {
        {QString(), {}},
        {QStringLiteral("500"), {500}},
        {QStringLiteral("abc"), {}},
        {QStringLiteral("-5"), {}},
        {QStringLiteral("4000000000"), {DFU_BLProtocol::kMaxJumpPauseMs}},
    };
    for (const Case& c : cases) {
        start(SimDfuConfig());
        const QString value = c.setting;
        // The reader holds its own copy of the string, because the last protocol lives on until
        // TearDown, after the table of cases is gone.
        protocol->setJumpPauseReader([value] { return value; });
        EXPECT_EQ(protocol->BL_JumpToRun(0x08000000), 0) << c.setting.toStdString();
        EXPECT_EQ(pauses, c.pauses) << c.setting.toStdString();
        EXPECT_FALSE(dev->attached());
    }
}

// Operations without a usable link must return an error code and not crash: first a protocol for a
// serial interface, which has no transport, then a USB one whose device cannot be opened.
TEST_F(DfuProtocol, NoLinkOrClosedLinkFailsCleanly)
{
    DFU_BLProtocol serial(InterfaceKind::Serial);
    EXPECT_EQ(serial.transport, nullptr);
    uchar buf[4];
    EXPECT_EQ(serial.BL_READ(0x08000000, 4, buf), 20);
    EXPECT_EQ(serial.BL_MassErase(0), 20);
    EXPECT_EQ(serial.BL_JumpToRun(0), 20);

    DFU_BLProtocol usb(InterfaceKind::UsbDevice);
    // The simulated device is still the backend here, but under another path, so opening this one
    // fails.
    usb.transport->SetDevicePath("/dev/bus/usb/009/099");
    EXPECT_FALSE(usb.transport->Open());
    EXPECT_EQ(usb.BL_READ(0x08000000, 4, buf), 20);
    EXPECT_NE(usb.BL_GetID(buf), 0);
    usb.transport->SetDevicePath(nullptr);
    EXPECT_FALSE(usb.transport->Open());
    // The sizes that hold as long as no device has been opened to give its own.
    EXPECT_EQ(usb.downloadSize, 240);
    EXPECT_EQ(usb.uploadSize, 1024);
}

// The memories the chip model names: each address goes to the setting of its
// memory; a device with one setting is never switched; a sector the device
// cannot erase is not sent an erase.
TEST_F(DfuProtocol, AlternateSettingFollowsTheMemory)
{
    // Lists the alternate settings selected since the transfers were last cleared. Type 0x01 with
    // request 11 is the standard SET_INTERFACE, whose value is the setting number.
    const auto switches = [this] {
        std::vector<uint16_t> out;
        for (const SimDfuTransfer& t : dev->transfers())
            if (t.requestType == 0x01 && t.request == 11)
                out.push_back(t.value);
        return out;
    };
    uchar buf[16] = {};
    // One setting: nothing to select.
    protocol->AddMemory("Internal Flash  ", 0, {{0x08000000, 0x08010000, true}});
    ASSERT_EQ(protocol->BL_READ(0x08000000, 16, buf), 0);
    EXPECT_TRUE(switches().empty());

    SimDfuConfig two;
    // The layouts agree with the sectors added below: 64 * 1 KB ends at 0x08010000, and 1 * 16
    // bytes ends at 0x1FFFF810, both ends exclusive. In DfuSe the letter g marks a sector that can
    // be erased and e one that can only be read and written.
    two.layouts = {"@Internal Flash  /0x08000000/064*001Kg", "@Option Bytes  /0x1FFFF800/01*016 e"};
    start(two);
    protocol->AddMemory("Internal Flash  ", 0, {{0x08000000, 0x08010000, true}});
    protocol->AddMemory("Option Bytes  ", 1, {{0x1FFFF800, 0x1FFFF810, false}});
    ASSERT_EQ(protocol->BL_ReadBlock(0x1FFFF800, 16, buf), 0);
    EXPECT_EQ(Bytes(buf, buf + 16), chip->optionBytes(0x1FFFF800));
    // Not erasable: no erase goes out, and none is needed before the write.
    dev->clearTransfers();
    EXPECT_EQ(protocol->BL_ErasePage(0x1FFFF800, 0, 0), 0);
    EXPECT_TRUE(dev->transfers().empty());
    const Bytes ob{0xA5, 0x5A, 0x3C, 0xC3, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00};
    ASSERT_EQ(protocol->BL_WriteBlock(0x1FFFF800, 16, ob.data()), 0);
    EXPECT_EQ(chip->optionBytes(0x1FFFF800), ob);
    // Besides erasing, this takes the device back from setting 1 to setting 0, which is why the
    // read after it needs no switch.
    ASSERT_EQ(protocol->BL_ErasePage(0x08000400, 1, 0), 0);
    dev->clearTransfers();
    ASSERT_EQ(protocol->BL_ReadBlock(0x08000000, 16, buf), 0);
    EXPECT_TRUE(switches().empty()) << "already in setting 0";
    // The selected memory wins where two cover an address.
    protocol->AddMemory("Shadow", 1, {{0x08000000, 0x08000400, true}});
    // Shadow covers the first 0x400 bytes of flash but belongs to setting 1, where the device has
    // only the option bytes. The read below is therefore sent to setting 1 and refused.
    ASSERT_TRUE(protocol->SelectMemory("Shadow"));
    EXPECT_EQ(protocol->BL_ReadBlock(0x08000000, 16, buf), 20) << "the device has no such memory in setting 1";
    EXPECT_EQ(switches(), std::vector<uint16_t>{1});
    EXPECT_TRUE(protocol->failureReason().contains("errTARGET")) << protocol->failureReason().toStdString();
    // An unknown name is refused and also ends the earlier selection: the next read of the same
    // address goes back to setting 0, which gives the second entry, 0, in the list of switches.
    EXPECT_FALSE(protocol->SelectMemory("Nothing"));
    ASSERT_EQ(protocol->BL_ReadBlock(0x08000000, 16, buf), 0);
    EXPECT_EQ(switches(), (std::vector<uint16_t>{1, 0}));

    // A device that refuses the setting: the operation fails and says so.
    protocol->AddMemory("Missing", 5, {{0x20000000, 0x20001000, true}});
    // The device has only settings 0 and 1, so it stalls the request for setting 5, and the reason
    // given must name that stall.
    EXPECT_EQ(protocol->BL_READ(0x20000000, 4, buf), 20);
    EXPECT_TRUE(protocol->failureReason().startsWith("the device stalled")) << protocol->failureReason().toStdString();
}
