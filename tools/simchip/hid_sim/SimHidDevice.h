#pragma once
// A chip's HID IAP boot loader as a simulated HID device, served through the
// HID functions' backend seam (platform/HidBackend.h).
//
// How a test uses it:
//     SimTarget chip(cfg);
//     SimHidDevice dev(chip);                 // 64-byte reports, loader below 0x08002000
//     SimHidBackend backend;
//     backend.addDevice(&dev);
//     HidBackendScope scope(&backend);        // or vexa_hid::setHidBackend
//     ... HID_Enumerate / connect with dev.path() ...
//
// Reports: requests are output report 0x01 [0x01, command, address (LE 4),
// arguments]; answers are input report 0x02, refusals input report 0x1F
// (both bytes 0 and 1 read 0x1F). Answers, by command:
// - 0x01 read block: [0x02, 0x02, input length - 2 bytes from the address];
//   option-byte blocks answer on a read-protected chip too
// - 0x02 erase range (address, length): every page the range touches is
//   erased, [0x02, 0x02]; refused when the range leaves main flash, reaches
//   below the loader's boundary or touches a write-protected page
// - 0x03 write: the output length - 6 bytes after the address (0xFF after
//   the caller's data leaves flash as it is), [0x02, 0x02]; refused below
//   the boundary or where the chip refuses the write
// - 0x04 go: no answer; the loader leaves and the device is gone
// - 0x05 boot boundary: [0x02, boundary (LE 4)]
// - 0x06 write block: an option-byte block written whole, [0x02, 0x03]; a
//   write that lifts read protection mass-erases the flash
// - 0x07 read (address, count (LE 2)): [0x02, count bytes]
// - 0x08 protection: [0x02, 0xBB] when read-protected, else [0x02, 0xA5]
// - a write over flash that is not erased, with checksErased: the error
//   answer [0x02, 0xEE, 0x03], nothing written
// The serial-number string is the chip ID as four UTF-16 characters.
//
// Time. Every report the device sends has the moment it arrives at the host:
// an answer comes answerDelayUs after its request (erases add erasePageMs a
// page), a repeated answer the given delay after the first. A read takes the
// first report that has arrived, waiting for one at most its time limit; 0
// takes only what has arrived already. Unless realTime is set the clock is
// simulated and only the host's waits move it on, so tests run at once and
// every delay is exact. An answer that needs more time than a read waits for
// (a slow erase, a late answer) is not handed to that read; it arrives the
// moment the read has given up, as a real one would arrive late.
#include "platform/HidBackend.h"
#include "tools/simchip/SimTarget.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct SimHidConfig {
    std::string path = "/dev/hidraw90";
    std::wstring product = L"Vexa HID IAP";
    int outputReportLength = 64; // report-ID byte included
    int inputReportLength = 64;
    uint32_t bootBoundary = 0x08002000u;
    bool answersBoundary = true;
    std::wstring serial;         // empty: the chip ID
    std::vector<uint8_t> reportDescriptor; // empty: built from the lengths
    int reportIntervalUs = 0;    // real pause per report each way (a paced bus)
    int erasePageMs = 0;         // how long each page of a range erase takes
    int answerDelayUs = 0;       // from a request to its answer (1000: the next 1 ms USB frame)
    bool checksErased = false;   // refuses a write over flash that is not erased
    bool realTime = false;       // the clock is the real one (benchmarks); else simulated
};

enum class SimHidFault {
    Nack,        // refuse the request, change nothing
    ShortReport, // carry out the request, answer with half a report
    Silence,     // change nothing, answer nothing
    Unplug,      // the device is gone from this request on
    // Answer faults: the request is carried out unless the fault says otherwise.
    Late,           // the answer comes after the host stopped waiting for it
    Duplicate,      // the answer comes twice at the same moment (see addRepeat for a later copy)
    StaleDuplicate, // the answer comes again, just before the next request's answer
    ErrorAnswer,    // refused with the loader's error answer [0x02, 0xEE, command], nothing done
    Garbage,        // answered by a report of the answer ID with random bytes
    Lost,           // no answer at all
};

class SimHidDevice {
public:
    explicit SimHidDevice(SimTarget& chip, SimHidConfig config = SimHidConfig());

    const SimHidConfig& config() const { return cfg_; }
    const std::string& path() const { return cfg_.path; }
    std::vector<uint8_t> reportDescriptor() const;
    std::wstring serial() const;

    // The nth (1-based) request with this command meets the fault.
    void addFault(uint8_t command, int nth, SimHidFault fault);
    // The answer to the nth request with this command comes once more,
    // delayUs after the first, whatever the answer is (a refusal too).
    void addRepeat(uint8_t command, int nth, int delayUs);
    void clearFaults(); // faults and repeats
    void unplug();
    bool present() const;
    bool jumped() const;
    uint32_t jumpAddress() const;

    // Every output report received, in order, and the time limits reads were given.
    std::vector<std::vector<uint8_t>> requests() const;
    std::vector<int> readLimits() const;
    int count(uint8_t command) const;
    int openCount() const;

    // The backend's side.
    bool open();
    void close();
    int write(const uint8_t* data, size_t length);
    int read(uint8_t* data, size_t length, int timeoutMs);

    static std::vector<uint8_t> buildDescriptor(int outputLength, int inputLength);

private:
    std::vector<uint8_t> handle(const std::vector<uint8_t>& req, bool* answer);
    std::vector<uint8_t> answer(uint8_t second) const;
    std::vector<uint8_t> nack() const;
    void pace() const;

    struct Fault {
        uint8_t command;
        int nth;
        SimHidFault fault;
    };
    struct Repeat {
        uint8_t command;
        int nth;
        int delayUs;
    };
    struct Pending {
        std::vector<uint8_t> bytes;
        int64_t atUs;        // when it arrives at the host
        bool arrivesOnGiveUp; // late: arrives the moment a read gives up on it
    };
    int64_t nowUs() const; // under mutex_
    void enqueue(Pending p);

    SimTarget& chip_;
    SimHidConfig cfg_;
    mutable std::mutex mutex_;
    std::vector<Fault> faults_;
    std::vector<Repeat> repeats_;
    std::vector<std::vector<uint8_t>> requests_;
    std::vector<int> readLimits_;
    std::vector<Pending> pending_; // by arrival time
    int64_t simulatedUs_ = 0;
    std::chrono::steady_clock::time_point epoch_ = std::chrono::steady_clock::now();
    std::vector<std::vector<uint8_t>> deferred_; // come just before the next answer
    uint32_t garbageSeed_ = 0x1234567u;
    uint32_t erasePagesOf(const std::vector<uint8_t>& req) const;
    int perCommand_[256] = {};
    bool present_ = true;
    bool jumped_ = false;
    uint32_t jumpAddress_ = 0;
    int opens_ = 0;
};

// A HID bus of simulated devices, plus plain nodes that are not IAP loaders.
class SimHidBackend : public vexa_hid::HidBackend {
public:
    void addDevice(SimHidDevice* device); // not owned
    void addNode(vexa_hid::HidNode node); // listed, cannot be opened

    std::vector<vexa_hid::HidNode> enumerate() override;
    vexa_hid::HidHandleRef open(const std::string& path) override;
    void close(vexa_hid::HidHandleRef handle) override;
    int write(vexa_hid::HidHandleRef handle, const uint8_t* data, size_t length) override;
    int read(vexa_hid::HidHandleRef handle, uint8_t* data, size_t length, int timeoutMs) override;
    bool serialNumber(vexa_hid::HidHandleRef handle, std::wstring* out) override;
    bool gone(vexa_hid::HidHandleRef handle) override; // unplugged

private:
    mutable std::mutex mutex_;
    std::vector<SimHidDevice*> devices_;
    std::vector<vexa_hid::HidNode> nodes_;
};

// Puts a backend under the HID functions for one scope.
class HidBackendScope {
public:
    explicit HidBackendScope(vexa_hid::HidBackend* backend) : old_(vexa_hid::setHidBackend(backend)) {}
    ~HidBackendScope() { vexa_hid::setHidBackend(old_ == &vexa_hid::hidapiBackend() ? nullptr : old_); }
    HidBackendScope(const HidBackendScope&) = delete;
    HidBackendScope& operator=(const HidBackendScope&) = delete;

private:
    vexa_hid::HidBackend* old_;
};
