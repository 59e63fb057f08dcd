/*
 * Plays the chip's side of a boot loader on a private thread: run() repeats serveOne(), which
 * pulls one command byte by byte through rx() and passes it to the handler for its code. When
 * input runs out, rx() blocks and marks the engine idle, which is what feed() and reset() wait
 * for, so the handlers can be plain sequential code. Replies go through tx() and status() into
 * m_out for the caller to take. A refusal, wrong echo, restart or shutdown unwinds the handler by
 * exception. m_mutex guards the queues and pending faults, and rx(), tx() and status() lock it
 * themselves.
 */
#include "tools/simchip/adapter_sim/SimBootEngine.h"

#include <algorithm>
#include <chrono>

namespace {

struct Restart {};

bool versionCountsItself(uint8_t version) { return version == 0x22 || version == 0x24; }

} // namespace

SimBootEngine::SimBootEngine(SimTarget& target, SimBootFraming framing) : m_target(target), m_framing(framing)
{
    m_thread = std::thread([this] { run(); });
}

// The flag is set under the lock so the engine cannot miss it between its check and its wait. rx()
// then throws Stop, which ends run(); a handler busy in a target call finishes that call before
// join() returns.
SimBootEngine::~SimBootEngine()
{
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_stop = true;
    }
    m_cv.notify_all();
    m_thread.join();
}

bool SimBootEngine::feed(const uint8_t* bytes, size_t n)
{
    std::unique_lock<std::mutex> lk(m_mutex);
    m_in.insert(m_in.end(), bytes, bytes + n);
    // Clearing m_idle ties the wait below to a fresh idle report instead of one from before these
    // bytes. With n = 0 the engine still wakes, finds no input and reports again.
    m_idle = false;
    m_cv.notify_all();
    // Settled means the engine wants another byte, not that a command is complete or a reply is
    // queued.
    return m_cv.wait_for(lk, std::chrono::seconds(5), [this] { return m_idle && m_in.empty(); });
}

bool SimBootEngine::pop(Out* out)
{
    std::lock_guard<std::mutex> g(m_mutex);
    if (m_out.empty())
        return false;
    if (out)
        *out = m_out.front();
    m_out.pop_front();
    return true;
}

bool SimBootEngine::peek(Out* out) const
{
    std::lock_guard<std::mutex> g(m_mutex);
    if (m_out.empty())
        return false;
    if (out)
        *out = m_out.front();
    return true;
}

size_t SimBootEngine::outputSize() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_out.size();
}

// Raises a flag that rx() turns into a Restart at the engine's next read; run() then clears
// m_synced and m_jumped. Pending faults and m_silent survive.
void SimBootEngine::reset()
{
    std::unique_lock<std::mutex> lk(m_mutex);
    m_reset = true;
    m_in.clear();
    m_out.clear();
    m_idle = false;
    m_cv.notify_all();
    m_cv.wait_for(lk, std::chrono::seconds(5), [this] { return m_idle; });
}

void SimBootEngine::nackNext(SimBootNack nack)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_nacks.push_back(nack);
}

// Stops output only: the engine goes on reading input and carrying out commands, and on SPI ack()
// still expects the host's echo.
void SimBootEngine::setSilent(bool silent) { m_silent = silent; }

void SimBootEngine::strayBeforeNext(int commandCode, uint8_t byte, int nth)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_strays.push_back({commandCode, std::max(1, nth), byte, false});
}

void SimBootEngine::fallSilentFromNext(int commandCode, int nth)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_strays.push_back({commandCode, std::max(1, nth), 0, true});
}

void SimBootEngine::garbleNextId(int times)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_garbleId = std::max(0, times);
}

void SimBootEngine::dropOutput()
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_out.clear();
}

// ---- engine thread ----

void SimBootEngine::run()
{
    for (;;) {
        // Abandon needs no action, because the next byte simply starts a new command and m_synced
        // keeps its value.
        try {
            serveOne();
        } catch (const Stop&) {
            return;
        } catch (const Abandon&) {
        } catch (const Restart&) {
            m_synced = false;
            m_jumped = false;
        }
    }
}

uint8_t SimBootEngine::rx()
{
    std::unique_lock<std::mutex> lk(m_mutex);
    for (;;) {
        if (m_stop)
            throw Stop{};
        // Stop and reset come before input, so a handler waiting in the middle of a command is
        // unwound rather than fed.
        if (m_reset) {
            m_reset = false;
            throw Restart{};
        }
        if (!m_in.empty()) {
            const uint8_t b = m_in.front();
            m_in.pop_front();
            return b;
        }
        // One condition variable serves both directions, hence notify_all. The bare wait is enough
        // because the loop checks stop, reset and input again after any wake-up, spurious ones
        // included.
        m_idle = true;
        m_cv.notify_all();
        m_cv.wait(lk);
    }
}

void SimBootEngine::rxExact(uint8_t* out, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        out[i] = rx();
}

void SimBootEngine::tx(const std::vector<uint8_t>& bytes)
{
    if (m_silent)
        return;
    std::lock_guard<std::mutex> g(m_mutex);
    if (m_framing == SimBootFraming::Spi)
        m_out.push_back({DUMMY, false});
    for (uint8_t b : bytes)
        m_out.push_back({b, false});
}

void SimBootEngine::status(uint8_t byte)
{
    if (m_silent)
        return;
    // The answer after an erase leaves once the chip's flash is done.
    const auto ready = m_target.busyUntil();
    std::lock_guard<std::mutex> g(m_mutex);
    // The stray goes out unmarked as a status, so a front adds no busy filler for it. The field is
    // an int because 0x00 is a valid stray byte and -1 means none.
    if (m_strayNow >= 0) {
        m_out.push_back({static_cast<uint8_t>(m_strayNow), false});
        m_strayNow = -1;
    }
    m_out.push_back({byte, true, ready});
}

// Numbers the replies of a command from 0: the comparison uses the current index, then advances
// it. With m_nackAt at -1 nothing matches.
bool SimBootEngine::refuseNow() { return m_replyIndex++ == m_nackAt; }

// Looks at the coming reply's index without advancing it. Handlers call it just before they change
// the target; without it a refused final ACK would arrive after the write or erase had been done.
void SimBootEngine::gate()
{
    if (m_replyIndex == m_nackAt)
        nack();
}

void SimBootEngine::ack()
{
    if (refuseNow())
        nack();
    status(ACK);
    if (m_framing == SimBootFraming::Spi) {
        // Blocks until the host sends its echo, so on SPI nothing after an ack() call runs before
        // that byte arrives.
        if (rx() != ACK) {
            ++m_echoErrors;
            throw Abandon{};
        }
    }
}

void SimBootEngine::nack()
{
    status(NACK);
    throw Abandon{};
}

void SimBootEngine::serveOne()
{
    // A jumped engine still takes its bytes one at a time and discards them, which lets feed()
    // settle until reset() brings the boot loader back.
    uint8_t code = rx();
    if (m_jumped)
        return;  // the application runs: the boot loader hears nothing
    m_replyIndex = 0;
    m_nackAt = -1;
    m_strayNow = -1;
    if (m_framing == SimBootFraming::Spi) {
        if (code != START)
            return;  // stray clocks between frames
        if (!m_synced) {
            ack();
            // Reached only after a correct echo: a wrong one leaves ack() by exception, and the
            // next 0x5A is again treated as the synchronising one. Pending refusals are matched
            // further down, so they cannot hit this ACK.
            m_synced = true;
            return;
        }
        code = rx();
    }
    const uint8_t complement = rx();
    // Counted before the complement is checked, so a garbled or unsupported command also shows in
    // commandCount() and lastCommand().
    ++m_commandCount;
    m_lastCommand = code;
    {
        std::lock_guard<std::mutex> g(m_mutex);
        for (auto it = m_nacks.begin(); it != m_nacks.end();) {
            // The short circuit keeps other commands from counting down. With nth = 2 the first
            // match leaves 1 and is passed over, the second leaves 0 and fires. The loop stops
            // there, so a command uses up at most one refusal.
            if ((it->commandCode >= 0 && it->commandCode != code) || --it->nth > 0) {
                ++it;
                continue;
            }
            m_nackAt = it->replyIndex;
            it = m_nacks.erase(it);
            break;
        }
        for (auto it = m_strays.begin(); it != m_strays.end();) {
            if ((it->code >= 0 && it->code != code) || --it->left > 0) {
                ++it;
                continue;
            }
            if (it->silence)
                m_silent = true;
            else
                m_strayNow = it->byte;
            it = m_strays.erase(it);
            break;
        }
    }
    // The second byte must be the inverse of the first: 0x31 goes with 0xCE, and their XOR is
    // 0xFF.
    if ((code ^ complement) != 0xFF)
        nack();
    const SimChipConfig cfg = m_target.config();
    const bool listed = std::find(cfg.commands.begin(), cfg.commands.end(), code) != cfg.commands.end();
    // On I2C the reset command is accepted even when the chip's command list does not name it.
    const bool iicReset = m_framing == SimBootFraming::Iic && code == 0x22;
    if (!listed && !iicReset)
        nack();

    switch (code) {
    case 0x00:
        handleGet();
        break;
    case 0x06:
        handleGetId();
        break;
    case 0x11:
        handleRead();
        break;
    case 0x31:
        handleWrite();
        break;
    case 0x21:
        handleGo();
        break;
    case 0x43:
        handleErase();
        break;
    case 0x44:
        handleExtendedErase();
        break;
    case 0x63:
        handleWriteProtect();
        break;
    case 0x73:
    case 0x82:
    case 0x92:
        handleTwoAck(code);
        break;
    case 0x22:
        ack();
        break;
    default:
        nack();
    }
}

// Example: 08 00 40 00 needs checksum 48 and gives 0x08004000. The caller sends the ACK, after its
// own check of the address.
uint32_t SimBootEngine::readAddress()
{
    uint8_t a[5];
    rxExact(a, 5);
    if ((a[0] ^ a[1] ^ a[2] ^ a[3]) != a[4])
        nack();
    return static_cast<uint32_t>(a[0]) << 24 | static_cast<uint32_t>(a[1]) << 16 | static_cast<uint32_t>(a[2]) << 8 |
           a[3];
}

void SimBootEngine::handleGet()
{
    ack();
    const SimChipConfig cfg = m_target.config();
    size_t n = cfg.commands.size();
    // With 11 commands the count sent is 11, or 12 for the I2C versions that include the version
    // byte.
    if (m_framing == SimBootFraming::Iic && versionCountsItself(cfg.bootLoaderVersion))
        ++n;
    std::vector<uint8_t> d;
    d.reserve(cfg.commands.size() + 2);
    d.push_back(static_cast<uint8_t>(n));
    d.push_back(cfg.bootLoaderVersion);
    for (uint8_t c : cfg.commands)
        d.push_back(c);
    tx(d);
    ack();
}

void SimBootEngine::handleGetId()
{
    ack();
    const SimChipConfig cfg = m_target.config();
    std::vector<uint8_t> id = m_target.id();
    bool garble = false;
    {
        std::lock_guard<std::mutex> g(m_mutex);
        garble = m_garbleId > 0;
        // Used up by this Get ID whichever form the answer takes.
        if (garble)
            --m_garbleId;
    }
    std::vector<uint8_t> d;
    const bool shortId = m_framing == SimBootFraming::Iic && versionCountsItself(cfg.bootLoaderVersion);
    if (shortId) {
        // Pads with zeros or cuts to exactly four bytes, since no count tells the host the length.
        id.resize(4, 0);
        d = id;
    } else {
        d.reserve(id.size() + 1);
        // Garbled: a count no ID has.
        d.push_back(garble ? uint8_t(0xFF) : static_cast<uint8_t>(id.size()));
        for (uint8_t b : id)
            d.push_back(b);
    }
    if (garble && shortId) {
        // Garbled: 0x00 where the closing ACK belongs.
        d.push_back(0x00);
        tx(d);
        return;
    }
    tx(d);
    ack();
}

void SimBootEngine::handleRead()
{
    if (m_target.isReadProtected())
        nack();
    ack();
    const uint32_t address = readAddress();
    uint8_t probe = 0;
    // Testing one byte lets a bad address be refused in the address reply; the full range is
    // tested once the count is known.
    if (m_target.hostRead(address, &probe, 1) != SimAccess::Ok)
        nack();
    ack();
    uint8_t c[2];
    rxExact(c, 2);
    if ((c[0] ^ c[1]) != 0xFF)
        nack();
    std::vector<uint8_t> data(static_cast<size_t>(c[0]) + 1);
    if (m_target.hostRead(address, data.data(), data.size()) != SimAccess::Ok)
        nack();
    ack();
    tx(data);
    if (m_framing == SimBootFraming::Spi)
        ack();
}

void SimBootEngine::handleWrite()
{
    if (m_target.isReadProtected())
        nack();
    ack();
    const uint32_t address = readAddress();
    uint8_t probe = 0;
    if (!m_target.peek(address, &probe, 1))
        nack();
    ack();
    const uint8_t n1 = rx();
    std::vector<uint8_t> data(static_cast<size_t>(n1) + 1);
    rxExact(data.data(), data.size());
    // The checksum covers the count byte too: 03 01 02 03 04 must be followed by 07. Nothing is
    // written until it matches.
    uint8_t x = n1;
    for (uint8_t b : data)
        x ^= b;
    if (rx() != x)
        nack();
    gate();
    if (m_target.hostWrite(address, data.data(), data.size()) != SimAccess::Ok)
        nack();
    ack();
}

void SimBootEngine::handleGo()
{
    if (m_target.isReadProtected())
        nack();
    ack();
    const uint32_t address = readAddress();
    if (!m_target.canJumpTo(address))
        nack();
    ack();
    gate();
    if (m_framing == SimBootFraming::Spi)
        ack();
    // Stored before m_jumped, so a thread that sees jumped() also finds the address.
    m_jumpAddress = address;
    m_jumped = true;
}

bool SimBootEngine::specialErase(uint16_t code)
{
    switch (code) {
    case 0xFFFF:
        return m_target.massErase();
    case 0xFFFE:
        return m_target.eraseBank(0);
    case 0xFFFD:
        return m_target.eraseBank(1);
    case 0xFFFC:
        return m_target.eraseRram();
    case 0xFFFB:
        return m_target.eraseAllFlash();
    case 0xFFFA:
        return m_target.eraseDataFlash();
    default:
        return false;
    }
}

// Erase (0x43): N then N + 1 page numbers and their checksum, or 0xFF 0x00
// for the whole flash.
void SimBootEngine::handleErase()
{
    if (m_target.isReadProtected())
        nack();
    ack();
    const uint8_t n = rx();
    // 0xFF is taken by the whole-flash form, so a page list holds at most 0xFE + 1 = 255 pages.
    if (n == 0xFF) {
        if (rx() != 0x00)
            nack();
        gate();
        if (!m_target.massErase())
            nack();
        ack();
        return;
    }
    std::vector<uint8_t> raw(static_cast<size_t>(n) + 1);
    rxExact(raw.data(), raw.size());
    uint8_t x = n;
    for (uint8_t b : raw)
        x ^= b;
    if (rx() != x)
        nack();
    gate();
    if (!m_target.erasePages(std::vector<uint32_t>(raw.begin(), raw.end())))
        nack();
    ack();
}

void SimBootEngine::handleExtendedErase()
{
    if (m_target.isReadProtected())
        nack();
    ack();
    uint8_t h[2];
    rxExact(h, 2);
    const uint16_t code = static_cast<uint16_t>(h[0] << 8 | h[1]);
    // Codes from 0xFFF0 up are special erases, and those specialErase() does not know end in a
    // NACK. Anything lower is a page count less one, so 00 01 announces two pages.
    if (code >= 0xFFF0) {
        if (rx() != (h[0] ^ h[1]))
            nack();
        gate();
        if (!specialErase(code))
            nack();
        ack();
        return;
    }
    const size_t count = static_cast<size_t>(code) + 1;
    uint8_t x = 0;
    // I2C checks and acknowledges the header by itself, then starts the page checksum at 0; SPI
    // runs one checksum over both. For pages 2 and 4, sent as 00 02 00 04 after 00 01, the closing
    // byte is 06 on I2C and 07 on SPI. The extra ACK also makes the final reply index 2 on I2C,
    // against 1 on SPI.
    if (m_framing == SimBootFraming::Iic) {
        if (rx() != (h[0] ^ h[1]))
            nack();
        ack();
    } else {
        x = static_cast<uint8_t>(h[0] ^ h[1]);
    }
    std::vector<uint8_t> raw(count * 2);
    rxExact(raw.data(), raw.size());
    for (uint8_t b : raw)
        x ^= b;
    if (rx() != x)
        nack();
    std::vector<uint32_t> pages(count);
    for (size_t i = 0; i < count; ++i)
        pages[i] = static_cast<uint32_t>(raw[2 * i] << 8 | raw[2 * i + 1]);
    gate();
    if (!m_target.erasePages(pages))
        nack();
    ack();
}

void SimBootEngine::handleWriteProtect()
{
    if (m_target.isReadProtected())
        nack();
    ack();
    const uint8_t n1 = rx();
    std::vector<uint8_t> groups(static_cast<size_t>(n1) + 1);
    rxExact(groups.data(), groups.size());
    uint8_t x = n1;
    for (uint8_t b : groups)
        x ^= b;
    if (rx() != x)
        nack();
    gate();
    if (!m_target.writeProtect(groups))
        nack();
    ack();
}

void SimBootEngine::handleTwoAck(uint8_t code)
{
    switch (code) {
    case 0x82:
        if (m_target.isReadProtected())
            nack();
        ack();
        gate();
        if (!m_target.readoutProtect())
            nack();
        ack();
        break;
    // No read protection check here: this is the command that lifts it.
    case 0x92:
        ack();
        gate();
        m_target.readoutUnprotect();
        ack();
        break;
    default:  // 0x73
        if (m_target.isReadProtected())
            nack();
        ack();
        gate();
        m_target.writeUnprotect();
        ack();
        break;
    }
}
