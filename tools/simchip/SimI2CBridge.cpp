/*
 * Runs one serving thread that plays both the bridge and the chip's boot loader on the master side
 * of a pseudo-terminal. Control is pulled from the top: a command handler asks for its next byte,
 * and while none is waiting, bridge frames are parsed off the line. Write frames to the chip fill
 * its input queue, and read frames drain the reply queue. Handlers can therefore be straight-line
 * code, and their replies go out while the thread waits for more input. The line buffer and both
 * queues belong to that thread once it runs; fault settings, the slave path and the heard bytes
 * are shared under mutex_, simple flags and counters as atomics.
 */
#include "tools/simchip/SimI2CBridge.h"
#include "tools/simchip/SimPty.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr uint8_t kAck = 0x79;
constexpr uint8_t kNack = 0x1F;
constexpr uint8_t kStart = 'S';
constexpr uint8_t kStop = 'P';

// For these versions Get counts the version byte too, and Get ID sends four ID bytes with no
// length before them.
bool shortIdVersion(uint8_t v) { return v == 0x22 || v == 0x24; }

} // namespace

SimI2CBridge::SimI2CBridge(SimTarget& target) : target_(target) {}

SimI2CBridge::~SimI2CBridge() { stop(); }

bool SimI2CBridge::start(std::string* error)
{
    // Serialises start() and stop(). The serving thread does not take this mutex, so stop() can
    // hold it through the join.
    std::lock_guard<std::mutex> life(lifeMutex_);
    if (running_) {
        if (error)
            *error = "already running";
        return false;
    }
    std::string name;
    if (!simpty::open(master_, wakeRead_, wakeWrite_, &name, error))
        return false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        slavePath_ = name;
    }
    // Commands and version are a snapshot: a later change to the target's configuration shows here
    // after the next start().
    const SimChipConfig cfg = target_.config();
    commands_ = cfg.commands;
    version_ = cfg.bootLoaderVersion;
    // Drops what an earlier run left half parsed or unread. Counters, armed faults, heard bytes
    // and the present flag carry over a restart.
    line_.clear();
    linePos_ = 0;
    in_.clear();
    out_.clear();
    stopRequested_ = false;
    inBootLoader_ = true;
    jumped_ = false;
    running_ = true;
    thread_ = std::thread(&SimI2CBridge::run, this);
    return true;
}

void SimI2CBridge::stop()
{
    std::lock_guard<std::mutex> life(lifeMutex_);
    // A joinable thread is the sign that start() succeeded, which makes a repeated stop() a no-op.
    if (!thread_.joinable())
        return;
    stopRequested_ = true;
    // The thread may sit in a poll without timeout, so the flag alone would not end it. The
    // descriptors are closed after the join because the thread uses them until then.
    simpty::wake(wakeWrite_);
    thread_.join();
    simpty::closeAll(master_, wakeRead_, wakeWrite_);
    running_ = false;
}

std::string SimI2CBridge::slavePath() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return slavePath_;
}

void SimI2CBridge::setSingleByteLength(bool on) { singleByteLength_ = on; }
// Takes the unshifted address: 0x38 here matches address bytes 0x70 (write) and 0x71 (read) on the
// line.
void SimI2CBridge::setSlaveAddress(uint8_t address7) { address7_ = uint8_t(address7 & 0x7F); }
void SimI2CBridge::setChipPresent(bool present) { present_ = present; }
void SimI2CBridge::setBridgeSilent(bool silent) { bridgeSilent_ = silent; }

void SimI2CBridge::nackNthCommand(int n)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // 1 means the next command; 0 or less disarms.
    nackIn_ = std::max(0, n);
}

void SimI2CBridge::shortenNthRead(int n, int keep)
{
    std::lock_guard<std::mutex> lock(mutex_);
    shortIn_ = std::max(0, n);
    shortKeep_ = std::max(0, keep);
}

void SimI2CBridge::addCodeFault(CodeFault::Action action, int commandCode, int nth, uint8_t byte)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Adds to the faults already armed, and an nth below 1 counts as 1.
    codeFaults_.push_back({action, commandCode, std::max(1, nth), byte});
}

void SimI2CBridge::strayBeforeNext(int commandCode, uint8_t byte, int nth)
{
    addCodeFault(CodeFault::Stray, commandCode, nth, byte);
}

void SimI2CBridge::nackNext(int commandCode, int nth) { addCodeFault(CodeFault::Nack, commandCode, nth, 0); }

void SimI2CBridge::fallSilentFromNext(int commandCode, int nth)
{
    addCodeFault(CodeFault::Silence, commandCode, nth, 0);
}

void SimI2CBridge::garbleNextId(int times)
{
    std::lock_guard<std::mutex> lock(mutex_);
    garbleId_ = std::max(0, times);
}

void SimI2CBridge::clearFaults()
{
    // A silence fault that has already fired is not undone here, as it cleared present_;
    // setChipPresent(true) brings the chip back.
    std::lock_guard<std::mutex> lock(mutex_);
    nackIn_ = shortIn_ = shortKeep_ = 0;
    codeFaults_.clear();
    garbleId_ = 0;
}

uint64_t SimI2CBridge::commandCount() const { return commandCount_; }
int SimI2CBridge::lastCommand() const { return lastCommand_; }
uint64_t SimI2CBridge::resetCount() const { return resets_; }
bool SimI2CBridge::hasJumped() const { return jumped_; }
uint32_t SimI2CBridge::jumpAddress() const { return jumpAddress_; }
uint64_t SimI2CBridge::badFrames() const { return badFrames_; }

// ---------------------------------------------------------------- the line

uint8_t SimI2CBridge::lineByte()
{
    for (;;) {
        if (stopRequested_)
            throw Abort();
        if (linePos_ < line_.size())
            return line_[linePos_++];
        // Waits on the wake descriptor as well as the line, so stop() can interrupt it. An
        // interrupted poll leaves revents at zero and the loop simply goes round.
        pollfd fds[2] = {{wakeRead_, POLLIN, 0}, {master_, POLLIN, 0}};
        const int r = ::poll(fds, 2, -1);
        if (r < 0 && errno != EINTR)
            throw Abort();
        if (stopRequested_)
            throw Abort();
        if (fds[1].revents & POLLIN) {
            uint8_t buf[4096];
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n > 0) {
                {
                    // Recorded before parsing, so malformed frames and those for other addresses
                    // are kept too.
                    std::lock_guard<std::mutex> lock(mutex_);
                    heard_.insert(heard_.end(), buf, buf + n);
                }
                line_.assign(buf, buf + n);
                linePos_ = 0;
                continue;
            }
        }
        // A hang-up makes poll return at once, so without a pause this loop would spin until a
        // host opens the slave.
        if (fds[1].revents & (POLLHUP | POLLERR)) {
            // No host has the slave open: look again shortly.
            const timespec pause{0, 5000000};
            ::nanosleep(&pause, nullptr);
        }
    }
}

void SimI2CBridge::sendLine(const std::vector<uint8_t>& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        if (stopRequested_)
            throw Abort();
        const ssize_t w = ::write(master_, bytes.data() + done, bytes.size() - done);
        if (w > 0) {
            done += size_t(w);
            continue;
        }
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return;  // the line is gone; the host sees silence
        // Waits at most 5 ms for room, so a host that does not read cannot keep the loop from
        // seeing a stop request.
        pollfd p{master_, POLLOUT, 0};
        ::poll(&p, 1, 5);
    }
}

void SimI2CBridge::takeFrame()
{
    // Consumes a single byte when it is not the start mark, so the parser finds its place again
    // byte by byte and each such byte counts as a bad frame.
    if (lineByte() != kStart) {
        ++badFrames_;
        return;
    }
    const uint8_t address = lineByte();
    int length = lineByte();
    // High byte first: 0x01 0x00 is 256. Data is taken by this count, so an 'S' or 'P' inside it
    // is not mistaken for a mark.
    if (!singleByteLength_)
        length = length << 8 | lineByte();
    const bool read = (address & 1) != 0;
    std::vector<uint8_t> data;
    if (!read) {
        data.resize(size_t(length));
        for (uint8_t& b : data)
            b = lineByte();
    }
    // Checked before anything reaches the chip, so a badly ended write has no effect at all. The
    // byte found in place of the mark is used up.
    if (lineByte() != kStop) {
        ++badFrames_;
        return;
    }
    const bool chipAnswers = present_ && inBootLoader_ && (address >> 1) == address7_;
    if (!read) {
        if (chipAnswers) {
            out_.clear();  // a new transaction: what the host did not read is gone
            in_.insert(in_.end(), data.begin(), data.end());
        }
        return;
    }
    // Comes after the write branch: a silent bridge still passes writes on to the chip, it just
    // sends nothing back.
    if (bridgeSilent_)
        return;
    // Starts as an idle bus and is overwritten from the front: with 3 bytes queued, a read of 5
    // gives those 3 and then 0xFF 0xFF. Queued bytes beyond the length stay for the next read.
    std::vector<uint8_t> reply(size_t(length), 0xFF);
    if (chipAnswers) {
        for (uint8_t& b : reply) {
            if (out_.empty())
                break;
            b = out_.front();
            out_.pop_front();
        }
        std::lock_guard<std::mutex> lock(mutex_);
        // Only reads the chip answers count down. The cut bytes have already left out_, so a later
        // read does not get them.
        if (shortIn_ > 0 && --shortIn_ == 0)
            reply.resize(std::min(reply.size(), size_t(shortKeep_)));
    }
    sendLine(reply);
}

uint8_t SimI2CBridge::rx()
{
    // Read frames are answered inside this loop, which is how an ACK queued by a handler gets out
    // while that handler waits for its next bytes.
    while (in_.empty())
        takeFrame();
    const uint8_t b = in_.front();
    in_.pop_front();
    return b;
}

// ---------------------------------------------------------------- the boot loader

void SimI2CBridge::run()
{
    while (!stopRequested_) {
        // Abort unwinds from whatever depth a handler was waiting at and drops the half-taken
        // command; the loop condition then decides whether to go on.
        try {
            serveOne();
        } catch (const Abort&) {
        }
    }
}

bool SimI2CBridge::beginCommand(uint8_t code)
{
    // Counted before the complement is checked, so refused and malformed commands are included.
    ++commandCount_;
    lastCommand_ = code;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = codeFaults_.begin(); it != codeFaults_.end();) {
        // The code test comes first, so a command that does not match leaves the countdown alone.
        // With left at 2, the first match lowers it to 1 and passes, the second reaches 0 and
        // fires.
        if ((it->code >= 0 && it->code != code) || --it->left > 0) {
            ++it;
            continue;
        }
        // Copied because erase() destroys the entry.
        const CodeFault f = *it;
        it = codeFaults_.erase(it);
        switch (f.action) {
        case CodeFault::Stray:
            // Does not end the search, so a later fault can still refuse the same command; its
            // NACK then follows the stray byte.
            queue({f.byte});
            break;
        case CodeFault::Nack:
            queue({kNack});
            return false;
        case CodeFault::Silence:
            present_ = false;
            return false;
        }
    }
    if (nackIn_ > 0 && --nackIn_ == 0) {
        queue({kNack});
        return false;
    }
    return true;
}

void SimI2CBridge::serveOne()
{
    const uint8_t c = rx();
    const uint8_t complement = rx();
    if (!beginCommand(c))
        return;
    // Reset is accepted even when the configured list, which Get reports, leaves it out.
    const bool listed = std::find(commands_.begin(), commands_.end(), c) != commands_.end() || c == 0x22;
    // Code and complement must XOR to 0xFF, as 0x11 and 0xEE do.
    if (uint8_t(c ^ complement) != 0xFF || !listed) {
        queue({kNack});
        return;
    }
    const bool locked = target_.isReadProtected();
    // These are served before the protection test, so a read-protected chip can still be
    // identified, unprotected and reset.
    switch (c) {
    case 0x00: handleGet(); return;
    case 0x06: handleGetId(); return;
    case 0x92: handleTwoAck(c); return;
    case 0x22:
        queue({kAck});
        ++resets_;
        return;
    default: break;
    }
    if (locked) {
        queue({kNack});
        return;
    }
    switch (c) {
    case 0x11: handleRead(); break;
    case 0x21: handleGo(); break;
    case 0x31: handleWrite(); break;
    case 0x43: handleErase(); break;
    case 0x44: handleExtendedErase(); break;
    case 0x73: case 0x82: handleTwoAck(c); break;
    default: queue({kNack}); break;
    }
}

void SimI2CBridge::handleGet()
{
    std::vector<uint8_t> out{kAck};
    // With 11 codes this is 12 for versions 0x22 and 0x24, and 11 otherwise.
    out.push_back(uint8_t(commands_.size() + (shortIdVersion(version_) ? 1 : 0)));
    out.push_back(version_);
    out.insert(out.end(), commands_.begin(), commands_.end());
    out.push_back(kAck);
    queue(out);
}

void SimI2CBridge::handleGetId()
{
    const std::vector<uint8_t> id = target_.id();
    std::vector<uint8_t> out{kAck};
    if (shortIdVersion(version_)) {
        // A shorter ID is filled up with zeros, a longer one cut to four bytes.
        for (size_t i = 0; i < 4; ++i)
            out.push_back(i < id.size() ? id[i] : 0);
    } else {
        out.push_back(uint8_t(id.size()));
        out.insert(out.end(), id.begin(), id.end());
    }
    bool garble = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        garble = garbleId_ > 0;
        if (garble)
            --garbleId_;
    }
    out.push_back(garble ? uint8_t(0x00) : kAck);
    queue(out);
}

bool SimI2CBridge::readAddress(uint32_t* address)
{
    uint8_t a[5];
    for (uint8_t& b : a)
        b = rx();
    *address = uint32_t(a[0]) << 24 | uint32_t(a[1]) << 16 | uint32_t(a[2]) << 8 | a[3];
    // The fifth byte is the XOR of the four address bytes: 0x08004000 needs 0x48. All five are
    // taken before the check, so a bad sum leaves no address bytes behind to be read as a command.
    return uint8_t(a[0] ^ a[1] ^ a[2] ^ a[3]) == a[4];
}

void SimI2CBridge::handleRead()
{
    queue({kAck});
    uint32_t address;
    uint8_t probe;
    // Reads one byte as a probe, so a bad address is refused before the host sends the length.
    if (!readAddress(&address) || target_.hostRead(address, &probe, 1) != SimAccess::Ok) {
        queue({kNack});
        return;
    }
    queue({kAck});
    const uint8_t n = rx();
    const uint8_t nc = rx();
    // n is the count less one: 0xFF asks for 256 bytes, and one more place holds the ACK. The ACK
    // travels in this buffer so that a failed read queues just the NACK.
    std::vector<uint8_t> out(size_t(n) + 2);
    out[0] = kAck;
    if (uint8_t(n ^ nc) != 0xFF || target_.hostRead(address, out.data() + 1, size_t(n) + 1) != SimAccess::Ok) {
        queue({kNack});
        return;
    }
    queue(out);
}

void SimI2CBridge::handleWrite()
{
    queue({kAck});
    uint32_t address;
    uint8_t probe;
    // The probe only shows that the address can be read; a refused write shows up after the data.
    if (!readAddress(&address) || target_.hostRead(address, &probe, 1) != SimAccess::Ok) {
        queue({kNack});
        return;
    }
    queue({kAck});
    const uint8_t n = rx();
    std::vector<uint8_t> data(size_t(n) + 1);
    // The checksum covers n as well: n = 0x01 with data 0x12 0x34 needs 0x27.
    uint8_t x = n;
    for (uint8_t& b : data) {
        b = rx();
        x ^= b;
    }
    const uint8_t sum = rx();
    // The sum is tested first, so damaged data does not reach the target.
    if (x != sum || target_.hostWrite(address, data.data(), data.size()) != SimAccess::Ok) {
        queue({kNack});
        return;
    }
    queue({kAck});
}

void SimI2CBridge::handleGo()
{
    queue({kAck});
    uint32_t address;
    if (!readAddress(&address) || !target_.canJumpTo(address)) {
        queue({kNack});
        return;
    }
    // Stored before jumped_ is set, so a thread that sees hasJumped() turn true reads the new
    // address.
    jumpAddress_ = address;
    jumped_ = true;
    queue({kAck});
    // The application takes over once the host has read the ACK.
    while (!out_.empty())
        takeFrame();
    // From here the chip's address reads as idle bus until start() sets the flag again. A new
    // write frame also ends the wait above, since it drops the unread ACK.
    inBootLoader_ = false;
}

void SimI2CBridge::handleErase()
{
    queue({kAck});
    const uint8_t n = rx();
    // 0xFF is the mass erase mark, not a count, and must be followed by 0x00.
    if (n == 0xFF) {
        if (rx() != 0x00 || !target_.massErase()) {
            queue({kNack});
            return;
        }
        queue({kAck});
        return;
    }
    std::vector<uint32_t> pages(size_t(n) + 1);
    // The count is part of the sum: n = 2 with pages 4, 5, 6 needs 0x05.
    uint8_t x = n;
    for (uint32_t& p : pages) {
        p = rx();
        x ^= uint8_t(p);
    }
    if (rx() != x || !target_.erasePages(pages)) {
        queue({kNack});
        return;
    }
    queue({kAck});
}

void SimI2CBridge::handleExtendedErase()
{
    queue({kAck});
    const uint8_t hi = rx();
    const uint8_t lo = rx();
    if (rx() != uint8_t(hi ^ lo)) {
        queue({kNack});
        return;
    }
    const uint16_t code = uint16_t(hi << 8 | lo);
    // This range is reserved for special codes, and those not listed are refused. The largest page
    // count is therefore 0xFFEF + 1 = 65520.
    if (code >= 0xFFF0) {
        bool ok = false;
        switch (code) {
        case 0xFFFF: ok = target_.massErase(); break;
        case 0xFFFE: ok = target_.eraseBank(0); break;
        case 0xFFFD: ok = target_.eraseBank(1); break;
        default: break;
        }
        queue({ok ? kAck : kNack});
        return;
    }
    queue({kAck});  // the count, on its own
    const size_t count = size_t(code) + 1;
    std::vector<uint32_t> pages(count);
    // Starts at zero, unlike in handleErase(), because the count had its own checksum: pages
    // 0x0001 and 0x0102 need 0x02.
    uint8_t x = 0;
    for (uint32_t& p : pages) {
        const uint8_t ph = rx();
        const uint8_t pl = rx();
        x ^= uint8_t(ph ^ pl);
        p = uint32_t(ph) << 8 | pl;
    }
    if (rx() != x || !target_.erasePages(pages)) {
        queue({kNack});
        return;
    }
    queue({kAck});
}

void SimI2CBridge::handleTwoAck(uint8_t code)
{
    // Both answers are queued without waiting for the host, so one two-byte read can fetch them
    // together.
    queue({kAck});
    bool ok = true;
    switch (code) {
    case 0x82: ok = target_.readoutProtect(); break;
    case 0x92: target_.readoutUnprotect(); break;
    case 0x73: target_.writeUnprotect(); break;
    default: ok = false; break;
    }
    queue({ok ? kAck : kNack});
}

std::vector<uint8_t> SimI2CBridge::heard() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return heard_;
}

void SimI2CBridge::clearHeard()
{
    std::lock_guard<std::mutex> lock(mutex_);
    heard_.clear();
}
