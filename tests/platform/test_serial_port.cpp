// SerialPort details the link tests do not reach: bounded writes into a line
// nobody drains, and the exclusive lock.
#include "platform/SerialPort.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

// A pseudo-terminal pair: SerialPort opens the slave by name, and the test holds the master as the
// far end of the line.
struct Pty {
    int master = -1;
    int slave = -1;
    char name[256] = {};
    // If openpty fails, the descriptors stay at -1. A constructor cannot use ASSERT, so each test
    // checks master before going on.
    Pty() { openpty(&master, &slave, name, nullptr, nullptr); }
    ~Pty()
    {
        if (master >= 0)
            close(master);
        if (slave >= 0)
            close(slave);
    }
};

} // namespace

TEST(SerialPort, WriteIntoAFullLineEndsAtItsDeadline)
{
    Pty pty;
    ASSERT_GE(pty.master, 0);
    SerialPort port;
    // At 4000000 baud a byte takes 10 bits on the wire, so 256 KiB need about 0.66 seconds and
    // twice that is about 1.3. The 30 seconds allowed below leave ample room for a slow machine.
    ASSERT_TRUE(port.open(QString::fromUtf8(pty.name), 4000000, 8, 0, 1.0));
    port.setTimeout(50);
    // Nobody reads the master, so the line fills up.
    std::vector<unsigned char> big(256 * 1024, 0x5A);
    const auto t0 = std::chrono::steady_clock::now();
    const int n = port.write(big.data(), static_cast<int>(big.size()));
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    // Running into the deadline is not an error: the result is the number of bytes that did go
    // out, more than none and fewer than all.
    EXPECT_GT(n, 0);
    EXPECT_LT(n, static_cast<int>(big.size()));
    EXPECT_LT(ms, 30000);  // bounded by twice the wire time of 256 KiB, not for ever
}

TEST(SerialPort, OpenIsExclusiveAndCloseReleases)
{
    Pty pty;
    ASSERT_GE(pty.master, 0);
    const QString name = QString::fromUtf8(pty.name);
    SerialPort a;
    SerialPort b;
    EXPECT_FALSE(SerialPort::isHeld(name));
    ASSERT_TRUE(a.open(name, 115200, 8, 2, 1.0));
    EXPECT_TRUE(SerialPort::isHeld(name));
    // The lock holds between two ports of the same process too, and the loser must not be left
    // half open.
    EXPECT_FALSE(b.open(name, 115200, 8, 2, 1.0));
    EXPECT_FALSE(b.isOpen());
    a.close();
    EXPECT_FALSE(SerialPort::isHeld(name));
    EXPECT_TRUE(b.open(name, 115200, 8, 2, 1.0)) << "errno " << b.lastError();
}

// A line that stays quiet is no hang-up; a line whose far end went away is,
// at the first read or write that meets it, and a new open starts clean.
TEST(SerialPort, HangUpIsSeenAtTheFirstFailedTransfer)
{
    // Each direction gets its own line, since the first failed transfer already sets the flag and
    // would hide whether the other one sets it.
    for (const bool byRead : {true, false}) {
        SCOPED_TRACE(byRead ? "read" : "write");
        Pty pty;
        ASSERT_GE(pty.master, 0);
        const QString name = QString::fromUtf8(pty.name);
        SerialPort port;
        ASSERT_TRUE(port.open(name, 115200, 8, 2, 1.0));
        port.setTimeout(20);
        unsigned char byte = 0x79;
        EXPECT_EQ(port.read(&byte, 1), 0);  // a time-out
        EXPECT_FALSE(port.hungUp());
        // Closing the master hangs up the slave side. The descriptor is then set to -1 so that the
        // destructor does not close the same number again, which could belong to another file by
        // then.
        close(pty.master);
        pty.master = -1;
        if (byRead)
            EXPECT_EQ(port.read(&byte, 1), -1);
        else
            EXPECT_EQ(port.write(&byte, 1), -1);
        EXPECT_TRUE(port.hungUp());
        port.close();
        Pty next;
        ASSERT_GE(next.master, 0);
        // The same port object is used again on a fresh line, to show that open() clears the flag
        // left from the last one.
        ASSERT_TRUE(port.open(QString::fromUtf8(next.name), 115200, 8, 2, 1.0));
        EXPECT_FALSE(port.hungUp());
    }
}

TEST(SerialPort, FramingThisPlatformCannotSetIsRefused)
{
    EXPECT_TRUE(SerialPort::framingSupported(115200, 8, 2, 1.0));
    EXPECT_TRUE(SerialPort::framingSupported(115200, 5, 0, 2.0));
    // Nine data bits, one and a half stop bits and a rate of 0 are each refused while the other
    // values are valid, so each refusal has one cause.
    EXPECT_FALSE(SerialPort::framingSupported(115200, 9, 2, 1.0));
    EXPECT_FALSE(SerialPort::framingSupported(115200, 8, 2, 1.5));
    EXPECT_FALSE(SerialPort::framingSupported(0, 8, 2, 1.0));
}

TEST(SerialPort, FramingBitsAsOpenSetsThem)
{
    struct Case { int dataBits; int parity; double stop; tcflag_t csize; bool parenb; bool parodd; bool cstopb; };
    // The rows show the parity codes: 0 is none, 1 is odd (PARENB and PARODD) and 2 is even
    // (PARENB alone). Two stop bits set CSTOPB.
    const Case cases[] = {
        {8, 2, 1.0, CS8, true, false, false},
        {8, 0, 1.0, CS8, false, false, false},
        {7, 1, 2.0, CS7, true, true, true},
        {6, 2, 2.0, CS6, true, false, true},
        {5, 0, 1.0, CS5, false, false, false},
    };
    for (const Case& c : cases) {
        termios t{};
        // Start from a cooked line with the opposite framing.
        t.c_lflag = ICANON | ECHO | ISIG;
        t.c_iflag = ICRNL | IXON | ISTRIP;
        t.c_oflag = OPOST | ONLCR;
        // The character size is a field of several bits. Starting from CS8 shows that the old size
        // is cleared first: setting CS7 on top of CS8 would leave CS8.
        t.c_cflag = CS8 | PARENB | PARODD | CSTOPB | CRTSCTS | HUPCL;
        SerialPort::applyFraming(&t, c.dataBits, c.parity, c.stop);
        SCOPED_TRACE(testing::Message() << c.dataBits << "/" << c.parity << "/" << c.stop);
        EXPECT_EQ(t.c_cflag & CSIZE, c.csize);
        EXPECT_EQ((t.c_cflag & PARENB) != 0, c.parenb);
        EXPECT_EQ((t.c_cflag & PARODD) != 0, c.parodd);
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.cstopb);
        EXPECT_EQ(t.c_cflag & (CRTSCTS | HUPCL), 0u);
        EXPECT_NE(t.c_cflag & (CLOCAL | CREAD), 0u);
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
        EXPECT_EQ(t.c_iflag & (ICRNL | IXON | ISTRIP), 0u);
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
        // With both at 0, a raw read returns at once with whatever is there, so waiting has to be
        // done outside read().
        EXPECT_EQ(t.c_cc[VMIN], 0);
        EXPECT_EQ(t.c_cc[VTIME], 0);
    }
}

namespace {

// A driver's low-latency flag, as a USB-serial driver (or a pty) would keep it.
class FakeLatency : public LatencyControl {
public:
    // The state is 1 for on, 0 for off and -1 for a driver without such a mode.
    explicit FakeLatency(int state, bool refuseSet = false) : state(state), refuseSet(refuseSet) {}
    int lowLatency(int) override { return state; }
    bool setLowLatency(int, bool on) override
    {
        // Noted before the refusal, so the list shows attempts and not only changes that took
        // effect.
        sets.push_back(on);
        if (refuseSet || state < 0)
            return false;
        state = on ? 1 : 0;
        return true;
    }
    int state;
    bool refuseSet;
    std::vector<bool> sets;
};

} // namespace

TEST(SerialPort, LowLatencyWhileOpenAndTheDriversFlagBackAtClose)
{
    struct Case {
        const char* what;
        int initial;
        bool refuseSet;
        std::vector<bool> setsWhileOpen;
        std::vector<bool> setsAfterClose;
        int stateWhileOpen;
        int stateAfterClose;
    };
    // The flag is put back only if the port changed it. When the driver refuses, there is one
    // attempt to switch on and none to switch off at close.
    const Case cases[] = {
        {"off: on while open, off again at close", 0, false, {true}, {true, false}, 1, 0},
        {"already on: left alone", 1, false, {}, {}, 1, 1},
        {"no such mode (pseudo-terminal): left alone", -1, false, {}, {}, -1, -1},
        {"driver refuses the change: the port still opens", 0, true, {true}, {true}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Shared, so the test can still look at the recorded calls after the port has closed.
        auto fake = std::make_shared<FakeLatency>(c.initial, c.refuseSet);
        SerialPort::setLatencyControl(fake);
        // Declared before the port, so it is destroyed after it: a port still open when an ASSERT
        // leaves the loop closes while the fake is installed.
        struct Restore {
            ~Restore() { SerialPort::setLatencyControl(nullptr); }
        } restore;
        Pty pty;
        ASSERT_GE(pty.master, 0);
        SerialPort port;
        ASSERT_TRUE(port.open(QString::fromUtf8(pty.name), 115200, 8, 2, 1.0));
        EXPECT_EQ(fake->sets, c.setsWhileOpen);
        EXPECT_EQ(fake->state, c.stateWhileOpen);
        port.close();
        EXPECT_EQ(fake->sets, c.setsAfterClose);
        EXPECT_EQ(fake->state, c.stateAfterClose);
    }
    // The real switch on a pseudo-terminal: no such mode, and the port opens.
    Pty pty;
    ASSERT_GE(pty.master, 0);
    SerialLatencyControl real;
    EXPECT_EQ(real.lowLatency(pty.slave), -1);
    SerialPort port;
    EXPECT_TRUE(port.open(QString::fromUtf8(pty.name), 115200, 8, 2, 1.0));
}
