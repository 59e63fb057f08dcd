#pragma once
// One simulated chip's memory and protection state, as the boot loaders see it.
//
// Flash erases to 0xFF and programming can only clear bits (new = old & data),
// so data written without an erase first shows up as a verify mismatch, as on
// a real part. Every public method is thread-safe: a front end serves the chip
// on its own thread while a test inspects or changes it.
//
// Typical test use:
//     SimChipConfig cfg;                 // defaults: see below
//     cfg.id = {0x04, 0x10, 0, 0, 0, 0, 0, 0};
//     SimTarget chip(cfg);
//     chip.poke(0x08000000, bytes);      // back door, ignores every rule
//     SimSerialBootloader bl(chip);      // see SimSerialBootloader.h
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// Extra memory next to main flash, SRAM and the option bytes.
enum class SimRegionKind {
    DataFlash, // erases to 0xFF (Extended Erase 0xFFFA, 0xFFFB), programming clears bits
    Rram,      // the CNVM area: erases to 0xFF (0xFFFC), writes store bytes as given
    Otp,       // one-time programmable: programming clears bits, never erased
    Efuse,     // like Otp
    Ram,       // plain read/write memory
};

struct SimRegion {
    SimRegionKind kind = SimRegionKind::Otp;
    uint32_t base = 0;
    uint32_t size = 0;
    uint32_t pageSize = 0; // Rram pages for CNVM write protection (0: the whole region is one page)
    uint8_t fill = 0xFF;   // initial contents
};

// One erase page: Erase and Extended Erase take indexes into a table of these.
struct SimPage {
    uint32_t address = 0;
    uint32_t size = 0;
};

// How the cells of an option-byte style block take a write.
enum class SimOneTime {
    None,      // written bytes replace the old ones
    ClearBits, // OTP: bits only go from 1 to 0
    SetBits,   // eFuse: bits only go from 0 to 1
};

// A further option-byte style block (eFuse word, second option-byte bank, ...).
// Written bytes replace the old ones and read back at once, unless the block
// is one-time programmable: then a write that would need a bit back is
// refused and changes nothing.
struct SimOptionBlock {
    uint32_t address = 0;
    std::vector<uint8_t> bytes;
    // Bytes [readOnlyFrom, readOnlyTo) of the block are factory data: a Write
    // Memory that touches them is refused. Equal bounds: none.
    uint32_t readOnlyFrom = 0;
    uint32_t readOnlyTo = 0;
    SimOneTime oneTime = SimOneTime::None;
    // Bytes [secretFrom, secretTo) are a key slot: they read as 0x00, the
    // first write with a non-zero byte there stores the slot for good, and
    // every later write with a non-zero byte there is refused. Equal: none.
    uint32_t secretFrom = 0;
    uint32_t secretTo = 0;
};

// Lock of an OTP field: once the bytes at lockAddress read lockValue, every
// write that touches [from, to) is refused.
struct SimOtpLock {
    uint32_t from = 0;
    uint32_t to = 0;
    uint32_t lockAddress = 0;
    std::vector<uint8_t> lockValue;
};

// One write-protected page range of the option-byte block: the 32-bit
// little-endian word at wordOffset holds the start page at bit startShift and
// the end page at bit endShift, each `bits` wide, counted in wrpRangeUnit
// bytes from the flash base. A range whose end page is below its start page
// protects nothing.
struct SimWrpRange {
    uint32_t wordOffset = 0;
    int startShift = 0;
    int endShift = 16;
    int bits = 8;
    // Bytes per unit of this range; 0: SimChipConfig::wrpRangeUnit.
    uint32_t unit = 0;
    // Where unit 0 lies, in bytes from the flash base (a second bank's areas
    // count from that bank's start).
    uint32_t base = 0;
    // The range guards the first Rram region (the CNVM), counted from its
    // start, instead of main flash.
    bool cnvm = false;
    // The range counts only while bit enableBit of the option-byte block's
    // byte enableOffset is 1; -1: always.
    int enableOffset = -1;
    int enableBit = 0;
    // Equal start and end fields guard the whole region rather than one unit.
    bool equalMeansWhole = false;
    // A DCRP range: its flash can neither be written nor read through the
    // boot loader, and the flash it stops guarding is erased when an
    // option-byte write shrinks or removes it.
    bool dcrp = false;
};

struct SimChipConfig {
    // What Get ID answers: the count byte is the number of ID bytes that follow.
    std::vector<uint8_t> id{0x04, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    uint8_t bootLoaderVersion = 0x22;
    // Command codes the boot loader lists in Get and accepts; any other code is
    // refused with NACK. Leave out 0x43 and 0x44 to model a chip without erase.
    std::vector<uint8_t> commands{0x00, 0x01, 0x06, 0x11, 0x21, 0x31, 0x43, 0x44, 0x63, 0x73, 0x82, 0x92};
    // Readout Protect, Readout Unprotect and Write Unprotect (and its CNVM form)
    // answer one ACK instead of two (the chips the host's single-acknowledge
    // variants are for).
    bool singleAckProtection = false;

    uint32_t flashBase = 0x08000000u;
    uint32_t flashSize = 128u * 1024u; // bytes; a multiple of pageSize
    uint32_t pageSize = 1024u;
    uint32_t bank0Pages = 0;           // pages of the first bank; 0: one bank only
    // Erase numbering when it is not simply main flash in pageSize pages
    // (sectors of mixed sizes, data-flash or RRAM pages after the main ones):
    // page i of Erase / Extended Erase is pageTable[i], which must lie in main
    // flash or in one DataFlash or Rram region. Main-flash pages count for
    // mass and bank erase in table order (bank0Pages of them form bank 0).
    // Empty: main flash in pageSize pages.
    std::vector<SimPage> pageTable;

    uint32_t sramBase = 0x20000000u;
    uint32_t sramSize = 20u * 1024u;

    // 16-bit little-endian size registers in KB, read with Read Memory; 0: absent.
    uint32_t flashSizeRegister = 0x1FFFF7E0u;
    uint32_t sramSizeRegister = 0x1FFFF7E2u;
    int flashSizeKB = -1; // value of the flash-size register; -1: flashSize / 1024
    int sramSizeKB = -1;  // likewise for SRAM

    // The option-byte block that holds SPC and the write-protection bytes.
    // Default: SPC A5/5A, USER, DATA0, DATA1, WRP0..WRP3 each with its complement.
    uint32_t optionByteBase = 0x1FFFF800u;
    std::vector<uint8_t> optionBytes{0xA5, 0x5A, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00,
                                     0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00};
    std::vector<SimOptionBlock> extraOptionBlocks;

    // Read protection: the chip is read-protected while the byte at spcOffset of
    // the option-byte block differs from spcUnprotected.
    uint32_t spcOffset = 0;
    uint8_t spcUnprotected = 0xA5;
    uint8_t spcProtected = 0x00; // what Readout Protect writes
    // Each option byte the chip writes itself (SPC, WRP) also gets its complement
    // in the byte after it.
    bool complementPairs = true;

    // Write protection of main flash: bit b of the byte at wrpOffsets[i] guards
    // group g = 8 * i + b of wrpPagesPerBit pages; a 0 bit protects. Write
    // Protect takes group numbers. (Groups are wrpPagesPerBit * pageSize bytes
    // from flashBase on; a pageTable page is guarded by every group it touches.)
    std::vector<uint32_t> wrpOffsets{8, 10, 12, 14};
    uint32_t wrpPagesPerBit = 4;
    // The last WRP bit also guards all flash after its own group (a group
    // whose range runs to the end of flash).
    bool wrpLastBitCoversRest = false;

    // Write protection as page ranges (in addition to wrpOffsets). Write
    // Unprotect switches every range off (start page all ones, end page 0).
    std::vector<SimWrpRange> wrpRanges;
    uint32_t wrpRangeUnit = 4096;

    // A 32-bit status word read with Read Memory (0: none): bit 1 is set while
    // the chip is read-protected, bit 5 is statusSpcLayout. Not writable.
    uint32_t statusRegister = 0;
    bool statusSpcLayout = true;

    // CNVM write protection (commands 0x65 / 0x75), over the pages of the first
    // Rram region, likewise a 0 bit protects. Empty: the chip has none (add 0x65
    // and 0x75 to commands together with these).
    std::vector<uint32_t> cnvmWrpOffsets;
    uint32_t cnvmPagesPerBit = 1;

    std::vector<SimRegion> regions; // data flash, RRAM, OTP, eFuse, ...

    std::vector<SimOtpLock> otpLocks;

    // A chip that acknowledges every write to an option-byte block (the main
    // one and extraOptionBlocks) and keeps its old bytes.
    bool optionWritesIgnored = false;
};

// Outcome of an access as the boot loader performs it.
enum class SimAccess {
    Ok,
    Unmapped,       // some byte lies in no region (or in a read-only one)
    ReadProtected,  // the chip is read-protected
    WriteProtected, // a byte lies in a write-protected page
};

class SimTarget {
public:
    explicit SimTarget(const SimChipConfig& config = SimChipConfig());

    SimChipConfig config() const;                   // the configuration the chip was built from
    std::vector<uint8_t> id() const;                // Get ID bytes
    uint32_t pageCount() const;                     // main-flash pages
    // Address and size of erase page `page` (see SimChipConfig::pageTable);
    // false when there is no such page.
    bool pageRange(uint32_t page, uint32_t* address, uint32_t* size) const;

    // Boot-loader view: honours read and write protection and the bit rule.
    SimAccess hostRead(uint32_t address, uint8_t* out, size_t length) const;
    SimAccess hostWrite(uint32_t address, const uint8_t* data, size_t length);
    bool canJumpTo(uint32_t address) const;         // flash or SRAM, not read-protected

    // Back door for tests: no protection, no bit rule; false when unmapped.
    bool peek(uint32_t address, uint8_t* out, size_t length) const;
    std::vector<uint8_t> peek(uint32_t address, size_t length) const; // empty when unmapped
    bool poke(uint32_t address, const std::vector<uint8_t>& data);
    std::vector<uint8_t> flash() const;              // whole main flash
    bool isErased(uint32_t address, size_t length) const;

    // Erases, as the boot loader performs them; false (nothing erased) when a
    // page is out of range or write-protected, or the chip is read-protected.
    bool erasePages(const std::vector<uint32_t>& pages);
    bool massErase();                 // all main flash
    bool eraseBank(int bank);         // 0 or 1 (see bank0Pages)
    bool eraseAllFlash();             // main flash and data flash
    bool eraseDataFlash();            // the DataFlash regions; false when there are none
    bool eraseRram();                 // the Rram regions; false when there are none

    // Read protection.
    bool isReadProtected() const;
    bool readoutProtect();            // SPC := spcProtected; false when already protected
    void readoutUnprotect();          // mass-erases main and data flash, SPC := spcUnprotected

    // Write protection of main flash (groups as in SimChipConfig::wrpOffsets).
    uint32_t wrpGroupCount() const;
    bool isPageWriteProtected(uint32_t page) const;
    bool writeProtect(const std::vector<uint8_t>& groups); // false (nothing changed) on a group out of range
    void writeUnprotect();            // every WRP byte back to 0xFF
    // The same for the CNVM pages; false when the chip has no CNVM protection.
    bool hasCnvmProtection() const;
    bool isCnvmPageWriteProtected(uint32_t page) const;
    bool writeProtectCnvm(const std::vector<uint8_t>& groups);
    bool writeUnprotectCnvm();

    // Option-byte blocks: writes take effect on the next read.
    std::vector<uint8_t> optionBytes(uint32_t blockAddress) const; // empty when there is no such block
    bool setOptionBytes(uint32_t blockAddress, const std::vector<uint8_t>& bytes); // same length as the block
    // See SimChipConfig::optionWritesIgnored.
    void setOptionWritesIgnored(bool ignored);
    // The key slot of a block as stored (back door); empty while unprogrammed.
    std::vector<uint8_t> secretSlot(uint32_t blockAddress) const;

private:
    struct Area;
    Area* areaFor(uint32_t address, size_t length);
    const Area* areaFor(uint32_t address, size_t length) const;
    bool readLocked(uint32_t address, uint8_t* out, size_t length) const;
    bool writeProtectedLocked(uint32_t address, size_t length) const;
    bool pageRangeLocked(uint32_t page, uint32_t* address, uint32_t* size) const;
    std::vector<uint32_t> mainPagesLocked() const;
    bool groupProtectedLocked(uint64_t group) const;
    bool rangeWrpLocked(uint64_t firstOffset, uint64_t lastOffset) const;
    // Offsets of main flash [*lo, *hi] that range r guards now; false when none.
    bool rangeBoundsLocked(const SimWrpRange& r, const std::vector<uint8_t>& optionBytes, uint64_t* lo,
                           uint64_t* hi) const;
    bool dcrpLocked(uint64_t firstOffset, uint64_t lastOffset) const;
    // Erases the flash that the DCRP ranges guarded under oldBytes and no longer guard.
    void eraseDroppedDcrpLocked(const std::vector<uint8_t>& oldBytes);
    uint32_t statusWordLocked() const;
    bool flashRangeProtectedLocked(uint64_t firstOffset, uint64_t lastOffset) const;
    bool cnvmRangeProtectedLocked(uint64_t firstOffset, uint64_t lastOffset) const;
    bool pageProtectedLocked(uint32_t page) const;
    bool cnvmPageProtectedLocked(uint32_t page) const;
    bool readProtectedLocked() const;
    void setOptionByteLocked(uint32_t offset, uint8_t value);
    bool protectGroupsLocked(const std::vector<uint32_t>& offsets, const std::vector<uint8_t>& groups);
    void eraseKindLocked(SimRegionKind kind);
    void massEraseLocked();

    struct Area {
        enum Kind { Flash, Sram, Option, SizeReg, Extra, Status } kind;
        SimRegionKind extraKind;
        uint32_t base;
        std::vector<uint8_t> bytes;
        uint32_t readOnlyFrom;  // Option blocks: factory bytes [from, to)
        uint32_t readOnlyTo;
        SimOneTime oneTime = SimOneTime::None;
        uint32_t secretFrom = 0;  // key slot [from, to)
        uint32_t secretTo = 0;
        bool secretProgrammed = false;
    };
    // False when a write of n bytes at offset off of an option area would need
    // a one-time bit back or a second key-slot write.
    static bool oneTimeWriteAllowed(const Area& area, size_t off, const uint8_t* data, size_t n);

    SimChipConfig cfg_;
    mutable std::mutex mutex_;
    std::vector<Area> areas_; // [0] main flash, [1] SRAM, [2] option bytes, then the rest
};
