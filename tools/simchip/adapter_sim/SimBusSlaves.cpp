/*
 * Plays the chip's boot loader for the adapter's CAN and LIN channels, on the thread that calls
 * handle(). On CAN, sent frames go through onFrame(), and the answers wait in m_toHost until the
 * host polls for them. On LIN, a published frame goes to onPublish(), which queues responses; a
 * later request for a response turns the oldest into a record in m_received, fetched by another
 * request. Writes and page erases span several frames, so m_state, m_expect and the collected data
 * carry over between calls. Frames count only while adapter and loader rates agree. handle() holds
 * m_mutex throughout, so the helpers it calls must not lock it.
 */
#include "tools/simchip/adapter_sim/SimBusSlaves.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint32_t kBadRequest = 0xE2;
constexpr uint8_t ACK = 0x79;
constexpr uint8_t NACK = 0x1F;

// Byte order of addresses and rates inside boot loader frames: 08 00 40 00 is 0x08004000.
uint32_t be32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

// Byte order of the adapter's own fields, such as the CAN identifier and the LIN rate: 44 00 00 00
// is 0x44.
uint32_t le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// Both buses treat codes from 0xFFFD up as special, so 0xFFFC and below are page counts here,
// unlike in the SPI and I2C engine.
bool specialErase(SimTarget& t, uint16_t code)
{
    switch (code) {
    case 0xFFFF:
        return t.massErase();
    case 0xFFFE:
        return t.eraseBank(0);
    case 0xFFFD:
        return t.eraseBank(1);
    default:
        return false;
    }
}

// All four bytes must match a row. An unknown timing gives 0, which equals no rate set by reset()
// or a rate command, so frames sent with it go unheard.
int rateOfTiming(const uint8_t* t)
{
    static const struct {
        int rate;
        uint8_t timing[4];
    } kTable[] = {
        {125000, {0x18, 0x03, 0x04, 0x0F}},
        {250000, {0x0C, 0x03, 0x05, 0x0E}},
        {500000, {0x08, 0x03, 0x03, 0x0B}},
        {1000000, {0x04, 0x02, 0x03, 0x0B}},
    };
    for (const auto& row : kTable)
        if (std::memcmp(row.timing, t, 4) == 0)
            return row.rate;
    return 0;
}

int rateOfCode(uint8_t code)
{
    switch (code) {
    case 1:
        return 125000;
    case 2:
        return 250000;
    case 3:
        return 500000;
    case 4:
        return 1000000;
    default:
        return 0;
    }
}

// Converts between the adapter's record layout and the protocol's; applying it twice restores the
// input. The record must hold at least 20 bytes.
void toAdapterOrder(std::vector<uint8_t>& r)
{
    std::reverse(r.begin(), r.begin() + 4);
    std::swap(r[18], r[19]);
}

} // namespace

// ---- CAN ----------------------------------------------------------------

SimCanSlave::SimCanSlave(SimTarget& target) : m_target(target) {}

// The identifier must match exactly; the negative "any" value works for the stray and silence
// faults, not here.
void SimCanSlave::nackNext(int identifier, int nth)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_nacks.push_back({identifier, std::max(1, nth)});
}

// Withholds the closing ACK of a write or erase that succeeded. The flash is changed all the same,
// and a failure still sends its NACK.
void SimCanSlave::setSilentFinal(bool silent)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_silentFinal = silent;
}

// A negative count restores the chip's real ID length. Otherwise the ID is cut or padded with
// zeros to that length.
void SimCanSlave::setIdCountOverride(int count)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_idCount = count;
}

void SimCanSlave::garbleNextId(int times)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_garbleId = std::max(0, times);
}

void SimCanSlave::strayBeforeNext(int identifier, uint8_t byte, int nth)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_strays.push_back({identifier, std::max(1, nth), byte, false});
}

void SimCanSlave::fallSilentFromNext(int identifier, int nth)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_strays.push_back({identifier, std::max(1, nth), 0, true});
}

void SimCanSlave::setSilent(bool silent)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_silent = silent;
}

// Puts the loader back to its starting rate with no command in progress. The adapter's rate,
// queued frames, pending faults and silence are left alone.
void SimCanSlave::reset()
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_rate = 125000;
    m_secondRateAck = false;
    m_state = State::Idle;
    m_jumped = false;
}

int SimCanSlave::adapterRate() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_adapterRate;
}

std::vector<std::pair<uint32_t, std::vector<uint8_t>>> SimCanSlave::heard() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_heard;
}

void SimCanSlave::answer(uint32_t id, std::vector<uint8_t> data)
{
    if (m_silent)
        return;
    // The stray frame is stamped as ready now, so it can reach the host while the real answer
    // behind it still waits for the flash.
    if (m_strayNow >= 0) {
        m_toHost.push_back({id, {static_cast<uint8_t>(m_strayNow)}, std::chrono::steady_clock::now()});
        m_strayNow = -1;
    }
    // Nothing leaves the chip while its flash is still erasing.
    m_toHost.push_back({id, std::move(data), m_target.busyUntil()});
}

// Entries are walked in order and stop at the first that fires, leaving later ones uncounted. With
// nth 1 then nth 2 queued for one identifier, the first and third frames are refused: the second
// entry starts counting at frame two.
bool SimCanSlave::takeNack(uint32_t id)
{
    for (auto it = m_nacks.begin(); it != m_nacks.end(); ++it) {
        if (it->first != static_cast<int>(id) || --it->second > 0)
            continue;
        m_nacks.erase(it);
        return true;
    }
    return false;
}

SimAdapterReply SimCanSlave::handle(const SimAdapterRequest& request)
{
    SimAdapterReply fault;
    // Checked before m_mutex is taken; a request that a fault takes leaves the loader's state
    // untouched.
    if (take(&fault))
        return fault;
    std::lock_guard<std::mutex> g(m_mutex);
    const auto& p = request.payload;
    switch (request.command) {
    case 0x01:  // configuration: the timing names the rate; what the adapter held is dropped
        if (p.size() != 15)
            return SimAdapterReply::error(kBadRequest);
        m_adapterRate = rateOfTiming(p.data() + 7);
        m_toHost.clear();
        // The second ACK of a rate change waits until the adapter is set to the new rate. It has
        // to be queued after the clear above, or it would be dropped with the old frames.
        if (m_secondRateAck && m_adapterRate == m_rate) {
            m_secondRateAck = false;
            ack(0x03);
        }
        return SimAdapterReply::ok();
    case 0x02:
        return p.size() == 11 ? SimAdapterReply::ok() : SimAdapterReply::error(kBadRequest);
    case 0x04: {  // frames to send
        size_t at = 0;
        // A record is 12 header bytes, with the identifier in the first four and the data length
        // in byte 11, followed by the data. Frames of 8 and 1 data bytes make a payload of 20 + 13
        // = 33 bytes.
        while (at + 12 <= p.size()) {
            const uint32_t id = le32(p.data() + at);
            const size_t d = p[at + 11];
            // Frames earlier in the same payload have already been handled when a truncated one is
            // met.
            if (at + 12 + d > p.size())
                return SimAdapterReply::error(kBadRequest);
            std::vector<uint8_t> data(p.begin() + static_cast<long>(at + 12), p.begin() + static_cast<long>(at + 12 + d));
            // A frame the loader cannot hear is skipped without an error, so the request itself
            // still succeeds.
            if (!m_silent && m_adapterRate == m_rate) {
                m_heard.push_back({id, data});
                onFrame(id, data);
            }
            at += 12 + d;
        }
        return at == p.size() ? SimAdapterReply::ok() : SimAdapterReply::error(kBadRequest);
    }
    case 0x0D: {  // one received frame
        // Only the front frame's time is checked, so one that is not ready holds back those behind
        // it and the order is kept. An empty success reply means nothing to receive.
        if (m_toHost.empty() || m_toHost.front().readyAt > std::chrono::steady_clock::now())
            return SimAdapterReply::ok();
        Frame f = std::move(m_toHost.front());
        m_toHost.pop_front();
        std::vector<uint8_t> record(12 + f.data.size(), 0);
        record[0] = static_cast<uint8_t>(f.id);
        record[1] = static_cast<uint8_t>(f.id >> 8);
        record[2] = static_cast<uint8_t>(f.id >> 16);
        record[3] = static_cast<uint8_t>(f.id >> 24);
        record[11] = static_cast<uint8_t>(f.data.size());
        std::copy(f.data.begin(), f.data.end(), record.begin() + 12);
        return SimAdapterReply::ok(std::move(record));
    }
    case 0x05:
        return SimAdapterReply::ok({0, 0, 0, 0});
    default:
        return SimAdapterReply::error(kBadRequest);
    }
}

void SimCanSlave::finishWrite()
{
    // Set before the outcome is known, so after a failed block the next frame is again read as a
    // command.
    m_state = State::Idle;
    const size_t n = m_expect - 1;  // block bytes; the last one is the checksum
    // The count byte came in the command frame but still belongs to the checksum. For a count of
    // 7, m_expect is 9, n is 8 and the XOR starts at 7.
    uint8_t x = static_cast<uint8_t>(n - 1);
    for (size_t i = 0; i < n; ++i)
        x ^= m_collected[i];
    // The order of the tests matters: a wrong checksum must stop hostWrite() from running.
    if (x != m_collected[n] || m_target.hostWrite(m_address, m_collected.data(), n) != SimAccess::Ok) {
        nack(0x31);
        return;
    }
    if (!m_silentFinal)
        ack(0x31);
}

// The pages are erased together after the last page frame, so the host gets one verdict for the
// whole list.
void SimCanSlave::finishErase()
{
    m_state = State::Idle;
    if (!m_target.erasePages(m_pages)) {
        nack(0x44);
        return;
    }
    if (!m_silentFinal)
        ack(0x44);
}

void SimCanSlave::onFrame(uint32_t id, const std::vector<uint8_t>& data)
{
    // A loader in the middle of a write takes the next frames as its block,
    // whatever their identifier: only the block's checksum guards it.
    if (m_state == State::WriteData) {
        m_collected.insert(m_collected.end(), data.begin(), data.end());
        if (m_collected.size() >= m_expect)
            finishWrite();
        return;
    }
    // Any frame that is not a two-byte page number falls through, drops the unfinished list and is
    // served as a new command.
    if (m_state == State::ErasePages && id == 0x44 && data.size() == 2) {
        m_pages.push_back(static_cast<uint32_t>(data[0] << 8 | data[1]));
        if (m_pages.size() >= m_expect)
            finishErase();
        return;
    }
    m_state = State::Idle;
    if (m_jumped)
        return;
    // Clears a stray left by a command that sent no answer, so it cannot show up in this one.
    m_strayNow = -1;
    for (auto it = m_strays.begin(); it != m_strays.end(); ++it) {
        if ((it->code >= 0 && it->code != static_cast<int>(id)) || --it->left > 0)
            continue;
        // The current command still runs below while answer() discards its replies; later frames
        // are stopped in handle().
        if (it->silence)
            m_silent = true;
        else
            m_strayNow = it->byte;
        m_strays.erase(it);
        break;
    }
    if (takeNack(id)) {
        nack(id);
        return;
    }
    const bool prot = m_target.isReadProtected();
    switch (id) {
    case 0x79:
        ack(0x79);
        return;
    case 0x03: {
        const int rate = data.size() == 1 ? rateOfCode(data[0]) : 0;
        if (!rate) {
            nack(id);
            return;
        }
        ack(id);
        // From here on frames sent at the old rate go unheard. The ACK just queued is the first of
        // two, and it must be fetched before the adapter is reconfigured, which empties the queue.
        m_rate = rate;
        m_secondRateAck = true;
        return;
    }
    case 0x00: {
        const SimChipConfig cfg = m_target.config();
        ack(id);
        // One byte per frame, with the version included in the count: 11 commands give a count of
        // 12 and 15 frames in all, both ACKs included.
        answer(id, {static_cast<uint8_t>(cfg.commands.size() + 1)});
        answer(id, {cfg.bootLoaderVersion});
        for (uint8_t c : cfg.commands)
            answer(id, {c});
        ack(id);
        return;
    }
    case 0x06: {
        const SimChipConfig cfg = m_target.config();
        std::vector<uint8_t> chipId = m_target.id();
        ack(id);
        // This version sends no count: one 8-byte frame carries up to four ID bytes at positions 1
        // to 4, the rest zero.
        if (cfg.bootLoaderVersion == 0x30) {
            std::vector<uint8_t> frame(8, 0);
            for (size_t i = 0; i < 4 && i < chipId.size(); ++i)
                frame[1 + i] = chipId[i];
            answer(id, frame);
        } else {
            const size_t n = m_idCount >= 0 ? static_cast<size_t>(m_idCount) : chipId.size();
            chipId.resize(n, 0x00);
            // Garbled: a count no ID has, before the real ID frame.
            answer(id, {m_garbleId > 0 ? uint8_t(0xFF) : static_cast<uint8_t>(n)});
            m_garbleId = std::max(0, m_garbleId - 1);
            answer(id, chipId);
        }
        ack(id);
        return;
    }
    case 0x92:
        ack(id);
        m_target.readoutUnprotect();
        ack(id);
        return;
    case 0x82:
        // Protection is set before the first ACK, so a failure shows as a single NACK.
        if (prot || !m_target.readoutProtect()) {
            nack(id);
            return;
        }
        ack(id);
        ack(id);
        return;
    case 0x73:
        if (prot) {
            nack(id);
            return;
        }
        ack(id);
        m_target.writeUnprotect();
        ack(id);
        return;
    case 0x44: {
        if (prot || data.size() != 2) {
            nack(id);
            return;
        }
        const uint16_t code = static_cast<uint16_t>(data[0] << 8 | data[1]);
        ack(id);
        // The command was already acknowledged, so a special erase that fails shows as an ACK
        // followed by a NACK.
        if (code >= 0xFFFD) {
            if (!specialErase(m_target, code))
                nack(id);
            else if (!m_silentFinal)
                ack(id);
            return;
        }
        m_state = State::ErasePages;
        // The code is the page count less one: 00 02 makes the loader wait for three page frames.
        m_expect = static_cast<size_t>(code) + 1;
        m_pages.clear();
        return;
    }
    case 0x11: {
        if (prot || data.size() != 5) {
            nack(id);
            return;
        }
        std::vector<uint8_t> bytes(static_cast<size_t>(data[4]) + 1);
        // The whole range is read before the first ACK, so a failure gives one NACK and no partial
        // data.
        if (m_target.hostRead(be32(data.data()), bytes.data(), bytes.size()) != SimAccess::Ok) {
            nack(id);
            return;
        }
        ack(id);
        // Frames carry up to 8 bytes, so 20 bytes leave as 8, 8 and 4.
        for (size_t at = 0; at < bytes.size(); at += 8)
            answer(id, std::vector<uint8_t>(bytes.begin() + static_cast<long>(at),
                                            bytes.begin() + static_cast<long>(std::min(at + 8, bytes.size()))));
        ack(id);
        return;
    }
    case 0x31: {
        uint8_t probe = 0;
        // Tests the first byte of the range only; a block that runs past valid memory is refused
        // by hostWrite() at the end.
        if (prot || data.size() != 5 || !m_target.peek(be32(data.data()), &probe, 1)) {
            nack(id);
            return;
        }
        ack(id);
        m_state = State::WriteData;
        m_address = be32(data.data());
        m_expect = static_cast<size_t>(data[4]) + 2;  // block and checksum
        m_collected.clear();
        return;
    }
    case 0x21:
        if (prot || data.size() != 4 || !m_target.canJumpTo(be32(data.data()))) {
            nack(id);
            return;
        }
        ack(id);
        // Later frames are ignored until reset(), while the ACK stays queued for the host.
        m_jumped = true;
        return;
    default:
        nack(id);
    }
}

// ---- LIN ----------------------------------------------------------------

SimLinSlave::SimLinSlave(SimTarget& target) : m_target(target) {}

// Adds the bytes with the carry folded back in, the identifier last, and inverts the result. For
// data 79 and identifier F5 the sum is 0x16E, folded to 0x6F, giving 0x90. The loop runs to n
// inclusive to take in the identifier.
uint8_t SimLinSlave::checksum(const uint8_t* data, size_t n, uint8_t identifier)
{
    unsigned sum = 0;
    for (size_t i = 0; i <= n; ++i) {
        sum += i < n ? data[i] : identifier;
        if (sum > 255)
            sum -= 255;
    }
    return static_cast<uint8_t>(~sum);
}

void SimLinSlave::echoLengthMismatchNext(int identifier)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_echoMismatch.push_back(identifier);
}

// Counts requests for a response with this identifier that find one waiting, not published frames.
void SimLinSlave::dropResponseNext(int identifier, int nth)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_dropResponse.push_back({identifier, nth});
}

void SimLinSlave::corruptChecksumNext()
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_corruptChecksum = true;
}

void SimLinSlave::garbleNextId(int times)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_garbleId = std::max(0, times);
}

void SimLinSlave::strayResponseNext(int identifier, std::vector<uint8_t> bytes, int nth)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_strays.push_back({identifier, std::max(1, nth), std::move(bytes), Fault::Stray});
}

void SimLinSlave::nackNext(int identifier, int nth)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_strays.push_back({identifier, std::max(1, nth), {}, Fault::Nack});
}

void SimLinSlave::fallSilentFromNext(int identifier, int nth)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_strays.push_back({identifier, std::max(1, nth), {}, Fault::Silence});
}

void SimLinSlave::setSilent(bool silent)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_silent = silent;
}

std::vector<std::pair<uint8_t, std::vector<uint8_t>>> SimLinSlave::heard() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_heard;
}

SimAdapterReply SimLinSlave::handle(const SimAdapterRequest& request)
{
    SimAdapterReply fault;
    if (take(&fault))
        return fault;
    std::lock_guard<std::mutex> g(m_mutex);
    const auto& p = request.payload;
    switch (request.command) {
    case 0x01:
        if (p.size() != 6)
            return SimAdapterReply::error(kBadRequest);
        m_adapterRate = static_cast<int>(le32(p.data() + 2));
        // Drops records the host has not fetched; responses the loader still has to give stay
        // queued.
        m_received.clear();
        return SimAdapterReply::ok();
    case 0x05: {
        if (m_received.empty())
            return SimAdapterReply::ok();
        std::vector<uint8_t> r = std::move(m_received.front());
        m_received.pop_front();
        return SimAdapterReply::ok(std::move(r));
    }
    case 0x02: {
        if (p.size() != 20)
            return SimAdapterReply::error(kBadRequest);
        std::vector<uint8_t> rec = p;
        toAdapterOrder(rec);  // the same swap both ways: now in the protocol's order
        const uint8_t type = rec[4];
        // Capped at 8 because the data occupies bytes 9 to 16 and the checksum sits in byte 17.
        const size_t len = std::min<size_t>(rec[6], 8);
        const uint8_t pid = rec[8];
        const std::vector<uint8_t> data(rec.begin() + 9, rec.begin() + 9 + static_cast<long>(len));
        const bool heard = m_adapterRate == m_rate;
        if (type == 1 || type == 8) {
            // The adapter reports its own transmission back whether or not the loader hears it, so
            // a wrong rate or checksum still yields an echo.
            std::vector<uint8_t> echo = p;
            auto mm = std::find(m_echoMismatch.begin(), m_echoMismatch.end(), static_cast<int>(pid));
            if (mm != m_echoMismatch.end()) {
                m_echoMismatch.erase(mm);
                // Changes the length by one yet keeps a valid length within 8: 8 becomes 7, 5
                // becomes 6.
                echo[6] = static_cast<uint8_t>(echo[6] == 8 ? 7 : echo[6] + 1);
            }
            m_received.push_back(std::move(echo));
            if (heard && rec[17] == checksum(data.data(), data.size(), pid)) {
                m_heard.push_back({pid, data});
                onPublish(pid, data);
            }
        } else if (type == 2 || type == 9) {
            // Responses stay queued when they cannot be heard, and until they are taken
            // onPublish() ignores new frames.
            if (!heard || m_silent || m_responses.empty())
                return SimAdapterReply::ok();
            // Taken off the queue before the drop fault is looked up, so a dropped response is
            // lost and the next request gets the one after it.
            Response resp = std::move(m_responses.front());
            m_responses.pop_front();
            auto drop = std::find_if(m_dropResponse.begin(), m_dropResponse.end(),
                                     [pid](const std::pair<int, int>& d) { return d.first == pid; });
            if (drop != m_dropResponse.end() && --drop->second == 0) {
                m_dropResponse.erase(drop);
                return SimAdapterReply::ok();
            }
            std::vector<uint8_t> out(20, 0);
            out[4] = 2;
            out[5] = 2;
            out[6] = static_cast<uint8_t>(resp.bytes.size());
            out[7] = 0x55;
            out[8] = pid;
            std::copy(resp.bytes.begin(), resp.bytes.end(), out.begin() + 9);
            out[17] = checksum(resp.bytes.data(), resp.bytes.size(), pid);
            if (resp.badChecksum)
                out[17] ^= 0x5A;
            if (m_corruptChecksum) {
                m_corruptChecksum = false;
                // XOR with a non-zero value is certain to change the checksum. This flag hits the
                // next response delivered, whatever its identifier.
                out[17] ^= 0x5A;
            }
            toAdapterOrder(out);
            m_received.push_back(std::move(out));
            // The loader changes rate after this response has gone out, so the first ACK travels
            // at the old rate and the second needs the adapter at the new one.
            if (resp.newRate)
                m_rate = resp.newRate;
        }
        return SimAdapterReply::ok();
    }
    default:
        return SimAdapterReply::error(kBadRequest);
    }
}

void SimLinSlave::onPublish(uint8_t pid, const std::vector<uint8_t>& data)
{
    // The loader still answers its last command: what comes before the host
    // has asked for every response is lost.
    if (!m_responses.empty())
        return;
    // Block data has an identifier of its own here, so any other frame abandons the write and is
    // served as a command.
    if (m_state == State::WriteData && pid == 0xC4) {
        ++m_dataFrames;
        m_collected.insert(m_collected.end(), data.begin(), data.end());
        if (m_collected.size() < m_expect)
            return;
        m_state = State::Idle;
        const size_t n = m_expect - 1;
        uint8_t x = static_cast<uint8_t>(n - 1);
        for (size_t i = 0; i < n; ++i)
            x ^= m_collected[i];
        // The length must match exactly: with 9 bytes expected, two full 8-byte frames collect 16
        // and are refused.
        if (m_collected.size() != m_expect || x != m_collected[n] ||
            m_target.hostWrite(m_address, m_collected.data(), n) != SimAccess::Ok) {
            respond({NACK});
            return;
        }
        // Success is reported by two responses and failure by one, so the host must ask again
        // after the first ACK.
        respond({ACK});
        respond({ACK});
        return;
    }
    if (m_state == State::ErasePages && pid == 0x14 && data.size() == 2) {
        m_pages.push_back(static_cast<uint32_t>(data[0] << 8 | data[1]));
        if (m_pages.size() < m_expect)
            return;
        m_state = State::Idle;
        if (!m_target.erasePages(m_pages)) {
            respond({NACK});
            return;
        }
        respond({ACK});
        respond({ACK});
        return;
    }
    m_state = State::Idle;
    if (m_jumped)
        return;
    m_responses.clear();
    for (auto it = m_strays.begin(); it != m_strays.end(); ++it) {
        if ((it->code >= 0 && it->code != static_cast<int>(pid)) || --it->left > 0)
            continue;
        // Copied first, because erasing the entry invalidates the iterator.
        const CodeFault f = *it;
        m_strays.erase(it);
        if (f.fault == Fault::Silence) {
            m_silent = true;
            // The command is not carried out, unlike on CAN, where the frame that triggers silence
            // is still served.
            return;
        }
        if (f.fault == Fault::Nack) {
            respond({NACK});
            return;
        }
        // Queued ahead of the command's own responses, which follow as usual.
        respond(f.bytes);
        break;
    }
    const bool prot = m_target.isReadProtected();
    switch (pid) {
    case 0xF5:
        respond({ACK});
        return;
    case 0x03: {
        const int rate = data.size() == 4 ? static_cast<int>(be32(data.data())) : 0;
        // Catches a frame of the wrong length, which was given rate 0 above, as well as a rate of
        // zero.
        if (rate <= 0) {
            respond({NACK});
            return;
        }
        respond({ACK}, rate);
        respond({ACK});
        return;
    }
    case 0x06: {
        std::vector<uint8_t> id = m_target.id();
        id.resize(4, 0);
        respond({ACK});
        respond(id);
        // Marks the response queued last, so this has to stay directly behind respond(id).
        m_responses.back().badChecksum = m_garbleId > 0;
        m_garbleId = std::max(0, m_garbleId - 1);
        respond({ACK});
        return;
    }
    case 0xDD:
        respond({ACK});
        m_target.readoutUnprotect();
        respond({ACK});
        return;
    case 0x0D:
        if (prot || !m_target.readoutProtect()) {
            respond({NACK});
            return;
        }
        respond({ACK});
        respond({ACK});
        return;
    case 0x5B:
        if (prot) {
            respond({NACK});
            return;
        }
        m_target.writeUnprotect();
        respond({ACK});
        respond({ACK});
        return;
    case 0x14: {
        if (prot || data.size() != 2) {
            respond({NACK});
            return;
        }
        const uint16_t code = static_cast<uint16_t>(data[0] << 8 | data[1]);
        // The erase runs before anything is queued, so failure is a lone NACK; on CAN an ACK comes
        // first.
        if (code >= 0xFFFD) {
            if (!specialErase(m_target, code)) {
                respond({NACK});
                return;
            }
            respond({ACK});
            respond({ACK});
            return;
        }
        // The host has to fetch this ACK before it publishes the first page number, since frames
        // that arrive while a response waits are lost.
        respond({ACK});
        m_state = State::ErasePages;
        m_expect = static_cast<size_t>(code) + 1;
        m_pages.clear();
        return;
    }
    case 0x11: {
        std::vector<uint8_t> bytes(data.size() == 5 ? static_cast<size_t>(data[4]) + 1 : 0);
        // A frame of the wrong length leaves bytes empty, and that test stops be32() from reading
        // past the data.
        if (prot || bytes.empty() ||
            m_target.hostRead(be32(data.data()), bytes.data(), bytes.size()) != SimAccess::Ok) {
            respond({NACK});
            return;
        }
        respond({ACK});
        // A full read of 256 bytes queues 32 data responses between two ACKs, and the host must
        // ask for all 34.
        for (size_t at = 0; at < bytes.size(); at += 8)
            respond(std::vector<uint8_t>(bytes.begin() + static_cast<long>(at),
                                         bytes.begin() + static_cast<long>(std::min(at + 8, bytes.size()))));
        respond({ACK});
        return;
    }
    case 0xB1: {
        uint8_t probe = 0;
        if (prot || data.size() != 5 || !m_target.peek(be32(data.data()), &probe, 1)) {
            respond({NACK});
            return;
        }
        respond({ACK});
        m_state = State::WriteData;
        m_address = be32(data.data());
        // The count byte is the block length less one, and one more byte is the checksum: a count
        // of 7 waits for 9 bytes.
        m_expect = static_cast<size_t>(data[4]) + 2;
        m_collected.clear();
        return;
    }
    case 0x61:
        if (prot || data.size() != 4 || !m_target.canJumpTo(be32(data.data()))) {
            respond({NACK});
            return;
        }
        respond({ACK});
        // The queued ACK can still be fetched, since requests for a response do not look at
        // m_jumped.
        m_jumped = true;
        return;
    default:
        respond({NACK});
    }
}
