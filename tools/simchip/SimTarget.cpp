/*
 * Models a chip's memory as a list of address areas and applies read, write, erase and protection
 * rules to it. The constructor repairs the configuration and builds the areas; main flash, SRAM
 * and the main option block must stay at indexes 0, 1 and 2, because the methods reach them by
 * index. Protection is decoded from the live option bytes on each check, so changing those bytes
 * changes what the next call may do. Host writes and page erases check the whole request before
 * altering a cell. Helpers ending in Locked expect mutex_ to be held; it is not recursive, so they
 * must not call methods that lock it.
 */
#include "tools/simchip/SimTarget.h"

#include <algorithm>

namespace {

// The sums are 64-bit, so a range ending at the top of the address space does not wrap. With base
// 0x08000000 and size 0x1000, address 0x08000FFF fits with length 1 but not with length 2.
bool contains(uint32_t base, size_t size, uint32_t address, size_t length)
{
    const uint64_t a = address, b = base;
    return a >= b && a + length <= b + size;
}

} // namespace

SimTarget::SimTarget(const SimChipConfig& config)
    : cfg_(config)
{
    if (cfg_.id.size() > 255) // Get ID carries the count in one byte
        cfg_.id.resize(255);
    // The page size and both pages-per-bit values end up in divisors, so zero is replaced here
    // before any method can divide by it.
    if (cfg_.pageSize == 0)
        cfg_.pageSize = 1024;
    if (cfg_.wrpPagesPerBit == 0)
        cfg_.wrpPagesPerBit = 1;
    if (cfg_.cnvmPagesPerBit == 0)
        cfg_.cnvmPagesPerBit = 1;
    // Protection bytes must lie inside the block (with their complement when kept).
    const size_t need = cfg_.complementPairs ? 2 : 1;
    // A protection byte kept with its complement needs two bytes: in a 16-byte block offset 14 is
    // accepted and offset 15 is not.
    auto inBlock = [&](uint32_t off) { return uint64_t(off) + need <= cfg_.optionBytes.size(); };
    // The SPC byte is required, so the block grows to hold it, while write-protection offsets that
    // do not fit are dropped. The growth comes first so that the checks below see the final size.
    if (!inBlock(cfg_.spcOffset))
        cfg_.optionBytes.resize(size_t(cfg_.spcOffset) + need, 0xFF);
    cfg_.wrpOffsets.erase(std::remove_if(cfg_.wrpOffsets.begin(), cfg_.wrpOffsets.end(),
                                         [&](uint32_t o) { return !inBlock(o); }),
                          cfg_.wrpOffsets.end());
    // Keeps the ranges whose 4-byte word lies inside the block and whose two fields fit in 32
    // bits. wordAt and rangeBoundsLocked index and shift without checking again.
    cfg_.wrpRanges.erase(std::remove_if(cfg_.wrpRanges.begin(), cfg_.wrpRanges.end(),
                                        [&](const SimWrpRange& r) {
                                            return uint64_t(r.wordOffset) + 4 > cfg_.optionBytes.size() ||
                                                   r.bits < 1 || r.startShift < 0 || r.endShift < 0 ||
                                                   r.startShift + r.bits > 32 || r.endShift + r.bits > 32;
                                        }),
                         cfg_.wrpRanges.end());
    if (cfg_.wrpRangeUnit == 0)
        cfg_.wrpRangeUnit = cfg_.pageSize;
    cfg_.cnvmWrpOffsets.erase(std::remove_if(cfg_.cnvmWrpOffsets.begin(), cfg_.cnvmWrpOffsets.end(),
                                             [&](uint32_t o) { return !inBlock(o); }),
                              cfg_.cnvmWrpOffsets.end());

    // areaFor returns the first match, so where areas overlap, the one added earlier answers.
    // Flash starts erased at 0xFF and SRAM starts at zero.
    areas_.push_back({Area::Flash, SimRegionKind::DataFlash, cfg_.flashBase,
                      std::vector<uint8_t>(cfg_.flashSize, 0xFF), 0, 0});
    areas_.push_back({Area::Sram, SimRegionKind::Ram, cfg_.sramBase, std::vector<uint8_t>(cfg_.sramSize, 0x00), 0, 0});
    areas_.push_back({Area::Option, SimRegionKind::Ram, cfg_.optionByteBase, cfg_.optionBytes, 0, 0});
    // A size register holds the size in KB as two bytes, low byte first. A negative kb derives it
    // from the byte count: 65536 bytes give 64, stored as 40 00. Address 0 means there is no such
    // register.
    auto sizeReg = [&](uint32_t address, int kb, uint32_t bytes) {
        if (address == 0)
            return;
        const uint32_t v = kb >= 0 ? uint32_t(kb) : bytes / 1024u;
        areas_.push_back({Area::SizeReg, SimRegionKind::Ram, address,
                          {uint8_t(v & 0xFF), uint8_t((v >> 8) & 0xFF)}, 0, 0});
    };
    sizeReg(cfg_.flashSizeRegister, cfg_.flashSizeKB, cfg_.flashSize);
    sizeReg(cfg_.sramSizeRegister, cfg_.sramSizeKB, cfg_.sramSize);
    // These four zero bytes just reserve the addresses; readLocked computes the status word on
    // each read.
    if (cfg_.statusRegister != 0)
        areas_.push_back({Area::Status, SimRegionKind::Ram, cfg_.statusRegister, std::vector<uint8_t>(4, 0), 0, 0});
    for (const SimOptionBlock& b : cfg_.extraOptionBlocks) {
        Area area{Area::Option, SimRegionKind::Ram, b.address, b.bytes, b.readOnlyFrom, b.readOnlyTo};
        area.oneTime = b.oneTime;
        // Clamps the slot to the block and keeps its end at or after its start, because secretSlot
        // builds iterators from both. In a 32-byte block, 40 to 10 becomes the empty slot 32 to
        // 32.
        area.secretFrom = std::min<uint32_t>(b.secretFrom, uint32_t(b.bytes.size()));
        area.secretTo = std::min<uint32_t>(std::max(b.secretTo, area.secretFrom), uint32_t(b.bytes.size()));
        areas_.push_back(std::move(area));
    }
    for (const SimRegion& r : cfg_.regions)
        areas_.push_back({Area::Extra, r.kind, r.base, std::vector<uint8_t>(r.size, r.fill), 0, 0});
}

// Returns a copy taken under the lock, since setOptionWritesIgnored may change cfg_ meanwhile. Its
// option bytes are the starting values; the live ones are in areas_ and come from optionBytes().
SimChipConfig SimTarget::config() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return cfg_;
}

std::vector<uint8_t> SimTarget::id() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return cfg_.id;
}

// Counts main-flash pages. With a page table that also lists other memory, this is smaller than
// the number of indexes pageRange accepts.
uint32_t SimTarget::pageCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return uint32_t(mainPagesLocked().size());
}

bool SimTarget::pageRange(uint32_t page, uint32_t* address, uint32_t* size) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return pageRangeLocked(page, address, size);
}

// A page table, when present, replaces the uniform layout. Otherwise the last page may be short:
// 2500 bytes of flash in 1024-byte pages give 3 pages, the last of 452 bytes. On false the outputs
// are left untouched.
bool SimTarget::pageRangeLocked(uint32_t page, uint32_t* address, uint32_t* size) const
{
    if (!cfg_.pageTable.empty()) {
        if (page >= cfg_.pageTable.size())
            return false;
        *address = cfg_.pageTable[page].address;
        *size = cfg_.pageTable[page].size;
        return true;
    }
    const uint32_t count = (cfg_.flashSize + cfg_.pageSize - 1) / cfg_.pageSize;
    if (page >= count)
        return false;
    *address = cfg_.flashBase + page * cfg_.pageSize;
    *size = std::min(cfg_.pageSize, cfg_.flashSize - page * cfg_.pageSize);
    return true;
}

// Main-flash pages in erase order.
std::vector<uint32_t> SimTarget::mainPagesLocked() const
{
    std::vector<uint32_t> pages;
    if (cfg_.pageTable.empty()) {
        const uint32_t count = (cfg_.flashSize + cfg_.pageSize - 1) / cfg_.pageSize;
        pages.reserve(count);
        for (uint32_t p = 0; p < count; ++p)
            pages.push_back(p);
        return pages;
    }
    // The table may list pages outside main flash, which are skipped. The result holds table
    // indexes, not renumbered ones, so it can go straight to erasePages.
    const Area& flash = areas_[0];
    for (uint32_t p = 0; p < cfg_.pageTable.size(); ++p) {
        const SimPage& page = cfg_.pageTable[p];
        if (page.size > 0 && contains(flash.base, flash.bytes.size(), page.address, page.size))
            pages.push_back(p);
    }
    return pages;
}

// The whole range must lie in one area; a range that straddles two gives null. readLocked and
// hostWrite therefore look up a single byte and then take as much of that area as they need.
SimTarget::Area* SimTarget::areaFor(uint32_t address, size_t length)
{
    for (Area& a : areas_)
        if (contains(a.base, a.bytes.size(), address, length))
            return &a;
    return nullptr;
}

const SimTarget::Area* SimTarget::areaFor(uint32_t address, size_t length) const
{
    return const_cast<SimTarget*>(this)->areaFor(address, length);
}

// Reads may run across neighbouring areas (the two size registers, say).
bool SimTarget::readLocked(uint32_t address, uint8_t* out, size_t length) const
{
    // The cursor is 64-bit, so running past 0xFFFFFFFF is detected instead of wrapping to address
    // 0. On failure, out may already hold bytes from earlier areas.
    uint64_t a = address;
    size_t done = 0;
    while (done < length) {
        if (a > 0xFFFFFFFFull)
            return false;
        const Area* area = areaFor(uint32_t(a), 1);
        if (!area)
            return false;
        const size_t off = size_t(a - area->base);
        const size_t n = std::min(length - done, area->bytes.size() - off);
        // The word is served low byte first and follows the current protection state: with both
        // flags set it is 0x22 and reads as 22 00 00 00.
        if (area->kind == Area::Status) {
            const uint32_t word = statusWordLocked();
            for (size_t i = 0; i < n; ++i)
                out[done + i] = uint8_t(word >> (8 * (off + i)));
        } else {
            std::copy_n(area->bytes.begin() + long(off), n, out + done);
            // A key slot never reads back.
            for (size_t i = 0; i < n; ++i)
                if (off + i >= area->secretFrom && off + i < area->secretTo)
                    out[done + i] = 0x00;
        }
        done += n;
        a += n;
    }
    return true;
}

// Tells whether one-time option cells can take the data. With ClearBits, a cell at 0xF0 accepts
// 0x30 but not 0xF1, which would set a bit. With SetBits, 0x0F accepts 0x1F but not 0x0E, which
// would clear one. In the secret slot, non-zero bytes are refused once it is programmed, while
// zeros pass and hostWrite ignores them.
bool SimTarget::oneTimeWriteAllowed(const Area& area, size_t off, const uint8_t* data, size_t n)
{
    if (area.kind != Area::Option)
        return true;
    for (size_t i = 0; i < n; ++i) {
        const size_t at = off + i;
        const uint8_t old = area.bytes[at];
        const uint8_t d = data[i];
        if (at >= area.secretFrom && at < area.secretTo) {
            if (d != 0 && area.secretProgrammed)
                return false;
            continue;
        }
        if (area.oneTime == SimOneTime::ClearBits && uint8_t(old & d) != d)
            return false;
        if (area.oneTime == SimOneTime::SetBits && uint8_t(old | d) != d)
            return false;
    }
    return true;
}

uint32_t SimTarget::statusWordLocked() const
{
    return (readProtectedLocked() ? 0x2u : 0u) | (cfg_.statusSpcLayout ? 0x20u : 0u);
}

namespace {

// Reads four bytes, low byte first: 78 56 34 12 gives 0x12345678. The caller must ensure that
// offset + 3 is inside the block; the constructor does so for the configured ranges.
uint32_t wordAt(const std::vector<uint8_t>& bytes, uint32_t offset)
{
    return uint32_t(bytes[offset]) | (uint32_t(bytes[offset + 1]) << 8) | (uint32_t(bytes[offset + 2]) << 16) |
           (uint32_t(bytes[offset + 3]) << 24);
}

// A 32-bit field is handled apart because shifting a 32-bit value by 32 is undefined. Seven bits
// give 0x7F.
uint32_t fieldMask(int bits) { return bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1u; }

} // namespace

// Offsets from the start of main flash, both inclusive.
bool SimTarget::rangeBoundsLocked(const SimWrpRange& r, const std::vector<uint8_t>& optionBytes, uint64_t* lo,
                                  uint64_t* hi) const
{
    // A negative enableOffset means the range has no enable bit. An enable byte outside the block
    // counts as a disabled range.
    if (r.enableOffset >= 0 &&
        (size_t(r.enableOffset) >= optionBytes.size() || !(optionBytes[size_t(r.enableOffset)] & (1u << r.enableBit))))
        return false;
    const uint32_t word = wordAt(optionBytes, r.wordOffset);
    const uint64_t start = (word >> r.startShift) & fieldMask(r.bits);
    const uint64_t end = (word >> r.endShift) & fieldMask(r.bits);
    // An end below the start means the range is off. Equal fields still cover one unit, unless
    // equalMeansWhole turns them into the whole memory.
    if (end < start)
        return false;
    if (r.equalMeansWhole && end == start) {
        *lo = 0;
        *hi = UINT64_MAX;
        return true;
    }
    // The end field names the last unit covered, hence end + 1. With base 0, unit 2048, start 2
    // and end 3, the range is offsets 4096 to 8191.
    const uint64_t unit = r.unit ? r.unit : cfg_.wrpRangeUnit;
    *lo = r.base + start * unit;
    *hi = r.base + (end + 1) * unit - 1;
    return true;
}

// Two inclusive ranges overlap when each starts no later than the other ends. Ranges marked dcrp
// are not filtered out, so they block writing and erasing as well as host reads.
bool SimTarget::rangeWrpLocked(uint64_t firstOffset, uint64_t lastOffset) const
{
    for (const SimWrpRange& r : cfg_.wrpRanges) {
        uint64_t lo = 0, hi = 0;
        if (!r.cnvm && rangeBoundsLocked(r, areas_[2].bytes, &lo, &hi) && firstOffset <= hi && lastOffset >= lo)
            return true;
    }
    return false;
}

bool SimTarget::dcrpLocked(uint64_t firstOffset, uint64_t lastOffset) const
{
    for (const SimWrpRange& r : cfg_.wrpRanges) {
        uint64_t lo = 0, hi = 0;
        if (r.dcrp && !r.cnvm && rangeBoundsLocked(r, areas_[2].bytes, &lo, &hi) && firstOffset <= hi &&
            lastOffset >= lo)
            return true;
    }
    return false;
}

// Wipes flash that leaves code read protection, so that the change does not expose it. Call it
// after the option bytes have changed, with the old ones as argument. If a range shrinks from
// offsets 4096-8191 to 6144-8191, bytes 4096 to 6143 become 0xFF.
void SimTarget::eraseDroppedDcrpLocked(const std::vector<uint8_t>& oldBytes)
{
    std::vector<uint8_t>& flash = areas_[0].bytes;
    for (const SimWrpRange& r : cfg_.wrpRanges) {
        uint64_t lo = 0, hi = 0;
        if (!r.dcrp || r.cnvm || !rangeBoundsLocked(r, oldBytes, &lo, &hi))
            continue;
        uint64_t newLo = 0, newHi = 0;
        const bool still = rangeBoundsLocked(r, areas_[2].bytes, &newLo, &newHi);
        // hi may be UINT64_MAX for a whole-memory range, so the flash size has to bound this loop
        // too.
        for (uint64_t off = lo; off <= hi && off < flash.size(); ++off)
            if (!still || off < newLo || off > newHi)
                flash[size_t(off)] = 0xFF;
    }
}

// Any value other than spcUnprotected protects the chip, not just spcProtected.
bool SimTarget::readProtectedLocked() const
{
    return areas_[2].bytes[cfg_.spcOffset] != cfg_.spcUnprotected;
}

// Group 10 is bit 2 of the byte at wrpOffsets[1], and a 0 bit protects. Groups past the last bit
// are unprotected unless wrpLastBitCoversRest makes them follow that bit.
bool SimTarget::groupProtectedLocked(uint64_t group) const
{
    const uint64_t total = uint64_t(cfg_.wrpOffsets.size()) * 8;
    if (total == 0)
        return false;
    if (group >= total) {
        if (!cfg_.wrpLastBitCoversRest)
            return false;
        group = total - 1;
    }
    return !(areas_[2].bytes[cfg_.wrpOffsets[size_t(group / 8)]] & (1u << (group % 8)));
}

// Offsets from the start of main flash, both inclusive.
bool SimTarget::flashRangeProtectedLocked(uint64_t firstOffset, uint64_t lastOffset) const
{
    if (rangeWrpLocked(firstOffset, lastOffset))
        return true;
    const uint64_t total = uint64_t(cfg_.wrpOffsets.size()) * 8;
    if (total == 0)
        return false;
    // Every group touched counts, even if touched partly. With 4 pages of 1024 bytes per bit a
    // group is 4096 bytes, so offsets 4000 to 9000 check groups 0, 1 and 2.
    const uint64_t groupBytes = uint64_t(cfg_.wrpPagesPerBit) * cfg_.pageSize;
    uint64_t last = lastOffset / groupBytes;
    // Groups past the bits share one answer, so one call settles them all and last is cut back to
    // the final real group. If the range starts past the bits, the loop below does not run.
    if (last >= total) {
        if (groupProtectedLocked(total)) // beyond the bits: guarded only by an open-ended last bit
            return true;
        last = total - 1;
    }
    for (uint64_t g = firstOffset / groupBytes; g <= last; ++g)
        if (groupProtectedLocked(g))
            return true;
    return false;
}

// An unknown page, an empty one, or one outside main flash reports as unprotected instead of as an
// error.
bool SimTarget::pageProtectedLocked(uint32_t page) const
{
    uint32_t address, size;
    const Area& flash = areas_[0];
    if (!pageRangeLocked(page, &address, &size) || size == 0 ||
        !contains(flash.base, flash.bytes.size(), address, size))
        return false;
    const uint64_t first = uint64_t(address) - flash.base;
    return flashRangeProtectedLocked(first, first + size - 1);
}

// Offsets from the start of the first Rram region, both inclusive.
bool SimTarget::cnvmRangeProtectedLocked(uint64_t firstOffset, uint64_t lastOffset) const
{
    for (const SimWrpRange& r : cfg_.wrpRanges) {
        uint64_t lo = 0, hi = 0;
        if (r.cnvm && rangeBoundsLocked(r, areas_[2].bytes, &lo, &hi) && firstOffset <= hi && lastOffset >= lo)
            return true;
    }
    if (cfg_.cnvmWrpOffsets.empty())
        return false;
    // The CNVM bits count pages of the first Rram region. Without a page size the region is a
    // single page, and the minimum of 1 keeps an empty region from causing a division by zero.
    uint64_t pageSize = 0;
    for (const SimRegion& r : cfg_.regions)
        if (r.kind == SimRegionKind::Rram) {
            pageSize = r.pageSize ? r.pageSize : std::max<uint64_t>(r.size, 1);
            break;
        }
    if (pageSize == 0)
        return false;
    for (uint64_t p = firstOffset / pageSize; p <= lastOffset / pageSize; ++p)
        if (cnvmPageProtectedLocked(uint32_t(p)))
            return true;
    return false;
}

// With 2 pages per bit, page 21 belongs to group 10, which is bit 2 of the second CNVM byte. Pages
// past the last bit are unprotected; main flash's open-ended last bit has no counterpart here.
bool SimTarget::cnvmPageProtectedLocked(uint32_t page) const
{
    const uint32_t group = page / cfg_.cnvmPagesPerBit;
    const uint32_t index = group / 8;
    if (index >= cfg_.cnvmWrpOffsets.size())
        return false;
    return !(areas_[2].bytes[cfg_.cnvmWrpOffsets[index]] & (1u << (group % 8)));
}

bool SimTarget::writeProtectedLocked(uint32_t address, size_t length) const
{
    // An empty range has no last byte: at address 0 the subtraction below would wrap to a huge
    // value.
    if (length == 0)
        return false;
    const uint64_t first = address, last = uint64_t(address) + length - 1;
    const Area& flash = areas_[0];
    const uint64_t fEnd = uint64_t(flash.base) + flash.bytes.size();
    if (last >= flash.base && first < fEnd) {
        // Only the part of the request inside flash is checked. With flash at 0x08000000 of size
        // 0x1000, 32 bytes at 0x08000FF0 are clipped to offsets 0xFF0 to 0xFFF.
        const uint64_t lo = std::max<uint64_t>(first, flash.base) - flash.base;
        const uint64_t hi = std::min<uint64_t>(last, fEnd - 1) - flash.base;
        if (flashRangeProtectedLocked(lo, hi))
            return true;
    }
    const bool cnvmRanges = std::any_of(cfg_.wrpRanges.begin(), cfg_.wrpRanges.end(),
                                        [](const SimWrpRange& r) { return r.cnvm; });
    if (!cfg_.cnvmWrpOffsets.empty() || cnvmRanges) {
        for (const Area& a : areas_) {
            if (a.kind != Area::Extra || a.extraKind != SimRegionKind::Rram)
                continue;
            const uint64_t end = uint64_t(a.base) + a.bytes.size();
            if (last >= a.base && first < end) {
                const uint64_t lo = std::max<uint64_t>(first, a.base) - a.base;
                const uint64_t hi = std::min<uint64_t>(last, end - 1) - a.base;
                if (cnvmRangeProtectedLocked(lo, hi))
                    return true;
            }
            break; // only the first Rram region carries CNVM protection
        }
    }
    return false;
}

// Readout protection refuses everything, then a dcrp range refuses a read that touches even one of
// its bytes. Both come before the mapping check, so a read that is both protected and partly
// unmapped reports ReadProtected.
SimAccess SimTarget::hostRead(uint32_t address, uint8_t* out, size_t length) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (readProtectedLocked())
        return SimAccess::ReadProtected;
    const uint64_t flashEnd = uint64_t(areas_[0].base) + areas_[0].bytes.size();
    if (length > 0 && address < flashEnd && uint64_t(address) + length > areas_[0].base) {
        const uint64_t first = std::max<uint64_t>(address, areas_[0].base) - areas_[0].base;
        const uint64_t last = std::min<uint64_t>(uint64_t(address) + length, flashEnd) - 1 - areas_[0].base;
        if (dcrpLocked(first, last))
            return SimAccess::ReadProtected;
    }
    return readLocked(address, out, length) ? SimAccess::Ok : SimAccess::Unmapped;
}

// The first failed check decides the result: the walk over the areas finds unmapped, read-only and
// one-time cells, then come write protection and the OTP locks. Storing starts after all of them
// have passed.
SimAccess SimTarget::hostWrite(uint32_t address, const uint8_t* data, size_t length)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (readProtectedLocked())
        return SimAccess::ReadProtected;
    // Check the whole range first so a refused write changes nothing.
    uint64_t a = address;
    size_t done = 0;
    while (done < length) {
        if (a > 0xFFFFFFFFull)
            return SimAccess::Unmapped;
        const Area* area = areaFor(uint32_t(a), 1);
        if (!area || area->kind == Area::SizeReg || area->kind == Area::Status)
            return SimAccess::Unmapped;
        const size_t off = size_t(a - area->base);
        const size_t n = std::min(length - done, area->bytes.size() - off);
        // Both ranges exclude their end. Four bytes at offset 6 reach offset 9 and so hit a
        // read-only range of 8 to 12. An empty range of 0 to 0 matches nothing.
        if (area->kind == Area::Option && off < area->readOnlyTo && off + n > area->readOnlyFrom)
            return SimAccess::Unmapped; // factory bytes
        if (!oneTimeWriteAllowed(*area, off, data + done, n))
            return SimAccess::WriteProtected; // one-time cells already programmed
        done += n;
        a += n;
    }
    if (writeProtectedLocked(address, length))
        return SimAccess::WriteProtected;
    // A field is locked while the bytes at lockAddress equal lockValue. They are read before
    // anything is stored, so a write is judged by the old lock state. A lock that cannot be read,
    // or has no value, does not block.
    for (const SimOtpLock& l : cfg_.otpLocks) {
        const uint64_t end = uint64_t(address) + length;
        if (length == 0 || end <= l.from || address >= l.to || l.lockValue.empty())
            continue;
        std::vector<uint8_t> now(l.lockValue.size());
        if (readLocked(l.lockAddress, now.data(), now.size()) && now == l.lockValue)
            return SimAccess::WriteProtected; // the field is locked
    }
    // Kept because the old range limits are needed after the write to find flash that lost its
    // code read protection.
    const std::vector<uint8_t> optionBefore = areas_[2].bytes;
    a = address;
    done = 0;
    while (done < length) {
        // Needs no null check: the first walk found an area for each byte, and the lock has been
        // held since.
        Area* area = areaFor(uint32_t(a), 1);
        const size_t off = size_t(a - area->base);
        const size_t n = std::min(length - done, area->bytes.size() - off);
        // The write has passed the same checks as a real one by now, so the caller gets Ok and the
        // option bytes stay as they were.
        if (area->kind == Area::Option && cfg_.optionWritesIgnored) {
            // Acknowledged, kept nowhere.
            done += n;
            a += n;
            continue;
        }
        // Flash-like memory can only clear bits; the rest stores what it gets.
        const bool clearOnly = area->kind == Area::Flash ||
                               (area->kind == Area::Extra && (area->extraKind == SimRegionKind::DataFlash ||
                                                             area->extraKind == SimRegionKind::Otp ||
                                                             area->extraKind == SimRegionKind::Efuse));
        // The slot takes two passes. This loop looks for a non-zero byte, and the next one copies
        // the slot's whole part of the data, including zeros within the key. A write of zeros
        // alone leaves the slot unprogrammed.
        bool slotWritten = false;
        for (size_t i = 0; i < n; ++i) {
            const size_t at = off + i;
            uint8_t& cell = area->bytes[at];
            if (at >= area->secretFrom && at < area->secretTo) {
                // The slot takes its first non-zero write whole, then never again.
                if (!area->secretProgrammed && data[done + i] != 0)
                    slotWritten = true;
                continue;
            }
            // Writing 0x3C over 0xF0 leaves 0x30 in flash-like memory, and 0x3C in SRAM or RRAM.
            cell = clearOnly ? uint8_t(cell & data[done + i]) : data[done + i];
        }
        if (slotWritten) {
            for (size_t i = 0; i < n; ++i) {
                const size_t at = off + i;
                if (at >= area->secretFrom && at < area->secretTo)
                    area->bytes[at] = data[done + i];
            }
            area->secretProgrammed = true;
        }
        done += n;
        a += n;
    }
    if (areas_[2].bytes != optionBefore)
        eraseDroppedDcrpLocked(optionBefore);
    return SimAccess::Ok;
}

void SimTarget::setOptionWritesIgnored(bool ignored)
{
    std::lock_guard<std::mutex> lock(mutex_);
    cfg_.optionWritesIgnored = ignored;
}

// Just the start address is checked, and a read-protected chip refuses the jump wherever it
// points.
bool SimTarget::canJumpTo(uint32_t address) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (readProtectedLocked())
        return false;
    return contains(areas_[0].base, areas_[0].bytes.size(), address, 1) ||
           contains(areas_[1].base, areas_[1].bytes.size(), address, 1);
}

// Reads past readout and code read protection, which hostRead enforces. Secret slots still read as
// zero.
bool SimTarget::peek(uint32_t address, uint8_t* out, size_t length) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return readLocked(address, out, length);
}

// Takes no lock of its own, because the overload it calls does. An empty result for a non-zero
// length means that part of the range is unmapped.
std::vector<uint8_t> SimTarget::peek(uint32_t address, size_t length) const
{
    std::vector<uint8_t> out(length);
    if (!peek(address, out.data(), length))
        out.clear();
    return out;
}

// Stores raw bytes with no protection, read-only or clear-only rule. The data must fit in one
// area. Poking the option block changes protection without wiping dropped dcrp ranges, and poking
// a secret slot does not mark it as programmed.
bool SimTarget::poke(uint32_t address, const std::vector<uint8_t>& data)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Area* area = areaFor(address, data.size());
    if (!area)
        return false;
    std::copy(data.begin(), data.end(), area->bytes.begin() + long(address - area->base));
    return true;
}

std::vector<uint8_t> SimTarget::flash() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return areas_[0].bytes;
}

// The size comparison makes an unmapped range count as not erased, since all_of would accept the
// empty vector that peek returns for it.
bool SimTarget::isErased(uint32_t address, size_t length) const
{
    std::vector<uint8_t> bytes = peek(address, length);
    return bytes.size() == length && std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0xFF; });
}

// Accepts page indexes in main flash, data flash and RRAM. One unknown, protected or non-erasable
// page refuses the whole list; an empty list succeeds unless the chip is read-protected.
bool SimTarget::erasePages(const std::vector<uint32_t>& pages)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (readProtectedLocked())
        return false;
    // Check every page first so a refused erase changes nothing.
    struct Target {
        Area* area;
        size_t offset;
        size_t size;
    };
    std::vector<Target> targets;
    targets.reserve(pages.size());
    for (uint32_t p : pages) {
        uint32_t address, size;
        if (!pageRangeLocked(p, &address, &size))
            return false;
        Area* area = areaFor(address, size);
        if (!area)
            return false;
        const size_t offset = size_t(address - area->base);
        if (area->kind == Area::Flash) {
            if (size > 0 && flashRangeProtectedLocked(offset, uint64_t(offset) + size - 1))
                return false;
        } else if (area->kind == Area::Extra && area->extraKind == SimRegionKind::Rram) {
            // CNVM protection belongs to the first Rram region, so pages of a later Rram region
            // are erased without that check.
            const bool firstRram = [&] {
                for (const Area& a : areas_)
                    if (a.kind == Area::Extra && a.extraKind == SimRegionKind::Rram)
                        return &a == area;
                return false;
            }();
            if (firstRram && size > 0 && cnvmRangeProtectedLocked(offset, uint64_t(offset) + size - 1))
                return false;
        } else if (!(area->kind == Area::Extra && area->extraKind == SimRegionKind::DataFlash)) {
            return false; // not erasable memory
        }
        targets.push_back({area, offset, size});
    }
    // A page listed twice is just filled twice. The stored pointers stay valid because areas_ does
    // not change while the lock is held.
    for (const Target& t : targets)
        std::fill_n(t.area->bytes.begin() + long(t.offset), t.size, 0xFF);
    return true;
}

void SimTarget::massEraseLocked()
{
    std::fill(areas_[0].bytes.begin(), areas_[0].bytes.end(), 0xFF);
}

void SimTarget::eraseKindLocked(SimRegionKind kind)
{
    for (Area& a : areas_)
        if (a.kind == Area::Extra && a.extraKind == kind)
            std::fill(a.bytes.begin(), a.bytes.end(), 0xFF);
}

// Works through erasePages, so a single protected page refuses the whole erase. The inner block
// releases the mutex first, because erasePages locks it again and would otherwise deadlock.
bool SimTarget::massErase()
{
    std::vector<uint32_t> all;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        all = mainPagesLocked();
    }
    return erasePages(all);
}

// bank0Pages counts entries of the main-page list, not table indexes. With 128 pages and
// bank0Pages 64, bank 0 is entries 0 to 63 and bank 1 is 64 to 127. Without a split, bank 0 is all
// of main flash and bank 1 is refused.
bool SimTarget::eraseBank(int bank)
{
    std::vector<uint32_t> main;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        main = mainPagesLocked();
    }
    const size_t count = main.size();
    size_t first = 0, end = count;
    if (bank == 0) {
        if (cfg_.bank0Pages > 0 && cfg_.bank0Pages < count)
            end = cfg_.bank0Pages;
    } else if (bank == 1) {
        if (cfg_.bank0Pages == 0 || cfg_.bank0Pages >= count)
            return false;
        first = cfg_.bank0Pages;
    } else {
        return false;
    }
    return erasePages(std::vector<uint32_t>(main.begin() + long(first), main.begin() + long(end)));
}

// Main flash goes first because its erase can be refused, and the data flash must then stay
// untouched.
bool SimTarget::eraseAllFlash()
{
    if (!massErase())
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    eraseKindLocked(SimRegionKind::DataFlash);
    return true;
}

// Also returns false when the chip has no data flash, so a caller can refuse the command instead
// of confirming an erase that did nothing.
bool SimTarget::eraseDataFlash()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (readProtectedLocked())
        return false;
    const bool any = std::any_of(cfg_.regions.begin(), cfg_.regions.end(),
                                 [](const SimRegion& r) { return r.kind == SimRegionKind::DataFlash; });
    if (any)
        eraseKindLocked(SimRegionKind::DataFlash);
    return any;
}

bool SimTarget::eraseRram()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (readProtectedLocked())
        return false;
    const bool any = std::any_of(cfg_.regions.begin(), cfg_.regions.end(),
                                 [](const SimRegion& r) { return r.kind == SimRegionKind::Rram; });
    if (!any)
        return false;
    // Rounds up so that a partial last page is checked too: 10000 bytes in 4096-byte pages are 3
    // pages. One page whose bit is clear refuses the erase.
    uint32_t rramPages = 1;
    for (const SimRegion& r : cfg_.regions)
        if (r.kind == SimRegionKind::Rram) {
            rramPages = r.pageSize ? (r.size + r.pageSize - 1) / r.pageSize : 1;
            break;
        }
    for (uint32_t p = 0; p < rramPages; ++p)
        if (cnvmPageProtectedLocked(p))
            return false;
    eraseKindLocked(SimRegionKind::Rram);
    return true;
}

bool SimTarget::isReadProtected() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return readProtectedLocked();
}

// Keeps the complement in step: writing 0xA5 puts 0x5A in the next byte. The constructor has made
// room for that byte at the configured offsets.
void SimTarget::setOptionByteLocked(uint32_t offset, uint8_t value)
{
    std::vector<uint8_t>& ob = areas_[2].bytes;
    ob[offset] = value;
    if (cfg_.complementPairs)
        ob[offset + 1] = uint8_t(~value);
}

bool SimTarget::readoutProtect()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (readProtectedLocked())
        return false;
    setOptionByteLocked(cfg_.spcOffset, cfg_.spcProtected);
    return true;
}

void SimTarget::readoutUnprotect()
{
    // Leaving read protection wipes the flash whatever its write protection.
    std::lock_guard<std::mutex> lock(mutex_);
    // Erasing and unprotecting share one lock, so no other thread can read the old contents in
    // between. The write-protection bits keep their values.
    massEraseLocked();
    eraseKindLocked(SimRegionKind::DataFlash);
    setOptionByteLocked(cfg_.spcOffset, cfg_.spcUnprotected);
}

uint32_t SimTarget::wrpGroupCount() const
{
    return uint32_t(cfg_.wrpOffsets.size() * 8);
}

bool SimTarget::isPageWriteProtected(uint32_t page) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return pageProtectedLocked(page);
}

// Group g is bit g % 8 of the option byte at offsets[g / 8]; a 0 bit protects.
bool SimTarget::protectGroupsLocked(const std::vector<uint32_t>& offsets, const std::vector<uint8_t>& groups)
{
    // Checks all groups first, so an invalid one leaves every bit unchanged. The loop below clears
    // bits: group 10 turns 0xFF at offsets[1] into 0xFB, and a repeated group changes nothing
    // more.
    for (uint8_t g : groups)
        if (g / 8u >= offsets.size())
            return false;
    for (uint8_t g : groups) {
        const uint32_t off = offsets[g / 8u];
        setOptionByteLocked(off, uint8_t(areas_[2].bytes[off] & ~(1u << (g % 8u))));
    }
    return true;
}

bool SimTarget::writeProtect(const std::vector<uint8_t>& groups)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return protectGroupsLocked(cfg_.wrpOffsets, groups);
}

void SimTarget::writeUnprotect()
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (uint32_t off : cfg_.wrpOffsets)
        setOptionByteLocked(off, 0xFF);
    std::vector<uint8_t>& ob = areas_[2].bytes;
    for (const SimWrpRange& r : cfg_.wrpRanges) {
        if (r.dcrp)
            continue;  // write unprotection leaves code read protection alone
        uint32_t word = wordAt(ob, r.wordOffset);
        // Setting the end field to 0 and the start field to all ones makes end less than start,
        // which rangeBoundsLocked treats as off. A 7-bit field pair becomes start 127, end 0.
        // Other bits of the word are kept.
        word &= ~(fieldMask(r.bits) << r.endShift);
        word |= fieldMask(r.bits) << r.startShift;
        for (int i = 0; i < 4; ++i)
            ob[r.wordOffset + uint32_t(i)] = uint8_t(word >> (8 * i));
    }
}

bool SimTarget::hasCnvmProtection() const
{
    return !cfg_.cnvmWrpOffsets.empty();
}

bool SimTarget::isCnvmPageWriteProtected(uint32_t page) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return cnvmPageProtectedLocked(page);
}

bool SimTarget::writeProtectCnvm(const std::vector<uint8_t>& groups)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Needed because protectGroupsLocked would accept an empty group list even on a chip without
    // CNVM bits.
    if (cfg_.cnvmWrpOffsets.empty())
        return false;
    return protectGroupsLocked(cfg_.cnvmWrpOffsets, groups);
}

bool SimTarget::writeUnprotectCnvm()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (cfg_.cnvmWrpOffsets.empty())
        return false;
    for (uint32_t off : cfg_.cnvmWrpOffsets)
        setOptionByteLocked(off, 0xFF);
    return true;
}

// Returns the stored bytes as they are, including a secret slot that peek shows as zeros. The
// result is empty when no option block starts at this address.
std::vector<uint8_t> SimTarget::optionBytes(uint32_t blockAddress) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Area& a : areas_)
        if (a.kind == Area::Option && a.base == blockAddress)
            return a.bytes;
    return {};
}

// Replaces the whole block without the read-only and one-time rules of hostWrite. The size must
// match, because the constructor checked the protection offsets against the block's length.
// Whether a secret slot counts as programmed does not change.
bool SimTarget::setOptionBytes(uint32_t blockAddress, const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (Area& a : areas_)
        if (a.kind == Area::Option && a.base == blockAddress) {
            if (bytes.size() != a.bytes.size())
                return false;
            a.bytes = bytes;
            return true;
        }
    return false;
}

// Shows the key that reads hide, so that a test can check what was programmed. The result stays
// empty until hostWrite has stored a key in the slot.
std::vector<uint8_t> SimTarget::secretSlot(uint32_t blockAddress) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Area& a : areas_)
        if (a.kind == Area::Option && a.base == blockAddress) {
            if (!a.secretProgrammed)
                return {};
            return std::vector<uint8_t>(a.bytes.begin() + long(a.secretFrom), a.bytes.begin() + long(a.secretTo));
        }
    return {};
}
