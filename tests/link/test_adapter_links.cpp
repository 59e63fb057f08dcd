// The adapter links against the simulated adapter: each step of a link's life
// (open, write, read, time-out, close) as the adapter requests it causes.
#include "link/QzUSBAdapter2CAN_Interface.h"
#include "link/QzUSBAdapter2IIC_Interface.h"
#include "link/QzUSBAdapter2LIN_Interface.h"
#include "link/QzUSBAdapter2SPI_Interface.h"
#include "link/QzUSBAdapter2UART_Interface.h"
#include "tests/link/AdapterLinkFixture.h"

#include "platform/Sleep.h"

#include <functional>

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint8_t kDev = VEXAUSBADAPTER_MODULE_DEVICE;
constexpr uint8_t kIic = VEXAUSBADAPTER_MODULE_IIC;
constexpr uint8_t kSpi = VEXAUSBADAPTER_MODULE_SPI;
constexpr uint8_t kUart = VEXAUSBADAPTER_MODULE_UART;
constexpr uint8_t kCanFd = VEXAUSBADAPTER_MODULE_CANFD;
constexpr uint8_t kLin = VEXAUSBADAPTER_MODULE_LIN;

// One call on the link, the int it must return and the exact requests the adapter must log
// meanwhile. Calls that return bool are cast to int so that every kind of step fits one signature.
struct Step {
    const char* name;
    std::function<int()> action;
    int result;
    std::vector<Req> requests;
};

// Runs the steps in order on one link; each step sees only its own requests.
void runSteps(SimAdapterDevice& adapter, const std::vector<Step>& steps)
{
    // The steps share one link, so their order is part of the test: a later step starts from the
    // state the earlier ones left. The checks are EXPECT, so after a failed step the rest still
    // run.
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        // Clearing comes before the action, so an empty request list in a step proves that this
        // very call stayed off the adapter.
        adapter.clearLog();
        EXPECT_EQ(s.action(), s.result);
        // The log is read only after the action has run; the line above must stay above.
        expectRequests(s.requests, adapter.requests());
    }
}

// The links take a list of serials; this one holds just the serial the fixture put on the bus.
QStringList names() { return {QString::fromLatin1(AdapterLinkFixture::kSerial)}; }

// Sleeps cost nothing while a test runs.
struct NoSleep {
    // The hook is set through a static call and so outlives any one link. The destructor puts an
    // empty hook back, also when an ASSERT leaves the test early, so later tests do not run with
    // the replaced sleep.
    NoSleep() { Sleep::setHook([](int) {}); }
    ~NoSleep() { Sleep::setHook({}); }
};

} // namespace

using AdapterLinks = AdapterLinkFixture;

// Write and read both turn into one 0x03 exchange per byte: a write of 3 causes three requests, a
// read of 4 causes four that send 0x00 as filler. The refused time-out, the empty write and the
// second close must cause none.
TEST_F(AdapterLinks, SpiStepsOneExchangePerByte)
{
    Bytes miso{0x11, 0x22, 0x33, 0x44};
    // Counts the exchanges over both the write and the read. The write uses up 0x11, 0x22 and
    // 0x33, so the read begins at index 3 with 0x44 and then wraps round to 0x11.
    size_t next = 0;
    answerAll(kSpi, 0, [&](const SimAdapterRequest& r) {
        // Only exchanges move the counter on; configuration and close get an empty success and
        // leave the order of the bytes alone.
        if (r.command == 0x03)
            return SimAdapterReply::ok({miso[next++ % miso.size()]});
        return SimAdapterReply::ok();
    });
    QzUSBAdapter2SPI_Interface link;
    link.SetDeviceName(names());
    uchar buf[4] = {};
    const uchar out[3] = {0x5A, 0x31, 0xCE};
    runSteps(*adapter,
             {
                 {"open", [&] { return int(link.Open()); }, 1,
                  {{kDev, 0, 0x01, {0x03, 0x00}},
                   {kSpi, 0, 0x01, {0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}}}},
                 {"write", [&] { return link.Write(3, out); }, 3,
                  {{kSpi, 0, 0x03, {0x01, 0x00, 0x5A}},
                   {kSpi, 0, 0x03, {0x01, 0x00, 0x31}},
                   {kSpi, 0, 0x03, {0x01, 0x00, 0xCE}}}},
                 {"read", [&] { return link.Read(4, buf); }, 4,
                  {{kSpi, 0, 0x03, {0x01, 0x00, 0x00}},
                   {kSpi, 0, 0x03, {0x01, 0x00, 0x00}},
                   {kSpi, 0, 0x03, {0x01, 0x00, 0x00}},
                   {kSpi, 0, 0x03, {0x01, 0x00, 0x00}}}},
                 {"time-out is not the link's", [&] { return int(link.SetTimeOut(500)); }, 0, {}},
                 {"empty write", [&] { return link.Write(0, out); }, 0, {}},
                 {"close", [&] { link.Close(); return int(link.isOpen()); }, 0,
                  {{kSpi, 0, 0x41, {}}, {kDev, 0, 0xAA, {}}}},
                 {"close again", [&] { link.Close(); return 0; }, 0, {}},
             });
    // The bytes clocked back during the write were dropped; the read kept its four.
    EXPECT_EQ(Bytes(buf, buf + 4), (Bytes{0x44, 0x11, 0x22, 0x33}));
}

// A refused first configuration must lead to a full second round: close with 0xAA, set the device
// up again, configure again. The expected list has five requests, so neither a third try nor a
// retry without the close would pass.
TEST_F(AdapterLinks, SpiOpenRetriesOnceAfterReinitialising)
{
    int configs = 0;
    answerAll(kSpi, 0, [&](const SimAdapterRequest& r) {
        // The command is tested first, so the counter moves on configurations only: the first gets
        // the error, the second succeeds. The device requests go to another module and never reach
        // this handler.
        if (r.command == 0x01 && ++configs == 1)
            return SimAdapterReply::error(0x33);
        return SimAdapterReply::ok();
    });
    QzUSBAdapter2SPI_Interface link;
    link.SetDeviceName(names());
    const Req spiInit{kSpi, 0, 0x01, {0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}};
    runSteps(*adapter, {{"open", [&] { return int(link.Open()); }, 1,
                         {{kDev, 0, 0x01, {0x03, 0x00}}, spiInit, {kDev, 0, 0xAA, {}}, {kDev, 0, 0x01, {0x03, 0x00}},
                          spiInit}}});
    link.Close();
}

TEST_F(AdapterLinks, SpiReportsAGoneAdapterAsFailure)
{
    // An exchange would be answered with a valid byte, so the -1 results below can come only from
    // the removed adapter, not from an empty reply.
    answerAll(kSpi, 0, [](const SimAdapterRequest& r) {
        return r.command == 0x03 ? SimAdapterReply::ok({0x79}) : SimAdapterReply::ok();
    });
    QzUSBAdapter2SPI_Interface link;
    link.SetDeviceName(names());
    ASSERT_TRUE(link.Open());
    // The adapter leaves the bus while the link is still open. Both transfers must then give -1,
    // not 0, which callers could take for an ordinary read without data.
    bus.removeDevice(kSerial);
    uchar b = 0;
    EXPECT_EQ(link.Read(1, &b), -1);
    const uchar x = 0x5A;
    EXPECT_EQ(link.Write(1, &x), -1);
}

// The read request carries its own wait, four bytes with the lowest first, then the wanted count
// in two: 0x88 0x13 0x00 0x00 is 5000 ms and 0xDC 0x05 0x00 0x00 is 1500 ms.
TEST_F(AdapterLinks, UartStepsAndReadTimeOutFollowsTheSetting)
{
    answerAll(kUart, 1, [](const SimAdapterRequest& r) {
        // The reply has two bytes whatever count was asked for. That gives three outcomes below:
        // asking for 4 returns 2, asking for 2 returns 2, and asking for 1 fails with -1.
        if (r.command == 0x02)
            return SimAdapterReply::ok({0x79, 0x1F});
        return SimAdapterReply::ok();
    });
    QzUSBAdapter2UART_Interface link;
    // After the names come the channel (1) and the value of the device request (2). 9, 0, 2 and 0
    // are the first four bytes of the configuration, and 115200 follows as 0x00 0xC2 0x01 0x00,
    // lowest byte first.
    link.ConfigUART(names(), 1, 2, 9, 0, 2, 0, 115200);
    uchar buf[4] = {};
    const uchar out[2] = {0x7F, 0x00};
    runSteps(*adapter,
             {
                 {"open", [&] { return int(link.Open()); }, 1,
                  {{kDev, 0, 0x01, {0x02, 0x00}}, {kUart, 1, 0x01, {0x09, 0x00, 0x02, 0x00, 0x00, 0xC2, 0x01, 0x00}}}},
                 {"write", [&] { return link.Write(2, out); }, 2, {{kUart, 1, 0x04, {0x7F, 0x00}}}},
                 {"read, default 5000 ms", [&] { return link.Read(4, buf); }, 2,
                  {{kUart, 1, 0x02, {0x88, 0x13, 0x00, 0x00, 0x04, 0x00}}}},
                 {"time-out", [&] { return int(link.SetTimeOut(1500)); }, 1, {}},
                 {"read, 1500 ms", [&] { return link.Read(1, buf); }, -1,  // two bytes do not fit one
                  {{kUart, 1, 0x02, {0xDC, 0x05, 0x00, 0x00, 0x01, 0x00}}}},
                 {"no time-out keeps the old one", [&] { return int(link.SetTimeOut(0)); }, 1, {}},
                 {"read again", [&] { return link.Read(2, buf); }, 2,
                  {{kUart, 1, 0x02, {0xDC, 0x05, 0x00, 0x00, 0x02, 0x00}}}},
                 {"close", [&] { link.Close(); return 0; }, 0, {}},
                 {"write after close", [&] { return link.Write(2, out); }, -1, {}},
             });
    // The configured value the protocols restore is not the reads' wait.
    EXPECT_EQ(link.timeoutMs, 5000);
    // SetTimeOut(0) reported success but left the wait alone, so the 1500 from the earlier step is
    // still in force here.
    EXPECT_EQ(link.readTimeOutMs(), 1500);
}

// Each transfer request starts with the wait and the slave address: 0xE8 0x03 0x00 0x00 is 1000
// ms, 0x39 0x00 the address. A write appends its data, a read the count it wants. SetTimeOut(50)
// returns success, yet the next read still carries 1000 ms.
TEST_F(AdapterLinks, IicStepsWithItsOwnRecord)
{
    answerAll(kIic, 2, [](const SimAdapterRequest& r) {
        return r.command == 0x02 ? SimAdapterReply::ok({0x79, 0x00, 0x01}) : SimAdapterReply::ok();
    });
    QzUSBAdapter2IIC_Interface link;
    QVariantMap params;
    // The voltage goes out in the device request, the clock and the address in the configuration:
    // 400000 is 0x00061A80 and appears as 0x80 0x1A 0x06 0x00. The address 0x10039 is cut to
    // 0x0039.
    params["voltage"] = 1;
    params["clock"] = 400000;
    params["slaveAddress"] = 0x10039;  // only the low 16 bits count
    link.ConfigIIC(names(), 2, params);
    uchar buf[3] = {};
    const uchar out[2] = {0x11, 0xEE};
    runSteps(*adapter,
             {
                 {"open", [&] { return int(link.Open()); }, 1,
                  {{kDev, 0, 0x01, {0x01, 0x00}},
                   {kIic, 2, 0x01, {0x01, 0x80, 0x1A, 0x06, 0x00, 0x07, 0x39, 0x00, 0x00, 0x00}}}},
                 {"write", [&] { return link.Write(2, out); }, 2,
                  {{kIic, 2, 0x03, {0xE8, 0x03, 0x00, 0x00, 0x39, 0x00, 0x11, 0xEE}}}},
                 {"read", [&] { return link.Read(3, buf); }, 3,
                  {{kIic, 2, 0x02, {0xE8, 0x03, 0x00, 0x00, 0x39, 0x00, 0x03, 0x00}}}},
                 {"time-out stays 1000 ms", [&] { return int(link.SetTimeOut(50)); }, 1, {}},
                 {"read after time-out", [&] { return link.Read(3, buf); }, 3,
                  {{kIic, 2, 0x02, {0xE8, 0x03, 0x00, 0x00, 0x39, 0x00, 0x03, 0x00}}}},
                 {"close", [&] { link.Close(); return int(link.isOpen()); }, 0, {{kDev, 0, 0xAA, {}}}},
             });
    EXPECT_EQ(Bytes(buf, buf + 3), (Bytes{0x79, 0x00, 0x01}));
}

TEST_F(AdapterLinks, IicOpenFailsCleanlyWhenTheVoltageIsRefused)
{
    // This handler sits on the device module, not on the I2C one. It refuses command 0x01 but
    // accepts the rest, so the clean-up after the failed Open can go through.
    adapter->attach(kDev, 0, [](const SimAdapterRequest& r) {
        return r.command == 0x01 ? SimAdapterReply::error(0x10) : SimAdapterReply::ok();
    });
    QzUSBAdapter2IIC_Interface link;
    link.ConfigIICEx(names(), 0, 1, 100000);
    EXPECT_FALSE(link.Open());
    EXPECT_FALSE(link.isOpen());
    EXPECT_EQ(bus.liveHandles(), 0);  // the adapter was closed again
}

// Covers the whole life of a CAN link. Write returns 0 on success, not the number of bytes, while
// Read returns the count it delivered; code that treats both alike would go wrong.
TEST_F(AdapterLinks, CanStepsPowerAtTheConfiguredVoltage)
{
    // Declared first, so the real sleep comes back only after the link has been destroyed.
    NoSleep quiet;
    AdapterCanFrame reply{};
    reply.identifier = 0x79;
    reply.dataLength = 1;
    reply.data[0] = 0x79;
    int receives = 0;
    answerAll(kCanFd, 0, [&](const SimAdapterRequest& r) {
        if (r.command == 0x0D) {
            // The first poll finds nothing yet, the second a frame.
            if (++receives % 2 == 1)
                return SimAdapterReply::ok();
            // The records of the write step have 12 bytes ahead of their data, so 13 bytes make a
            // frame with one data byte.
            const auto* p = reinterpret_cast<const uint8_t*>(&reply);
            return SimAdapterReply::ok(Bytes(p, p + 13));
        }
        return SimAdapterReply::ok();
    });
    QzUSBAdapter2CAN_Interface link;
    link.SetDeviceName(names());
    link.SetBaudRate(250000);
    // A refused voltage must not be kept: the device requests below carry 1, the value accepted
    // next.
    EXPECT_FALSE(link.SetVoltage(5));
    ASSERT_TRUE(link.SetVoltage(1));  // a 1.8 V target
    // This configuration and the next differ in three bytes only: 0x0C, 0x05 and 0x0E become 0x18,
    // 0x04 and 0x0F. The reopen step thereby proves that useDefaultRate overrules the 250000 set
    // above.
    const Bytes config250{0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x0C, 0x03, 0x05, 0x0E, 0x03, 0x01, 0x01, 0x02};
    const Bytes config125{0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x18, 0x03, 0x04, 0x0F, 0x03, 0x01, 0x01, 0x02};
    const Bytes filter{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
    Bytes ten(10);
    for (size_t i = 0; i < ten.size(); ++i)
        ten[i] = static_cast<uint8_t>(0xA0 + i);
    // Ten bytes do not fit one frame, which holds 8. The request therefore has two records back to
    // back, each with the identifier first and its data length in the twelfth byte: 12 + 8 and 12
    // + 2, together 34 bytes in a single request.
    Bytes tenRecords{0x31, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x08};
    tenRecords.insert(tenRecords.end(), ten.begin(), ten.begin() + 8);
    const Bytes second{0x31, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0xA8, 0xA9};
    tenRecords.insert(tenRecords.end(), second.begin(), second.end());
    uchar answer = 0;
    // The second Open runs without a Close in between and must send the full set-up again. A write
    // of nothing still sends one record, with length 0, whereas 409 bytes are refused before any
    // request goes out.
    runSteps(*adapter,
             {
                 {"open at 250 kbit/s", [&] { return int(link.Open()); }, 1,
                  {{kDev, 0, 0x01, {0x01, 0x00}}, {kCanFd, 0, 0x01, config250}, {kCanFd, 0, 0x02, filter}}},
                 {"reopen at the default rate", [&] { link.useDefaultRate = 1; return int(link.Open()); }, 1,
                  {{kDev, 0, 0x01, {0x01, 0x00}}, {kCanFd, 0, 0x01, config125}, {kCanFd, 0, 0x02, filter}}},
                 {"write 10 bytes", [&] { link.SetIdentifier(0x31); return link.Write(10, ten.data()); }, 0,
                  {{kCanFd, 0, 0x04, tenRecords}}},
                 {"write nothing", [&] { link.SetIdentifier(0x79); return link.Write(0, nullptr); }, 0,
                  {{kCanFd, 0, 0x04, {0x79, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00}}}},
                 {"write too much", [&] { return link.Write(409, Bytes(409).data()); }, -1, {}},
                 {"time-out", [&] { return int(link.SetTimeOut(1000)); }, 1, {}},
                 {"read one answer", [&] { return link.Read(1, &answer); }, 1,
                  {{kCanFd, 0, 0x0D, {}}, {kCanFd, 0, 0x0D, {}}}},
                 {"close", [&] { link.Close(); return int(link.isOpen()); }, 0, {}},
             });
    EXPECT_EQ(answer, 0x79);
    EXPECT_EQ(link.timeoutMs, 1000);
}

TEST_F(AdapterLinks, CanReadEndsOnTimeOutAndOnAdapterErrors)
{
    // The handler captures this flag by reference, so setting it later changes the replies under
    // the open link.
    bool fail = false;
    answerAll(kCanFd, 0, [&](const SimAdapterRequest&) {
        return fail ? SimAdapterReply::error(0x01) : SimAdapterReply::ok();
    });
    QzUSBAdapter2CAN_Interface link;
    link.SetDeviceName(names());
    link.SetBaudRate(500000);
    ASSERT_TRUE(link.Open());
    link.SetTimeOut(1000);
    // A marker the replies never contain. It must survive both reads, as neither the time-out nor
    // the error may touch the caller's buffer.
    uchar b = 0xEE;
    EXPECT_EQ(link.Read(1, &b), 0);  // nothing came within the time-out
    EXPECT_EQ(b, 0xEE);
    fail = true;
    // An adapter status of 1 is not one byte read.
    EXPECT_EQ(link.Read(1, &b), -1);
    EXPECT_EQ(b, 0xEE);
}

// The rate is checked before the adapter is opened, hence the empty log: an unsupported rate
// leaves the bus untouched.
TEST_F(AdapterLinks, CanRefusesABitRateItHasNoTimingFor)
{
    QzUSBAdapter2CAN_Interface link;
    link.SetDeviceName(names());
    link.SetBaudRate(333333);
    EXPECT_FALSE(link.Open());
    EXPECT_TRUE(adapter->requests().empty());
}

// Each write first empties the adapter's receive store with 0x05 and only then sends the record
// with 0x02. Both rates show in the configuration, lowest byte first: 0x00 0x4B is 19200, the
// default, and 0x80 0x25 is the 9600 that was set.
TEST_F(AdapterLinks, LinStepsConvertTheRecordAndDrainTheLongestReply)
{
    bool longDrain = true;
    answerAll(kLin, 0, [&](const SimAdapterRequest& r) {
        // The first drain returns 20000 bytes and must not stop the write that follows; the
        // receive step switches to 20 bytes so that its length can be checked.
        if (r.command == 0x05)
            return SimAdapterReply::ok(Bytes(longDrain ? 20000 : 20, 0x5C));
        return SimAdapterReply::ok();
    });
    QzUSBAdapter2LIN_Interface link;
    link.SetDeviceName(names());
    link.SetBaudRate(9600);
    link.useDefaultRate = 1;
    Bytes record(20);
    for (size_t i = 0; i < record.size(); ++i)
        record[i] = static_cast<uint8_t>(i);
    // The link reorders part of the record on its way out: bytes 0 to 3 are reversed (00 01 02 03
    // becomes 03 02 01 00) and the last two are swapped (0x12 0x13 becomes 0x13 0x12). Bytes 4 to
    // 17 stay as they are.
    Bytes converted = record;
    std::reverse(converted.begin(), converted.begin() + 4);
    std::swap(converted[18], converted[19]);
    // ReceiveData is given no buffer size, so the caller must supply the full kReceiveBufferSize.
    std::vector<uchar> rx(QzUSBAdapter2LIN_Interface::kReceiveBufferSize);
    int length = 0;
    // A record must have all 20 bytes: 19 are refused without even a drain. The time-out has a
    // lower bound, with 100 refused and 300 accepted.
    runSteps(*adapter,
             {
                 {"held before open", [&] { return int(link.IsLinkHeld()); }, 0, {}},
                 {"open at the default rate", [&] { return int(link.Open()); }, 1,
                  {{kLin, 0, 0x01, {0x01, 0x01, 0x00, 0x4B, 0x00, 0x00}}}},
                 {"reopen at the set rate", [&] { link.useDefaultRate = 0; return int(link.Open()); }, 1,
                  {{kLin, 0, 0x01, {0x01, 0x01, 0x80, 0x25, 0x00, 0x00}}}},
                 {"held when open", [&] { return int(link.IsLinkHeld()); }, 1, {}},
                 {"write a record after a long drain", [&] { return link.Write(20, record.data()); }, 0,
                  {{kLin, 0, 0x05, {}}, {kLin, 0, 0x02, converted}}},
                 {"write a short record", [&] { return link.Write(19, record.data()); }, -1, {}},
                 {"receive", [&] { longDrain = false; return link.ReceiveData(rx.data(), &length); }, 0,
                  {{kLin, 0, 0x05, {}}}},
                 {"read is not a LIN operation", [&] { return link.Read(1, rx.data()); }, -1, {}},
                 {"time-out below the minimum", [&] { return int(link.SetTimeOut(100)); }, 0, {}},
                 {"time-out at the minimum", [&] { return int(link.SetTimeOut(3000 / 10)); }, 1, {}},
                 {"close", [&] { link.Close(); return int(link.IsLinkHeld()); }, 0, {}},
             });
    EXPECT_EQ(length, 20);
    EXPECT_EQ(link.timeoutMs, 300);
}

TEST_F(AdapterLinks, LinReceiveReportsAGoneAdapter)
{
    // The default handler answers everything with success, so the failures below stem from the
    // removed adapter alone.
    answerAll(kLin, 0);
    QzUSBAdapter2LIN_Interface link;
    link.SetDeviceName(names());
    link.SetBaudRate(19200);
    ASSERT_TRUE(link.Open());
    bus.removeDevice(kSerial);
    std::vector<uchar> rx(QzUSBAdapter2LIN_Interface::kReceiveBufferSize);
    int length = 0;
    EXPECT_EQ(link.ReceiveData(rx.data(), &length), -1);
    // On failure the length is overwritten with -1, so a caller that looks only at the length does
    // not mistake the loss for an empty reply.
    EXPECT_EQ(length, -1);
    Bytes record(20);
    EXPECT_EQ(link.Write(20, record.data()), -1);
}
