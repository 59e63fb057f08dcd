/*
 * Answers USB control requests as a DFU boot loader would, with a simulated chip as the memory
 * behind it. Handles from open() forward to control(), which takes the lock, logs the transfer and
 * routes it to descriptors, the alternate setting or the DFU state machine. A download is only
 * stored when it arrives; the first GetStatus after it runs it on the chip, and later ones report
 * busy and then the result, so a host has to poll between blocks. The layout strings serve both as
 * descriptors and, once there are two or more, as the map that decides which addresses may be
 * erased or written.
 */
#include "tools/simchip/SimDfuDevice.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

namespace {

// These numbers go out unchanged in GetStatus and GetState replies, so they have to keep the
// values of the DFU standard.
enum : uint8_t { Idle = 2, DnloadSync = 3, DnBusy = 4, DnloadIdle = 5, ManifestSync = 6, Manifest = 7,
                 UploadIdle = 9, Error = 10 };
enum : uint8_t { Dnload = 1, Upload = 2, GetStatus = 3, ClrStatus = 4, GetState = 5, Abort = 6 };

// Holds no state of its own: handles opened on one device share its state machine, pointer and
// log. The shared pointer keeps the device alive while a handle exists, and the timeout argument
// is ignored.
class Handle : public dfu::Device {
public:
    explicit Handle(std::shared_ptr<SimDfuDevice> dev) : dev_(std::move(dev)) {}
    int control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                uint16_t length, unsigned) override
    {
        return dev_->control(requestType, request, value, index, data, length);
    }
    bool claimInterface(int interfaceNumber) override { return interfaceNumber == 0 && dev_->attached(); }

private:
    std::shared_ptr<SimDfuDevice> dev_;
};

// std::getline drops an empty last item, so it is added back by hand: "a/" gives "a" and "", while
// an empty text gives no items.
std::vector<std::string> split(const std::string& text, char by)
{
    std::vector<std::string> out;
    std::string item;
    std::istringstream in(text);
    while (std::getline(in, item, by))
        out.push_back(item);
    if (!text.empty() && text.back() == by)
        out.emplace_back();
    return out;
}

// The caller must make sure that four bytes exist from `at` on. Bytes 00 00 00 08 give 0x08000000;
// widening before the shift keeps the top byte out of the sign bit of an int.
uint32_t le32(const std::vector<uint8_t>& b, size_t at)
{
    return uint32_t(b[at]) | (uint32_t(b[at + 1]) << 8) | (uint32_t(b[at + 2]) << 16) | (uint32_t(b[at + 3]) << 24);
}

} // namespace

// Settles the layout strings first, then parses them into runs_, one list per string, so that an
// alternate setting number indexes both.
SimDfuDevice::SimDfuDevice(SimTarget& target, SimDfuConfig config) : target_(target), cfg_(std::move(config))
{
    const SimChipConfig chip = target_.config();
    // The default string gives sizes in whole KB, so it is built only when the page size is a
    // multiple of 1024. 128 KB at 0x08000000 in 2 KB pages becomes "/0x08000000/064*002Kg".
    if (cfg_.layouts.empty() && chip.pageSize % 1024 == 0 && chip.pageSize > 0) {
        char text[96];
        std::snprintf(text, sizeof text, "@Internal Flash  /0x%08X/%03u*%03uKg", unsigned(chip.flashBase),
                      unsigned(chip.flashSize / chip.pageSize), unsigned(chip.pageSize / 1024));
        cfg_.layouts.push_back(text);
        if (cfg_.optionBytesOnSetting1 && !chip.optionBytes.empty()) {
            // The letter e allows reading and writing but no erase, unlike the g of the flash. The
            // size is in plain bytes, and the blank in the unit's place is skipped by the parser
            // below.
            std::snprintf(text, sizeof text, "@Option Bytes  /0x%08X/01*%03u e", unsigned(chip.optionByteBase),
                          unsigned(chip.optionBytes.size()));
            cfg_.layouts.push_back(text);
        }
    }
    if (cfg_.idString.empty())
        cfg_.idString = chip.id;
    // What each setting's layout string says: sector runs and their access.
    for (const std::string& layout : cfg_.layouts) {
        std::vector<Run> runs;
        const size_t at = layout.find('@');
        const std::vector<std::string> items = split(at == std::string::npos ? std::string() : layout.substr(at + 1), '/');
        // Item 0 is the memory's name; after it, addresses and sector lists alternate. An address
        // without a list after it is ignored.
        for (size_t p = 1; p + 1 < items.size(); p += 2) {
            uint64_t address = std::strtoull(items[p].c_str(), nullptr, 16);
            for (const std::string& entry : split(items[p + 1], ',')) {
                const size_t star = entry.find('*');
                if (star == std::string::npos)
                    continue;
                const uint64_t count = std::strtoull(entry.c_str(), nullptr, 10);
                char* rest = nullptr;
                uint64_t size = std::strtoull(entry.c_str() + star + 1, &rest, 10);
                while (rest && *rest == ' ')
                    ++rest;
                // Steps past the unit so that `rest` points at the access letter. A size without K
                // or M counts bytes.
                if (rest && (*rest == 'K' || *rest == 'M'))
                    size *= *rest++ == 'K' ? 1024u : 1024u * 1024u;
                // Letters a to g become 1 to 7, a bit mask in which 2 permits erasing and 4
                // permits writing, so e is 5 and g is 7. A missing letter gives 0, which permits
                // neither.
                const int access = rest && *rest >= 'a' && *rest <= 'g' ? *rest - 'a' + 1 : 0;
                runs.push_back(Run{address, address + count * size, size, access});
                // The next entry of the list starts where this one ends: "064*002Kg" at 0x08000000
                // covers up to 0x08020000, and a following entry begins there.
                address += count * size;
            }
        }
        // Added even when nothing could be parsed, or the later settings would look up the wrong
        // list.
        runs_.push_back(runs);
    }
}

// Finds the run of the selected setting that holds the whole range. Null has two meanings: with
// fewer than two settings no layout check applies and *outside stays false; otherwise the range
// fits no single run and *outside is true. A block that crosses from one run into the next counts
// as outside.
const SimDfuDevice::Run* SimDfuDevice::runOf(uint64_t address, uint64_t length, bool* outside) const
{
    *outside = false;
    if (runs_.size() < 2)
        return nullptr;
    // alt_ is in range here because control() accepts only settings that have a layout, and
    // reattach() goes back to 0.
    for (const Run& r : runs_[size_t(alt_)])
        if (address >= r.start && address + std::max<uint64_t>(length, 1) <= r.end)
            return &r;
    *outside = true;
    return nullptr;
}

// Like the other public getters it takes the mutex, which is not recursive, so code already
// running under control() reads the members directly.
int SimDfuDevice::alternate() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return alt_;
}

// Time the pending block keeps the device busy; the caller holds the lock. Set-pointer and
// readout-unprotect commands take none.
unsigned SimDfuDevice::workMs() const
{
    if (pending_.empty())
        return 0;
    if (pendingValue_ == 0) {
        if (pending_[0] != 0x41)
            return 0;
        // Only an erase with an ordinary address costs one page. The one-byte form and the codes
        // from 0xFFFFFFF0 up are charged for all pages of the chip.
        if (pending_.size() == 5 && le32(pending_, 1) < 0xFFFFFFF0u)
            return cfg_.eraseMsPerPage;
        uint32_t start = 0, size = 0, pages = 0;
        while (target_.pageRange(pages, &start, &size))
            ++pages;
        return cfg_.eraseMsPerPage * pages;
    }
    // Rounds up to a full millisecond: at 10 ms per 2 KB, 100 bytes give (1000 + 2047) / 2048 = 1
    // and 1024 bytes give 5.
    return unsigned((uint64_t(cfg_.writeMsPer2K) * pending_.size() + 2047) / 2048);
}

std::vector<dfu::DeviceEntry> SimDfuDevice::devices()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!attached_)
        return {};
    dfu::DeviceEntry e;
    e.path = cfg_.path;
    e.vendorId = cfg_.vendorId;
    e.productId = cfg_.productId;
    e.configuration = configurationDescriptor();
    return {e};
}

// The device must be owned by a shared_ptr, since the handle is made with shared_from_this(). Only
// successful opens are counted.
std::unique_ptr<dfu::Device> SimDfuDevice::open(const std::string& path)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!attached_ || path != cfg_.path)
            return nullptr;
        ++opens_;
    }
    return std::unique_ptr<dfu::Device>(new Handle(shared_from_this()));
}

// Builds one interface 0 with an alternate setting per layout. Setting i names string 4 + i, which
// descriptor() maps back to layouts[i]; the cap of 200 keeps that index within a byte.
std::vector<uint8_t> SimDfuDevice::configurationDescriptor() const
{
    const size_t alts = std::min<size_t>(cfg_.layouts.size(), 200);
    std::vector<uint8_t> d{9, 2, 0, 0, 1, 1, 0, 0x80, 50};
    for (size_t i = 0; i < alts; ++i)
        d.insert(d.end(), {9, 4, 0, uint8_t(i), 0, 0xFE, 0x01, 0x02, uint8_t(4 + i)});
    d.insert(d.end(), {9, 0x21, 0x0B, 0xFF, 0x00, uint8_t(cfg_.transferSize & 0xFF), uint8_t(cfg_.transferSize >> 8),
                       0x1A, 0x01});
    // The total length is known only now, so it is patched into the header: two settings give 9 +
    // 18 + 9 = 36.
    d[2] = uint8_t(d.size() & 0xFF);
    d[3] = uint8_t(d.size() >> 8);
    return d;
}

std::vector<uint8_t> SimDfuDevice::stringDescriptor(const std::string& text) const
{
    // The length field is one byte, so 126 characters, 2 + 252 = 254 bytes, are the most that fit
    // in two-byte units.
    const size_t n = std::min<size_t>(text.size(), 126);
    std::vector<uint8_t> d{uint8_t(2 + 2 * n), 3};
    for (size_t i = 0; i < n; ++i) {
        d.push_back(uint8_t(text[i]));
        d.push_back(0);
    }
    return d;
}

void SimDfuDevice::injectFault(const SimDfuFault& fault)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Counting starts at zero here, so requests made before the fault was armed do not bring it
    // closer.
    faults_.push_back(Armed{fault, 0});
}

void SimDfuDevice::refuseOptionWrites(bool refuse)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The refusal is seen by writeMemory(), so the host learns of it from the status after the
    // busy phase and not from a stalled download.
    refuseOptions_ = refuse;
}

bool SimDfuDevice::attached() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return attached_;
}

// Brings the device back on the bus with a fresh state machine. The address pointer, armed faults,
// log and counters survive, and so does the chip's memory.
void SimDfuDevice::reattach()
{
    std::lock_guard<std::mutex> lock(mutex_);
    attached_ = true;
    state_ = Idle;
    status_ = Ok;
    alt_ = 0;
    // Nothing else ends an injected Busy fault; aborting is refused while the device is busy.
    stuck_ = false;
    pending_.clear();
}

uint32_t SimDfuDevice::jumpAddress() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return jump_;
}

int SimDfuDevice::state() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

std::vector<SimDfuTransfer> SimDfuDevice::transfers() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
}

void SimDfuDevice::clearTransfers()
{
    std::lock_guard<std::mutex> lock(mutex_);
    log_.clear();
}

int SimDfuDevice::opens() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return opens_;
}

int SimDfuDevice::largestDataBlock() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return largest_;
}

// A fault fires once, on its nth matching request, and is then removed. Faults with nth 1 and 2 on
// the same request therefore hit two requests in a row. dataOnly leaves out block numbers 0 and 1,
// which carry commands.
bool SimDfuDevice::faultHits(SimDfuFault::Kind kind, uint8_t request, uint16_t value, bool standard)
{
    // Every armed fault counts the request, so several can be lined up.
    bool hit = false;
    for (auto it = faults_.begin(); it != faults_.end();) {
        if (it->fault.kind != kind || it->fault.request != request || it->fault.standard != standard
            || (it->fault.dataOnly && value < 2)) {
            ++it;
            continue;
        }
        if (++it->seen >= it->fault.nth) {
            hit = true;
            // erase() already returns the next element, so this branch must not advance the
            // iterator again.
            it = faults_.erase(it);
        } else {
            ++it;
        }
    }
    return hit;
}

// Sole entry for transfers. The delay is spent before locking so that other threads are not held
// up by it. Refused requests are logged too, with their result code.
int SimDfuDevice::control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                          uint16_t length)
{
    if (cfg_.controlDelayUs > 0)
        std::this_thread::sleep_for(std::chrono::microseconds(cfg_.controlDelayUs));
    std::lock_guard<std::mutex> lock(mutex_);
    SimDfuTransfer t{requestType, request, value, index, length, {}, 0};
    const bool in = (requestType & 0x80) != 0;
    if (!in && data && length)
        t.data.assign(data, data + length);
    const bool classRequestType = (requestType & 0x60) == 0x20;
    int rc;
    if (!attached_) {
        rc = dfu::kNoDevice;
    } else if (classRequestType && faultHits(SimDfuFault::Kind::Gone, request, value)) {
        attached_ = false;
        rc = dfu::kNoDevice;
    } else if (classRequestType) {
        // For class requests the index is the interface number, and only interface 0 exists;
        // another one also drives the state machine into Error.
        rc = index != 0 ? stall() : classRequest(request, value, data, length);
    } else if (requestType == 0x01 && request == 11) {
        // SET_INTERFACE: another memory, and the state machine afresh.
        if (index != 0 || value >= std::max<size_t>(cfg_.layouts.size(), 1)) {
            // Returned directly and not through stall(), so a refused setting leaves the DFU state
            // as it was.
            rc = dfu::kStall;
        } else {
            alt_ = value;
            state_ = Idle;
            status_ = Ok;
            rc = 0;
        }
    } else if (requestType == 0x80 && request == 6) {
        rc = faultHits(SimDfuFault::Kind::Stall, request, value, true) ? int(dfu::kStall)
                                                                        : descriptor(value, data, length);
    } else {
        rc = dfu::kStall;
    }
    if (in && rc > 0 && data)
        t.data.assign(data, data + rc);
    t.result = rc;
    log_.push_back(std::move(t));
    return rc;
}

// A stalled class request leaves the machine in Error, where downloads, uploads and aborts stall
// again until the host sends ClrStatus or selects a setting.
int SimDfuDevice::stall()
{
    state_ = Error;
    status_ = ErrStalled;
    return dfu::kStall;
}

// Runs with the lock held by control(). A negative result is a stall, otherwise it is the number
// of bytes moved.
int SimDfuDevice::classRequest(uint8_t request, uint16_t value, uint8_t* data, uint16_t length)
{
    switch (request) {
    case Dnload: {
        if (faultHits(SimDfuFault::Kind::Stall, request, value) || length > cfg_.transferSize)
            return stall();
        if (state_ != Idle && state_ != DnloadIdle)
            return stall();
        // An empty download ends the session and is accepted only after an earlier block; the next
        // GetStatus then makes the device leave.
        if (length == 0) {
            if (state_ != DnloadIdle)
                return stall();
            state_ = ManifestSync;
            return 0;
        }
        if (!data)
            return stall();
        pending_.assign(data, data + length);
        pendingValue_ = value;
        outcome_ = Ok;
        // Looks ahead at the fault about to fire, hence seen + 1, because faultHits() below
        // removes it and its status code with it. An outcome other than Ok also keeps execute()
        // from running the block.
        for (auto it = faults_.begin(); it != faults_.end(); ++it) {
            if (it->fault.kind == SimDfuFault::Kind::ErrorState && it->fault.request == request
                && !(it->fault.dataOnly && value < 2) && it->seen + 1 >= it->fault.nth) {
                outcome_ = it->fault.status ? it->fault.status : uint8_t(ErrWrite);
                break;
            }
        }
        // The result is not needed; the call counts the request and removes the fault that fired.
        faultHits(SimDfuFault::Kind::ErrorState, request, value);
        if (faultHits(SimDfuFault::Kind::Busy, request, value))
            stuck_ = true;
        if (value >= 2)
            largest_ = std::max<int>(largest_, length);
        state_ = DnloadSync;
        return length;
    }
    case Upload: {
        if (faultHits(SimDfuFault::Kind::Stall, request, value) || length > cfg_.transferSize || !data)
            return stall();
        if (state_ != Idle && state_ != UploadIdle)
            return stall();
        // Block 0 reads the list of supported commands, which has to match the ones execute()
        // handles.
        if (value == 0) {
            const uint8_t commands[] = {0x00, 0x21, 0x41, 0x92};
            const int n = std::min<int>(length, int(sizeof commands));
            std::memcpy(data, commands, size_t(n));
            state_ = UploadIdle;
            return n;
        }
        if (value == 1)
            return stall();
        // Data blocks are numbered from 2: with the pointer at 0x08000000 and 2048-byte transfers,
        // block 4 reads from 0x08001000. The length asked for does not shift the address, only the
        // configured transfer size does. The sum is kept in 64 bits to catch a range past the 4 GB
        // end.
        const uint64_t address = uint64_t(pointer_) + uint64_t(value - 2) * cfg_.transferSize;
        if (address + length > 0x100000000ull)
            return stall();
        bool ok = false;
        const uint32_t a = uint32_t(address);
        bool outside = false;
        runOf(a, length, &outside);
        if (outside) {
            ok = false;
        } else if (optionBlock(a, length)) {
            const SimChipConfig chip = target_.config();
            // optionBlock() has established that the range lies within one block, so when no extra
            // block holds the address it is the main one, and the copy below stays inside the
            // block.
            uint32_t base = chip.optionByteBase;
            for (const SimOptionBlock& b : chip.extraOptionBlocks)
                if (a >= b.address && a < b.address + b.bytes.size())
                    base = b.address;
            const std::vector<uint8_t> bytes = target_.optionBytes(base);
            std::memcpy(data, bytes.data() + (a - base), length);
            ok = true;
        } else {
            ok = target_.hostRead(a, data, length) == SimAccess::Ok;
        }
        if (!ok) {
            // stall() sets its own status, so the more precise one has to be stored after it.
            stall();
            status_ = ErrTarget;
            return dfu::kStall;
        }
        largest_ = std::max<int>(largest_, length);
        state_ = UploadIdle;
        return length;
    }
    case GetStatus: {
        if (faultHits(SimDfuFault::Kind::Stall, request, value) || length < 6 || !data)
            return stall();
        uint32_t poll = 0;
        uint8_t shown = state_;
        bool leaveNow = false;
        const auto now = std::chrono::steady_clock::now();
        // The stored block is run here, yet even a failure is first shown as busy; the outcome
        // appears in a later GetStatus.
        if (state_ == DnloadSync) {
            if (outcome_ == Ok)
                outcome_ = execute();
            state_ = DnBusy;
            shown = DnBusy;
            const unsigned work = workMs();
            poll = work > 0 ? work : cfg_.pollTimeoutMs;
            busyUntil_ = now + std::chrono::milliseconds(work);
        } else if (state_ == DnBusy && (stuck_ || now < busyUntil_)) {
            // The cast cuts off the fraction, so one is added: with 3.4 ms left the host is told 4
            // and finds the work finished after waiting that long.
            poll = stuck_ ? cfg_.pollTimeoutMs
                          : uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(busyUntil_ - now).count() + 1);
        } else if (state_ == DnBusy) {
            if (outcome_ == Ok) {
                state_ = DnloadIdle;
            } else {
                state_ = Error;
                status_ = outcome_;
            }
            shown = state_;
        } else if (state_ == ManifestSync) {
            shown = Manifest;
            leaveNow = true;
        }
        // The poll time takes three bytes, low byte first: 300 ms is 2C 01 00.
        const uint8_t reply[6] = {status_, uint8_t(poll), uint8_t(poll >> 8), uint8_t(poll >> 16), shown, 0};
        std::memcpy(data, reply, 6);
        if (leaveNow) {
            // The boot loader starts the application and leaves the bus.
            jump_ = pointer_;
            // From here on control() answers kNoDevice and devices() is empty until reattach().
            attached_ = false;
            state_ = Idle;
        }
        return 6;
    }
    case ClrStatus:
        if (state_ != Error)
            return stall();
        state_ = Idle;
        status_ = Ok;
        return 0;
    case GetState:
        if (length < 1 || !data)
            return stall();
        // Unlike GetStatus, this does not run a pending block or end a busy phase.
        data[0] = state_;
        return 1;
    case Abort:
        if (faultHits(SimDfuFault::Kind::Stall, request, value))
            return stall();
        if (state_ != Idle && state_ != DnloadIdle && state_ != UploadIdle)
            return stall();
        state_ = Idle;
        return 0;
    default:
        return stall();
    }
}

// The high byte of `value` is the descriptor type, the low byte its index. An unknown one stalls
// without touching the DFU state, as descriptors are not part of it.
int SimDfuDevice::descriptor(uint16_t value, uint8_t* data, uint16_t length)
{
    std::vector<uint8_t> d;
    const uint8_t type = uint8_t(value >> 8);
    const uint8_t index = uint8_t(value & 0xFF);
    if (type == 1) {
        d = {18, 1, 0x00, 0x02, 0, 0, 0, 64, uint8_t(cfg_.vendorId), uint8_t(cfg_.vendorId >> 8),
             uint8_t(cfg_.productId), uint8_t(cfg_.productId >> 8), 0x00, 0x22, 1, 2, 3, 1};
    } else if (type == 2 && index == 0) {
        d = configurationDescriptor();
    } else if (type == 3) {
        if (index == 0) {
            d = {4, 3, 0x09, 0x04};
        } else if (index == 1) {
            d = stringDescriptor("Vexa");
        } else if (index == 2) {
            d = stringDescriptor("DFU in FS Mode");
        } else if (index == 3) {
            // The id goes out as raw bytes, not widened to two each as in stringDescriptor(),
            // which is why it may be 252 long.
            const size_t n = std::min<size_t>(cfg_.idString.size(), 252);
            d = {uint8_t(2 + n), 3};
            d.insert(d.end(), cfg_.idString.begin(), cfg_.idString.begin() + long(n));
        } else if (index >= 4 && size_t(index - 4) < cfg_.layouts.size()) {
            d = stringDescriptor(cfg_.layouts[size_t(index - 4)]);
        }
    }
    if (d.empty() || !data)
        return dfu::kStall;
    // A short request gets the beginning only, so a host can read the 9-byte configuration header
    // first to learn the full length.
    const size_t n = std::min<size_t>(d.size(), length);
    std::memcpy(data, d.data(), n);
    return int(n);
}

// True only when the whole range lies in one block. The ends are compared in 64 bits so that a
// range near the top of the address space cannot wrap round.
bool SimDfuDevice::optionBlock(uint32_t address, size_t length) const
{
    const SimChipConfig chip = target_.config();
    const auto inside = [&](uint32_t base, size_t size) {
        return address >= base && uint64_t(address) + length <= uint64_t(base) + size;
    };
    if (inside(chip.optionByteBase, chip.optionBytes.size()))
        return true;
    for (const SimOptionBlock& b : chip.extraOptionBlocks)
        if (inside(b.address, b.bytes.size()))
            return true;
    return false;
}

// Runs the pending block on the chip and returns the DFU status; changing the state is left to
// GetStatus. Block 0 is a command chosen by its first byte, and blocks from 2 on are data.
uint8_t SimDfuDevice::execute()
{
    const std::vector<uint8_t>& b = pending_;
    if (pendingValue_ == 0) {
        if (b.empty())
            return ErrUnknown;
        switch (b[0]) {
        case 0x21:
            if (b.size() != 5)
                return ErrUnknown;
            pointer_ = le32(b, 1);
            return Ok;
        case 0x41: {
            if (b.size() == 1)
                return target_.massErase() ? Ok : ErrErase;
            if (b.size() != 5)
                return ErrUnknown;
            const uint32_t arg = le32(b, 1);
            if (arg == 0xFFFFFFFFu)
                return target_.massErase() ? Ok : ErrErase;
            if (arg == 0xFFFFFFFCu)
                return target_.eraseRram() ? Ok : ErrErase;
            if (arg == 0xFFFFFFFBu)
                return target_.eraseAllFlash() ? Ok : ErrErase;
            bool outside = false;
            const Run* run = runOf(arg, 1, &outside);
            // A null run with `outside` false means that no layout check applies, so the chip
            // alone decides.
            if (outside || (run && !(run->access & 2)))
                return ErrTarget;
            if (run && optionBlock(arg, run->sector)) {
                // An erasable option-byte sector: back to its erased state.
                std::vector<uint8_t> erased(run->sector, 0xFF);
                // Going through writeMemory() makes the erase obey refuseOptionWrites() and the
                // read-protection rule as a write does.
                return writeMemory(arg, erased);
            }
            // The sector of the layout, however the chip's own pages divide it.
            uint64_t from = arg, to = uint64_t(arg) + 1;
            if (run && run->sector > 0) {
                // Rounds down to the sector start: with 16 KB sectors from 0x08000000, address
                // 0x08005000 gives 0x08004000 to 0x08008000, which is pages 8 to 15 of a chip with
                // 2 KB pages. Without a run the range stays one byte and picks the single page
                // holding it.
                from = run->start + (arg - run->start) / run->sector * run->sector;
                to = from + run->sector;
            }
            std::vector<uint32_t> pages;
            uint32_t start = 0, size = 0;
            for (uint32_t page = 0; target_.pageRange(page, &start, &size); ++page)
                if (uint64_t(start) < to && uint64_t(start) + size > from)
                    pages.push_back(page);
            if (pages.empty())
                return ErrAddress;
            return target_.erasePages(pages) ? Ok : ErrErase;
        }
        case 0x92:
            if (b.size() != 1)
                return ErrUnknown;
            target_.readoutUnprotect();
            return Ok;
        default:
            return ErrUnknown;
        }
    }
    if (pendingValue_ == 1)
        return ErrUnknown;
    // Must stay the same formula as in Upload, or a host would read back a different place than it
    // wrote.
    const uint64_t address = uint64_t(pointer_) + uint64_t(pendingValue_ - 2) * cfg_.transferSize;
    if (address + b.size() > 0x100000000ull)
        return ErrAddress;
    bool outside = false;
    const Run* run = runOf(address, b.size(), &outside);
    if (outside)
        return ErrTarget;
    if (run && !(run->access & 4))
        return ErrWrite;
    return writeMemory(uint32_t(address), b);
}

uint8_t SimDfuDevice::writeMemory(uint32_t address, const std::vector<uint8_t>& bytes)
{
    if (optionBlock(address, bytes.size())) {
        if (refuseOptions_)
            return ErrWrite;
        const SimChipConfig chip = target_.config();
        uint32_t base = chip.optionByteBase;
        for (const SimOptionBlock& b : chip.extraOptionBlocks)
            if (address >= b.address && address < b.address + b.bytes.size())
                base = b.address;
        // The chip takes a block as a whole, so a partial write is laid over the current bytes and
        // the rest keep their values.
        std::vector<uint8_t> block = target_.optionBytes(base);
        std::copy(bytes.begin(), bytes.end(), block.begin() + (address - base));
        // Leaving read protection wipes the flash first, as on the chip.
        if (base == chip.optionByteBase && target_.isReadProtected() && chip.spcOffset < block.size()
            && block[chip.spcOffset] == chip.spcUnprotected)
            target_.readoutUnprotect();
        return target_.setOptionBytes(base, block) ? Ok : ErrWrite;
    }
    // Turns the chip's refusal into the status the host sees: read protection becomes ErrTarget
    // and write protection ErrWrite, while other failures count as a bad address.
    switch (target_.hostWrite(address, bytes.data(), bytes.size())) {
    case SimAccess::Ok: return Ok;
    case SimAccess::ReadProtected: return ErrTarget;
    case SimAccess::WriteProtected: return ErrWrite;
    default: return ErrAddress;
    }
}
