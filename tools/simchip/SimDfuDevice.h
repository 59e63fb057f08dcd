#pragma once
// A chip's DfuSe boot loader on its USB port, as the DFU transport's backend
// sees it: the DFU 1.1 state machine, the DfuSe commands (set address 0x21,
// erase 0x41 with page / mass / special forms, read unprotect 0x92), data
// blocks at the address pointer (block n at pointer + (n - 2) x
// wTransferSize), wTransferSize, the memory-layout interface strings and the
// chip ID as string descriptor 3. After the leave request (zero-length
// DNLOAD) and the status read that follows it, the device detaches: every
// later request finds it gone.
//
// Each layout string is one alternate setting. With more than one, the
// device works only on the memory of the setting selected by SET_INTERFACE
// (0 after reset): an address outside it is refused with errTARGET, an erase
// of sectors its layout does not mark erasable too. Memory in the option-byte
// blocks of the target is written to those blocks.
//
// Typical test use:
//     SimTarget chip(cfg);
//     auto dev = std::make_shared<SimDfuDevice>(chip);
//     dfu::setBackend(dev);               // and dfu::setBackend(nullptr) after
//     ... open dev->path() through the transport ...
#include "platform/dfu/DfuBackend.h"
#include "tools/simchip/SimTarget.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct SimDfuConfig {
    std::string path = "/dev/bus/usb/001/007";
    uint16_t vendorId = 0x2E3C;
    uint16_t productId = 0xDF11;
    uint16_t transferSize = 2048;
    uint32_t pollTimeoutMs = 5;  // bwPollTimeout while busy
    // Pacing (0: none): a real pause in every control transfer, and the time
    // the device stays busy for a page erase and for each 2 KiB it writes
    // (it then asks for that time in bwPollTimeout).
    unsigned controlDelayUs = 0;
    unsigned eraseMsPerPage = 0;
    unsigned writeMsPer2K = 0;
    // One string per alternate setting; empty: main flash of the target in
    // its pages, "@Internal Flash  /0x08000000/064*001Kg" style.
    std::vector<std::string> layouts;
    // With no layouts given: the target's option-byte block as a memory of
    // its own on alternate setting 1, "@Option Bytes  /0x1FFFF800/01*016 e",
    // so the flash's setting 0 refuses its address.
    bool optionBytesOnSetting1 = false;
    // String descriptor 3; empty: the target's chip ID.
    std::vector<uint8_t> idString;
};

// A fault armed on the nth request (1 = the next one) with the given DFU
// request code (or, with standard set, the standard request code: 6 is
// GET_DESCRIPTOR, which can only stall); dataOnly counts only data blocks
// (wValue >= 2).
struct SimDfuFault {
    enum class Kind {
        Stall,       // the request is stalled; the device goes to dfuERROR
        ErrorState,  // a DNLOAD is taken but its execution fails (status, errWRITE when 0)
        Gone,        // the device leaves the bus on this request
        Busy,        // a DNLOAD is taken and the device stays in dfuDNBUSY for good
    };
    Kind kind = Kind::Stall;
    uint8_t request = 1;
    bool dataOnly = false;
    int nth = 1;
    bool standard = false;
    uint8_t status = 0;
};

// One control transfer as the device saw it.
struct SimDfuTransfer {
    uint8_t requestType = 0;
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    uint16_t length = 0;
    std::vector<uint8_t> data;  // sent (host to device) or answered
    int result = 0;
};

class SimDfuDevice : public dfu::Backend, public std::enable_shared_from_this<SimDfuDevice> {
public:
    explicit SimDfuDevice(SimTarget& target, SimDfuConfig config = SimDfuConfig());

    std::vector<dfu::DeviceEntry> devices() override;
    std::unique_ptr<dfu::Device> open(const std::string& path) override;

    std::string path() const { return cfg_.path; }
    std::vector<uint8_t> configurationDescriptor() const;

    void injectFault(const SimDfuFault& fault);
    void refuseOptionWrites(bool refuse);

    bool attached() const;
    int alternate() const;            // the setting selected last
    void reattach();                  // back on the bus in dfuIDLE
    uint32_t jumpAddress() const;     // where the last leave went (0: none)
    int state() const;
    std::vector<SimDfuTransfer> transfers() const;
    void clearTransfers();
    int largestDataBlock() const;     // longest DNLOAD / UPLOAD data stage seen
    int opens() const;                // handles opened on the device so far

    // The device's side of one control transfer (what the opened handle calls).
    int control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                uint16_t length);

private:
    enum Status : uint8_t { Ok = 0, ErrTarget = 1, ErrWrite = 3, ErrErase = 4, ErrAddress = 8,
                            ErrUnknown = 0x0E, ErrStalled = 0x0F };
    // One run of equal sectors of a layout string.
    struct Run {
        uint64_t start = 0, end = 0;  // end: one past
        uint64_t sector = 0;
        int access = 0;               // bit 0 read, bit 1 erase, bit 2 write
    };

    int classRequest(uint8_t request, uint16_t value, uint8_t* data, uint16_t length);
    int descriptor(uint16_t value, uint8_t* data, uint16_t length);
    int stall();
    bool faultHits(SimDfuFault::Kind kind, uint8_t request, uint16_t value, bool standard = false);
    uint8_t execute();                // runs the pending DNLOAD block
    uint8_t writeMemory(uint32_t address, const std::vector<uint8_t>& bytes);
    bool optionBlock(uint32_t address, size_t length) const;
    std::vector<uint8_t> stringDescriptor(const std::string& text) const;
    // The run of the selected setting that holds [address, address + length);
    // null when the device has one setting (everything goes) or none holds it.
    const Run* runOf(uint64_t address, uint64_t length, bool* outside) const;
    unsigned workMs() const;          // how long the pending block keeps the device busy

    SimTarget& target_;
    SimDfuConfig cfg_;
    mutable std::mutex mutex_;
    bool attached_ = true;
    uint8_t state_ = 2;
    uint8_t status_ = Ok;
    uint32_t pointer_ = 0;
    uint32_t jump_ = 0;
    uint16_t pendingValue_ = 0;
    std::vector<uint8_t> pending_;
    uint8_t outcome_ = Ok;
    bool refuseOptions_ = false;
    int largest_ = 0;
    int opens_ = 0;
    int alt_ = 0;
    std::vector<std::vector<Run>> runs_;  // per setting
    bool stuck_ = false;
    std::chrono::steady_clock::time_point busyUntil_{};
    struct Armed { SimDfuFault fault; int seen; };
    std::vector<Armed> faults_;
    std::vector<SimDfuTransfer> log_;
};
