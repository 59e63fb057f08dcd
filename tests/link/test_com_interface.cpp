// COMInterface over a real pseudo-terminal: raw bytes, time-outs, purge,
// the settings checks of Open, exclusive use and the modem lines.
#include "tests/common/TestTimeouts.h"
#include "link/COMInterface.h"
#include "platform/SerialBaud.h"
#include "tests/link/PtyPair.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time cannot upset the limits checked below.
long long msSince(Clock::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// Valid settings for the slave end: 115200 baud, 8 data bits, even parity (2) and 1 stop bit.
SerialPortSettings settingsFor(const PtyPair& pty, int timeoutMs = kTestTimeoutMs)
{
    SerialPortSettings s;
    s.portName = QString::fromStdString(pty.path());
    s.baudRate = 115200;
    s.dataBits = 8;
    s.parity = 2;
    s.stopBits = 1.0f;
    s.timeoutMs = timeoutMs;
    return s;
}

// Gives each test an open port with a time-out of only 100 ms, as many of them wait for it to run
// out. A test that needs a whole answer from the peer raises it first.
class OpenPort : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pty.ok());
        com.setParam(settingsFor(pty, 100));
        ASSERT_TRUE(com.Open()) << "errno " << com.lastError();
    }
    // The port object is declared after the terminal pair, so it closes before the line goes away.
    PtyPair pty;
    COMInterface com;
};

} // namespace

// The default line settings reach the port: a fresh object given only a
// port name opens it at 115200 baud and 1 stop bit (a pseudo-terminal keeps
// no parity or data bits; the framing itself is checked with the port).
TEST(COMInterfaceBasics, DefaultSettingsReachThePort)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    COMInterface com;
    const SerialParam p = com.GetDefaultParam();
    EXPECT_EQ(p.port, QStringLiteral("ttyS0"));
    EXPECT_EQ(p.timeoutMs, 1000);
    EXPECT_EQ(p.dataBits, 8);
    EXPECT_EQ(p.parity, 2); // even
    // Passes the default record on unchanged except for the port, so the checks below see the
    // defaults themselves.
    com.SetSerialParams(QString::fromStdString(pty.path()), p.baudRate, p.dataBits, p.parity, float(p.stopBits),
                        p.timeoutMs);
    ASSERT_TRUE(com.Open()) << "errno " << com.lastError();
    termios t{};
    // Both ends of this check meet in the terminal: the settings belong to the device, so the
    // test's own slave descriptor shows what the link set through another one.
    ASSERT_EQ(tcgetattr(pty.slave(), &t), 0);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
    EXPECT_EQ(t.c_cflag & CSTOPB, 0u);
    // The default record does not follow the configured port.
    EXPECT_EQ(com.GetDefaultParam().port, QStringLiteral("ttyS0"));
}

TEST(COMInterfaceBasics, ClosedPortFailsEveryTransfer)
{
    COMInterface com;
    uchar b[4] = {1, 2, 3, 4};
    EXPECT_EQ(com.Write(4, b), -1);
    EXPECT_EQ(com.Read(4, b), -1);
    EXPECT_FALSE(com.SetTimeOut(100));
    EXPECT_FALSE(com.setDTR(true));
    EXPECT_FALSE(com.setRTS(true));
    // A failed ReadString leaves the caller's string alone; one that merely times out empties it,
    // as SilentPeerEndsTheReadAtTheDeadline shows.
    std::string s = "keep";
    EXPECT_EQ(com.ReadString(&s), -1);
    EXPECT_EQ(s, "keep");
    // Null buffers move nothing, open or not.
    EXPECT_EQ(com.Write(5, nullptr), 0);
    EXPECT_EQ(com.Read(5, nullptr), 0);
    EXPECT_EQ(com.WriteString(nullptr), 0);
}

// A bare name is looked up below /dev and a full path is kept. An empty name, ".." and a relative
// name with a folder in it give an empty path, since "../sda" would lead out of /dev.
TEST(SerialPortNames, DeviceNamesAndFullPaths)
{
    EXPECT_EQ(SerialPort::devicePath(QStringLiteral("ttyUSB0")), QStringLiteral("/dev/ttyUSB0"));
    EXPECT_EQ(SerialPort::devicePath(QStringLiteral("/dev/pts/7")), QStringLiteral("/dev/pts/7"));
    EXPECT_EQ(SerialPort::devicePath(QStringLiteral("")), QString());
    EXPECT_EQ(SerialPort::devicePath(QStringLiteral("../sda")), QString());
    EXPECT_EQ(SerialPort::devicePath(QStringLiteral("..")), QString());
}

// The 256 values include those a terminal in cooked mode would change or swallow, such as 0x0D,
// 0x11 and 0x13, so any processing left on in either direction shows up.
TEST_F(OpenPort, EveryByteValuePassesBothWaysUnchanged)
{
    std::vector<unsigned char> all(256);
    for (int i = 0; i < 256; ++i)
        all[static_cast<size_t>(i)] = static_cast<unsigned char>(i);

    ASSERT_EQ(com.Write(256, all.data()), 256);
    EXPECT_EQ(pty.receive(256), all);

    ASSERT_TRUE(pty.send(all));
    std::vector<unsigned char> in(256, 0xEE);
    // The fixture's 100 ms could run out on a busy machine before all 256 bytes are in.
    com.SetTimeOut(kTestTimeoutMs);
    ASSERT_EQ(com.Read(256, in.data()), 256);
    EXPECT_EQ(in, all);
    // Nothing came back on its own (no echo).
    EXPECT_TRUE(pty.receive(1, 50).empty());
}

TEST_F(OpenPort, SilentPeerEndsTheReadAtTheDeadline)
{
    // ReadString asks for up to 1024 bytes. With one deadline for the whole read it ends after
    // about 50 ms, while a fresh 50 ms per byte would add up to 51 s; the limit of 3 s tells the
    // two apart even under load.
    com.SetTimeOut(50);
    const auto t0 = Clock::now();
    std::string s = "old";
    EXPECT_EQ(com.ReadString(&s), 0);
    EXPECT_TRUE(s.empty());
    // A deadline per byte would make this 1024 x 50 ms.
    EXPECT_LT(msSince(t0), 3000);

    uchar b[16];
    EXPECT_EQ(com.Read(16, b), 0);
}

// Zero must mean no waiting rather than waiting without end.
TEST_F(OpenPort, ZeroTimeOutStillEnds)
{
    com.SetTimeOut(0);
    const auto t0 = Clock::now();
    uchar b[64];
    EXPECT_EQ(com.Read(64, b), 0);
    EXPECT_LT(msSince(t0), 3000);
}

TEST_F(OpenPort, ReadStringKeepsZeroBytesAndTakesNothingWithoutAString)
{
    ASSERT_TRUE(pty.send({0x79, 0x00, 0x42, 0x00}));
    // Makes sure the bytes have reached the slave end. Otherwise the call without a string could
    // return 0 just because nothing was there yet.
    ASSERT_TRUE(pty.slaveHasInput());
    // No string to fill: the waiting bytes stay on the line.
    EXPECT_EQ(com.ReadString(nullptr), 0);
    std::string s;
    EXPECT_EQ(com.ReadString(&s), 4);
    // The length is given explicitly, as the literal would otherwise end at its first zero byte.
    EXPECT_EQ(s, std::string("\x79\x00\x42\x00", 4));
}

// A read that runs out of time returns the bytes it has, here 3 of 10, and neither drops them nor
// reports a failure.
TEST_F(OpenPort, PeerThatStopsAfterThreeBytesGivesThree)
{
    ASSERT_TRUE(pty.send({0x79, 0x00, 0x42}));
    uchar b[10] = {};
    EXPECT_EQ(com.Read(10, b), 3);
    EXPECT_EQ(b[0], 0x79);
    EXPECT_EQ(b[1], 0x00);
    EXPECT_EQ(b[2], 0x42);
}

TEST_F(OpenPort, TricklingPeerIsCutOffByTheTotalDeadline)
{
    com.SetTimeOut(100);
    // Atomic, as the peer thread reads it while this one sets it.
    std::atomic<bool> stop{false};
    // One byte every 60 ms: never a gap of 100 ms, so only the total deadline ends the read.
    std::thread peer([&] {
        while (!stop) {
            pty.send({0x55});
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
        }
    });
    std::vector<uchar> b(1024);
    const auto t0 = Clock::now();
    const int n = com.Read(1024, b.data());
    const auto elapsed = msSince(t0);
    // Must be set before the join, as the peer loops until it sees it.
    stop = true;
    peer.join();
    // At 60 ms a byte, 1024 bytes would take about 61 s. A count between the two bounds shows that
    // the read took what came and stopped without filling the buffer.
    EXPECT_GT(n, 0);
    EXPECT_LT(n, 1024);
    EXPECT_LT(elapsed, 5000);
}

TEST_F(OpenPort, ClearDropsWaitingBytes)
{
    ASSERT_TRUE(pty.send({1, 2, 3, 4, 5}));
    // Without this wait the bytes might arrive after the purge and make the read below fail the
    // test.
    ASSERT_TRUE(pty.slaveHasInput());
    com.Clear();
    uchar b[5];
    EXPECT_EQ(com.Read(5, b), 0);
    // The line still works afterwards.
    ASSERT_TRUE(pty.send({6}));
    EXPECT_EQ(com.Read(1, b), 1);
    EXPECT_EQ(b[0], 6);
}

TEST_F(OpenPort, DroppedLineFailsAtOnce)
{
    // Deliberately longer than the 3 s limit below: a result within that limit must come from
    // noticing the hang-up, not from the time-out running out.
    com.SetTimeOut(5000);
    pty.closeMaster();
    uchar b[4];
    const auto t0 = Clock::now();
    EXPECT_EQ(com.Read(4, b), -1);
    EXPECT_LT(msSince(t0), 3000);
}

// IsLinkHeld asks about the port, not about the object: it is true for the holder and also for the
// second object that never opened it. Once the holder closes, it turns false and the second Open
// succeeds.
TEST_F(OpenPort, SecondOpenOfAHeldPortFails)
{
    EXPECT_TRUE(com.IsLinkHeld());
    COMInterface other;
    other.setParam(settingsFor(pty));
    EXPECT_TRUE(other.IsLinkHeld());
    EXPECT_FALSE(other.Open());
    EXPECT_EQ(other.openFlag, 0);

    com.Close();
    EXPECT_EQ(com.openFlag, 0);
    EXPECT_FALSE(other.IsLinkHeld());
    EXPECT_TRUE(other.Open());
    EXPECT_EQ(other.openFlag, 1);
}

// Open is called on a port that is already open, with no Close between, and must still bring the
// new speed and the second stop bit to the line.
TEST_F(OpenPort, ReopenAppliesNewSettings)
{
    com.SetSerialParams(QString::fromStdString(pty.path()), 9600, 7, 1, 2.0f, 100);
    ASSERT_TRUE(com.Open());
    termios t{};
    ASSERT_EQ(tcgetattr(pty.slave(), &t), 0);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
    EXPECT_NE(t.c_cflag & CSTOPB, 0u);
}

namespace {

// One row of the table: a set of settings and whether Open must take it.
struct OpenCase {
    const char* name;
    int portKind;  // 0 the pty, 1 empty name, 2 relative name with a folder
    int baud;
    int dataBits;
    int parity;
    double stopBits;
    bool opens;
};

// GoogleTest finds this by name and prints the row's name on a failure instead of its raw bytes.
void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

class OpenSettings : public ::testing::TestWithParam<OpenCase> {};

} // namespace

TEST_P(OpenSettings, AcceptsOrRejectsWithoutTouchingThePort)
{
    const OpenCase c = GetParam();
    PtyPair pty;
    ASSERT_TRUE(pty.ok());

    // A marker state a rejected Open must leave alone: cooked mode at 1200 baud.
    termios marker{};
    ASSERT_EQ(tcgetattr(pty.slave(), &marker), 0);
    // These flags are the opposite of what a successful Open leaves, and 1200 baud occurs in no
    // row, so any change to the line can be seen.
    marker.c_lflag |= ICANON | ECHO;
    marker.c_cflag = (marker.c_cflag & ~(CSIZE | PARENB | PARODD | CSTOPB)) | CS8;
    cfsetispeed(&marker, B1200);
    cfsetospeed(&marker, B1200);
    ASSERT_EQ(tcsetattr(pty.slave(), TCSANOW, &marker), 0);

    COMInterface com;
    QString port = QString::fromStdString(pty.path());
    // Kind 2 keeps only the last part of the path: /dev/pts/7 becomes "../7", a relative name with
    // a folder in it.
    if (c.portKind == 1)
        port.clear();
    else if (c.portKind == 2)
        port = QStringLiteral("../") + QFileInfo(port).fileName();
    com.SetSerialParams(port, c.baud, c.dataBits, c.parity, static_cast<float>(c.stopBits), 100);
    EXPECT_EQ(com.Open(), c.opens);
    EXPECT_EQ(com.openFlag, c.opens ? 1 : 0);

    termios now{};
    ASSERT_EQ(tcgetattr(pty.slave(), &now), 0);
    // A rejected Open must leave the whole marker in place, which shows that the settings are
    // checked before any of them is applied.
    if (!c.opens) {
        EXPECT_EQ(now.c_cflag, marker.c_cflag);
        EXPECT_EQ(now.c_lflag, marker.c_lflag);
        EXPECT_EQ(now.c_iflag, marker.c_iflag);
        EXPECT_EQ(cfgetospeed(&now), static_cast<speed_t>(B1200));
        // Asked for kind 0 only, since the other names do not lead to this terminal and say
        // nothing about whether it is held.
        EXPECT_FALSE(com.IsLinkHeld() && c.portKind == 0) << "a rejected setting left the port held";
        return;
    }
    // A pseudo-terminal keeps neither data bits nor parity (it is always CS8 without
    // parity); the rest of the framing shows.
    EXPECT_EQ(now.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(now.c_iflag & (ICRNL | IXON | ISTRIP), 0u);
    EXPECT_EQ(now.c_oflag & OPOST, 0u);
    EXPECT_EQ((now.c_cflag & CSTOPB) != 0, c.stopBits == 2.0);
    // Reads the speed as a number, because a custom rate such as 128000 has no B constant to
    // compare with.
    EXPECT_EQ(serialGetBaud(pty.slave()), c.baud);
}

// Each rejected row spoils one thing and keeps the rest valid, so the failure can be pinned to it.
// The names become part of the test names, where only letters, digits and underscores may stand;
// hence "0_5" for 0.5.
INSTANTIATE_TEST_SUITE_P(
    Table, OpenSettings,
    ::testing::Values(
        OpenCase{"8E1_115200", 0, 115200, 8, 2, 1.0, true},
        OpenCase{"7O2_9600", 0, 9600, 7, 1, 2.0, true},
        OpenCase{"5N1_300", 0, 300, 5, 0, 1.0, true},
        OpenCase{"6E1_921600", 0, 921600, 6, 2, 1.0, true},
        OpenCase{"8N1_custom_128000", 0, 128000, 8, 0, 1.0, true},
        OpenCase{"baud_0", 0, 0, 8, 2, 1.0, false},
        OpenCase{"baud_negative", 0, -9600, 8, 2, 1.0, false},
        OpenCase{"data_bits_4", 0, 115200, 4, 2, 1.0, false},
        OpenCase{"data_bits_10", 0, 115200, 10, 2, 1.0, false},
        OpenCase{"data_bits_9_not_on_this_platform", 0, 115200, 9, 2, 1.0, false},
        OpenCase{"parity_3", 0, 115200, 8, 3, 1.0, false},
        OpenCase{"parity_negative", 0, 115200, 8, -1, 1.0, false},
        OpenCase{"stop_bits_0_5", 0, 115200, 8, 2, 0.5, false},
        OpenCase{"stop_bits_2_5", 0, 115200, 8, 2, 2.5, false},
        OpenCase{"stop_bits_1_5_not_on_this_platform", 0, 115200, 8, 2, 1.5, false},
        OpenCase{"empty_port_name", 1, 115200, 8, 2, 1.0, false},
        OpenCase{"relative_name_with_folder", 2, 115200, 8, 2, 1.0, false}),
    [](const ::testing::TestParamInfo<OpenCase>& info) { return std::string(info.param.name); });

namespace {

// Counts this process's open descriptors on a file by following the links in /proc/self/fd. Those
// links show the resolved path, so the file's own path is resolved first; a temporary folder
// reached through a link would otherwise never match.
int descriptorsOn(const QString& file)
{
    const QString target = QFileInfo(file).canonicalFilePath();
    int count = 0;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QFileInfo& fi : fds.entryInfoList(QDir::Files | QDir::System | QDir::NoDotAndDotDot)) {
        if (fi.symLinkTarget() == target)
            ++count;
    }
    return count;
}

} // namespace

// An ordinary file can be opened but has no line settings, so Open fails only at its second stage,
// with a descriptor already in hand that it must give back.
TEST(COMInterfaceOpen, FailedConfigureClosesThePortAgain)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("not-a-tty"));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The test's own descriptor must be gone before the count, or it would be counted too.
    f.close();

    COMInterface com;
    com.setParam({path, 115200, 8, 2, 1.0f, 100});
    EXPECT_FALSE(com.Open());
    EXPECT_EQ(com.openFlag, 0);
    EXPECT_EQ(descriptorsOn(path), 0);
    // Nothing half-open is left to write to.
    uchar b = 0x7F;
    EXPECT_EQ(com.Write(1, &b), -1);
}

TEST(COMInterfaceOpen, MissingDeviceFails)
{
    COMInterface com;
    com.setParam({QStringLiteral("ttyVEXA_no_such_port"), 115200, 8, 2, 1.0f, 100});
    EXPECT_FALSE(com.Open());
    EXPECT_EQ(com.openFlag, 0);
    // A port that does not exist also counts as held, so true does not prove that someone else is
    // using it.
    EXPECT_TRUE(com.IsLinkHeld());
}

namespace {

// Stands in for the real modem lines and logs each call as a letter and a digit, "D1" for DTR on
// and "R0" for RTS off, with "!" added when the descriptor is negative. It reports success each
// time, and a mutex guards the log.
class LineRecorder : public ModemLines {
public:
    bool setDtr(int fd, bool on) override { return note(fd, 'D', on); }
    bool setRts(int fd, bool on) override { return note(fd, 'R', on); }
    std::vector<std::string> calls()
    {
        std::lock_guard<std::mutex> l(m);
        // Returns a copy made under the lock, so the caller can compare it freely.
        return log;
    }
    void reset()
    {
        std::lock_guard<std::mutex> l(m);
        log.clear();
    }

private:
    bool note(int fd, char line, bool on)
    {
        std::lock_guard<std::mutex> l(m);
        log.push_back(std::string(1, line) + (on ? "1" : "0") + (fd >= 0 ? "" : "!"));
        return true;
    }
    std::mutex m;
    std::vector<std::string> log;
};

} // namespace

TEST(COMInterfaceLines, DtrAndRtsReachTheModemLines)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    auto rec = std::make_shared<LineRecorder>();
    COMInterface com;
    com.setModemLines(rec);
    com.setParam(settingsFor(pty, 100));

    // Closed: nothing reaches the lines.
    EXPECT_FALSE(com.setDTR(true));
    EXPECT_TRUE(rec->calls().empty());

    ASSERT_TRUE(com.Open());
    // Open releases both lines first.
    EXPECT_EQ(rec->calls(), (std::vector<std::string>{"D0", "R0"}));
    // Removes the two entries of Open, so the next comparison sees only the calls made here.
    rec->reset();

    EXPECT_TRUE(com.setDTR(true));
    EXPECT_TRUE(com.setRTS(true));
    EXPECT_TRUE(com.setDTR(false));
    EXPECT_TRUE(com.setRTS(false));
    EXPECT_EQ(rec->calls(), (std::vector<std::string>{"D1", "R1", "D0", "R0"}));
}

// The default is picked up when the port object is constructed, not when it opens: it is taken
// back before Open, yet the recorder still sees the calls.
TEST(COMInterfaceLines, DefaultLinesReachNewPorts)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    auto rec = std::make_shared<LineRecorder>();
    SerialPort::setDefaultModemLines(rec);
    COMInterface com;
    // Taken back at once, so ports made by later tests do not end up with this recorder.
    SerialPort::setDefaultModemLines(nullptr);
    com.setParam(settingsFor(pty, 100));
    ASSERT_TRUE(com.Open());
    com.setRTS(true);
    EXPECT_EQ(rec->calls(), (std::vector<std::string>{"D0", "R0", "R1"}));
}

TEST(COMInterfaceLines, RealLinesOnAPseudoTerminalReportFailureWithoutHarm)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    COMInterface com;
    com.setParam(settingsFor(pty, 100));
    ASSERT_TRUE(com.Open());
    // A pseudo-terminal has no modem lines; the call fails cleanly and the port still works.
    com.setDTR(true);
    uchar b = 0x7F;
    EXPECT_EQ(com.Write(1, &b), 1);
    EXPECT_EQ(pty.receive(1), std::vector<unsigned char>{0x7F});
}
