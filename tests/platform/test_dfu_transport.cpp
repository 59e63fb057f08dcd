// The DFU transport over a scripted backend: device listing by interface
// class and protocol, the descriptor walk, status polling with bwPollTimeout,
// error states, the transfer-size limit, and the real libusb backend failing
// cleanly where there is no device.
#include "platform/Sleep.h"
#include "platform/dfu/DfuTransport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct Call {
    uint8_t type, request;
    uint16_t value, index, length;
};

// A device whose answers a test scripts; configuration descriptor reads are
// answered from `configuration`, GETSTATUS from `statuses` (the last one
// repeats), everything else by `other`.
class ScriptedDevice : public dfu::Device {
public:
    Bytes configuration;
    std::deque<Bytes> statuses;
    std::function<int(const Call&, uint8_t*)> other;
    std::vector<Call> calls;
    int claimed = -1;

    int control(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint8_t* data, uint16_t length,
                unsigned) override
    {
        const Call c{type, request, value, index, length};
        calls.push_back(c);
        if (type == 0x80 && request == 6 && value == 0x0200) {
            const size_t n = std::min<size_t>(length, configuration.size());
            std::copy(configuration.begin(), configuration.begin() + long(n), data);
            return int(n);
        }
        if (type == 0xA1 && request == 3 && !statuses.empty()) {
            const Bytes s = statuses.front();
            if (statuses.size() > 1)
                statuses.pop_front();
            std::copy(s.begin(), s.end(), data);
            return 6;
        }
        return other ? other(c, data) : 0;
    }
    bool claimInterface(int n) override
    {
        claimed = n;
        return true;
    }
    int count(uint8_t type, uint8_t request) const
    {
        int n = 0;
        for (const Call& c : calls)
            n += c.type == type && c.request == request;
        return n;
    }
};

class ScriptedBackend : public dfu::Backend {
public:
    std::vector<dfu::DeviceEntry> entries;
    std::shared_ptr<ScriptedDevice> device = std::make_shared<ScriptedDevice>();

    std::vector<dfu::DeviceEntry> devices() override { return entries; }
    std::unique_ptr<dfu::Device> open(const std::string& path) override
    {
        if (path != "/dev/bus/usb/003/004")
            return nullptr;
        // The transport owns what it opens; this one forwards to the shared script.
        struct Forward : dfu::Device {
            std::shared_ptr<ScriptedDevice> d;
            int control(uint8_t t, uint8_t r, uint16_t v, uint16_t i, uint8_t* data, uint16_t l, unsigned ms) override
            {
                return d->control(t, r, v, i, data, l, ms);
            }
            bool claimInterface(int n) override { return d->claimInterface(n); }
        };
        auto f = std::make_unique<Forward>();
        f->d = device;
        return f;
    }
};

// Configuration descriptor: one interface per (class, subclass, protocol), a
// DFU functional descriptor after each.
Bytes configuration(const std::vector<std::array<uint8_t, 3>>& interfaces, uint16_t transferSize,
                    uint8_t firstNumber = 0)
{
    Bytes d{9, 2, 0, 0, uint8_t(interfaces.size()), 1, 0, 0x80, 50};
    uint8_t n = firstNumber;
    for (const auto& i : interfaces) {
        d.insert(d.end(), {9, 4, n++, 0, 0, i[0], i[1], i[2], 4});
        d.insert(d.end(), {9, 0x21, 0x0B, 0xFF, 0, uint8_t(transferSize), uint8_t(transferSize >> 8), 0x1A, 0x01});
    }
    d[2] = uint8_t(d.size());
    d[3] = uint8_t(d.size() >> 8);
    return d;
}

Bytes status(uint8_t state, uint32_t pollMs = 0, uint8_t code = 0)
{
    return {code, uint8_t(pollMs), uint8_t(pollMs >> 8), uint8_t(pollMs >> 16), state, 0};
}

// A DNLOAD of the 4 bytes at data as block 2.
DfuRequest dataBlock(uint8_t* data)
{
    DfuRequest r;
    r.wValue = 2;
    r.wLength = 4;
    r.data = data;
    return r;
}

class DfuTransport : public ::testing::Test {
protected:
    void SetUp() override
    {
        backend = std::make_shared<ScriptedBackend>();
        backend->device->configuration = configuration({{0x03, 0x00, 0x00}, {0xFE, 0x01, 0x02}}, 1024, 1);
        backend->device->statuses = {status(DfuState::Idle)};
        dfu::setBackend(backend);
        Sleep::setHook([this](int ms) { pauses.push_back(ms); });
    }
    void TearDown() override
    {
        if (handle)
            QzDFU_DeviceClose(handle);
        dfu::setBackend(nullptr);
        Sleep::setHook({});
    }
    void open()
    {
        handle = QzDFU_DeviceOpen("/dev/bus/usb/003/004");
        ASSERT_NE(handle, nullptr);
        backend->device->calls.clear();
    }

    std::shared_ptr<ScriptedBackend> backend;
    QzDfuHandle handle = nullptr;
    std::vector<int> pauses;
};

} // namespace

TEST_F(DfuTransport, ListsOnlyDfuModeDevices)
{
    Bytes lying = configuration({{0xFE, 0x01, 0x02}}, 2048);
    lying[9] = 200;  // an interface descriptor claiming more bytes than there are
    backend->entries = {
        {"/dev/bus/usb/001/002", 0x1234, 0xDF11, configuration({{0xFE, 0x01, 0x02}}, 2048)},
        {"/dev/bus/usb/001/003", 0x1234, 0x0001, configuration({{0xFE, 0x01, 0x01}}, 2048)},  // run-time DFU
        {"/dev/bus/usb/001/004", 0x1234, 0x0002, configuration({{0x03, 0x00, 0x00}}, 0)},     // HID
        {"/dev/bus/usb/001/005", 0x1234, 0x0003, lying},
        {"/dev/bus/usb/001/006", 0x1234, 0x0004, {}},
        {"/dev/bus/usb/002/009", 0x1234, 0xDF11, configuration({{0x03, 0x00, 0x00}, {0xFE, 0x01, 0x02}}, 512, 3)},
        {std::string(300, 'x'), 0x1234, 0xDF11, configuration({{0xFE, 0x01, 0x02}}, 2048)},
    };
    const std::vector<dfu::DfuDeviceInfo> list = dfu::listDevices();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].path, "/dev/bus/usb/001/002");
    EXPECT_EQ(list[0].interfaceNumber, 0);
    EXPECT_EQ(list[0].transferSize, 2048);
    EXPECT_EQ(list[1].path, "/dev/bus/usb/002/009");
    EXPECT_EQ(list[1].interfaceNumber, 4);
    EXPECT_EQ(list[1].transferSize, 512);

    char paths[4][256];
    uint8_t ok[4] = {0, 0, 0, 0};
    // The path too long for the table is left out rather than cut short.
    EXPECT_EQ(DFU_Enumerate(paths, ok, 4), 2);
    EXPECT_STREQ(paths[0], "/dev/bus/usb/001/002");
    EXPECT_STREQ(paths[1], "/dev/bus/usb/002/009");
    EXPECT_EQ(ok[0], 1);
    EXPECT_EQ(ok[1], 1);
    EXPECT_EQ(DFU_Enumerate(paths, ok, 1), 1);
    EXPECT_EQ(DFU_Enumerate(nullptr, ok, 4), 0);
}

TEST_F(DfuTransport, DescriptorWalkStaysInsideTheBytes)
{
    struct Case {
        Bytes bytes;
        bool found;
        int number;
        int size;
    };
    Bytes zeroLength = configuration({{0xFE, 0x01, 0x02}}, 2048);
    zeroLength[0] = 0;
    Bytes shortFunctional{9, 2, 0, 0, 1, 1, 0, 0x80, 50, 9, 4, 2, 0, 0, 0xFE, 0x01, 0x02, 4, 5, 0x21, 0x0B, 0xFF, 0};
    const std::vector<Case> cases = {
        {configuration({{0xFE, 0x01, 0x02}}, 2048), true, 0, 2048},
        {zeroLength, false, -1, 0},
        {shortFunctional, true, 2, 0},  // a functional descriptor too short to hold the size
        {Bytes{9, 2}, false, -1, 0},
        {Bytes{}, false, -1, 0},
    };
    for (const Case& c : cases) {
        int number = -1, size = 0;
        EXPECT_EQ(dfu::parseDfuConfiguration(c.bytes.data(), c.bytes.size(), &number, &size), c.found);
        if (c.found) {
            EXPECT_EQ(number, c.number);
            EXPECT_EQ(size, c.size);
        }
    }
}

TEST_F(DfuTransport, OpenReadsTheWholeConfigurationAndAddressesTheDfuInterface)
{
    handle = QzDFU_DeviceOpen("/dev/bus/usb/003/004");
    ASSERT_NE(handle, nullptr);
    const std::vector<Call> opening = backend->device->calls;
    ASSERT_EQ(opening.size(), 2u);
    EXPECT_EQ(opening[0].length, 9);
    EXPECT_EQ(opening[1].length, backend->device->configuration.size());
    EXPECT_EQ(backend->device->claimed, 2);
    EXPECT_EQ(QzDFU_TransferSize(handle), 1024);
    backend->device->calls.clear();
    uint8_t st[6];
    EXPECT_EQ(QzDFU_GetStatus(handle, st), 6);
    EXPECT_EQ(QzDFU_Abort(handle), 0);
    ASSERT_EQ(backend->device->calls.size(), 2u);
    EXPECT_EQ(backend->device->calls[0].index, 2);
    EXPECT_EQ(backend->device->calls[1].index, 2);

    // No DFU interface, no path, no device: no handle.
    EXPECT_EQ(QzDFU_DeviceOpen("/dev/bus/usb/009/009"), nullptr);
    EXPECT_EQ(QzDFU_DeviceOpen(""), nullptr);
    EXPECT_EQ(QzDFU_DeviceOpen(nullptr), nullptr);
    backend->device->configuration = configuration({{0x03, 0x00, 0x00}}, 0);
    EXPECT_EQ(QzDFU_DeviceOpen("/dev/bus/usb/003/004"), nullptr);
}

TEST_F(DfuTransport, WaitHonoursPollTimeoutAndEnds)
{
    open();
    // Busy twice, then done: the waits are the ones the device asked for.
    backend->device->statuses = {status(DfuState::DnBusy, 70), status(DfuState::DnBusy, 30),
                                 status(DfuState::DnloadIdle)};
    EXPECT_EQ(QzDFU_WaitStatus(handle, DfuState::DnloadIdle), 1);
    EXPECT_EQ(pauses, (std::vector<int>{70, 30}));

    // From download-idle the wait for dfuIDLE aborts back to it.
    backend->device->statuses = {status(DfuState::DnloadIdle), status(DfuState::Idle)};
    backend->device->calls.clear();
    EXPECT_EQ(QzDFU_WaitStatus(handle, DfuState::Idle), 1);
    EXPECT_EQ(backend->device->count(0x21, DfuCode::Abort), 1);

    // A device that stays busy: the wait gives up, bounded in time and in polls.
    pauses.clear();
    backend->device->statuses = {status(DfuState::DnBusy, 0xFFFFFF)};
    EXPECT_EQ(QzDFU_WaitStatus(handle, DfuState::Idle), 0);
    int total = 0;
    for (int p : pauses) {
        EXPECT_LE(p, int(dfu::kMaxPollMs));
        total += p;
    }
    EXPECT_LE(total, int(dfu::kMaxWaitMs));
    backend->device->statuses = {status(DfuState::DnBusy, 0)};
    EXPECT_EQ(QzDFU_WaitStatus(handle, DfuState::Idle), 0);

    // A state the wait cannot leave.
    backend->device->statuses = {status(DfuState::Idle)};
    EXPECT_EQ(QzDFU_WaitStatus(handle, DfuState::DnloadIdle), 0);
    // No answer at all.
    backend->device->statuses.clear();
    backend->device->other = [](const Call&, uint8_t*) { return int(dfu::kNoDevice); };
    EXPECT_EQ(QzDFU_WaitStatus(handle, DfuState::Idle), 0);
}

// A stop request ends the wait for a busy device within one slice, however
// long the device asks to be left alone: the pauses of the wait are never
// longer than the slice, and none follows the one the stop came in. Rows:
// the poll times of a device stuck busy, and in which pause the stop comes.
TEST_F(DfuTransport, StopEndsABusyWaitWithinOneSlice)
{
    struct Row {
        uint32_t pollMs;
        int stopInPause; // 1-based
    };
    for (const Row& r : {Row{2000, 3}, Row{2000, 1}, Row{dfu::kMaxPollMs, 7}, Row{5, 4}, Row{250, 2}}) {
        const std::string what = std::to_string(r.pollMs) + " ms a poll, stop in pause " + std::to_string(r.stopInPause);
        open();
        std::atomic<int> stop{0};
        QzDFU_SetStopFlag(handle, &stop);
        backend->device->statuses = {status(DfuState::DnBusy, r.pollMs)};
        std::vector<int> seen;
        int stoppedIn = 0;
        Sleep::setHook([&](int ms) {
            seen.push_back(ms);
            if (int(seen.size()) == r.stopInPause) {
                stop = 1;
                stoppedIn = r.stopInPause;
            }
        });
        EXPECT_EQ(QzDFU_WaitStatus(handle, DfuState::Idle), 0) << what;
        EXPECT_EQ(QzDFU_LastFailure(handle).kind, DfuFailure::Stopped) << what;
        ASSERT_EQ(stoppedIn, r.stopInPause) << what << ": the wait ended before the stop";
        EXPECT_EQ(int(seen.size()), r.stopInPause) << what << ": pauses after the stop";
        for (int ms : seen)
            EXPECT_LE(ms, int(dfu::kStopCheckMs)) << what;
        QzDFU_SetStopFlag(handle, nullptr);
        QzDFU_DeviceClose(handle);
        handle = nullptr;
        Sleep::setHook([this](int ms) { pauses.push_back(ms); });
    }
}

TEST_F(DfuTransport, ErrorStatesAreClearedAndFailTheRequestBehindThem)
{
    open();
    uint8_t data[4] = {1, 2, 3, 4};
    DfuRequest r = dataBlock(data);
    // After our block the device reports an error: the wait fails and clears it.
    backend->device->statuses = {status(DfuState::Error, 0, 0x03), status(DfuState::Idle)};
    EXPECT_EQ(QzDFU_Download(handle, &r), 0);
    EXPECT_EQ(QzDFU_WaitStatus(handle, DfuState::Idle), 0);
    EXPECT_EQ(backend->device->count(0x21, DfuCode::ClrStatus), 1);
    // An error left over from before is cleared and the wait goes on.
    backend->device->statuses = {status(DfuState::Error, 0, 0x0F), status(DfuState::Idle)};
    EXPECT_EQ(QzDFU_WaitStatus(handle, DfuState::Idle), 1);

    // A stalled block: cleared at once, reported as worth one more try.
    backend->device->other = [](const Call& c, uint8_t*) { return c.request == DfuCode::Dnload ? int(dfu::kStall) : 0; };
    backend->device->calls.clear();
    EXPECT_EQ(QzDFU_Download(handle, &r), -1);
    EXPECT_EQ(backend->device->count(0x21, DfuCode::ClrStatus), 1);
    // A device that has gone: not worth repeating.
    backend->device->other = [](const Call&, uint8_t*) { return int(dfu::kNoDevice); };
    EXPECT_EQ(QzDFU_Download(handle, &r), -2);
    EXPECT_EQ(QzDFU_Upload(handle, &r), -2);
    EXPECT_EQ(QzDFU_SendRequest(handle, &r), -1);

    // Larger than wTransferSize: refused before anything goes out.
    backend->device->calls.clear();
    Bytes big(1025, 0);
    r.wLength = 1025;
    r.data = big.data();
    EXPECT_EQ(QzDFU_Download(handle, &r), -2);
    EXPECT_EQ(QzDFU_Upload(handle, &r), -2);
    EXPECT_TRUE(backend->device->calls.empty());
    // Bad arguments.
    EXPECT_EQ(QzDFU_Download(handle, nullptr), -2);
    EXPECT_EQ(QzDFU_Download(nullptr, &r), -2);
    EXPECT_EQ(QzDFU_WaitStatus(nullptr, DfuState::Idle), 0);
    EXPECT_EQ(QzDFU_GetStatus(handle, nullptr), -1);
}

TEST_F(DfuTransport, StringDescriptorsAskForALanguageAndNeverOverrun)
{
    open();
    backend->device->other = [](const Call& c, uint8_t* data) {
        if (c.type != 0x80)
            return 0;
        for (int i = 0; i < c.length; ++i)
            data[i] = 0xAB;
        return int(c.length);
    };
    uint8_t out[16] = {};
    DfuRequest r;
    r.request = 6;
    r.wValue = 0x0304;
    r.wLength = 512;
    EXPECT_EQ(QzDFU_ReadDescriptor(handle, &r, out, 8), 8);
    EXPECT_EQ(backend->device->calls.back().index, 0x0409);
    EXPECT_EQ(backend->device->calls.back().length, 8);
    for (int i = 8; i < 16; ++i)
        EXPECT_EQ(out[i], 0) << i;  // nothing past the size given
    r.wValue = 0x0300;
    EXPECT_EQ(QzDFU_ReadDescriptor(handle, &r, out, 4), 4);
    EXPECT_EQ(backend->device->calls.back().index, 0);
}

TEST(DfuLibusb, NoDeviceFailsCleanly)
{
    dfu::setBackend(nullptr);  // the real one
    // Whatever the bus holds, a path that names nothing opens nothing.
    EXPECT_EQ(QzDFU_DeviceOpen("/dev/bus/usb/999/999"), nullptr);
    EXPECT_EQ(QzDFU_DeviceOpen("not a path"), nullptr);
    char paths[2][256];
    uint8_t ok[2];
    const int n = DFU_Enumerate(paths, ok, 2);
    EXPECT_GE(n, 0);
    EXPECT_LE(n, 2);
}

// Every failure leaves its cause for the message: the device's bStatus, a
// stall, a device gone, one that stays busy, one that does not answer.
TEST_F(DfuTransport, FailuresSayWhy)
{
    open();
    uint8_t data[4] = {1, 2, 3, 4};
    DfuRequest r = dataBlock(data);
    struct Case {
        const char* what;
        std::deque<Bytes> statuses;
        std::function<int(const Call&, uint8_t*)> other;
        int waitFor;
        DfuFailure::Kind kind;
        uint8_t detail;  // bStatus, or the state for WrongState
    };
    const auto stallDnload = [](const Call& c, uint8_t*) { return c.request == DfuCode::Dnload ? int(dfu::kStall) : 0; };
    const std::vector<Case> cases = {
        {"block written", {status(DfuState::DnBusy, 2), status(DfuState::DnloadIdle)}, nullptr, DfuState::DnloadIdle,
         DfuFailure::None, 0},
        {"errWRITE after the block", {status(DfuState::Error, 0, 0x03)}, nullptr, DfuState::DnloadIdle,
         DfuFailure::DeviceStatus, 0x03},
        {"block stalled: the status says errTARGET", {status(DfuState::Error, 0, 0x01)}, stallDnload, -1,
         DfuFailure::DeviceStatus, 0x01},
        {"device gone", {}, [](const Call&, uint8_t*) { return int(dfu::kNoDevice); }, -1, DfuFailure::Gone, 0},
        {"status read timed out", {}, [](const Call& c, uint8_t*) { return c.request == DfuCode::GetStatus ? int(dfu::kTimeout) : 4; },
         DfuState::DnloadIdle, DfuFailure::NoAnswer, 0},
        {"busy for good", {status(DfuState::DnBusy, 4000)}, nullptr, DfuState::DnloadIdle, DfuFailure::Busy, 0},
        {"idle where download-idle was due", {status(DfuState::Idle)}, nullptr, DfuState::DnloadIdle,
         DfuFailure::WrongState, DfuState::Idle},
    };
    for (const Case& c : cases) {
        backend->device->statuses = c.statuses;
        backend->device->other = c.other;
        const int sent = QzDFU_Download(handle, &r);
        if (c.waitFor >= 0) {
            ASSERT_GE(sent, 0) << c.what;
            EXPECT_EQ(QzDFU_WaitStatus(handle, c.waitFor), c.kind == DfuFailure::None ? 1 : 0) << c.what;
        } else {
            EXPECT_LT(sent, 0) << c.what;
        }
        const DfuFailure f = QzDFU_LastFailure(handle);
        EXPECT_EQ(f.kind, c.kind) << c.what;
        if (c.kind == DfuFailure::DeviceStatus) {
            EXPECT_EQ(f.status, c.detail) << c.what;
        }
        if (c.kind == DfuFailure::WrongState) {
            EXPECT_EQ(f.state, c.detail) << c.what;
        }
    }
}

// SET_INTERFACE goes to the DFU interface with the setting asked for.
TEST_F(DfuTransport, AlternateSettingIsSetOnTheDfuInterface)
{
    open();
    backend->device->other = [](const Call&, uint8_t*) { return 0; };
    EXPECT_EQ(QzDFU_SetAlternate(handle, 2), 0);
    ASSERT_EQ(backend->device->calls.size(), 1u);
    const Call c = backend->device->calls[0];
    EXPECT_EQ(c.type, 0x01);
    EXPECT_EQ(c.request, 11);
    EXPECT_EQ(c.value, 2);
    EXPECT_EQ(c.index, 2) << "the DFU interface, not the first one";
    backend->device->other = [](const Call&, uint8_t*) { return int(dfu::kStall); };
    EXPECT_LT(QzDFU_SetAlternate(handle, 3), 0);
    EXPECT_EQ(QzDFU_LastFailure(handle).kind, DfuFailure::Stall);
    EXPECT_LT(QzDFU_SetAlternate(handle, -1), 0);
    EXPECT_LT(QzDFU_SetAlternate(nullptr, 0), 0);
}
