/*
 * Simulates a HID boot loader device in memory and the backend through which a host lists, opens
 * and talks to it. A request is carried out on the SimTarget while write() runs; its answer goes
 * into a time-ordered queue with the moment it falls due, and read() hands it out once the clock,
 * real or simulated, gets there. Faults and repeats are matched by command byte and occurrence, so
 * they must be registered before that request arrives. One mutex guards a device's queue, counters
 * and flags. The backend keeps device pointers and gives them out as handles.
 */
#include "tools/simchip/hid_sim/SimHidDevice.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

// Little-endian: 00 10 00 08 gives 0x08001000. It does not check the size, so callers first make
// sure that r holds at + 4 bytes.
uint32_t le32(const std::vector<uint8_t>& r, size_t at)
{
    return uint32_t(r[at]) | (uint32_t(r[at + 1]) << 8) | (uint32_t(r[at + 2]) << 16) | (uint32_t(r[at + 3]) << 24);
}

constexpr uint8_t kNack = 0x1F;

} // namespace

SimHidDevice::SimHidDevice(SimTarget& chip, SimHidConfig config) : chip_(chip), cfg_(std::move(config)) {}

// Both lengths include the report ID byte, which a descriptor does not count, hence the - 1: a
// length of 64 declares 63 data bytes, written as 96 3F 00.
std::vector<uint8_t> SimHidDevice::buildDescriptor(int outputLength, int inputLength)
{
    const auto count = [](std::vector<uint8_t>& d, int n) {
        n = std::max(0, n);
        d.insert(d.end(), {0x96, uint8_t(n & 0xFF), uint8_t((n >> 8) & 0xFF)});
    };
    std::vector<uint8_t> d = {
        0x05, 0x01,       // usage page: generic desktop
        0x09, 0x00,       // usage: undefined (what IAP loaders declare)
        0xA1, 0x01,       // collection: application
        0x15, 0x00,       // logical minimum 0
        0x26, 0xFF, 0x00, // logical maximum 255
        0x75, 0x08,       // report size 8
        0x85, 0x01,       // report ID 1: requests
    };
    count(d, outputLength - 1);
    d.insert(d.end(), {0x09, 0x00, 0x91, 0x02}); // output (data, variable, absolute)
    d.insert(d.end(), {0x85, 0x02});             // report ID 2: answers
    count(d, inputLength - 1);
    d.insert(d.end(), {0x09, 0x00, 0x81, 0x02}); // input
    d.insert(d.end(), {0x85, kNack});            // report ID 0x1F: refusals
    count(d, inputLength - 1);
    d.insert(d.end(), {0x09, 0x00, 0x81, 0x02, 0xC0});
    return d;
}

std::vector<uint8_t> SimHidDevice::reportDescriptor() const
{
    return cfg_.reportDescriptor.empty() ? buildDescriptor(cfg_.outputReportLength, cfg_.inputReportLength)
                                         : cfg_.reportDescriptor;
}

std::wstring SimHidDevice::serial() const
{
    if (!cfg_.serial.empty())
        return cfg_.serial;
    // Without a configured serial, the first 8 chip ID bytes become four characters, low byte
    // first: 34 12 gives 0x1234. A shorter ID is padded with zeros, so the string has four
    // characters even then.
    std::vector<uint8_t> id = chip_.id();
    id.resize(8, 0);
    std::wstring s;
    for (size_t i = 0; i < 8; i += 2)
        s.push_back(wchar_t(id[i] | (id[i + 1] << 8)));
    return s;
}

void SimHidDevice::addFault(uint8_t command, int nth, SimHidFault fault)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // nth is compared with the running count in perCommand_, not counted from this call: if two
    // such requests have already come, nth = 3 hits the next one and nth = 2 no longer fires.
    faults_.push_back(Fault{command, nth, fault});
}

void SimHidDevice::addRepeat(uint8_t command, int nth, int delayUs)
{
    std::lock_guard<std::mutex> lock(mutex_);
    repeats_.push_back(Repeat{command, nth, delayUs});
}

void SimHidDevice::clearFaults()
{
    // The per-command counts go on, and answers already queued or deferred still arrive.
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.clear();
    repeats_.clear();
}

void SimHidDevice::unplug()
{
    std::lock_guard<std::mutex> lock(mutex_);
    present_ = false;
    // Answers on their way are lost with the device. A read() waiting in real time sees present_
    // on its next pass and returns -1.
    pending_.clear();
}

bool SimHidDevice::present() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return present_;
}

bool SimHidDevice::jumped() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return jumped_;
}

uint32_t SimHidDevice::jumpAddress() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return jumpAddress_;
}

std::vector<std::vector<uint8_t>> SimHidDevice::requests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::vector<int> SimHidDevice::readLimits() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return readLimits_;
}

int SimHidDevice::count(uint8_t command) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return perCommand_[command];
}

int SimHidDevice::openCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return opens_;
}

bool SimHidDevice::open()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!present_)
        return false;
    ++opens_;
    // The queue belongs to the device, not to a handle, so a new open also discards answers that
    // an earlier handle has not read.
    pending_.clear();
    deferred_.clear();
    return true;
}

void SimHidDevice::close()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (opens_ > 0)
        --opens_;
}

void SimHidDevice::pace() const
{
    // Really sleeps, even when the device runs on simulated time. Callers must not hold mutex_
    // here, or other threads would be blocked meanwhile.
    if (cfg_.reportIntervalUs > 0)
        std::this_thread::sleep_for(std::chrono::microseconds(cfg_.reportIntervalUs));
}

std::vector<uint8_t> SimHidDevice::answer(uint8_t second) const
{
    // At least two bytes, so that the report ID and the second byte fit whatever length is
    // configured; the rest stays zero.
    std::vector<uint8_t> a(size_t(std::max(2, cfg_.inputReportLength)), 0);
    a[0] = 0x02;
    a[1] = second;
    return a;
}

std::vector<uint8_t> SimHidDevice::nack() const
{
    // A refusal carries 0x1F twice, as report ID and as second byte: 1F 1F 00 and so on.
    std::vector<uint8_t> a = answer(kNack);
    a[0] = kNack;
    return a;
}

int64_t SimHidDevice::nowUs() const
{
    if (cfg_.realTime)
        return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - epoch_).count();
    // Simulated time stands still until read() has to wait, so callers need mutex_ for this value.
    return simulatedUs_;
}

void SimHidDevice::enqueue(Pending p)
{
    // Reports cross the bus in the order they arrive; at the same moment, in
    // the order they were sent.
    const auto at = std::upper_bound(pending_.begin(), pending_.end(), p.atUs,
                                     [](int64_t t, const Pending& q) { return t < q.atUs; });
    // Inserting behind equal times keeps pending_ sorted, which lets read() look at the front
    // alone. With 100, 200, 200 queued, a new 200 goes last.
    pending_.insert(at, std::move(p));
}

int SimHidDevice::write(const uint8_t* data, size_t length)
{
    pace();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!present_ || jumped_ || !data)
        return -1;
    const std::vector<uint8_t> req(data, data + length);
    // Logged before the checks, so requests() also shows reports of the wrong length or ID.
    // perCommand_ counts just those that pass.
    requests_.push_back(req);
    if (int(length) != cfg_.outputReportLength || length < 2 || req[0] != 0x01)
        return -1; // not a report this device declares
    const int64_t now = nowUs();
    // An old answer sent again comes before this request's own.
    for (std::vector<uint8_t>& d : deferred_)
        enqueue(Pending{std::move(d), now, false});
    deferred_.clear();
    const uint8_t command = req[1];
    const int nth = ++perCommand_[command];
    // A range erase answers once its pages are erased.
    const int64_t needsUs = command == 0x02 ? int64_t(erasePagesOf(req)) * cfg_.erasePageMs * 1000 : 0;
    // With a 500 us answer delay, three pages and 20 ms per page, the answer is due at now + 500 +
    // 60000 us. The chip's memory changes at once all the same; just the answer waits.
    const int64_t at = now + std::max(0, cfg_.answerDelayUs) + needsUs;
    // An erase answer that outlasts the host's time limit is released when read() gives up, like a
    // late one.
    const bool slow = needsUs > 0;

    // What this request makes the device send.
    std::vector<Pending> out;
    // A negative when stands for the usual due time.
    const auto send = [&](std::vector<uint8_t> a, int64_t when = -1, bool late = false) {
        out.push_back(Pending{std::move(a), when < 0 ? at : when, late || slow});
    };
    const Fault* fault = nullptr;
    // With several faults for the same command and occurrence, the one added first wins.
    for (const Fault& f : faults_)
        if (f.command == command && f.nth == nth && !fault)
            fault = &f;
    // Lost is just a filler when there is no fault; the !fault branch below is taken before kind
    // matters.
    const SimHidFault kind = fault ? fault->fault : SimHidFault::Lost;
    if (fault && kind == SimHidFault::Unplug) {
        present_ = false;
        pending_.clear();
        return -1;
    }
    if (!fault) {
        bool has = false;
        std::vector<uint8_t> a = handle(req, &has);
        if (has)
            send(std::move(a));
    } else if (kind == SimHidFault::Nack) {
        // The command is not carried out here, nor for ErrorAnswer or Silence: the chip stays as
        // it was.
        send(nack());
    } else if (kind == SimHidFault::ErrorAnswer) {
        std::vector<uint8_t> a = answer(0xEE);
        if (a.size() > 2)
            a[2] = command;
        send(std::move(a));
    } else if (kind != SimHidFault::Silence) {
        // The remaining faults spoil just the answer. The command itself takes effect, so a host
        // that repeats it meets memory already changed.
        bool has = false;
        std::vector<uint8_t> a = handle(req, &has);
        if (has) {
            switch (kind) {
            case SimHidFault::ShortReport:
                a.resize(a.size() / 2);
                send(std::move(a));
                break;
            case SimHidFault::Late:
                // INT64_MAX never falls due; the answer gets out through the give-up path in
                // read().
                send(std::move(a), INT64_MAX, true);
                break;
            case SimHidFault::Duplicate:
                send(a);
                send(std::move(a));
                break;
            case SimHidFault::StaleDuplicate:
                // The copy waits in deferred_ until the next valid request, where it is queued
                // ahead of that request's own answer.
                deferred_.push_back(a);
                send(std::move(a));
                break;
            case SimHidFault::Garbage:
                // Starts at 1 to keep the report ID, so the host still takes it for an answer. The
                // seed carries over, so each garbled report continues the same repeatable
                // sequence.
                for (size_t i = 1; i < a.size(); ++i) {
                    garbageSeed_ = garbageSeed_ * 1103515245u + 12345u;
                    a[i] = uint8_t(garbageSeed_ >> 16);
                }
                send(std::move(a));
                break;
            default: // Lost
                break;
            }
        }
    }
    if (!out.empty()) {
        for (const Repeat& r : repeats_) {
            if (r.command != command || r.nth != nth)
                continue;
            // Taken anew in each pass, since push_back may move the elements of out. A first
            // answer at INT64_MAX keeps that time, because adding the delay would overflow.
            const Pending& first = out.front();
            const int64_t when = first.atUs == INT64_MAX ? INT64_MAX : first.atUs + std::max(0, r.delayUs);
            out.push_back(Pending{first.bytes, when, first.arrivesOnGiveUp});
        }
    }
    for (Pending& p : out)
        enqueue(std::move(p));
    // A lost or withheld answer still counts as a successful write; the host finds out by its read
    // timing out.
    return int(length);
}

uint32_t SimHidDevice::erasePagesOf(const std::vector<uint8_t>& req) const
{
    // handle() refuses an erase this short, so it costs no erase time.
    if (req.size() < 10)
        return 0;
    const uint32_t address = le32(req, 2);
    const uint64_t end = uint64_t(address) + le32(req, 6);
    uint32_t n = 0;
    for (uint32_t p = 0; p < chip_.pageCount(); ++p) {
        uint32_t start = 0, size = 0;
        // Counts each page the range touches, even in part. With 1 KB pages, 0x400 bytes from
        // 0x08000200 end at 0x08000600 and touch the pages at 0x08000000 and 0x08000400: two. The
        // 64-bit sums keep a range near the top of the address space from wrapping.
        if (chip_.pageRange(p, &start, &size) && uint64_t(start) + size > address && start < end)
            ++n;
    }
    return n;
}

int SimHidDevice::read(uint8_t* data, size_t length, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Set before pacing, so in real time the pace uses up part of the time limit.
    const int64_t deadline = nowUs() + int64_t(std::max(0, timeoutMs)) * 1000;
    lock.unlock();
    // A look at what is already queued costs no bus time: those reports
    // crossed the bus when they came.
    if (timeoutMs > 0)
        pace();
    lock.lock();
    readLimits_.push_back(timeoutMs);
    for (;;) {
        // Checked on each pass, because the device may be unplugged or jump while the lock is
        // released for sleeping.
        if (!present_ || jumped_ || !data)
            return -1;
        const int64_t now = nowUs();
        if (!pending_.empty() && pending_.front().atUs <= now) {
            std::vector<uint8_t> a = std::move(pending_.front().bytes);
            pending_.erase(pending_.begin());
            // A report is consumed whole: what does not fit into the caller's buffer is dropped,
            // not kept for the next read.
            const size_t n = std::min(length, a.size());
            std::copy(a.begin(), a.begin() + long(n), data);
            return int(n);
        }
        // Tested after the queue, so a report due exactly at the deadline is still delivered, and
        // a time limit of 0 still fetches what is already there.
        if (now >= deadline) {
            // The host stops waiting; a late answer comes right afterwards.
            for (size_t i = 0; i < pending_.size(); ++i) {
                // Releases one such answer per timeout. This read still returns 0; the next one
                // finds the answer due. The flag is cleared so that it is not moved again, and the
                // loop must stop because pending_ has changed.
                if (pending_[i].arrivesOnGiveUp) {
                    Pending p = std::move(pending_[i]);
                    pending_.erase(pending_.begin() + long(i));
                    p.atUs = now;
                    p.arrivesOnGiveUp = false;
                    enqueue(std::move(p));
                    break;
                }
            }
            return 0; // nothing within the time limit
        }
        const int64_t until = pending_.empty() ? deadline : std::min(deadline, pending_.front().atUs);
        if (cfg_.realTime) {
            lock.unlock();
            // Sleeps at most 1 ms at a time, so that an answer queued by another thread or an
            // unplug is soon noticed.
            std::this_thread::sleep_for(std::chrono::microseconds(std::min<int64_t>(until - now, 1000)));
            lock.lock();
        } else {
            // Jumps straight to the next event: with a 1000 ms limit and an answer due in 60 ms,
            // the clock moves on 60 ms and the next pass delivers it.
            simulatedUs_ = until;
        }
    }
}

std::vector<uint8_t> SimHidDevice::handle(const std::vector<uint8_t>& req, bool* has)
{
    *has = true;
    // Layout of a request: report ID, command, address in bytes 2 to 5 (low byte first), then the
    // command's own data from byte 6. write() calls this with mutex_ held; *has becomes false when
    // no answer is to be sent.
    const size_t out = req.size();
    const int in = cfg_.inputReportLength;
    if (out < 6)
        return nack();
    const uint8_t command = req[1];
    const uint32_t address = le32(req, 2);
    switch (command) {
    case 0x01: { // read block
        std::vector<uint8_t> a = answer(0x02);
        const size_t n = a.size() > 2 ? a.size() - 2 : 0;
        // Option-byte blocks stay readable on a read-protected chip.
        const std::vector<uint8_t> block = chip_.optionBytes(address);
        if (!block.empty()) {
            std::copy_n(block.begin(), std::min(n, block.size()), a.begin() + 2);
            return a;
        }
        // The first byte decides between data and refusal. Later bytes that cannot be read, such
        // as those past the end of memory, stay 0 in the answer.
        uint8_t first = 0;
        if (chip_.hostRead(address, &first, 1) != SimAccess::Ok)
            return nack();
        for (size_t i = 0; i < n; ++i) {
            uint8_t b = 0;
            if (chip_.hostRead(address + uint32_t(i), &b, 1) == SimAccess::Ok)
                a[2 + i] = b;
        }
        return a;
    }
    case 0x02: { // erase range
        if (out < 10)
            return nack();
        const uint32_t length = le32(req, 6);
        const SimChipConfig c = chip_.config();
        // In 64 bits, so that a large length cannot wrap round and pass the range check.
        const uint64_t end = uint64_t(address) + length;
        if (length == 0 || address < c.flashBase || end > uint64_t(c.flashBase) + c.flashSize ||
            address < cfg_.bootBoundary)
            return nack();
        std::vector<uint32_t> pages;
        for (uint32_t p = 0; p < chip_.pageCount(); ++p) {
            uint32_t start = 0, size = 0;
            if (chip_.pageRange(p, &start, &size) && uint64_t(start) + size > address && start < end)
                pages.push_back(p);
        }
        if (pages.empty() || !chip_.erasePages(pages))
            return nack();
        return answer(0x02);
    }
    case 0x03: { // write
        // The request has no length field, so trailing 0xFF bytes count as fill: 11 FF 22 FF FF
        // writes three bytes. A payload of nothing but 0xFF is acknowledged without touching the
        // chip.
        std::vector<uint8_t> payload(req.begin() + 6, req.end());
        while (!payload.empty() && payload.back() == 0xFF)
            payload.pop_back();
        if (payload.empty())
            return answer(0x02);
        // Addresses below the boot boundary skip this test and get the plain refusal further down
        // instead of the 0xEE answer.
        if (cfg_.checksErased && address >= cfg_.bootBoundary && !chip_.isErased(address, payload.size())) {
            std::vector<uint8_t> a = answer(0xEE);
            if (a.size() > 2)
                a[2] = command;
            return a;
        }
        if (address < cfg_.bootBoundary || chip_.hostWrite(address, payload.data(), payload.size()) != SimAccess::Ok)
            return nack();
        return answer(0x02);
    }
    case 0x04: // go
        *has = false;
        // The host gets no answer either way. After a jump, read() and write() return -1 and the
        // backend no longer lists the device.
        if (chip_.canJumpTo(address)) {
            jumped_ = true;
            jumpAddress_ = address;
        }
        return {};
    case 0x05: { // boot boundary
        if (!cfg_.answersBoundary) {
            *has = false;
            return {};
        }
        // The boundary starts at byte 1, over the usual second byte: 0x08004000 is sent as 02 00
        // 40 00 08.
        std::vector<uint8_t> a = answer(0);
        for (size_t i = 0; i < 4 && 1 + i < a.size(); ++i)
            a[1 + i] = uint8_t(cfg_.bootBoundary >> (8 * i));
        return a;
    }
    case 0x06: { // write block: an option-byte block, whole
        const std::vector<uint8_t> old = chip_.optionBytes(address);
        // The block must come whole; bytes beyond its size are ignored. The length check at the
        // top keeps out - 6 from going below zero.
        if (old.empty() || old.size() > out - 6)
            return nack();
        const std::vector<uint8_t> bytes(req.begin() + 6, req.begin() + 6 + long(old.size()));
        // Must be read before the option bytes change, or the step from protected to unprotected
        // could not be seen.
        const bool wasProtected = chip_.isReadProtected();
        if (!chip_.setOptionBytes(address, bytes))
            return nack();
        if (wasProtected && !chip_.isReadProtected())
            chip_.massErase(); // leaving read protection takes the flash with it
        return answer(0x03);
    }
    case 0x07: { // read
        if (out < 8)
            return nack();
        // Data start right after the report ID, so a 64-byte report carries up to 63. The check on
        // n also keeps hostRead inside the answer buffer.
        const int n = int(req[6]) | (int(req[7]) << 8);
        std::vector<uint8_t> a = answer(0);
        if (n < 1 || n > in - 1 || chip_.hostRead(address, a.data() + 1, size_t(n)) != SimAccess::Ok)
            return nack();
        return a;
    }
    case 0x08: // protection
        return answer(chip_.isReadProtected() ? 0xBB : 0xA5);
    default:
        return nack();
    }
}

// ---------------------------------------------------------------------------

void SimHidBackend::addDevice(SimHidDevice* device)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The device is not copied and its address becomes the handle, so it must outlive the
    // backend's use of it.
    devices_.push_back(device);
}

void SimHidBackend::addNode(vexa_hid::HidNode node)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Such a node is just listed: open() searches devices_ alone, so its path opens nothing unless
    // a device has the same one.
    nodes_.push_back(std::move(node));
}

std::vector<vexa_hid::HidNode> SimHidBackend::enumerate()
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<vexa_hid::HidNode> out = nodes_;
    for (SimHidDevice* d : devices_) {
        // Takes the device's mutex while holding the backend's. Device code must not call back
        // into the backend, or the two locks could deadlock.
        if (!d->present() || d->jumped())
            continue;
        vexa_hid::HidNode node;
        node.path = d->path();
        node.reportDescriptor = d->reportDescriptor();
        node.product = d->config().product;
        node.productKnown = true;
        out.push_back(std::move(node));
    }
    return out;
}

vexa_hid::HidHandleRef SimHidBackend::open(const std::string& path)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (SimHidDevice* d : devices_)
        if (d->path() == path && d->open())
            return d;
    return nullptr;
}

void SimHidBackend::close(vexa_hid::HidHandleRef handle)
{
    if (handle)
        static_cast<SimHidDevice*>(handle)->close();
}

int SimHidBackend::write(vexa_hid::HidHandleRef handle, const uint8_t* data, size_t length)
{
    return handle ? static_cast<SimHidDevice*>(handle)->write(data, length) : -1;
}

int SimHidBackend::read(vexa_hid::HidHandleRef handle, uint8_t* data, size_t length, int timeoutMs)
{
    // The backend's mutex is not taken, so a long read does not hold up enumerate() or another
    // device. The cast relies on the handle having come from open().
    return handle ? static_cast<SimHidDevice*>(handle)->read(data, length, timeoutMs) : -1;
}

bool SimHidBackend::serialNumber(vexa_hid::HidHandleRef handle, std::wstring* out)
{
    if (!handle || !out)
        return false;
    auto* d = static_cast<SimHidDevice*>(handle);
    // On failure *out is left as it was.
    if (!d->present())
        return false;
    *out = d->serial();
    return true;
}

bool SimHidBackend::gone(vexa_hid::HidHandleRef handle)
{
    return !handle || !static_cast<SimHidDevice*>(handle)->present();
}
