// The request/reply exchange: reply boundaries, bad replies, bounds on what
// is sent and on what is copied back.
#include <climits>
#include <cstring>

#include "AdapterTestSupport.h"

namespace {

const char* const kSerial = "TRX-0001";
using Bytes = std::vector<uint8_t>;

// SetUp opens one simulated device and clears its log. A typical test queues a reply on dev, makes
// a call by serial number, then checks the result, the status and what the device logged. A status
// that starts at -5 and stays there shows that the call stored nothing.
class AdapterTransaction : public AdapterFixture {
protected:
    void SetUp() override
    {
        AdapterFixture::SetUp();
        dev = openAdapter(kSerial);
        // Drops whatever opening the device logged, so the counts of frames and reads below start
        // from zero.
        dev->clearLog();
    }
    // A reply-to-buffer command whose buffer must hold the largest reply.
    int extendRead(Bytes& out, int* status) { return VEXAUSBADAPTER_UART_Extend_Read(kSerial, 1, out.data(), status); }

    // The simulated device behind kSerial. The calls under test find it by serial number; the
    // tests use this pointer to queue replies, inject failures and inspect the traffic.
    std::shared_ptr<SimAdapterDevice> dev;
};

// The reply header takes 10 bytes and the first read asks for 512, so 502 data bytes are the most
// that one read can bring. The second read asks for exactly the rest: 1000 data bytes make 1010 in
// all, which leaves 498, and 22528 make 22538, which leaves 22026.
TEST_F(AdapterTransaction, RepliesUpTo502BytesNeedOneInAndLongerOnesASecond)
{
    struct Case {
        size_t m;
        std::vector<int> inLengths;
    };
    // The lengths are those asked for, not those received: an empty reply is only 10 bytes long
    // but still logs 512.
    const Case cases[] = {
        {0, {512}}, {1, {512}}, {502, {512}}, {503, {512, 1}}, {1000, {512, 498}}, {22528, {512, 22026}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.m);
        dev->clearLog();
        const Bytes data = pattern(c.m, static_cast<uint8_t>(c.m));
        dev->queueReply(SimAdapterReply::ok(data));
        // One byte more than the largest reply, so that out[c.m] is a valid guard byte even in the
        // longest case.
        Bytes out(VEXAUSBADAPTER_MAX_REPLY_DATA + 1, 0xEE);
        int status = -5;
        EXPECT_EQ(extendRead(out, &status), static_cast<int>(c.m));
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
        EXPECT_EQ(out[c.m], 0xEE);
        EXPECT_EQ(dev->inLengths(), c.inLengths);
        EXPECT_EQ(dev->protocolErrors(), 0);
    }
}

// The status is stored once all ten header bytes have arrived, even if the call then fails: a
// wrong echo or a missing tail leaves 0, while silence, 0 bytes or 9 bytes leave -5. The data must
// not reach the caller in either case.
TEST_F(AdapterTransaction, BadRepliesFailAndStoreStatusOnlyFromAWholeHeader)
{
    struct Case {
        const char* name;
        SimAdapterReply reply;
        int result;
        int status;  // -5: left as it was
    };
    // Starts from a good reply of n data bytes and lets edit spoil it, so that a case fails for
    // the one reason it names.
    auto with = [](size_t n, auto edit) {
        SimAdapterReply r = SimAdapterReply::ok(pattern(n, 3));
        edit(r);
        return r;
    };
    // A 600-byte reply is 610 bytes with its header, sent as 512 and 98; the cases cut the first
    // part to 300 or the second to 50. The status 0x00050000 has zero in its low 16 bits, so
    // narrowing it to 16 bits would make it look like success. A length of 22529 is one past the
    // largest and gives -2 instead of -1.
    const Case cases[] = {
        {"non-zero status", SimAdapterReply::error(0x1234), -1, 0x1234},
        {"status in the high half", SimAdapterReply::error(0x00050000), -1, 0x00050000},
        {"echo of another command", with(4, [](SimAdapterReply& r) { r.echoCommand = 0x02; }), -1, 0},
        {"no reply", with(4, [](SimAdapterReply& r) { r.silent = true; }), -1, -5},
        {"header cut short", with(4, [](SimAdapterReply& r) { r.firstInBytes = 9; }), -1, -5},
        {"empty transfer", with(4, [](SimAdapterReply& r) { r.firstInBytes = 0; }), -1, -5},
        {"fewer bytes than announced",
         with(10, [](SimAdapterReply& r) {
             // Ten data bytes follow a header that promises twenty. The header itself is whole, so
             // the status becomes 0 although the call fails.
             r.announcedLength = 20;
         }),
         -1, 0},
        {"first of two transfers short", with(600, [](SimAdapterReply& r) { r.firstInBytes = 300; }), -1, 0},
        {"second transfer empty", with(600, [](SimAdapterReply& r) { r.secondInBytes = 0; }), -1, 0},
        {"second transfer short", with(600, [](SimAdapterReply& r) { r.secondInBytes = 50; }), -1, 0},
        {"second transfer reports an error", with(600, [](SimAdapterReply& r) { r.secondInError = -7; }), -1, 0},
        {"more than the largest reply", with(10, [](SimAdapterReply& r) { r.announcedLength = 22529; }), -2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dev->queueReply(c.reply);
        Bytes out(VEXAUSBADAPTER_MAX_REPLY_DATA + 1, 0xEE);
        int status = -5;
        EXPECT_EQ(extendRead(out, &status), c.result);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(out[0], 0xEE) << "nothing is copied from a bad reply";
    }
}

// A refused long reply still sends its tail; it is read, so the next
// exchange does not take those bytes for its own header.
TEST_F(AdapterTransaction, ARefusedLongReplyIsReadToItsEnd)
{
    struct Case {
        const char* name;
        SimAdapterReply reply;
        int status;
        std::vector<int> inLengths;
    };
    // With the header the reply is 610 bytes long, so 98 are still to come when the first 512 show
    // that it must be refused. That is why the refused cases expect {512, 98}.
    auto long600 = [](auto edit) {
        SimAdapterReply r = SimAdapterReply::ok(pattern(600, 5));
        edit(r);
        return r;
    };
    const Case cases[] = {
        {"non-zero status", long600([](SimAdapterReply& r) { r.status = 0x44; }), 0x44, {512, 98}},
        {"echo of another command", long600([](SimAdapterReply& r) { r.echoCommand = 0x7E; }), 0, {512, 98}},
        {"short first transfer: no tail follows",
         [] {
             // Only 100 bytes come, header included, although the header announces 600 data bytes.
             // A first transfer of less than 512 bytes ends the reply, so a second read would wait
             // for a tail that is not coming.
             SimAdapterReply r = SimAdapterReply::ok(pattern(90, 5));
             r.status = 0x44;
             r.announcedLength = 600;
             return r;
         }(),
         0x44, {512}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dev->clearLog();
        dev->queueReply(c.reply);
        Bytes out(VEXAUSBADAPTER_MAX_REPLY_DATA, 0xEE);
        int status = -5;
        EXPECT_EQ(extendRead(out, &status), -1);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(out[0], 0xEE);
        EXPECT_EQ(dev->inLengths(), c.inLengths);

        // A good exchange straight after the refusal proves that nothing was left behind: unread
        // tail bytes would be taken for this reply's header.
        dev->queueReply(SimAdapterReply::ok(pattern(3, 1)));
        EXPECT_EQ(extendRead(out, &status), 3);
        EXPECT_EQ(dev->protocolErrors(), 0) << "the next request came before the last reply was read";
    }
}

// VEXAUSBADAPTER_InitializeDevice returns 1 for success and 0 for failure, unlike extendRead,
// which returns a length or a negative value. The status is not reset between the steps, so the -5
// found after the short header also covers the failed transfers before it.
TEST_F(AdapterTransaction, TransferErrorsFail)
{
    int status = -5;
    Bytes out(VEXAUSBADAPTER_MAX_REPLY_DATA, 0xEE);
    dev->failNextOut(-7);
    EXPECT_EQ(extendRead(out, &status), -1);
    EXPECT_TRUE(dev->inLengths().empty()) << "no reply is awaited after a failed request";
    dev->failNextIn(-1);
    EXPECT_EQ(extendRead(out, &status), -1);
    EXPECT_EQ(status, -5);

    // The initialisation command reads its header the same careful way.
    dev->clearLog();
    dev->failNextOut(-4);
    EXPECT_EQ(VEXAUSBADAPTER_InitializeDevice(kSerial, &status), 0);
    EXPECT_TRUE(dev->inLengths().empty());
    dev->queueReply([] {
        SimAdapterReply r;
        // Six bytes are fewer than the ten of a header, so the status must stay as it was.
        r.firstInBytes = 6;
        return r;
    }());
    EXPECT_EQ(VEXAUSBADAPTER_InitializeDevice(kSerial, &status), 0);
    EXPECT_EQ(status, -5);
    dev->queueReply([] {
        SimAdapterReply r;
        // The request carries 0xAA, so this echo does not match. The header is whole, however, and
        // the status changes from -5 to 0 while the call still reports failure.
        r.echoCommand = 0xAB;
        return r;
    }());
    EXPECT_EQ(VEXAUSBADAPTER_InitializeDevice(kSerial, &status), 0);
    EXPECT_EQ(status, 0);
    // No reply is queued here and the device answers by itself, which also shows that the failures
    // above left the exchange usable. This command has no reply data, so its read asks for the ten
    // header bytes instead of 512.
    EXPECT_EQ(VEXAUSBADAPTER_InitializeDevice(kSerial, &status), 1);
    EXPECT_EQ(dev->outFrames().back(), (Bytes{0x00, 0x00, 0xAA, 0x00, 0x00, 0x00}));
    EXPECT_EQ(dev->inLengths().back(), 10);
}

// The limit applies to the whole frame, fixed fields included, and is checked before anything is
// sent. 22522 data bytes fill a UART write exactly and 22523 are refused, while the I2C write is
// already too long at 22517 because its own fields take up room.
TEST_F(AdapterTransaction, RequestsBeyondTheFrameLimitAreRefusedBeforeSending)
{
    // Longer than the largest length passed with it, 65535, so a refusal comes from the frame
    // limit and not from a short source.
    const Bytes big(70000, 0x5A);
    int status = -5;
    struct Case {
        const char* name;
        std::function<int()> call;
        bool sent;
    };
    const Case cases[] = {
        {"UART write of 22522 bytes fills the frame",
         [&] { return VEXAUSBADAPTER_UART_Write(kSerial, 0, 22522, big.data(), &status); }, true},
        {"UART write of 22523 bytes",
         [&] { return VEXAUSBADAPTER_UART_Write(kSerial, 0, 22523, big.data(), &status); }, false},
        {"I2C write whose fixed fields push it over",
         [&] { return VEXAUSBADAPTER_IIC_WriteHost(kSerial, 0, 22517, big.data(), 10, 0x38, &status); }, false},
        {"SPI block write-read of 65535 bytes",
         [&] {
             return VEXAUSBADAPTER_SPI_BlockWriteReadHost(kSerial, 0, 1, 1, 2, 3, 4, 65535, big.data(), nullptr,
                                                          &status);
         },
         false},
        {"LIN list of INT_MAX records",
         [&] {
             // Only one record stands behind the pointer, so the count has to be refused before
             // the list is read. INT_MAX records of two or more bytes each would also overflow an
             // int when the size is worked out.
             AdapterLinFrame one{};
             return VEXAUSBADAPTER_LIN_SetSlaveListIDMode(kSerial, 0, &one, INT_MAX, &status);
         },
         false},
        {"length without data", [&] { return VEXAUSBADAPTER_UART_Write(kSerial, 0, 4, nullptr, &status); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dev->clearLog();
        // A reply queued for a refused request would stay in the queue and answer a later case.
        if (c.sent)
            dev->queueReply(SimAdapterReply::ok());
        const int r = c.call();
        EXPECT_EQ(dev->outFrames().size(), c.sent ? 1u : 0u);
        EXPECT_EQ(r, c.sent ? 0 : -1);
        if (c.sent) {
            EXPECT_EQ(dev->outFrames()[0].size(), static_cast<size_t>(VEXAUSBADAPTER_MAX_FRAME));
        }
    }
}

// The asked length bounds the copy: a longer reply gives -2 and is not cut to fit. The SPI, QSPI
// and I2C write-read cases are one byte over, and the UART case also needs a second read, of 98
// bytes.
TEST_F(AdapterTransaction, ReplyLongerThanTheCallersBufferIsNeverCopied)
{
    int status = -5;
    struct Case {
        const char* name;
        size_t replyLength;
        std::function<int(uint8_t*)> call;
        size_t room;
    };
    const Case cases[] = {
        {"I2C read of 4", 8, [&](uint8_t* b) { return VEXAUSBADAPTER_IIC_ReadHost(kSerial, 0, 4, b, 10, 0x38, &status); },
         4},
        {"UART read of 2 with a two-transfer reply", 600,
         [&](uint8_t* b) { return VEXAUSBADAPTER_UART_Read(kSerial, 0, 2, b, 10, &status); }, 2},
        {"SPI write-read of 1", 2,
         [&](uint8_t* b) {
             const uint8_t zero = 0;
             return VEXAUSBADAPTER_SPI_WriteReadHost(kSerial, 0, 0, 1, &zero, 1, b, &status);
         },
         1},
        {"QSPI read of 16", 17, [&](uint8_t* b) { return VEXAUSBADAPTER_QSPI_ReadHost(kSerial, 0, 0, 16, b, &status); },
         16},
        {"I2C write-read of 3", 4,
         [&](uint8_t* b) {
             const uint8_t cmd = 0x11;
             return VEXAUSBADAPTER_IIC_WriteReadHost(kSerial, 0, 1, &cmd, 3, b, 10, 0x38, &status);
         },
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dev->clearLog();
        dev->queueReply(SimAdapterReply::ok(pattern(c.replyLength, 1)));
        // The 64 bytes past room make a small overrun show up as changed bytes.
        Bytes buf(c.room + 64, 0xEE);
        EXPECT_EQ(c.call(buf.data()), -2);
        EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](uint8_t b) { return b == 0xEE; }));
        // The whole reply was read, so the next exchange is in step.
        dev->queueReply(SimAdapterReply::ok(pattern(2, 9)));
        // The two-byte reply fits every case but the SPI one, whose room is 1, so that call gives
        // -2 again.
        EXPECT_EQ(c.call(buf.data()), 2 <= c.room ? 2 : -2);
        EXPECT_EQ(dev->protocolErrors(), 0);
    }
    // Exactly the asked length fits.
    dev->queueReply(SimAdapterReply::ok(pattern(4, 1)));
    Bytes four(4);
    EXPECT_EQ(VEXAUSBADAPTER_IIC_ReadHost(kSerial, 0, 4, four.data(), 10, 0x38, &status), 4);
    EXPECT_EQ(four, pattern(4, 1));
}

// One byte is too few for the 16-bit count, and three or none are too few for the 32-bit node
// status. Such a reply fails with -1 although its own status is 0, and the fill of 0x77 bytes
// would reveal a partly stored value.
TEST_F(AdapterTransaction, OutParametersTakeOnlyAWholeValueFromASuccessfulReply)
{
    int status = -5;
    uint16_t remaining = 0x7777;
    dev->queueReply(SimAdapterReply::ok({0x01}));
    EXPECT_EQ(VEXAUSBADAPTER_IIC_WriteRemainSlave(kSerial, 0, &remaining, &status), -1);
    EXPECT_EQ(remaining, 0x7777);
    dev->queueReply(SimAdapterReply::error(3));
    EXPECT_EQ(VEXAUSBADAPTER_IIC_WriteRemainSlave(kSerial, 0, &remaining, &status), -1);
    EXPECT_EQ(remaining, 0x7777);

    uint32_t node = 0x77777777;
    dev->queueReply(SimAdapterReply::ok({1, 2, 3}));
    EXPECT_EQ(VEXAUSBADAPTER_CAN_GetNodeStatus(kSerial, 0, &node, &status), -1);
    EXPECT_EQ(node, 0x77777777u);
    dev->queueReply(SimAdapterReply::ok({}));
    EXPECT_EQ(VEXAUSBADAPTER_CANFD_GetNodeStatus(kSerial, 0, &node, &status), -1);
    EXPECT_EQ(node, 0x77777777u);
}

// A record is 12 header bytes, the last of which is the data length, then at most 64 data bytes.
// The result is the record's size, 12 + 8 = 20 or 12 + 64 = 76. An empty reply means that no frame
// has come and gives 0, not a failure.
TEST_F(AdapterTransaction, ReceiveOneFrameHandsOverOnlyAWholeRecordThatFits)
{
    // d is the length the header states and dataBytes is what really follows, so the two can
    // disagree: frameReply(10, 4) is 16 bytes long where 22 are needed.
    auto frameReply = [](uint8_t d, size_t dataBytes) {
        Bytes b{0x79, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, d};
        const Bytes data = pattern(dataBytes, 0x40);
        b.insert(b.end(), data.begin(), data.end());
        return b;
    };
    struct Case {
        const char* name;
        Bytes reply;
        int result;
        bool written;
    };
    const Case cases[] = {
        {"no frame yet", {}, 0, false},
        {"eight data bytes", frameReply(8, 8), 20, true},
        {"largest CAN FD frame", frameReply(64, 64), 76, true},
        {"data length past the record", frameReply(200, 200), -1, false},
        {"data length 65", frameReply(65, 65), -1, false},
        {"fewer data bytes than its length", frameReply(10, 4), -1, false},
        {"part of a header", Bytes{1, 2, 3, 4, 5}, -1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dev->queueReply(SimAdapterReply::ok(c.reply));
        // The guard lies right behind the frame, so a copy of the 212-byte record would run into
        // it and be seen.
        struct {
            AdapterCanFrame frame;
            uint8_t guard[256];
        } target;
        std::memset(&target, 0xEE, sizeof target);
        int status = -1;
        EXPECT_EQ(VEXAUSBADAPTER_CANFD_ReceiveOneFrame(kSerial, 2, &target.frame, &status), c.result);
        EXPECT_EQ(status, 0);
        const auto* raw = reinterpret_cast<const uint8_t*>(&target);
        if (c.written) {
            EXPECT_EQ(0, std::memcmp(raw, c.reply.data(), c.reply.size()));
        } else {
            EXPECT_EQ(raw[0], 0xEE);
        }
        // Bytes past the received record must keep the fill, inside the frame as well as in the
        // guard. A 20-byte record therefore leaves the rest of the frame as the caller had it.
        const size_t used = c.written ? c.reply.size() : 0;
        EXPECT_TRUE(std::all_of(raw + used, raw + sizeof target, [](uint8_t b) { return b == 0xEE; }));
    }
}

// An oversized reply gives -2 elsewhere, which a caller testing a flag for non-zero would take as
// success. The result here must be exactly 0.
TEST_F(AdapterTransaction, FlagFunctionsDoNotCallAnOversizedReplySuccess)
{
    SimAdapterReply r = SimAdapterReply::ok(pattern(4, 0));
    r.announcedLength = 30000;
    dev->queueReply(r);
    int status = -5;
    EXPECT_EQ(VEXAUSBADAPTER_ConfigVoltage(kSerial, 3, &status), 0);
}

// This setter also returns 1 for accepted and 0 for refused.
TEST_F(AdapterTransaction, TimeOutMustBePositive)
{
    EXPECT_EQ(VEXAUSBADAPTER_USB_SetTimeOut(0), 0);
    EXPECT_EQ(VEXAUSBADAPTER_USB_SetTimeOut(-1), 0);
    EXPECT_EQ(VEXAUSBADAPTER_USB_SetTimeOut(250), 1);
}

}  // namespace
