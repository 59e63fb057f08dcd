/*
 * Opens a serial port for exclusive use, sets its framing and speed, and reads and writes it under
 * deadlines on a non-blocking descriptor. open takes the lock, configures the line and only then
 * marks it exclusive; close undoes this and may be called again. configure derives the time of one
 * byte on the wire, write uses it to estimate when its data will have left, and read starts its
 * time limit from that estimate. Modem-line and latency controls can be replaced through
 * mutex-guarded process-wide defaults.
 */
#include "platform/SerialPort.h"

#include "platform/SerialBaud.h"

#include <QMutex>
#include <QMutexLocker>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

namespace {

QMutex g_defaultLinesMutex;
std::shared_ptr<ModemLines> g_defaultLines;

QMutex g_latencyMutex;
std::shared_ptr<LatencyControl> g_latency;

std::shared_ptr<LatencyControl> latencyControl()
{
    QMutexLocker lock(&g_latencyMutex);
    if (g_latency)
        return g_latency;
    return std::make_shared<SerialLatencyControl>();
}

std::shared_ptr<ModemLines> defaultLines()
{
    QMutexLocker lock(&g_defaultLinesMutex);
    if (g_defaultLines)
        return g_defaultLines;
    return std::make_shared<TermiosModemLines>();
}

// B0 stands for a rate without a constant here; configure then sets it through
// serialSetCustomBaud.
speed_t standardSpeed(int baud)
{
    switch (baud) {
    case 50: return B50;
    case 75: return B75;
    case 110: return B110;
    case 134: return B134;
    case 150: return B150;
    case 200: return B200;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 1800: return B1800;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 500000: return B500000;
    case 576000: return B576000;
    case 921600: return B921600;
    case 1000000: return B1000000;
    case 1152000: return B1152000;
    case 1500000: return B1500000;
    case 2000000: return B2000000;
    case 2500000: return B2500000;
    case 3000000: return B3000000;
    case 3500000: return B3500000;
    case 4000000: return B4000000;
    default: return B0;
    }
}

bool isPseudoTerminal(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
        return false;
    const unsigned m = major(st.st_rdev);
    return m >= 136 && m <= 143;  // Unix98 pseudo-terminal slaves
}

bool modemBit(int fd, int bit, bool on)
{
    if (fd < 0)
        return false;
    int bits = bit;
    return ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bits) == 0;
}

} // namespace

// Returns 1 for on, 0 for off and -1 when the driver does not tell; open relies on the difference.
int SerialLatencyControl::lowLatency(int fd)
{
    serial_struct ss{};
    if (ioctl(fd, TIOCGSERIAL, &ss) != 0)
        return -1;
    return (ss.flags & ASYNC_LOW_LATENCY) ? 1 : 0;
}

bool SerialLatencyControl::setLowLatency(int fd, bool on)
{
    serial_struct ss{};
    if (ioctl(fd, TIOCGSERIAL, &ss) != 0)
        return false;
    if (on)
        ss.flags |= ASYNC_LOW_LATENCY;
    else
        ss.flags &= ~ASYNC_LOW_LATENCY;
    return ioctl(fd, TIOCSSERIAL, &ss) == 0;
}

// Counts for later opens; a port that already changed its driver's flag keeps the control it used.
// Null brings back the real one.
void SerialPort::setLatencyControl(std::shared_ptr<LatencyControl> control)
{
    QMutexLocker lock(&g_latencyMutex);
    g_latency = std::move(control);
}

bool TermiosModemLines::setDtr(int fd, bool on) { return modemBit(fd, TIOCM_DTR, on); }
bool TermiosModemLines::setRts(int fd, bool on) { return modemBit(fd, TIOCM_RTS, on); }

SerialPort::SerialPort() : m_lines(defaultLines()) {}

SerialPort::~SerialPort() { close(); }

QString SerialPort::devicePath(const QString& name)
{
    const QString n = name.trimmed();
    if (n.isEmpty())
        return QString();
    if (n.startsWith(QLatin1Char('/')))
        return n;
    // A bare device name only: "ttyUSB0", never "../something".
    if (n.contains(QLatin1Char('/')) || n == QLatin1String(".") || n == QLatin1String(".."))
        return QString();
    return QStringLiteral("/dev/") + n;
}

// Parity is 0 for none, 1 for odd, 2 for even. Of the stop-bit values between 1 and 2 only 1.5 is
// refused; one such as 1.2 passes and leaves the driver's setting in place.
bool SerialPort::framingSupported(int baud, int dataBits, int parity, double stopBits)
{
    if (baud < 1 || dataBits < 5 || dataBits > 8)
        return false;
    if (parity < 0 || parity > 2)
        return false;
    if (stopBits < 1.0 || stopBits > 2.0 || stopBits == 1.5)
        return false;
    return true;
}

bool SerialPort::open(const QString& name, int baud, int dataBits, int parity, double stopBits)
{
    close();
    const QString path = devicePath(name);
    if (path.isEmpty() || !framingSupported(baud, dataBits, parity, stopBits)) {
        m_lastError = EINVAL;
        return false;
    }
    const QByteArray native = path.toLocal8Bit();
    const int fd = ::open(native.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        m_lastError = errno;
        return false;
    }
    // flock keeps other programs (root included) out; TIOCEXCL keeps out those that ignore locks.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        m_lastError = EBUSY;
        ::close(fd);
        return false;
    }
    // From here close can clean up, and configure works on m_fd.
    m_fd = fd;
    if (!configure(baud, dataBits, parity, stopBits)) {
        // The error is saved before close, whose own system calls may change errno.
        m_lastError = errno ? errno : EIO;
        close();
        return false;
    }
    ioctl(m_fd, TIOCEXCL);
    // Low latency where the driver has it off; a refusal changes nothing else.
    std::shared_ptr<LatencyControl> latency = latencyControl();
    // m_latency is kept only when the flag was switched on here, so that close knows whether to
    // switch it off again.
    if (latency->lowLatency(m_fd) == 0 && latency->setLowLatency(m_fd, true))
        m_latency = std::move(latency);
    m_lastError = 0;
    m_hungUp = false;
    m_txDoneAt = Clock::now();
    return true;
}

void SerialPort::applyFraming(termios* t, int dataBits, int parity, double stopBits)
{
    // This must come first: cfmakeraw sets eight data bits and no parity, which the lines below
    // then change.
    cfmakeraw(t);
    t->c_cflag |= CLOCAL | CREAD;
    // Lines stay where setDtr/setRts put them, also across close.
    t->c_cflag &= ~(CRTSCTS | HUPCL | CMSPAR);
    t->c_iflag &= ~(IXON | IXOFF | IXANY | INPCK);
    t->c_cflag &= ~CSIZE;
    switch (dataBits) {
    case 5: t->c_cflag |= CS5; break;
    case 6: t->c_cflag |= CS6; break;
    case 7: t->c_cflag |= CS7; break;
    default: t->c_cflag |= CS8; break;
    }
    t->c_cflag &= ~(PARENB | PARODD);
    if (parity == 1)
        t->c_cflag |= PARENB | PARODD;
    else if (parity == 2)
        t->c_cflag |= PARENB;
    // Other values within range keep the driver's setting.
    if (stopBits == 1.0)
        t->c_cflag &= ~CSTOPB;
    else if (stopBits == 2.0)
        t->c_cflag |= CSTOPB;
    // With both at zero a read returns at once, even with nothing received; waiting is left to
    // waitFor.
    t->c_cc[VMIN] = 0;
    t->c_cc[VTIME] = 0;
}

bool SerialPort::configure(int baud, int dataBits, int parity, double stopBits)
{
    errno = 0;
    termios t{};
    if (tcgetattr(m_fd, &t) != 0)
        return false;
    applyFraming(&t, dataBits, parity, stopBits);
    const speed_t speed = standardSpeed(baud);
    if (speed != B0) {
        cfsetispeed(&t, speed);
        cfsetospeed(&t, speed);
    }
    if (tcsetattr(m_fd, TCSANOW, &t) != 0) {
        // A pseudo-terminal has no wire and keeps neither parity nor data bits, which
        // the C library reports as EINVAL. Apply the rest to it unchecked.
        if (errno != EINVAL || !isPseudoTerminal(m_fd) || ioctl(m_fd, TCSETS, &t) != 0)
            return false;
    }
    // The custom rate goes last, since it is written into the settings that tcsetattr has just
    // applied.
    if (speed == B0 && !serialSetCustomBaud(m_fd, baud)) {
        if (!errno)
            errno = EINVAL;
        return false;
    }
    const bool stop2 = (t.c_cflag & CSTOPB) != 0;
    // Start bit, data, parity and stop bits: 8 data bits without parity and one stop bit make 10,
    // so at 115200 baud a byte takes 86805 ns.
    const int bits = 1 + dataBits + (parity ? 1 : 0) + (stop2 ? 2 : 1);
    m_byteTime = std::chrono::nanoseconds(static_cast<long long>(bits) * 1000000000LL / baud);
    return true;
}

void SerialPort::close()
{
    if (m_fd < 0)
        return;
    // The driver's flags as they were before open.
    if (m_latency)
        m_latency->setLowLatency(m_fd, false);
    m_latency.reset();
    ioctl(m_fd, TIOCNXCL);
    ::close(m_fd);  // also drops the flock
    m_fd = -1;
}

// Also true when the name is unusable or the port cannot be opened. Otherwise it tries the lock
// and drops it at once by closing; a port held by this same process counts too, as flock belongs
// to each open.
bool SerialPort::isHeld(const QString& name)
{
    const QString path = devicePath(name);
    if (path.isEmpty())
        return true;
    const QByteArray native = path.toLocal8Bit();
    const int fd = ::open(native.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return true;
    const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
}

void SerialPort::setTimeout(int ms)
{
    // Zero would mean "wait for ever" on some platforms; a read here always ends.
    m_timeoutMs = std::max(ms, 1);
}

namespace {

// errno values of a port whose device is gone, not of a refused request.
bool lineGone(int code)
{
    return code == EIO || code == ENXIO || code == ENODEV || code == EPIPE || code == EBADF;
}

} // namespace

// Returns the poll events, or 0 on a time-out or an interrupted wait, so callers loop and check
// their deadline again. ppoll takes nanoseconds, so short waits are not rounded to milliseconds.
short SerialPort::waitFor(short events, Clock::time_point until)
{
    const auto now = Clock::now();
    if (until <= now)
        return 0;
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now);
    timespec ts;
    ts.tv_sec = static_cast<time_t>(left.count() / 1000000000LL);
    ts.tv_nsec = static_cast<long>(left.count() % 1000000000LL);
    pollfd p{m_fd, events, 0};
    const int r = ppoll(&p, 1, &ts, nullptr);
    return r > 0 ? p.revents : 0;
}

int SerialPort::read(unsigned char* buf, int len)
{
    if (m_fd < 0)
        return -1;
    if (!buf || len <= 0)
        return 0;
    const auto timeout = std::chrono::milliseconds(m_timeoutMs);
    auto now = Clock::now();
    // An answer cannot start before the request has left the wire, so the wait counts from the
    // estimated end of sending.
    const auto start = std::max(now, m_txDoneAt);
    const auto firstByteDeadline = start + 2 * timeout;
    Clock::time_point totalDeadline = firstByteDeadline;
    Clock::time_point lastByte{};
    bool hungUp = false;
    int got = 0;
    while (got < len) {
        const ssize_t n = ::read(m_fd, buf + got, static_cast<size_t>(len - got));
        if (n > 0) {
            now = Clock::now();
            // The first bytes set the overall limit: with a 100 ms timeout and 64 bytes at 86805
            // ns each, that is 100 + 2 * 5.6, about 111 ms from now.
            if (got == 0)
                totalDeadline = now + timeout + 2 * m_byteTime * len;
            got += static_cast<int>(n);
            lastByte = now;
            continue;
        }
        const bool failed = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
        // A zero read alone only means nothing has arrived; it is a hang-up only after poll has
        // reported one. Bytes still buffered are read first.
        if (failed || (n == 0 && hungUp)) {
            // The line is gone: an unplugged adapter, or a pseudo-terminal whose far end closed.
            m_lastError = failed ? errno : EIO;
            m_hungUp = !failed || lineGone(m_lastError);
            return got > 0 ? got : -1;
        }
        // Before the first byte there are two timeouts to spend; after it, a gap of one timeout or
        // the overall limit ends the read, whichever comes first.
        const Clock::time_point until = got == 0 ? firstByteDeadline : std::min(totalDeadline, lastByte + timeout);
        if (Clock::now() >= until)
            break;
        const short events = waitFor(POLLIN, until);
        hungUp = (events & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    }
    return got;
}

int SerialPort::write(const unsigned char* data, int len)
{
    if (m_fd < 0)
        return -1;
    if (!data || len <= 0)
        return 0;
    auto now = Clock::now();
    const auto backlog = m_txDoneAt > now ? m_txDoneAt - now : Clock::duration::zero();
    // Allows for earlier data still going out, one timeout, and twice the wire time of this block.
    const auto deadline = now + backlog + std::chrono::milliseconds(m_timeoutMs) + 2 * m_byteTime * len;
    int done = 0;
    while (done < len) {
        const ssize_t n = ::write(m_fd, data + done, static_cast<size_t>(len - done));
        if (n > 0) {
            done += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            m_lastError = errno;
            m_hungUp = lineGone(m_lastError);
            // Bytes already accepted are reported as a short count; -1 means none went in.
            if (done == 0)
                return -1;
            break;
        }
        if (Clock::now() >= deadline)
            break;
        waitFor(POLLOUT, deadline);
    }
    now = Clock::now();
    // The driver can take bytes faster than the wire sends them, so the estimate adds up: two
    // quick writes of 1152 bytes at 86805 ns each end about 200 ms after the first.
    m_txDoneAt = std::max(now, m_txDoneAt) + m_byteTime * done;
    return done;
}

bool SerialPort::purge()
{
    if (m_fd < 0)
        return false;
    // Both queues are dropped, so nothing is left to wait for.
    m_txDoneAt = Clock::now();
    return tcflush(m_fd, TCIOFLUSH) == 0;
}

bool SerialPort::setDtr(bool on)
{
    if (m_fd < 0 || !m_lines)
        return false;
    return m_lines->setDtr(m_fd, on);
}

bool SerialPort::setRts(bool on)
{
    if (m_fd < 0 || !m_lines)
        return false;
    return m_lines->setRts(m_fd, on);
}

void SerialPort::setModemLines(std::shared_ptr<ModemLines> lines)
{
    m_lines = lines ? std::move(lines) : std::make_shared<TermiosModemLines>();
}

// Taken up by ports constructed later; existing ports keep their lines. Null brings back the real
// ones.
void SerialPort::setDefaultModemLines(std::shared_ptr<ModemLines> lines)
{
    QMutexLocker lock(&g_defaultLinesMutex);
    g_defaultLines = std::move(lines);
}
