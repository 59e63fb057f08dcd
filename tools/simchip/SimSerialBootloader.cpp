/*
 * Plays the chip's end of a serial boot loader on a pseudo-terminal: a thread reads the host's
 * bytes, runs the commands against a simulated target and sends paced replies. start resets the
 * session and launches that thread, run loops over serveOne, and the handlers it picks take input
 * through rx and answer through reply, where armed faults can change the outcome. stop and reset
 * come from other threads; they raise a flag or a ticket and wake the thread through a pipe, and
 * it leaves its current wait by throwing Abort. mutex_ covers shared data such as faults, heard
 * bytes and reset tickets, while lifeMutex_ keeps start and stop apart.
 */
#include "tools/simchip/SimSerialBootloader.h"
#include "tools/simchip/SimPty.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr uint8_t kAck = 0x79;
constexpr uint8_t kNack = 0x1F;
constexpr uint8_t kSync = 0x7F;

// Monotonic time, so that a change of the wall clock cannot shift a pacing deadline.
int64_t nowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

using simpty::closeFd;

} // namespace

SimSerialBootloader::SimSerialBootloader(SimTarget& target)
    : target_(target)
{
}

SimSerialBootloader::~SimSerialBootloader()
{
    // Destroying a std::thread that is still joinable would end the program, so the serving thread
    // is joined first.
    stop();
}

bool SimSerialBootloader::start(std::string* error)
{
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
        // Resets requested before this start count as taken; otherwise the new thread would act on
        // them as its first step.
        resetSeen_ = resetRequests_;
        resetsTaken_ = resetRequests_;
    }
    const SimChipConfig cfg = target_.config();
    // Copied before the thread exists, so it can use these without a lock.
    commands_ = cfg.commands;
    version_ = cfg.bootLoaderVersion;
    singleAck_ = cfg.singleAckProtection;
    inbuf_.clear();
    inpos_ = 0;
    inbufAt_ = rxFreeAt_ = txFreeAt_ = 0;
    stopRequested_ = false;
    silent_ = false;
    dropped_ = false;
    inBootLoader_ = true;
    loaderActive_ = false;
    bitsPerByte_ = 11;
    synced_ = false;
    jumped_ = false;
    // The session state is complete before the thread is created, since it may run at once. Faults
    // added earlier are left in place and apply to the new session.
    running_ = true;
    thread_ = std::thread(&SimSerialBootloader::run, this);
    return true;
}

void SimSerialBootloader::stop()
{
    std::lock_guard<std::mutex> life(lifeMutex_);
    // A second stop, or one without a start, ends here.
    if (!thread_.joinable())
        return;
    // The flag must go up before the wake byte is written. In the other order the thread could
    // empty the pipe, find no stop request and go back to sleep for good.
    stopRequested_ = true;
    simpty::wake(wakeWrite_);
    thread_.join();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Closed only after the join, because the thread polls these descriptors, and under
        // mutex_, because reset writes to the wake pipe while holding it.
        simpty::closeAll(master_, wakeRead_, wakeWrite_);
        running_ = false;
        // Releases callers of reset that were waiting for the thread that has just ended.
        resetsTaken_ = resetRequests_;
    }
    resetDone_.notify_all();
}

bool SimSerialBootloader::isRunning() const
{
    return running_;
}

std::string SimSerialBootloader::slavePath() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return slavePath_;
}

// ---------------------------------------------------------------- chip state

void SimSerialBootloader::reset(bool bootLoader)
{
    // Blocks until the reset has taken effect, so the caller finds the new state on return. It
    // must not be called on the serving thread, which would then wait for itself.
    std::unique_lock<std::mutex> lock(mutex_);
    resetToBootLoader_ = bootLoader;
    // Requests are numbered so that several can be taken as one. With tickets 4 and 5 pending, the
    // thread takes 5, which releases both waiters, and the bootLoader value of the later call
    // counts.
    const uint64_t ticket = ++resetRequests_;
    if (!running_) {
        // Nothing serves the line: take the reset here.
        resetSeen_ = resetsTaken_ = ticket;
        applyResetState(bootLoader);
        return;
    }
    if (wakeWrite_ >= 0) {
        const char c = 'r';
        (void)!::write(wakeWrite_, &c, 1);
    }
    // The lock is given up while waiting, which lets the serving thread take the request. A stop
    // also ends the wait, as it clears running_.
    resetDone_.wait(lock, [&] { return resetsTaken_ >= ticket || !running_; });
}

void SimSerialBootloader::applyResetState(bool bootLoader)
{
    inBootLoader_ = bootLoader;
    loaderActive_ = false;
    bitsPerByte_ = 11;
    synced_ = false;
    jumped_ = false;
    // A reset revives a chip that fell silent. It does not restore a dropped line, whose master is
    // closed; that takes a new start.
    silent_ = false;
}

// Serving thread: takes a pending reset; true when one was taken.
bool SimSerialBootloader::takeReset()
{
    bool bootLoader;
    uint64_t ticket;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (resetSeen_ == resetRequests_)
            return false;
        ticket = resetSeen_ = resetRequests_;
        bootLoader = resetToBootLoader_;
    }
    // Bytes sent before the reset must not be read as commands of the new session. This runs
    // without mutex_ because noteHeard locks it.
    drainInput();
    applyResetState(bootLoader);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Published last, so that a waiter in reset returns only once the new state is in place.
        resetsTaken_ = ticket;
    }
    resetDone_.notify_all();
    return true;
}

bool SimSerialBootloader::inBootLoader() const { return inBootLoader_; }
bool SimSerialBootloader::isSynchronised() const { return synced_; }
bool SimSerialBootloader::hasJumped() const { return jumped_; }
uint32_t SimSerialBootloader::jumpAddress() const { return jumpAddress_; }
uint64_t SimSerialBootloader::commandCount() const { return commandCount_; }
int SimSerialBootloader::lastCommand() const { return lastCommand_; }

std::vector<uint8_t> SimSerialBootloader::heard() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return heard_;
}

void SimSerialBootloader::clearHeard()
{
    std::lock_guard<std::mutex> lock(mutex_);
    heard_.clear();
}

void SimSerialBootloader::noteHeard(const uint8_t* bytes, size_t n)
{
    std::lock_guard<std::mutex> lock(mutex_);
    heard_.insert(heard_.end(), bytes, bytes + n);
}
bool SimSerialBootloader::lineDropped() const { return dropped_; }

void SimSerialBootloader::setBaudRate(int baud)
{
    // Negative rates become 0, which turns pacing off.
    baud_ = std::max(0, baud);
}

int SimSerialBootloader::baudRate() const
{
    return baud_;
}

// ---------------------------------------------------------------- faults

void SimSerialBootloader::addFault(const SimFault& fault)
{
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.push_back(fault);
    // Entry i counts the commands that matched faults_[i], so the two lists must grow and shrink
    // together.
    faultSeen_.push_back(0);
}

void SimSerialBootloader::clearFaults()
{
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.clear();
    faultSeen_.clear();
    armed_.clear();
    // Also lets a chip speak again that a Silence fault had muted.
    silent_ = false;
}

void SimSerialBootloader::nackNthCommand(int n)
{
    SimFault f;
    f.action = SimFaultAction::Nack;
    f.step = SimStep::AfterCommand;
    f.nth = n;
    addFault(f);
}

void SimSerialBootloader::fallSilentFromCommand(int n)
{
    SimFault f;
    f.action = SimFaultAction::Silence;
    f.step = SimStep::AfterCommand;
    f.nth = n;
    addFault(f);
}

// Runs once per command and for the opening 0x7F too. For a fault that matches every code and was
// added beforehand, nth 1 is therefore the synchronisation and nth 2 the first real command.
void SimSerialBootloader::beginCommand(uint8_t code)
{
    ++commandCount_;
    lastCommand_ = code;
    std::lock_guard<std::mutex> lock(mutex_);
    // Faults are armed for one command only; those whose step was not reached lapse here.
    armed_.clear();
    for (size_t i = 0; i < faults_.size(); ++i) {
        const SimFault& f = faults_[i];
        // A negative commandCode matches every command.
        if (f.commandCode >= 0 && f.commandCode != code)
            continue;
        ++faultSeen_[i];
        // With nth 3 the fault arms on the third match and not again, as the count keeps rising.
        // With nth 0 or less it arms on each match.
        if (f.nth <= 0 || faultSeen_[i] == f.nth)
            armed_.push_back(faults_[i]);
    }
}

// Only looks: the fault stays armed for reply, which removes the one it applies. Returns -1 when
// none is armed for the step.
int SimSerialBootloader::armedAction(SimStep step) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (const SimFault& f : armed_)
        if (f.step == step)
            return int(f.action);
    return -1;
}

// Sends the answer for one protocol step and runs the step's effect, if there is one, before the
// answer goes out. An effect that returns false turns the answer into a NACK. True tells the
// handler to go on: the normal bytes were sent and they do not start with a NACK.
bool SimSerialBootloader::reply(SimStep step, const std::vector<uint8_t>& bytes, const std::function<bool()>& effect)
{
    // A silent chip does not do the work either, as effect is skipped.
    if (silent_)
        return false;
    SimFault fault;
    bool hit = false;
    {
        // The fault is copied out and the lock released before anything is sent or waited for,
        // because taking a reset needs the same mutex.
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = armed_.begin(); it != armed_.end(); ++it)
            if (it->step == step) {
                fault = *it;
                armed_.erase(it);
                hit = true;
                break;
            }
    }
    auto perform = [&]() -> std::vector<uint8_t> {
        if (effect && !effect())
            return {kNack};
        if (effect)
            waitChipIdle();  // a slow erase answers once the chip is done
        return bytes;
    };
    if (!hit) {
        const std::vector<uint8_t> out = perform();
        tx(out);
        // A handler's deliberate NACK also equals bytes, so the first byte is tested as well.
        return out == bytes && (out.empty() || out[0] != kNack);
    }
    switch (fault.action) {
    // Nack and Garbage leave without calling perform, so the chip's memory stays as it was.
    case SimFaultAction::Nack:
        tx({kNack});
        return false;
    case SimFaultAction::Garbage:
        tx(fault.bytes.empty() ? std::vector<uint8_t>{0xA5, 0x5A, 0xC3} : fault.bytes);
        return false;
    case SimFaultAction::Late: {
        // The delay comes before the work, so the effect is not visible early either.
        paceUntil(nowNs() + int64_t(std::max(0, fault.delayMs)) * 1000000);  // stop and reset end it
        const std::vector<uint8_t> out = perform();
        tx(out);
        return out == bytes && (out.empty() || out[0] != kNack);
    }
    case SimFaultAction::Repeat: {
        // The work is done once; only its answer is doubled.
        const std::vector<uint8_t> once = perform();
        std::vector<uint8_t> out = once;
        out.insert(out.end(), once.begin(), once.end());
        tx(out);
        return once == bytes && (once.empty() || once[0] != kNack);
    }
    case SimFaultAction::StrayByte: {
        // The extra bytes go ahead of the normal answer, in the same transmission.
        std::vector<uint8_t> out = fault.bytes.empty() ? std::vector<uint8_t>{0x00} : fault.bytes;
        const std::vector<uint8_t> normal = perform();
        out.insert(out.end(), normal.begin(), normal.end());
        tx(out);
        return normal == bytes && (normal.empty() || normal[0] != kNack);
    }
    case SimFaultAction::Silence:
    case SimFaultAction::DropLine: {
        // With keepBytes 2 and a five-byte answer, two bytes go out and the effect is not run. A
        // negative count sends nothing.
        const size_t keep = size_t(std::max(0, fault.keepBytes));
        // A reply sent whole means the chip did the work before it went away.
        std::vector<uint8_t> out = keep >= bytes.size() ? perform() : bytes;
        out.resize(std::min(keep, out.size()));
        tx(out);
        if (fault.action == SimFaultAction::DropLine)
            dropLine();
        // Set only after the kept bytes have been sent, because tx drops its input once this is
        // true.
        silent_ = true;
        return false;
    }
    }
    return false;
}

// ---------------------------------------------------------------- line I/O

int64_t SimSerialBootloader::byteTimeNs() const
{
    // Read once, so that the test and the division use the same value even if setBaudRate runs in
    // between. At 115200 baud and 11 bits a byte takes 95486 ns.
    const int baud = baud_;
    return baud > 0 ? int64_t(bitsPerByte_) * 1000000000 / baud : 0;
}

void SimSerialBootloader::waitChipIdle()
{
    // steady_clock is CLOCK_MONOTONIC here, as nowNs().
    const int64_t until =
        std::chrono::duration_cast<std::chrono::nanoseconds>(target_.busyUntil().time_since_epoch()).count();
    // waitFor may return before the deadline, so the clock decides when the wait is over.
    while (nowNs() < until)
        waitFor(0, until);  // stop and reset still end the wait
}

// Throwing unwinds from any depth of a handler to run, which abandons the half-finished command.
// By then a pending reset has already been applied, so run just goes on with the next byte.
void SimSerialBootloader::checkInterrupts()
{
    if (stopRequested_)
        throw Abort();
    if (takeReset())
        throw Abort();
}

// Waits on the wake pipe (and optionally the master) until deadline; -1: no
// deadline. Returns the master's poll events, 0 on time-out or wake.
short SimSerialBootloader::waitFor(short events, int64_t deadlineNs)
{
    pollfd fds[2];
    fds[0] = {wakeRead_, POLLIN, 0};
    fds[1] = {master_, events, 0};
    // With events 0 the master is left out altogether. poll reports a hang-up even when it was not
    // asked for, and that would cut each pacing sleep short.
    const nfds_t n = (events && master_ >= 0) ? 2 : 1;
    // A null pointer makes ppoll wait without limit.
    timespec ts, *tsp = nullptr;
    if (deadlineNs >= 0) {
        const int64_t left = std::max<int64_t>(0, deadlineNs - nowNs());
        ts.tv_sec = time_t(left / 1000000000);
        ts.tv_nsec = long(left % 1000000000);
        tsp = &ts;
    }
    const int r = ::ppoll(fds, n, tsp, nullptr);
    // A signal looks like a time-out here, so callers must check their own condition again and
    // loop.
    if (r <= 0)
        return 0;
    if (fds[0].revents) {
        char buf[64];
        // Empties the non-blocking pipe. A byte left behind would make the next poll return at
        // once, and several wake-ups need only one check.
        while (::read(wakeRead_, buf, sizeof buf) > 0) {
        }
    }
    checkInterrupts();
    return n == 2 ? fds[1].revents : 0;
}

void SimSerialBootloader::paceUntil(int64_t deadlineNs)
{
    // Sleep while far from the deadline, spin for the last stretch: a timer
    // wake-up can be late by more than a byte time at high baud rates.
    constexpr int64_t kSpinNs = 300000;
    for (;;) {
        const int64_t now = nowNs();
        if (now >= deadlineNs)
            return;
        // With 2 ms to go, this sleeps for 1.7 ms and spins for the last 0.3 ms. The spin looks
        // only for a stop; a reset that arrives then waits for the next checkInterrupts.
        if (deadlineNs - now > kSpinNs)
            waitFor(0, deadlineNs - kSpinNs);
        else if (stopRequested_)
            throw Abort();
    }
}

// Blocks until the host sends a byte. The only other way out is Abort.
uint8_t SimSerialBootloader::rx()
{
    for (;;) {
        checkInterrupts();
        if (inpos_ < inbuf_.size()) {
            const int64_t bt = byteTimeNs();
            // Tracks when this byte would have arrived on a real line. The kernel hands over a
            // burst in one go, but on an idle line its third byte counts as received three byte
            // times after the read, and tx holds the reply back until then.
            if (bt > 0)
                rxFreeAt_ = std::max(rxFreeAt_, inbufAt_) + bt;
            return inbuf_[inpos_++];
        }
        if (dropped_) {
            // The master is closed, so there is nothing to poll; sleep until a stop or a reset
            // throws.
            waitFor(0, -1);
            continue;
        }
        const short ev = waitFor(POLLIN, -1);
        if (ev & POLLIN) {
            uint8_t buf[4096];
            const ssize_t r = ::read(master_, buf, sizeof buf);
            if (r > 0) {
                noteHeard(buf, size_t(r));
                // The old buffer is used up at this point, so replacing it loses nothing.
                inbuf_.assign(buf, buf + r);
                inpos_ = 0;
                inbufAt_ = nowNs();
                continue;
            }
        }
        if (ev & (POLLHUP | POLLERR)) {
            // No host has the slave open: look again shortly.
            paceUntil(nowNs() + 5000000);
        }
    }
}

void SimSerialBootloader::rxExact(uint8_t* out, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        out[i] = rx();
}

void SimSerialBootloader::drainInput()
{
    inbuf_.clear();
    inpos_ = 0;
    // After a dropped line there is no open master to read from.
    if (master_ < 0 || dropped_)
        return;
    uint8_t buf[4096];
    ssize_t r;
    // The master is non-blocking, so the loop ends as soon as no input is left. What is thrown
    // away still shows up in heard.
    while ((r = ::read(master_, buf, sizeof buf)) > 0)
        noteHeard(buf, size_t(r));
}

void SimSerialBootloader::tx(const std::vector<uint8_t>& bytes)
{
    if (bytes.empty() || silent_ || dropped_)
        return;
    const int64_t bt = byteTimeNs();
    // Without a baud rate the bytes go out at once.
    if (bt <= 0) {
        sendRaw(bytes.data(), bytes.size());
        return;
    }
    // A reply starts once the command has fully arrived and the line is free;
    // no byte reaches the host before its 11 bit-times have passed. Bytes go
    // out in batches at most 1 ms apart, and the last one exactly when due.
    const int64_t start = std::max({nowNs(), rxFreeAt_, txFreeAt_});
    const int64_t finalDue = start + int64_t(bytes.size()) * bt;
    size_t sent = 0;
    while (sent < bytes.size()) {
        const int64_t now = nowNs();
        // Counts the bytes whose time has fully passed: at 100000 ns per byte, two are due 250000
        // ns after the start.
        const size_t due = now <= start ? 0 : std::min(bytes.size(), size_t((now - start) / bt));
        if (due > sent) {
            sendRaw(bytes.data() + sent, due - sent);
            sent = due;
            continue;
        }
        // Sleeps until the next byte is due or for 1 ms, whichever is later, but not beyond the
        // end of the reply. At 100000 ns per byte this makes batches of about ten.
        paceUntil(std::min(finalDue, std::max(start + int64_t(sent + 1) * bt, now + 1000000)));
    }
    // Keeps the next reply from starting before this one would have left a real line.
    txFreeAt_ = start + int64_t(bytes.size()) * bt;
}

void SimSerialBootloader::sendRaw(const uint8_t* bytes, size_t n)
{
    size_t done = 0;
    while (done < n) {
        // Tested on each turn, so a host that has stopped reading cannot hold up a stop or a
        // reset.
        checkInterrupts();
        if (dropped_ || master_ < 0)
            return;
        const ssize_t w = ::write(master_, bytes + done, n - done);
        if (w > 0) {
            done += size_t(w);
            continue;
        }
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return; // the line is gone; the host sees silence
        // The terminal's buffer is full: wait up to 5 ms for room, then try again. A partial write
        // goes on from done.
        const short ev = waitFor(POLLOUT, nowNs() + 5000000);
        // A hang-up persists while no host has the slave open and makes poll return at once; the
        // pause prevents a busy loop.
        if (ev & (POLLHUP | POLLERR))
            paceUntil(nowNs() + 5000000);
    }
}

void SimSerialBootloader::dropLine()
{
    // Closing the master hangs the slave up and discards what the host has not
    // read yet. A real line delivers the bytes sent before the break, so wait
    // until the host has taken them all. poll() on the slave first pushes bytes
    // still on their way through the kernel into its queue (FIONREAD alone can
    // miss them); a host that stops reading altogether is given up on.
    constexpr int64_t kStallNs = 2000000000;
    std::string path;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        path = slavePath_;
    }
    // A second descriptor on the slave, used to see how much the host has left unread. Nothing is
    // read through it, so the host loses no bytes.
    const int peer = path.empty() ? -1 : ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (peer >= 0) {
        int lastPending = -1;
        int64_t lastProgress = nowNs();
        // This loop does not go through waitFor, so it has to watch the stop flag itself. A reset
        // waits until the loop is done.
        while (!stopRequested_) {
            pollfd p{peer, POLLIN, 0};
            const int r = ::poll(&p, 1, 0);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0 || !(p.revents & POLLIN))
                break; // nothing left unread
            int pending = 0;
            if (::ioctl(peer, FIONREAD, &pending) != 0)
                break;
            const int64_t now = nowNs();
            // A change in the unread count restarts the two-second limit, so a slow host is not
            // given up on while it still reads.
            if (pending != lastPending) {
                lastPending = pending;
                lastProgress = now;
            } else if (now - lastProgress > kStallNs) {
                break;
            }
            const timespec pause{0, 1000000};
            ::nanosleep(&pause, nullptr);
        }
        ::close(peer);
    } else {
        // The slave is held exclusively: no way to watch it; give the host a moment.
        const timespec pause{0, 100000000};
        ::nanosleep(&pause, nullptr);
    }
    dropped_ = true; // before the host can see the line gone
    closeFd(master_);
    // Otherwise rx would go on handing out bytes that were received before the break.
    inbuf_.clear();
    inpos_ = 0;
}

// ---------------------------------------------------------------- protocol

void SimSerialBootloader::run()
{
    // Pacing sleeps are short; the default timer slack would stretch each one.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    // Abort ends just the current serveOne call. After a reset the loop carries on with a fresh
    // command; after a stop the condition ends it.
    while (!stopRequested_) {
        try {
            serveOne();
        } catch (const Abort&) {
        }
    }
}

// Takes one command from its first byte to its last reply. The byte is read before the state is
// looked at, so input is consumed even while the chip ignores it.
void SimSerialBootloader::serveOne()
{
    const uint8_t c = rx();
    // After a jump to the loader's entry address the bytes belong to loader_, which speaks its own
    // protocol.
    if (loaderActive_) {
        if (!silent_)
            loader_.serve(c);
        return;
    }
    if (!inBootLoader_ || silent_)
        return; // the application runs, or the chip went silent: input is lost
    if (!synced_) {
        // Before synchronisation, other bytes are swallowed without an answer.
        if (c != kSync)
            return;
        beginCommand(kSync);
        // Set before the reply goes out, so the host never sees an answer
        // ahead of the state. Only a garbled answer leaves it unsynchronised.
        synced_ = armedAction(SimStep::AfterCommand) != int(SimFaultAction::Garbage);
        reply(SimStep::AfterCommand, {kAck});
        return;
    }
    // Once synchronised, 0x7F is a command code like any other: the chip
    // waits for its complement and then refuses the pair (0x7F is no command).
    const uint8_t complement = rx();
    beginCommand(c);
    const std::vector<uint8_t>& list = commands_;
    // Code 0x11 must be followed by 0xEE, since the two XOR to 0xFF. A code missing from the
    // configured list is refused even though a handler for it exists below.
    if (uint8_t(c ^ complement) != 0xFF || std::find(list.begin(), list.end(), c) == list.end()) {
        reply(SimStep::AfterCommand, {kNack});
        return;
    }
    // On a read-protected chip the guarded commands get a NACK in place of their first ACK. The
    // Get commands, the OSPI commands and 0x92 do not consult this.
    const bool locked = target_.isReadProtected();
    switch (c) {
    case 0x00: handleGet(); break;
    case 0x01: handleGetVersion(); break;
    case 0x06: handleGetId(); break;
    case 0x82:
        if (locked)
            reply(SimStep::AfterCommand, {kNack});
        else
            handleTwoAck(c);
        break;
    case 0x92: handleTwoAck(c); break;
    case 0x08: case 0x81: handleOspiConfig(c); break;
    case 0x84: handleOspiErase(); break;
    case 0x11: case 0x21: case 0x31: case 0x43: case 0x44: case 0x63: case 0x65: case 0x73: case 0x75:
        if (locked) {
            reply(SimStep::AfterCommand, {kNack});
            break;
        }
        switch (c) {
        case 0x11: handleRead(); break;
        case 0x21: handleGo(); break;
        case 0x31: handleWrite(); break;
        case 0x43: handleErase(); break;
        case 0x44: handleExtendedErase(); break;
        case 0x63: handleWriteProtect(false); break;
        case 0x65: handleWriteProtect(true); break;
        default: handleTwoAck(c); break;
        }
        break;
    default:
        reply(SimStep::AfterCommand, {kNack});
        break;
    }
}

void SimSerialBootloader::handleGet()
{
    // False means that a fault or silence replaced the ACK. The host will not send the rest of the
    // command then, so the handler must not wait for it.
    if (!reply(SimStep::AfterCommand, {kAck}))
        return;
    std::vector<uint8_t> out;
    out.reserve(commands_.size() + 3);
    // The count leaves out the version byte: with 11 commands it is 0x0B, and 12 bytes follow
    // before the closing ACK.
    out.push_back(uint8_t(commands_.size()));
    out.push_back(version_);
    for (uint8_t c : commands_)
        out.push_back(c);
    out.push_back(kAck);
    reply(SimStep::AfterData, out);
}

void SimSerialBootloader::handleGetVersion()
{
    if (!reply(SimStep::AfterCommand, {kAck}))
        return;
    reply(SimStep::AfterData, {version_, 0x00, 0x00, kAck});
}

void SimSerialBootloader::handleGetId()
{
    if (!reply(SimStep::AfterCommand, {kAck}))
        return;
    const std::vector<uint8_t> id = target_.id();
    std::vector<uint8_t> out;
    out.reserve(id.size() + 2);
    out.push_back(uint8_t(id.size()));
    for (uint8_t b : id)
        out.push_back(b);
    out.push_back(kAck);
    reply(SimStep::AfterData, out);
}

// Reads four bytes, most significant first, and their XOR: 08 00 01 00 must be followed by 09. The
// five bytes are consumed and *address is set even when the checksum is wrong. handleOspiErase
// also reads its sector index this way.
bool SimSerialBootloader::readAddress(uint32_t* address)
{
    uint8_t a[5];
    rxExact(a, 5);
    *address = uint32_t(a[0]) << 24 | uint32_t(a[1]) << 16 | uint32_t(a[2]) << 8 | a[3];
    return uint8_t(a[0] ^ a[1] ^ a[2] ^ a[3]) == a[4];
}

void SimSerialBootloader::handleRead()
{
    if (!reply(SimStep::AfterCommand, {kAck}))
        return;
    uint32_t address;
    uint8_t probe;
    const bool addressOk = readAddress(&address);
    const bool external = SimOspiFlash::inWindows(address);
    // Reading one byte shows whether the address is mapped before the host has sent a length; the
    // value itself is not used.
    const bool mapped = external ? ospi_.read(address, &probe, 1) : target_.hostRead(address, &probe, 1) == SimAccess::Ok;
    if (!addressOk || !mapped) {
        reply(SimStep::AfterAddress, {kNack});
        return;
    }
    if (!reply(SimStep::AfterAddress, {kAck}))
        return;
    uint8_t n[2];
    rxExact(n, 2);
    // The length byte holds the count minus one, so 0xFF asks for 256 bytes. Its complement
    // follows.
    const size_t len = size_t(n[0]) + 1;
    // The ACK shares a buffer with the data, so both form one reply and a fault acts on them
    // together.
    std::vector<uint8_t> out(len + 1);
    out[0] = kAck;
    const bool readOk = external ? ospi_.read(address, out.data() + 1, len)
                                : target_.hostRead(address, out.data() + 1, len) == SimAccess::Ok;
    // The address check covered one byte only. A range that starts in mapped memory but cannot be
    // read in full is refused here, with no data sent.
    if (uint8_t(n[0] ^ n[1]) != 0xFF || !readOk) {
        reply(SimStep::AfterData, {kNack});
        return;
    }
    reply(SimStep::AfterData, out);
}

void SimSerialBootloader::handleGo()
{
    if (!reply(SimStep::AfterCommand, {kAck}))
        return;
    uint32_t address;
    if (!readAddress(&address) || !target_.canJumpTo(address)) {
        reply(SimStep::AfterAddress, {kNack});
        return;
    }
    // The state changes before the ACK goes out, so a host that has the ACK already finds the chip
    // jumped. If a Nack fault takes this step, the effect is skipped and the chip stays in the
    // boot loader.
    reply(SimStep::AfterAddress, {kAck}, [&] {
        jumpAddress_ = address;
        jumped_ = true;
        inBootLoader_ = false;
        // This address starts the loader's protocol. loader_ is entered before loaderActive_
        // routes bytes to it. A jump to another address stands for a running application, whose
        // input serveOne discards.
        if (address == SimXmodemLoader::kEntry) {
            loader_.enter();
            bitsPerByte_ = 10;
            loaderActive_ = true;
        }
        return true;
    });
}

// length bytes and their checksum byte: seed XOR every byte. False after a
// NACK when the checksum does not match.
bool SimSerialBootloader::rxChecked(size_t length, uint8_t seed, std::vector<uint8_t>* bytes)
{
    // The block and its checksum are consumed before the verdict, so after a NACK the next byte is
    // again the start of a command.
    bytes->resize(length);
    rxExact(bytes->data(), length);
    const uint8_t sum = rx();
    // The seed brings in the length bytes received earlier: a length byte of 01 with data AA 55
    // needs the checksum FE.
    uint8_t x = seed;
    for (uint8_t b : *bytes)
        x ^= b;
    if (x == sum)
        return true;
    reply(SimStep::AfterData, {kNack});
    return false;
}

void SimSerialBootloader::handleWrite()
{
    if (!reply(SimStep::AfterCommand, {kAck}))
        return;
    uint32_t address;
    uint8_t probe = 0xFF;
    // Only the start is checked here; the whole range is checked with the data.
    const bool addressOk = readAddress(&address);
    const bool external = SimOspiFlash::inWindows(address);
    const bool mapped = external ? ospi_.read(address, &probe, 1) : target_.hostRead(address, &probe, 1) == SimAccess::Ok;
    if (!addressOk || !mapped) {
        reply(SimStep::AfterAddress, {kNack});
        return;
    }
    if (!reply(SimStep::AfterAddress, {kAck}))
        return;
    const uint8_t n = rx();
    std::vector<uint8_t> data;
    // n is both length and seed: 0x03 announces four data bytes.
    if (!rxChecked(size_t(n) + 1, n, &data))
        return;
    // The result of the write decides between ACK and NACK, so a range that the flash or the
    // target refuses is reported here.
    reply(SimStep::AfterData, {kAck}, [&] {
        if (external)
            return ospi_.write(address, data.data(), data.size());
        return target_.hostWrite(address, data.data(), data.size()) == SimAccess::Ok;
    });
}

void SimSerialBootloader::handleErase()
{
    if (!reply(SimStep::AfterCommand, {kAck}))
        return;
    const uint8_t n = rx();
    // 0xFF asks for a mass erase and is followed by its complement 0x00. A page list therefore
    // ends at n 0xFE, which is 255 pages.
    if (n == 0xFF) {
        const uint8_t zero = rx();
        if (zero != 0x00) {
            reply(SimStep::AfterData, {kNack});
            return;
        }
        reply(SimStep::AfterData, {kAck}, [&] { return target_.massErase(); });
        return;
    }
    std::vector<uint8_t> pages;
    if (!rxChecked(size_t(n) + 1, n, &pages))
        return;
    // Page numbers are single bytes here, so a page above 255 can only be named through the
    // extended erase.
    reply(SimStep::AfterData, {kAck},
          [&] { return target_.erasePages(std::vector<uint32_t>(pages.begin(), pages.end())); });
}

void SimSerialBootloader::handleExtendedErase()
{
    if (!reply(SimStep::AfterCommand, {kAck}))
        return;
    uint8_t c[2];
    rxExact(c, 2);
    const uint16_t code = uint16_t(c[0] << 8 | c[1]);
    std::vector<uint8_t> raw;
    // Codes from 0xFFF0 up carry no page list. Their checksum is the XOR of the two code bytes: 00
    // for 0xFFFF and 01 for 0xFFFE.
    if (code >= 0xFFF0) {
        if (!rxChecked(0, uint8_t(c[0] ^ c[1]), &raw))
            return;
        reply(SimStep::AfterData, {kAck}, [&] {
            switch (code) {
            case 0xFFFF: return target_.massErase();
            case 0xFFFE: return target_.eraseBank(0);
            case 0xFFFD: return target_.eraseBank(1);
            case 0xFFFC: return target_.eraseRram();
            case 0xFFFB: return target_.eraseAllFlash();
            case 0xFFFA: return target_.eraseDataFlash();
            // The codes 0xFFF0 to 0xFFF9 end here: nothing is erased and the host gets a NACK.
            default: return false;
            }
        });
        return;
    }
    // The code is the page count minus one, with two bytes per page: 00 01 announces two pages in
    // four bytes.
    const size_t count = size_t(code) + 1;
    if (!rxChecked(count * 2, uint8_t(c[0] ^ c[1]), &raw))
        return;
    std::vector<uint32_t> pages(count);
    // Page numbers come high byte first: 00 03 01 02 means pages 3 and 258.
    for (size_t i = 0; i < count; ++i)
        pages[i] = uint32_t(raw[2 * i]) << 8 | raw[2 * i + 1];
    reply(SimStep::AfterData, {kAck}, [&] { return target_.erasePages(pages); });
}

// Both variants share one wire format, a count minus one, the group bytes and a checksum; cnvm
// only selects which target call receives the groups.
void SimSerialBootloader::handleWriteProtect(bool cnvm)
{
    if (!reply(SimStep::AfterCommand, {kAck}))
        return;
    const uint8_t n = rx();
    std::vector<uint8_t> groups;
    if (!rxChecked(size_t(n) + 1, n, &groups))
        return;
    reply(SimStep::AfterData, {kAck},
          [&] { return cnvm ? target_.writeProtectCnvm(groups) : target_.writeProtect(groups); });
}

// Readout Protect / Unprotect and Write Unprotect: ACK, the work, ACK (or
// only the first ACK on single-acknowledge chips).
void SimSerialBootloader::handleTwoAck(uint8_t code)
{
    // Runs inside reply, ahead of the last ACK. 0x92 and 0x73 report success in each case, while
    // the other two can turn that ACK into a NACK.
    const std::function<bool()> effect = [this, code] {
        switch (code) {
        case 0x82: return target_.readoutProtect();
        case 0x92: target_.readoutUnprotect(); return true;
        case 0x73: target_.writeUnprotect(); return true;
        case 0x75: return target_.writeUnprotectCnvm();
        default: return false;
        }
    };
    // With a single acknowledge the work belongs to the AfterCommand step, so a fault set for
    // AfterData does not act on these commands.
    if (singleAck_) {
        reply(SimStep::AfterCommand, {kAck}, effect);
        return;
    }
    if (!reply(SimStep::AfterCommand, {kAck}))
        return;
    reply(SimStep::AfterData, {kAck}, effect);
}

// OSPI controller (08) or pin (81) record: a fixed-size record and its XOR.
void SimSerialBootloader::handleOspiConfig(uint8_t code)
{
    if (!reply(SimStep::AfterCommand, {kAck}))
        return;
    const size_t size = code == 0x08 ? 3 : 5;
    std::vector<uint8_t> record;
    // The size is fixed and no length byte is sent, hence the seed 0: record 01 02 00 needs the
    // checksum 03.
    if (!rxChecked(size, 0, &record))
        return;
    // A controller index above 1 makes configure return false, which the host sees as a NACK.
    reply(SimStep::AfterData, {kAck}, [&] {
        if (code == 0x08)
            return ospi_.configure(record.data());
        ospi_.addPin(record.data());
        return true;
    });
}

void SimSerialBootloader::handleOspiErase()
{
    if (!reply(SimStep::AfterCommand, {kAck}))
        return;
    uint32_t address;
    uint8_t probe;
    // The one-byte read also proves that the window was configured, since it fails otherwise.
    if (!readAddress(&address) || !ospi_.read(address, &probe, 1)) {
        reply(SimStep::AfterAddress, {kNack});
        return;
    }
    if (!reply(SimStep::AfterAddress, {kAck}))
        return;
    uint32_t index;
    // The index has the form of an address, four bytes and their XOR.
    if (!readAddress(&index)) {
        reply(SimStep::AfterData, {kNack});
        return;
    }
    // eraseSector compares the index with the address's own sector; if they differ, nothing is
    // erased and the answer is a NACK.
    reply(SimStep::AfterData, {kAck}, [&] { return ospi_.eraseSector(address, index); });
}
