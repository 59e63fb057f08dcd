#pragma once
// A serial port on termios: raw mode, framing applied at open, exclusive use,
// and reads bounded both by the gap between bytes and by a total deadline.
#include "platform/ModemLines.h"

#include <QString>

#include <chrono>
#include <memory>

struct termios;

// The driver's low-latency mode. USB-serial drivers hold each reply for their
// latency timer (16 ms by default) unless it is on, which costs more than the
// data at high baud rates and makes short synchronisation windows miss.
class LatencyControl {
public:
    virtual ~LatencyControl() = default;
    // 1 on, 0 off, -1 when the driver has no such mode (a pseudo-terminal).
    virtual int lowLatency(int fd) = 0;
    virtual bool setLowLatency(int fd, bool on) = 0;
};

// The real switch: ASYNC_LOW_LATENCY through TIOCGSERIAL / TIOCSSERIAL.
class SerialLatencyControl : public LatencyControl {
public:
    int lowLatency(int fd) override;
    bool setLowLatency(int fd, bool on) override;
};

class SerialPort {
public:
    SerialPort();
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // "ttyUSB0" -> "/dev/ttyUSB0"; a full path (a pseudo-terminal's) stays as it is.
    // Empty for an empty name or a relative name that reaches into another folder.
    static QString devicePath(const QString& name);

    // The framing this platform can set, checked without touching any device:
    // baud >= 1, 5..8 data bits, parity 0 none / 1 odd / 2 even, 1 or 2 stop bits.
    static bool framingSupported(int baud, int dataBits, int parity, double stopBits);

    // Raw mode with the given framing, as open applies it (dataBits 5..8, parity 0..2).
    static void applyFraming(termios* t, int dataBits, int parity, double stopBits);

    // Opens the port for exclusive use and sets raw mode and the framing.
    // False (and nothing left open) when any step fails; lastError() tells why.
    bool open(const QString& name, int baud, int dataBits, int parity, double stopBits);
    void close();
    bool isOpen() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    int lastError() const { return m_lastError; }
    // The line went away under an open port (an unplugged adapter, a
    // pseudo-terminal whose far end closed): seen at the first read or write
    // that failed for it; cleared by the next open.
    bool hungUp() const { return m_hungUp; }

    // True when the port cannot be opened for exclusive use right now.
    static bool isHeld(const QString& name);

    // Read: the first byte may take up to 2 x ms after our own output has left
    // the line, later bytes at most ms apart, and the whole read after its first
    // byte at most ms plus twice the wire time of the bytes asked for.
    // Writes get ms plus twice their wire time. ms below 1 counts as 1.
    void setTimeout(int ms);
    int timeout() const { return m_timeoutMs; }

    // Bytes moved (fewer on a time-out), 0 for a null buffer or len <= 0,
    // -1 when the port is closed or fails before moving anything.
    int read(unsigned char* buf, int len);
    int write(const unsigned char* data, int len);

    // Drops what waits in both directions.
    bool purge();

    bool setDtr(bool on);
    bool setRts(bool on);
    void setModemLines(std::shared_ptr<ModemLines> lines);
    // Lines given to every port made afterwards (null: the real ioctl lines).
    static void setDefaultModemLines(std::shared_ptr<ModemLines> lines);
    // The latency switch of every port opened afterwards (null: the real one).
    // open turns low latency on where the driver has it off, close turns it
    // off again; a driver without the mode is left alone.
    static void setLatencyControl(std::shared_ptr<LatencyControl> control);

private:
    using Clock = std::chrono::steady_clock;
    bool configure(int baud, int dataBits, int parity, double stopBits);
    // The poll events seen before until, 0 on a time-out.
    short waitFor(short events, Clock::time_point until);

    int m_fd = -1;
    int m_lastError = 0;
    bool m_hungUp = false;
    int m_timeoutMs = 1000;
    std::chrono::nanoseconds m_byteTime{0};
    Clock::time_point m_txDoneAt{};  // when our last write has left the line
    std::shared_ptr<ModemLines> m_lines;
    std::shared_ptr<LatencyControl> m_latency;  // set while this port turned low latency on
};
