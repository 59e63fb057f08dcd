// The CAN and LIN boot-loader protocols through the real adapter library and
// links, against the simulated adapter's CAN and LIN slaves: the frames each
// operation sends, then connect, download, read-back, erase and protection
// end to end, and what each protocol does when the chip or the adapter fails.
#include "tests/common/SimAdapterBus.h"
#include "tests/common/TestTimeouts.h"
#include "link/QzUSBAdapter2CAN_Interface.h"
#include "link/QzUSBAdapter2LIN_Interface.h"
#include "platform/Sleep.h"
#include "protocol/CAN_BLProtocol.h"
#include "protocol/LIN_BLProtocol.h"
#include "protocol/ProtocolGlobals.h"
#include "tools/simchip/SimTarget.h"
#include "tools/simchip/adapter_sim/SimBusSlaves.h"

#include "adapter/AdapterBackend.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>

namespace {

using Bytes = std::vector<uint8_t>;
// The adapter is installed, opened and removed under this one name, so the three uses must agree.
constexpr const char* kSerial = "BUS1";
constexpr uint32_t kFlash = 0x08000000u;

// The same seed gives the same bytes on each run, as the standard fixes the output of mt19937, so
// a failure can be repeated.
Bytes randomBytes(size_t n, uint32_t seed)
{
    std::mt19937 gen(seed);
    Bytes b(n);
    for (auto& x : b)
        x = static_cast<uint8_t>(gen());
    return b;
}

// Stops at the first chunk that fails and returns its code, leaving the earlier chunks written.
// With a chunk of 240, 997 bytes go out as four chunks of 240 and one of 37. The chunk must be
// above 0 or the loop makes no progress.
int writeAll(FuntionProtocolAbstract& p, uint32_t address, const Bytes& data, int chunk)
{
    for (size_t done = 0; done < data.size();) {
        const int n = static_cast<int>(std::min<size_t>(size_t(chunk), data.size() - done));
        const int r = p.BL_WRITE(address + static_cast<uint32_t>(done), n, data.data() + done, 0);
        if (r != 0)
            return r;
        done += static_cast<size_t>(n);
    }
    return 0;
}

// The size of out decides how much is read, so the caller sizes it first. After a failure the rest
// of out keeps its old content.
int readAll(FuntionProtocolAbstract& p, uint32_t address, Bytes& out, int chunk)
{
    for (size_t done = 0; done < out.size();) {
        const int n = static_cast<int>(std::min<size_t>(size_t(chunk), out.size() - done));
        const int r = p.BL_READ(address + static_cast<uint32_t>(done), n, out.data() + done);
        if (r != 0)
            return r;
        done += static_cast<size_t>(n);
    }
    return 0;
}

// Holds one simulated adapter with one chip behind it, reached over CAN or LIN. A test calls
// startCan() or startLin() to build the chip, its bus slave and the protocol, then compares three
// views: the protocol's return codes, the adapter's request log and the chip's memory. SetUp and
// TearDown can be called again inside a test to start over with a new chip.
class BusFixture : public ::testing::Test {
public:
    void SetUp() override
    {
        // Pauses made through Sleep take no time here. The link's read time-outs are separate and
        // are set with SetTimeOut.
        Sleep::setHook([](int) {});
        adapter = m_bus.install(kSerial);
        ASSERT_NE(adapter, nullptr);
    }

    // The protocol goes first, because its link talks to the adapter, and the slaves go before the
    // chip they were built on. Pointers that were not set are simply reset again, so this works
    // after either start method and before a repeated SetUp.
    void TearDown() override
    {
        proto.reset();
        can.reset();
        lin.reset();
        chip.reset();
        m_bus.uninstall();
        Sleep::setHook({});
    }

    // A CAN protocol opened at the default rate, as the adapter executor leaves it.
    void startCan(int rate = 125000, uint8_t version = 0x22, bool connect = true)
    {
        // The version is passed in when the chip is built, because the protocol's handling depends
        // on it: Get ID, for one, is tested for 0x30 separately.
        SimChipConfig cfg;
        cfg.bootLoaderVersion = version;
        chip = std::make_unique<SimTarget>(cfg);
        can = std::make_shared<SimCanSlave>(*chip);
        // The slave is attached before the link opens, so it is there for whatever opening sends.
        adapter->attach(VEXAUSBADAPTER_MODULE_CANFD, 0, can);
        proto = std::make_unique<CAN_BLProtocol>(InterfaceKind::UsbAdapter);
        proto->transport->SetDeviceName({QString::fromLatin1(kSerial)});
        proto->transport->SetBaudRate(rate);
        // The rate set above is the one to end up at; this flag makes the link start at the
        // default rate, and BL_Connect then does the switch.
        proto->transport->useDefaultRate = 1;
        proto->transport->SetTimeOut(1000);
        ASSERT_TRUE(proto->transport->Open());
        // With connect false a test can clear the log after opening and see just the frames that
        // connecting sends. A failed ASSERT in this helper leaves the helper, not the test that
        // called it.
        if (connect) {
            ASSERT_EQ(proto->BL_Connect(), 0);
        }
    }

    // Same steps as startCan(), with chunk sizes of 240 set on the protocol before the link opens.
    void startLin(int rate = 19200, bool connect = true)
    {
        chip = std::make_unique<SimTarget>();
        lin = std::make_shared<SimLinSlave>(*chip);
        adapter->attach(VEXAUSBADAPTER_MODULE_LIN, 0, lin);
        proto = std::make_unique<LIN_BLProtocol>(InterfaceKind::UsbAdapter);
        proto->SetDownloadSize(240);
        proto->SetUploadSize(240);
        proto->transport->SetDeviceName({QString::fromLatin1(kSerial)});
        proto->transport->SetBaudRate(rate);
        proto->transport->useDefaultRate = 1;
        proto->transport->SetTimeOut(1000);
        ASSERT_TRUE(proto->transport->Open());
        if (connect) {
            ASSERT_EQ(proto->BL_Connect(), 0);
        }
    }

    // CAN frames the host sent since the log was cleared: (identifier, data).
    std::vector<std::pair<uint32_t, Bytes>> canFrames() const
    {
        std::vector<std::pair<uint32_t, Bytes>> out;
        for (const auto& r : adapter->requests()) {
            // The log holds all requests to the adapter; module CANFD with command 0x04 are the
            // ones that carry frames.
            if (r.module != VEXAUSBADAPTER_MODULE_CANFD || r.command != 0x04)
                continue;
            // One request can carry several frames back to back. Each is a 12-byte header, with
            // the identifier in bytes 0 to 3 and the data length in byte 11, followed by the data.
            for (size_t at = 0; at + 12 <= r.payload.size();) {
                // The identifier is stored low byte first. The top byte is widened to unsigned
                // before the shift, since a value of 0x80 or more shifted by 24 would not fit a
                // signed int.
                const uint32_t id = r.payload[at] | r.payload[at + 1] << 8 | r.payload[at + 2] << 16 |
                                    static_cast<uint32_t>(r.payload[at + 3]) << 24;
                const size_t d = r.payload[at + 11];
                out.push_back({id, Bytes(r.payload.begin() + long(at + 12), r.payload.begin() + long(at + 12 + d))});
                // A frame with 2 data bytes takes 14, so the next header starts 14 bytes further
                // on.
                at += 12 + d;
            }
        }
        return out;
    }

    // LIN records the host sent since the log was cleared, in the protocol's order.
    std::vector<Bytes> linRecords() const
    {
        std::vector<Bytes> out;
        for (const auto& r : adapter->requests()) {
            if (r.module != VEXAUSBADAPTER_MODULE_LIN || r.command != 0x02)
                continue;
            Bytes rec = r.payload;
            // The adapter gets the first four bytes and the pair at 18 and 19 in the opposite byte
            // order. Turning both round lets the tests write records the way the protocol lays
            // them out. This needs a payload of at least 20 bytes.
            std::reverse(rec.begin(), rec.begin() + 4);
            std::swap(rec[18], rec[19]);
            out.push_back(rec);
        }
        return out;
    }

    // The publish frames among them: identifier, data, checksum.
    struct Pub {
        uint8_t pid;
        Bytes data;
        uint8_t checksum;
        bool operator==(const Pub& o) const { return pid == o.pid && data == o.data && checksum == o.checksum; }
    };
    std::vector<Pub> linPublished() const
    {
        std::vector<Pub> out;
        // Byte 4 is 1 for a frame the host publishes and 2 for a request for a response. Byte 6 is
        // the data length, byte 8 the identifier, the data starts at 9 and the checksum is byte
        // 17. The first record of a connect thus becomes identifier 0xF5, eight zeros, checksum
        // 0x0A.
        for (const Bytes& r : linRecords())
            if (r[4] == 1)
                out.push_back({r[8], Bytes(r.begin() + 9, r.begin() + 9 + r[6]), r[17]});
        return out;
    }

    // Builds an expected frame with the simulator's checksum routine, so the protocol's own
    // arithmetic is not used to check itself.
    static Pub pub(uint8_t pid, Bytes data)
    {
        // Computed before the return, because data is moved from there.
        const uint8_t c = SimLinSlave::checksum(data.data(), data.size(), pid);
        return {pid, std::move(data), c};
    }

    // Declared first, so it is built before the reference below binds to its member, and destroyed
    // after the protocol, the slaves and the chip.
    SimAdapterBus m_bus;
    SimAdapterBackend& bus = m_bus.bus;
    std::shared_ptr<SimAdapterDevice> adapter;
    std::unique_ptr<SimTarget> chip;
    std::shared_ptr<SimCanSlave> can;
    std::shared_ptr<SimLinSlave> lin;
    std::unique_ptr<FuntionProtocolAbstract> proto;

private:
};

using CanProtocol = BusFixture;
using LinProtocol = BusFixture;

// Makes a failed comparison readable. It prints the low byte of each identifier, while the
// comparison itself uses all 32 bits.
std::string show(const std::vector<std::pair<uint32_t, Bytes>>& frames)
{
    std::string s;
    // Room for the longest piece, "[79:", and its terminator.
    char b[8];
    for (const auto& f : frames) {
        snprintf(b, sizeof b, "[%02X:", f.first & 0xFF);
        s += b;
        for (uint8_t x : f.second) {
            snprintf(b, sizeof b, " %02X", x);
            s += b;
        }
        s += "] ";
    }
    return s;
}

} // namespace

// ---- CAN ------------------------------------------------------------------

TEST_F(CanProtocol, FramesPerOperation)
{
    using Frames = std::vector<std::pair<uint32_t, Bytes>>;
    uchar buf[16] = {};
    const Bytes six{1, 2, 3, 4, 5, 6};
    // Six bytes are padded with 0xFF to eight, and the checksum covers the count byte (8 - 1 =
    // 0x07), the data and the padding. Here it comes to 0x00: the data XORs to 7, which cancels
    // the count, and the two 0xFF cancel each other.
    const uint8_t x6 = 0x07 ^ 1 ^ 2 ^ 3 ^ 4 ^ 5 ^ 6 ^ 0xFF ^ 0xFF;
    struct Row {
        const char* name;
        std::function<int(FuntionProtocolAbstract&)> op;
        int result;
        Frames frames;
    };
    // The rows run in this order on one connected chip, so each finds what the ones before it
    // left. Readout protection is lifted right after it is set, and the jump comes last. Count
    // bytes are one less than the length: reading 10 bytes sends 0x09.
    const std::vector<Row> rows = {
        {"connect at the default rate", [](FuntionProtocolAbstract& p) { return p.BL_Connect(); }, 0,
         {{0x79, {}}}},
        {"get ID", [&](FuntionProtocolAbstract& p) { return p.BL_GetID(buf); }, 0, {{0x00, {0x00}}, {0x06, {0x00}}}},
        {"read 10", [&](FuntionProtocolAbstract& p) { return p.BL_READ(kFlash, 10, buf); }, 0,
         {{0x11, {0x08, 0x00, 0x00, 0x00, 0x09}}}},
        {"write 6", [&](FuntionProtocolAbstract& p) { return p.BL_WRITE(kFlash, 6, six.data(), 0); }, 0,
         {{0x31, {0x08, 0x00, 0x00, 0x00, 0x07}}, {0x04, {1, 2, 3, 4, 5, 6, 0xFF, 0xFF}}, {0x04, {x6}}}},
        {"mass erase", [](FuntionProtocolAbstract& p) { return p.BL_MassErase(2); }, 0, {{0x44, {0xFF, 0xFF}}}},
        {"erase page 5", [](FuntionProtocolAbstract& p) { return p.BL_ErasePage(0, 5, 2); }, 0,
         {{0x44, {0x00, 0x00}}, {0x44, {0x00, 0x05}}}},
        {"write unprotect", [](FuntionProtocolAbstract& p) { return p.BL_WriteUnprotect(); }, 0, {{0x73, {0x00}}}},
        {"readout protect", [](FuntionProtocolAbstract& p) { return p.BL_ReadoutProtect(); }, 0, {{0x82, {0x00}}}},
        {"readout unprotect", [](FuntionProtocolAbstract& p) { return p.BL_ReadoutUnprotect(); }, 0,
         {{0x92, {0x00}}}},
        {"go", [](FuntionProtocolAbstract& p) { return p.BL_JumpToRun(kFlash); }, 0,
         {{0x21, {0x08, 0x00, 0x00, 0x00}}}},
    };
    startCan();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Leaves just this row's frames in the log; without it each row would also see those of
        // the rows before.
        adapter->clearLog();
        EXPECT_EQ(row.op(*proto), row.result);
        EXPECT_EQ(canFrames(), row.frames) << show(canFrames());
    }
}

// Both halves open the link without connecting, so the log can be cleared in between and holds
// connect frames alone.
TEST_F(CanProtocol, ConnectAtAFasterRateSwitchesWithASecondAck)
{
    startCan(125000, 0x22, false);
    adapter->clearLog();
    ASSERT_EQ(proto->BL_Connect(), 0);
    EXPECT_TRUE(canFrames().size() == 1);  // no rate frame at the default rate

    // Starts over with a new adapter, link and chip, since the first half has already connected.
    // The framework's own TearDown later cleans up this second set.
    TearDown();
    SetUp();
    startCan(500000, 0x22, false);
    adapter->clearLog();
    ASSERT_EQ(proto->BL_Connect(), 0);
    const auto frames = canFrames();
    // Must stop the test on failure, as the next line indexes the second frame.
    ASSERT_EQ(frames.size(), 2u);
    // The rate goes out as a one-byte code in a frame with identifier 0x03; 500000 is code 0x03.
    EXPECT_EQ(frames[1], (std::pair<uint32_t, Bytes>{0x03, {0x03}}));
    // The chip's rate and the adapter's rate are held apart in the simulator, so both are checked:
    // a switch on one side alone would pass just one of these lines.
    EXPECT_EQ(can->rate(), 500000);
    EXPECT_EQ(can->adapterRate(), 500000);  // the link was reopened with the new timing
    EXPECT_EQ(proto->transport->useDefaultRate, 0);
    // The chip now talks at the new rate.
    uchar id[8] = {};
    EXPECT_EQ(proto->BL_GetID(id), 0);
}

// Version 0x30 is checked on four ID bytes, while the default version 0x22 is checked on eight in
// the download test below.
TEST_F(CanProtocol, GetIdOfVersion30TakesBytesOneToFour)
{
    startCan(125000, 0x30);
    uchar id[8] = {};
    ASSERT_EQ(proto->BL_GetID(id), 0);
    const Bytes want = chip->id();
    EXPECT_EQ(Bytes(id, id + 4), Bytes(want.begin(), want.begin() + 4));
}

TEST_F(CanProtocol, DownloadReadBackEraseProtect)
{
    startCan(250000);
    uchar id[8] = {};
    ASSERT_EQ(proto->BL_GetID(id), 0);
    EXPECT_EQ(Bytes(id, id + 8), chip->id());

    // 1203 is 1024 + 179, so the image fills page 0 and runs 179 bytes into page 1. It is not a
    // multiple of 8 either, so the end needs padding.
    const Bytes image = randomBytes(1203, 21);
    ASSERT_EQ(writeAll(*proto, kFlash, image, proto->downloadSize), 0);
    Bytes back(image.size());
    ASSERT_EQ(readAll(*proto, kFlash, back, proto->uploadSize), 0);
    EXPECT_EQ(back, image);
    EXPECT_EQ(proto->BL_CheckReadable(), 0);

    // Page 1 starts at kFlash + 1024. Checking page 0 as well shows that the erase hit the one
    // page and left its neighbour.
    ASSERT_EQ(proto->BL_ErasePage(kFlash, 1, 2), 0);
    EXPECT_TRUE(chip->isErased(kFlash + 1024, 179));
    EXPECT_FALSE(chip->isErased(kFlash, 1024));
    ASSERT_EQ(proto->BL_MassErase(2), 0);
    EXPECT_TRUE(chip->isErased(kFlash, chip->config().flashSize));

    // Besides writing the 8 bytes, this sets the link back to the default rate, which the
    // reconnect below depends on.
    ASSERT_EQ(proto->BL_WriteBlock(kFlash, 8, image.data()), 0);
    EXPECT_EQ(proto->transport->useDefaultRate, 1);  // the next connect starts at the default rate
    can->reset();  // as the chip does once its option bytes change
    ASSERT_EQ(proto->BL_Connect(), 0);
    // The slave was reset, so ending at 250000 again shows that the second connect repeated the
    // whole rate switch.
    EXPECT_EQ(can->rate(), 250000);
    EXPECT_EQ(proto->transport->useDefaultRate, 0);

    ASSERT_EQ(proto->BL_ReadoutProtect(), 0);
    EXPECT_TRUE(chip->isReadProtected());
    EXPECT_EQ(proto->BL_CheckReadable(), 1);
    uchar buf[4];
    // With protection on, a read has to come back as refused, not as silence or data.
    EXPECT_EQ(proto->BL_READ(kFlash, 4, buf), CAN_BLProtocol::Refused);
    // Lifting the protection erases flash, so the 8 bytes written by BL_WriteBlock must be gone
    // afterwards.
    ASSERT_EQ(proto->BL_ReadoutUnprotect(), 0);
    EXPECT_FALSE(chip->isReadProtected());
    EXPECT_TRUE(chip->isErased(kFlash, 8));
    ASSERT_EQ(proto->BL_JumpToRun(kFlash), 0);
    EXPECT_TRUE(can->jumped());
}

TEST_F(CanProtocol, FaultTable)
{
    // What the row leaves in flash at kFlash.
    enum class Flash {
        NotChecked,    // the operation writes nothing and erases nothing here
        Written,       // the data, whole
        ErasedOrData,  // a failed write: untouched or exactly the data, never a mix
        Kept,          // a refused erase: the pattern put there first survives
    };
    struct Row {
        const char* name;
        std::function<void(BusFixture&)> arm;
        std::function<int(FuntionProtocolAbstract&)> op;
        int result;
        Flash flash;
    };
    // Static, so the lambdas in the table can use both without capturing them.
    static uchar id[8];
    static const Bytes data = randomBytes(16, 4);
    // The codes fall into two groups: 36 when the chip answers with a refusal, and 20 when no
    // usable answer arrives, be it silence, a bad adapter reply or an ID count that does not fit.
    const std::vector<Row> rows = {
        {"Get ID count above the buffer", [](BusFixture& t) { t.can->setIdCountOverride(9); },
         [](FuntionProtocolAbstract& p) { return p.BL_GetID(id); }, 20, Flash::NotChecked},
        {"write refused", [](BusFixture& t) { t.can->nackNext(0x31); },
         [](FuntionProtocolAbstract& p) { return p.BL_WRITE(kFlash, 16, data.data(), 0); }, 36, Flash::ErasedOrData},
        {"page erase refused", [](BusFixture& t) { t.can->nackNext(0x44); },
         [](FuntionProtocolAbstract& p) { return p.BL_ErasePage(0, 0, 2); }, 36, Flash::Kept},
        {"write's final answer never comes", [](BusFixture& t) { t.can->setSilentFinal(true); },
         [](FuntionProtocolAbstract& p) { return p.BL_WRITE(kFlash, 16, data.data(), 0); }, 20, Flash::ErasedOrData},
        {"erase's final answer never comes", [](BusFixture& t) { t.can->setSilentFinal(true); },
         [](FuntionProtocolAbstract& p) { return p.BL_MassErase(2); }, 20, Flash::NotChecked},
        {"wrong echo from the adapter on every try",
         [](BusFixture& t) {
             SimAdapterReply bad = SimAdapterReply::ok();
             bad.echoCommand = 0x77;
             // Spoils six exchanges in a row, so the protocol's repeats of the frame fail too and
             // the write ends with 20. The next row spoils just the first, and there the repeat
             // succeeds.
             for (int i = 1; i <= 6; ++i)
                 t.can->replaceNth(i, bad);
         },
         [](FuntionProtocolAbstract& p) { return p.BL_WRITE(kFlash, 16, data.data(), 0); }, 20, Flash::ErasedOrData},
        {"wrong echo once: the repeat carries the frame",
         [](BusFixture& t) {
             SimAdapterReply bad = SimAdapterReply::ok();
             bad.echoCommand = 0x77;
             t.can->replaceNth(1, bad);
         },
         [](FuntionProtocolAbstract& p) { return p.BL_WRITE(kFlash, 16, data.data(), 0); }, 0, Flash::Written},
        {"adapter gone", [](BusFixture& t) { t.bus.removeDevice(kSerial); },
         [](FuntionProtocolAbstract& p) { return p.BL_WRITE(kFlash, 16, data.data(), 0); }, 20, Flash::ErasedOrData},
        {"chip silent", [](BusFixture& t) { t.can->setSilent(true); },
         [](FuntionProtocolAbstract& p) { return p.BL_Connect(); }, 20, Flash::NotChecked},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new chip and adapter for each row, so a fault still armed or a removed adapter does
        // not reach the next one. The framework has already called SetUp once, hence the TearDown
        // first.
        TearDown();
        SetUp();
        startCan();
        // The silent rows wait out 51 reads: each read short here. (Answers
        // the simulated chip gives are queued before the read starts.)
        proto->transport->SetTimeOut(100);
        // A refused erase on blank flash would look the same as one that was carried out, so the
        // Kept rows need content that an erase would destroy.
        const Bytes pattern(16, 0x5A);
        if (row.flash == Flash::Kept)
            chip->poke(kFlash, pattern);
        // Armed after the connect in startCan(), so the fault strikes the row's operation and not
        // the setup.
        row.arm(*this);
        // At 100 ms a read, 51 reads take 5.1 s, well inside the 30 s limit. With the 1000 ms from
        // startCan() they would take 51 s and fail it.
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(row.op(*proto), row.result);
        // Bounded by 51 reads of the link's time-out.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
        // Read straight from the chip model rather than over the bus, so it also works when the
        // adapter is gone or the chip is silent.
        const Bytes now = chip->peek(kFlash, 16);
        switch (row.flash) {
        case Flash::NotChecked:
            break;
        case Flash::Written:
            EXPECT_EQ(now, data);
            break;
        case Flash::ErasedOrData:
            // A half-written block matches neither side: 8 data bytes followed by 8 of 0xFF fails
            // here.
            EXPECT_TRUE(now == Bytes(16, 0xFF) || now == data);
            break;
        case Flash::Kept:
            EXPECT_EQ(now, pattern);
            break;
        }
    }
}

// ---- LIN ------------------------------------------------------------------

TEST_F(LinProtocol, RecordsPerOperation)
{
    startLin(19200, false);
    adapter->clearLog();
    ASSERT_EQ(proto->BL_Connect(), 0);
    const auto records = linRecords();
    // Checked before the two records are indexed; the exact count follows once their content has
    // been compared.
    ASSERT_GE(records.size(), 2u);
    // The host publishes eight zero bytes under 0xF5, with checksum 0x0A.
    EXPECT_EQ(records[0], (Bytes{0, 0, 0, 0, 0x01, 0x02, 0x08, 0x55, 0xF5, 0, 0, 0, 0, 0, 0, 0, 0, 0x0A, 0, 0}));
    // Then it asks for a one-byte response under the same identifier. The checksum is 0 here,
    // because the data and its checksum come from the chip.
    EXPECT_EQ(records[1], (Bytes{0, 0, 0, 0, 0x02, 0x02, 0x01, 0x55, 0xF5, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0, 0}));
    EXPECT_EQ(records.size(), 2u);  // no rate frame at 19200

    const Bytes six{1, 2, 3, 4, 5, 6};
    const uint8_t x6 = 0x07 ^ 1 ^ 2 ^ 3 ^ 4 ^ 5 ^ 6 ^ 0xFF ^ 0xFF;
    const Bytes three{9, 8, 7};
    // Three bytes need one 0xFF to make four, so the count is 0x03 and the checksum 0xFA. Four
    // bytes and the checksum fit in one frame, unlike the six-byte write, whose padded data fills
    // a frame and pushes the checksum into a second.
    const uint8_t x3 = 0x03 ^ 9 ^ 8 ^ 7 ^ 0xFF;
    Bytes sixteen(16);
    for (size_t i = 0; i < 16; ++i)
        sixteen[i] = static_cast<uint8_t>(0x30 + i);
    // Starts from the count, 16 - 1. The bytes 0x30 to 0x3F XOR to 0, so the result stays 0x0F.
    uint8_t x16 = 0x0F;
    for (uint8_t b : sixteen)
        x16 ^= b;
    uchar buf[16] = {};
    struct Row {
        const char* name;
        std::function<int(FuntionProtocolAbstract&)> op;
        std::vector<Pub> published;
    };
    // Identifiers are given with the two LIN parity bits on top: data frames have identifier 0x04
    // and appear as 0xC4, a write command is 0x31 and appears as 0xB1. The rows share one chip and
    // run in order, with the jump last.
    const std::vector<Row> rows = {
        {"get ID", [&](FuntionProtocolAbstract& p) { return p.BL_GetID(buf); }, {{0x06, {0x00}, 0xF9}}},
        {"readout protect", [](FuntionProtocolAbstract& p) { return p.BL_WriteUnprotect(); }, {{0x5B, {0x00}, 0xA4}}},
        {"write 6", [&](FuntionProtocolAbstract& p) { return p.BL_WRITE(kFlash, 6, six.data(), 0); },
         {pub(0xB1, {0x08, 0, 0, 0, 0x07}), pub(0xC4, {1, 2, 3, 4, 5, 6, 0xFF, 0xFF}), pub(0xC4, {x6})}},
        {"write 3", [&](FuntionProtocolAbstract& p) { return p.BL_WRITE(kFlash + 8, 3, three.data(), 0); },
         {pub(0xB1, {0x08, 0, 0, 0x08, 0x03}), pub(0xC4, {9, 8, 7, 0xFF, x3})}},
        {"write 16", [&](FuntionProtocolAbstract& p) { return p.BL_WRITE(kFlash + 16, 16, sixteen.data(), 0); },
         {pub(0xB1, {0x08, 0, 0, 0x10, 0x0F}), pub(0xC4, Bytes(sixteen.begin(), sixteen.begin() + 8)),
          pub(0xC4, Bytes(sixteen.begin() + 8, sixteen.end())), pub(0xC4, {x16})}},
        {"read 10", [&](FuntionProtocolAbstract& p) { return p.BL_READ(kFlash, 10, buf); },
         {pub(0x11, {0x08, 0, 0, 0, 0x09})}},
        {"erase page 5", [](FuntionProtocolAbstract& p) { return p.BL_ErasePage(0, 5, 2); },
         {pub(0x14, {0x00, 0x00}), pub(0x14, {0x00, 0x05})}},
        {"mass erase", [](FuntionProtocolAbstract& p) { return p.BL_MassErase(2); }, {pub(0x14, {0xFF, 0xFF})}},
        {"readout protect", [](FuntionProtocolAbstract& p) { return p.BL_ReadoutProtect(); }, {{0x0D, {0x00}, 0xF2}}},
        {"readout unprotect", [](FuntionProtocolAbstract& p) { return p.BL_ReadoutUnprotect(); },
         {{0xDD, {0x00}, 0x22}}},
        {"go", [](FuntionProtocolAbstract& p) { return p.BL_JumpToRun(kFlash); }, {pub(0x61, {0x08, 0, 0, 0})}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Without this, linPublished() would also return the frames of the connect and of earlier
        // rows.
        adapter->clearLog();
        EXPECT_EQ(row.op(*proto), 0);
        EXPECT_TRUE(linPublished() == row.published);
        // Every request the host made was for a slave response with the same identifier, checksum 0.
        for (const Bytes& r : linRecords()) {
            if (r[4] == 2) {
                EXPECT_EQ(r[17], 0);
            }
        }
    }
}

TEST_F(LinProtocol, ChecksumModels)
{
    const uchar zeros[8] = {};
    // The last argument picks the model: 2 includes the identifier, 1 does not. Zeros add nothing,
    // so the sum is 0xF5 and its inverse 0x0A, the checksum seen in the connect frame.
    EXPECT_EQ(LIN_BLProtocol::Checksum(zeros, 8, 0xF5, 2), 0x0A);
    // Chosen to overflow a byte. Without the identifier, 0xFF + 0xFF is 0x1FE, the carry makes it
    // 0xFF and the inverse is 0x00. With 0x14 added the sum is 0x212, which folds to 0x14 and
    // inverts to 0xEB.
    const uchar big[2] = {0xFF, 0xFF};
    // Classic leaves the identifier out; the carry is added back.
    EXPECT_EQ(LIN_BLProtocol::Checksum(big, 2, 0x14, 1), static_cast<uchar>(~0xFF));
    EXPECT_EQ(LIN_BLProtocol::Checksum(big, 2, 0x14, 2), SimLinSlave::checksum(big, 2, 0x14));
}

TEST_F(LinProtocol, ConnectAtAFasterRateSendsTheRate)
{
    startLin(115200, false);
    adapter->clearLog();
    ASSERT_EQ(proto->BL_Connect(), 0);
    const auto published = linPublished();
    // The connect frame and the rate frame, nothing more.
    ASSERT_EQ(published.size(), 2u);
    // LIN sends the rate itself as four bytes, high byte first, where CAN sends a code: 115200 is
    // 0x0001C200.
    EXPECT_TRUE(published[1] == pub(0x03, {0x00, 0x01, 0xC2, 0x00}));
    EXPECT_EQ(lin->rate(), 115200);
    EXPECT_EQ(proto->transport->useDefaultRate, 0);
    uchar id[4] = {};
    // A full exchange after the switch works only if host and chip now agree on the rate.
    EXPECT_EQ(proto->BL_GetID(id), 0);
}

TEST_F(LinProtocol, DownloadReadBackEraseProtect)
{
    startLin(19200);
    uchar id[4] = {};
    ASSERT_EQ(proto->BL_GetID(id), 0);
    const Bytes want = chip->id();
    EXPECT_EQ(Bytes(id, id + 4), Bytes(want.begin(), want.begin() + 4));

    // 997 bytes do not fill the last 240-byte chunk, which carries 37, and they all lie within
    // page 0, so erasing that page must clear the whole image.
    const Bytes image = randomBytes(997, 17);
    ASSERT_EQ(writeAll(*proto, kFlash, image, proto->downloadSize), 0);
    Bytes back(image.size());
    ASSERT_EQ(readAll(*proto, kFlash, back, proto->uploadSize), 0);
    EXPECT_EQ(back, image);
    EXPECT_EQ(proto->BL_CheckReadable(), 0);

    ASSERT_EQ(proto->BL_ErasePage(kFlash, 0, 2), 0);
    EXPECT_TRUE(chip->isErased(kFlash, 1024));
    ASSERT_EQ(proto->BL_MassErase(2), 0);
    EXPECT_TRUE(chip->isErased(kFlash, chip->config().flashSize));

    ASSERT_EQ(proto->BL_ReadoutProtect(), 0);
    EXPECT_TRUE(chip->isReadProtected());
    // The return value is 1 for a protected chip and 0 for a readable one, as checked further up.
    EXPECT_EQ(proto->BL_CheckReadable(), 1);
    ASSERT_EQ(proto->BL_ReadoutUnprotect(), 0);
    EXPECT_FALSE(chip->isReadProtected());
    ASSERT_EQ(proto->BL_WriteUnprotect(), 0);
    ASSERT_EQ(proto->BL_JumpToRun(kFlash), 0);
    EXPECT_TRUE(lin->jumped());
}

TEST_F(LinProtocol, FaultTable)
{
    struct Row {
        const char* name;
        std::function<void(BusFixture&)> arm;
        std::function<int(FuntionProtocolAbstract&)> op;
        int result;
        int dataFrames;  // data frames the chip heard, -1: not checked
    };
    static uchar buf[16];
    static const Bytes data = randomBytes(16, 8);
    // A write gives 4 when the host's own frame does not come back as sent or the adapter is gone.
    // The rows with a missing or invalid response from the chip give 20.
    const std::vector<Row> rows = {
        // Two 8-byte frames and the checksum frame; the first one's echo comes back short.
        {"echo of a data frame with another length", [](BusFixture& t) { t.lin->echoLengthMismatchNext(0xC4); },
         [](FuntionProtocolAbstract& p) { return p.BL_WRITE(kFlash, 16, data.data(), 0); }, 4, 1},
        {"write address not acknowledged", [](BusFixture& t) { t.lin->dropResponseNext(0xB1); },
         [](FuntionProtocolAbstract& p) { return p.BL_WRITE(kFlash, 16, data.data(), 0); }, 20, 0},
        {"erase count not acknowledged", [](BusFixture& t) { t.lin->dropResponseNext(0x14); },
         [](FuntionProtocolAbstract& p) { return p.BL_ErasePage(0, 0, 2); }, 20, -1},
        {"Get ID data exchange fails", [](BusFixture& t) { t.lin->dropResponseNext(0x06, 2); },
         [](FuntionProtocolAbstract& p) { return p.BL_GetID(buf); }, 20, -1},
        {"response with a wrong checksum",
         [](BusFixture& t) { t.lin->corruptChecksumNext(); },
         [](FuntionProtocolAbstract& p) { return p.BL_READ(kFlash, 4, buf); }, 20, -1},
        {"adapter gone", [](BusFixture& t) { t.bus.removeDevice(kSerial); },
         [](FuntionProtocolAbstract& p) { return p.BL_WRITE(kFlash, 16, data.data(), 0); }, 4, 0},
        {"chip silent", [](BusFixture& t) { t.lin->setSilent(true); },
         [](FuntionProtocolAbstract& p) { return p.BL_Connect(); }, 20, -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        SetUp();
        startLin();
        // The simulated adapter answers within the call: what comes is there
        // at once, so a short wait only shortens each silence the row makes.
        proto->transport->SetTimeOut(kSilenceMs);
        // Puts flash in a known state, because the check after the operation accepts either this
        // or the complete data.
        chip->poke(kFlash, Bytes(16, 0xFF));
        row.arm(*this);
        EXPECT_EQ(row.op(*proto), row.result);
        // The number of data frames shows where a write stopped: 1 when the first frame's echo was
        // wrong, 0 when the address was not acknowledged.
        if (row.dataFrames >= 0) {
            EXPECT_EQ(lin->dataFramesSeen(), row.dataFrames);
        }
        // Nothing reached flash twice or shifted: it is either untouched or exactly the data.
        const Bytes now = chip->peek(kFlash, 16);
        EXPECT_TRUE(now == Bytes(16, 0xFF) || now == data);
    }
    // The erase whose count was not acknowledged sent no page.
    TearDown();
    // The table has left its last chip silent, so this part needs a new one.
    SetUp();
    startLin();
    lin->dropResponseNext(0x14);
    adapter->clearLog();
    EXPECT_EQ(proto->BL_ErasePage(0, 7, 2), 20);
    // The count frame is the whole exchange. A frame with {0x00, 0x07} here would mean the page
    // number was sent although the chip had not accepted the count.
    EXPECT_TRUE(linPublished() == std::vector<Pub>{pub(0x14, {0x00, 0x00})});
}

// A chip whose mass erase takes 8 s: its closing answer is awaited over as
// many reads as that takes (up to 51 of the link's time-out). A chip that
// never takes the command fails at the first read that brings nothing.
TEST_F(CanProtocol, SlowEraseFinishesAndADeadLineStillEndsInOneRead)
{
    startCan();
    proto->transport->SetTimeOut(3000);  // the link's own default
    // Gives the erase something to remove, so the isErased check below cannot pass on flash that
    // was blank from the start.
    ASSERT_TRUE(chip->poke(kFlash, Bytes(64, 0x00)));
    // 128 pages at 63 ms are 8064 ms, just over the 8 s checked below. Two reads of 3 s cover 6 s,
    // so the answer arrives during the third at the earliest.
    chip->setEraseTimePerPage(63);  // 128 pages of 1 KB
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(proto->BL_MassErase(2), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8)) << "the chip really was slow";
    EXPECT_TRUE(chip->isErased(kFlash, chip->config().flashSize));

    // Back to an instant erase, so any waiting from here on comes from the silence alone.
    chip->setEraseTimePerPage(0);
    can->setSilent(true);
    // -1 selects the mass erase; any other value is the page to erase.
    for (int page : {-1, 3}) {
        SCOPED_TRACE(page);
        // Restarted for each round, so the limit applies to one operation. Waiting out 51 reads of
        // 3 s would take 153 s and break the 30 s limit.
        t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(page < 0 ? proto->BL_MassErase(2) : proto->BL_ErasePage(0, page, 2), 20);
        // One or two reads of 3 s, never 51.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
    }
}
