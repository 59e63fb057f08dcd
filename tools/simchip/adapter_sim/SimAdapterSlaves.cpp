/*
 * Puts simulated boot loader slaves behind an adapter's SPI, I2C and UART channels. The SPI and
 * I2C slaves feed host bytes to a boot engine and fetch its output by the rules of their bus,
 * while the UART one passes bytes to and from a terminal line. Each handler first asks for an
 * injected fault, then takes its own lock and runs the command. A request answered by a fault
 * reaches neither engine nor line.
 */
#include "tools/simchip/adapter_sim/SimAdapterSlaves.h"

#include <chrono>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Answers malformed payloads and unknown commands, and on the UART also a line that is not open or
// does not accept data.
constexpr uint32_t kBadRequest = 0xE2;

uint16_t le16(const std::vector<uint8_t>& p, size_t at) { return static_cast<uint16_t>(p[at] | p[at + 1] << 8); }

uint32_t le32(const std::vector<uint8_t>& p, size_t at)
{
    return static_cast<uint32_t>(p[at]) | static_cast<uint32_t>(p[at + 1]) << 8 |
           static_cast<uint32_t>(p[at + 2]) << 16 | static_cast<uint32_t>(p[at + 3]) << 24;
}

} // namespace

// ---- faults ----

void SimSlaveFaults::replaceNth(int nth, SimAdapterReply reply)
{
    std::lock_guard<std::mutex> g(m_mutex);
    // Counts from now: after 5 requests, nth 1 is stored under 6 and strikes the next one. A
    // second fault for the same request replaces the first.
    m_faults[m_seen.load() + nth] = std::move(reply);
}

void SimSlaveFaults::clear()
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_faults.clear();
}

// Must be called once per request, since every call advances the count, fault or not. Each fault
// strikes once; reply is written only when the result is true.
bool SimSlaveFaults::take(SimAdapterReply* reply)
{
    std::lock_guard<std::mutex> g(m_mutex);
    const int n = ++m_seen;
    auto it = m_faults.find(n);
    if (it == m_faults.end())
        return false;
    *reply = std::move(it->second);
    m_faults.erase(it);
    return true;
}

// ---- SPI ----

SimSpiSlave::SimSpiSlave(SimTarget& target) : m_engine(target, SimBootFraming::Spi) {}

// Clocks one byte each way. The engine takes mosi only while it has no output waiting; otherwise
// the byte is ignored and the clock serves to fetch output.
uint8_t SimSpiSlave::exchange(uint8_t mosi)
{
    ++m_exchanges;
    SimBootEngine::Out out;
    if (!m_engine.peek(&out)) {
        // The slave has nothing to say: it listens.
        m_engine.feed(&mosi, 1);
        return kIdle;
    }
    if (out.status) {
        // Busy while the chip erases, then for the configured polls.
        if (out.readyAt > std::chrono::steady_clock::now())
            return kFiller;
        // -1 means no countdown is running for this status byte. With 2 busy polls set, two clocks
        // return filler and the third delivers the status.
        if (m_busyLeft < 0)
            m_busyLeft = m_busyPolls.load();
        if (m_busyLeft > 0) {
            --m_busyLeft;
            return kFiller;
        }
        // Ready for the next status byte, which loads its own countdown.
        m_busyLeft = -1;
    }
    m_engine.pop(&out);
    return out.byte;
}

SimAdapterReply SimSpiSlave::handle(const SimAdapterRequest& request)
{
    SimAdapterReply fault;
    if (take(&fault))
        return fault;
    std::lock_guard<std::mutex> g(m_mutex);
    switch (request.command) {
    case 0x01:  // initial configuration
        if (request.payload.size() != 11)
            return SimAdapterReply::error(kBadRequest);
        m_configured = true;
        return SimAdapterReply::ok();
    case 0x41:  // stop receiving as a slave
        return SimAdapterReply::ok();
    case 0x03: {  // mode-0 write-read
        if (request.payload.size() < 2)
            return SimAdapterReply::error(kBadRequest);
        const size_t readLen = le16(request.payload, 0);
        const size_t writeLen = request.payload.size() - 2;
        // SPI moves both ways at once, so the longer side sets the clocks. Writing 1 byte and
        // reading 4 takes 4 clocks, the last three sending 0x00.
        const size_t clocks = std::max(readLen, writeLen);
        std::vector<uint8_t> miso;
        miso.reserve(clocks);
        for (size_t i = 0; i < clocks; ++i)
            miso.push_back(exchange(i < writeLen ? request.payload[2 + i] : 0x00));
        // Drops what came in beyond the requested length; those clocks still reached the slave.
        miso.resize(readLen);
        return SimAdapterReply::ok(std::move(miso));
    }
    default:
        return SimAdapterReply::error(kBadRequest);
    }
}

// ---- I2C ----

SimIicSlave::SimIicSlave(SimTarget& target, uint16_t slaveAddress)
    : m_engine(target, SimBootFraming::Iic), m_address(slaveAddress)
{
}

SimAdapterReply SimIicSlave::handle(const SimAdapterRequest& request)
{
    SimAdapterReply fault;
    if (take(&fault))
        return fault;
    std::lock_guard<std::mutex> g(m_mutex);
    const auto& p = request.payload;
    switch (request.command) {
    case 0x01:
        if (p.size() != 10)
            return SimAdapterReply::error(kBadRequest);
        m_configured = true;
        return SimAdapterReply::ok();
    case 0x03: {  // host write: timeout, address, data
        if (p.size() < 6)
            return SimAdapterReply::error(kBadRequest);
        if (le16(p, 4) != m_address)
            return SimAdapterReply::error(kAddressNack);
        // A write transaction drops what the host left unread, as on the bridge.
        m_engine.dropOutput();
        m_engine.feed(p.data() + 6, p.size() - 6);
        return SimAdapterReply::ok();
    }
    case 0x02: {  // host read: timeout, address, length
        if (p.size() != 8)
            return SimAdapterReply::error(kBadRequest);
        if (le16(p, 4) != m_address)
            return SimAdapterReply::error(kAddressNack);
        const size_t len = le16(p, 6);
        SimBootEngine::Out next;
        // A chip still erasing does not answer its address.
        if (m_engine.peek(&next) && next.readyAt > std::chrono::steady_clock::now())
            return SimAdapterReply::error(kAddressNack);
        // All or nothing: a short output stays in the engine, so the host can repeat the read.
        if (m_engine.outputSize() < len)
            return SimAdapterReply::error(kNoData);
        std::vector<uint8_t> data;
        SimBootEngine::Out out;
        while (data.size() < len && m_engine.pop(&out))
            data.push_back(out.byte);
        return SimAdapterReply::ok(std::move(data));
    }
    default:
        return SimAdapterReply::error(kBadRequest);
    }
}

// ---- UART ----

SimUartPassthrough::SimUartPassthrough(std::string linePath)
{
    // Non-blocking, so that the time limits come from poll() in handle(). O_NOCTTY keeps the line
    // from becoming the process's controlling terminal.
    m_fd = ::open(linePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (m_fd < 0)
        return;
    termios t{};
    if (tcgetattr(m_fd, &t) == 0) {
        // Raw mode turns off echo and character translation, which would corrupt binary frames.
        cfmakeraw(&t);
        tcsetattr(m_fd, TCSANOW, &t);
    }
}

SimUartPassthrough::~SimUartPassthrough()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

SimAdapterReply SimUartPassthrough::handle(const SimAdapterRequest& request)
{
    SimAdapterReply fault;
    if (take(&fault))
        return fault;
    std::lock_guard<std::mutex> g(m_mutex);
    if (m_fd < 0)
        return SimAdapterReply::error(kBadRequest);
    const auto& p = request.payload;
    switch (request.command) {
    case 0x01:  // format and baud rate
        if (p.size() != 8)
            return SimAdapterReply::error(kBadRequest);
        // The rate is only recorded; the line's own speed is not changed here.
        m_baud = le32(p, 4);
        return SimAdapterReply::ok();
    case 0x04: {  // write
        size_t done = 0;
        while (done < p.size()) {
            // A write may take only part of the data, so the loop goes on from done. If the line
            // accepts nothing for a second the request fails, though earlier bytes may already be
            // out.
            const ssize_t n = ::write(m_fd, p.data() + done, p.size() - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            pollfd pfd{m_fd, POLLOUT, 0};
            if (::poll(&pfd, 1, 1000) <= 0)
                return SimAdapterReply::error(kBadRequest);
        }
        return SimAdapterReply::ok();
    }
    case 0x02: {  // read: timeout, length
        if (p.size() != 6)
            return SimAdapterReply::error(kBadRequest);
        const uint32_t timeout = le32(p, 0);
        m_lastReadTimeOut = timeout;
        const size_t len = le16(p, 4);
        std::vector<uint8_t> data;
        // One deadline for the whole read, not per byte. When it passes, the bytes received so far
        // are returned with an ok status, possibly none; a time-out of 0 takes just what is
        // already waiting.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
        while (data.size() < len) {
            uint8_t buf[512];
            // Never asks for more than is still wanted, so surplus bytes stay on the line for the
            // next read.
            const ssize_t n = ::read(m_fd, buf, std::min(sizeof buf, len - data.size()));
            if (n > 0) {
                data.insert(data.end(), buf, buf + n);
                continue;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0)
                break;
            pollfd pfd{m_fd, POLLIN, 0};
            ::poll(&pfd, 1, static_cast<int>(left));
        }
        return SimAdapterReply::ok(std::move(data));
    }
    case 0x05:  // clear
        // Discards received bytes not read yet; output is not touched.
        tcflush(m_fd, TCIFLUSH);
        return SimAdapterReply::ok();
    default:
        return SimAdapterReply::error(kBadRequest);
    }
}
