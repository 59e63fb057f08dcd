// The serial-to-I2C bridge link over a real pseudo-terminal: the exact frame
// of each transaction, in both length forms, and what it refuses to frame.
#include "link/COM2IIC_Interface.h"
#include "tests/common/TestTimeouts.h"
#include "tests/link/PtyPair.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace {

using Bytes = std::vector<unsigned char>;

// Opens the bridge link on the slave end of a pseudo-terminal while the test plays the bridge on
// the master. A failed ASSERT in SetUp keeps the test body from running on a closed link.
class BridgeLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pty.ok());
        SerialPortSettings s;
        s.portName = QString::fromStdString(pty.path());
        s.baudRate = 115200;
        s.timeoutMs = 1000;
        link.setParam(s);
        ASSERT_TRUE(link.Open()) << "errno " << link.lastError();
        ASSERT_EQ(link.openFlag, 1);
    }
    // Declared before the link and so destroyed after it: the link closes while the line still
    // exists.
    PtyPair pty;
    COM2IIC_Interface link;
};

} // namespace

// Fixes the state before Open, including the limit of 2043 bytes that the frame table below
// exceeds by one.
TEST(BridgeLinkBasics, FreshLinkIsClosedWithTheSerialDefaults)
{
    COM2IIC_Interface link;
    EXPECT_EQ(link.openFlag, 0);
    EXPECT_EQ(link.timeoutMs, 1000);
    EXPECT_EQ(link.baudRate(), 115200);
    EXPECT_EQ(link.singleByteLength(), 0);
    EXPECT_EQ(link.maxTransfer(), 2043);
    const unsigned char b[2] = {1, 2};
    unsigned char r[2];
    // Closed: every transaction fails, none pretends to have moved bytes.
    EXPECT_EQ(link.Write(2, b), -1);
    EXPECT_EQ(link.Read(2, r), -1);
    EXPECT_FALSE(link.SetTimeOut(100));

    // Settings Open refuses, as the serial port does, without touching the system.
    link.SetSerialParams(QStringLiteral("ttyS0"), 115200, 4, 2, 1.0f, 1000);
    EXPECT_FALSE(link.Open());
    // Each of these attempts spoils one setting: 4 data bits before, parity 3 here, and an empty
    // port name last.
    link.SetSerialParams(QStringLiteral("ttyS0"), 115200, 8, 3, 1.0f, 1000);
    EXPECT_FALSE(link.Open());
    link.SetSerialParams(QString(), 115200, 8, 2, 1.0f, 1000);
    EXPECT_FALSE(link.Open());
    EXPECT_EQ(link.openFlag, 0);
}

// A frame is 0x53, then 0x70 for a write or 0x71 for a read, the length, the data of a write, and
// 0x50. Write returns the size of the whole frame, 3 + 5 = 8 or 7 with a one-byte length; Read
// returns only the data bytes that came.
TEST_F(BridgeLink, FramesOfEachTransaction)
{
    struct Case {
        const char* what;
        int singleByteLength;
        std::function<int(COM2IIC_Interface&)> op;
        Bytes answer;  // what the bridge sends back
        // Empty means that nothing may go out; no peer thread is started then.
        Bytes frame;   // what reaches the bridge
        int result;
    };
    // Static, so the lambdas without a capture can use it; its 400 bytes hold the longest read,
    // 300.
    static unsigned char buf[400];
    const Bytes three{0x01, 0x02, 0x03};
    const std::vector<Case> cases = {
        {"write of 3", 0, [&](COM2IIC_Interface& l) { return l.Write(3, three.data()); }, {},
         {0x53, 0x70, 0x00, 0x03, 0x01, 0x02, 0x03, 0x50}, 8},
        {"read of 4", 0, [](COM2IIC_Interface& l) { return l.Read(4, buf); }, {0x79, 0x11, 0x22, 0x33},
         {0x53, 0x71, 0x00, 0x04, 0x50}, 4},
        {"read of 300 puts the high byte first", 0, [](COM2IIC_Interface& l) { return l.Read(300, buf); },
         Bytes(300, 0xA5), {0x53, 0x71, 0x01, 0x2C, 0x50}, 300},
        {"short answer gives the count that came", 0, [](COM2IIC_Interface& l) { return l.Read(4, buf); },
         {0x79, 0x11}, {0x53, 0x71, 0x00, 0x04, 0x50}, 2},
        {"one-byte length: write of 3", 1, [&](COM2IIC_Interface& l) { return l.Write(3, three.data()); }, {},
         {0x53, 0x70, 0x03, 0x01, 0x02, 0x03, 0x50}, 7},
        {"one-byte length: read of 2", 1, [](COM2IIC_Interface& l) { return l.Read(2, buf); }, {0x79, 0x1F},
         {0x53, 0x71, 0x02, 0x50}, 2},
        {"one-byte length cannot carry 256", 1, [](COM2IIC_Interface& l) { return l.Read(256, buf); }, {}, {}, -1},
        {"one-byte length cannot write 256", 1, [](COM2IIC_Interface& l) { return l.Write(256, buf); }, {}, {}, -1},
        {"write beyond the bridge's frame", 0, [](COM2IIC_Interface& l) {
             // One byte more than maxTransfer() allows.
             static unsigned char big[2044];
             return l.Write(2044, big);
         }, {}, {}, -1},
        {"null data moves nothing", 0, [](COM2IIC_Interface& l) { return l.Write(3, nullptr); }, {}, {}, 0},
        {"null buffer moves nothing", 0, [](COM2IIC_Interface& l) { return l.Read(3, nullptr); }, {}, {}, 0},
        {"negative length", 0, [](COM2IIC_Interface& l) { return l.Write(-1, buf); }, {}, {}, -1},
    };
    for (const Case& c : cases) {
        link.setSingleByteLength(c.singleByteLength);
        // Drops what an earlier case may have left on the line, so it cannot pass for this answer.
        link.Clear();
        std::thread peer;
        Bytes seen;
        if (!c.frame.empty()) {
            // The operation blocks this thread, so the far end needs its own. It takes the
            // complete frame before it answers, which keeps the answer from arriving ahead of the
            // request.
            peer = std::thread([&] {
                seen = pty.receive(c.frame.size());
                if (!c.answer.empty())
                    pty.send(c.answer);
            });
        }
        EXPECT_EQ(c.op(link), c.result) << c.what;
        // The thread writes seen, so it must have ended before seen is compared.
        if (peer.joinable())
            peer.join();
        EXPECT_EQ(seen, c.frame) << c.what;
        // Writes have no answer to compare. For a short answer only the bytes that came are
        // checked, 2 of the 4 wanted.
        if (c.result > 0 && !c.answer.empty()) {
            EXPECT_TRUE(std::equal(c.answer.begin(), c.answer.begin() + c.result, buf)) << c.what;
        }
        // Nothing more went out than the frame.
        EXPECT_TRUE(pty.receive(1, 50).empty()) << c.what;
    }
}

// Silence gives 0, unlike the -1 of a closed link. The request must still have gone out, and the
// line keeps it until the test reads it afterwards, so no peer thread is needed.
TEST_F(BridgeLink, SilentBridgeEndsTheReadWithNothing)
{
    unsigned char buf[4] = {};
    link.SetTimeOut(kSilenceMs); // nothing comes
    EXPECT_EQ(link.Read(4, buf), 0);
    EXPECT_EQ(pty.receive(5), (Bytes{0x53, 0x71, 0x00, 0x04, 0x50}));
}
