#pragma once
// The fast-programming loader a simulated chip runs after the serial boot
// loader's Go to 0x20002000 (SimSerialBootloader switches to it on its own).
// It speaks the host's Xmodem loader protocol, 8N1, values little-endian:
// - "u" (0x75): 0x79 (the loader is alive).
// - 17 00 a0 a1 a2 n0 n1: erases n 4 KB sectors from the flash address whose
//   low 24 bits are a (the high byte is the flash base's): 0x06, 0x15 when a
//   sector lies outside flash or is write-protected.
// - 05 b0 b1 b2 b3: 0x06 at the old rate, then the line runs at baud b (when
//   the line is paced) and the block sequence starts again at 1.
// - 07 n: frame size n * 256: 0x06.
// - 01 / 02 seq ~seq a0..a3 data(128 / frame size) sum: a block; sum is the
//   byte sum of the address and data. 0x06 once written; the same block again
//   (the previous sequence number) is acknowledged without writing. A bad
//   complement, checksum or sequence, or a write that fails, answers 0x15.
// - 04: 0x06 (end of transfer).
// - 21 a0 a1 a2 l0 l1 l2 02: the 32-byte SHA-256 of l flash bytes at a.
// - 22 r: the host's verify result; no answer.
// Faults are given per block send (see SimLoaderFault) and for the digest.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

class SimSerialBootloader;
class SimTarget;

enum class SimLoaderFaultKind {
    Nack,    // answer 0x15, write nothing
    Silence, // answer nothing, write nothing
    Cancel,  // answer 0x18 (the host then sends 0x06), write nothing
};

// Strikes the sends of blocks from the nth block send after it was added
// (1: the next one), for `sends` sends in a row (0: every one from then on).
struct SimLoaderFault {
    SimLoaderFaultKind kind = SimLoaderFaultKind::Nack;
    int nth = 1;
    int sends = 1;
};

class SimXmodemLoader {
public:
    static constexpr uint32_t kEntry = 0x20002000u;

    SimXmodemLoader(SimSerialBootloader& line, SimTarget& target);

    // Test side; thread-safe.
    void addFault(const SimLoaderFault& fault);
    void setWrongDigest(bool on);   // flip the first digest byte
    void clearFaults();
    int verifyResult() const;       // last 22 r from the host, -1 before any
    int lineBaud() const;           // the rate set by 05 (0 before any)
    int frameSize() const;
    int blocksWritten() const;      // blocks acknowledged and written
    int blockSends() const;         // block frames received, repeats included
    bool endOfTransfer() const;     // 04 seen since the loader started
    int erasedSectors() const;

    // Serving thread (SimSerialBootloader).
    void enter();                   // the loader starts: fresh state, faults kept
    void serve(uint8_t first);      // one frame that began with first

private:
    void handleErase();
    void handleBaud();
    void handleFrameSize();
    void handleBlock(uint8_t type);
    void handleDigest();
    void handleVerify();
    uint32_t address24(const uint8_t* b) const;
    // The fault for this block send, if any.
    bool takeFault(SimLoaderFaultKind* kind);

    SimSerialBootloader& line_;
    SimTarget& target_;

    mutable std::mutex mutex_;
    struct Armed { SimLoaderFault fault; int seen = 0; int used = 0; };
    std::vector<Armed> faults_;
    bool wrongDigest_ = false;

    std::atomic<int> verify_{-1};
    std::atomic<int> baud_{0};
    std::atomic<int> frame_{0};
    std::atomic<int> written_{0};
    std::atomic<int> sends_{0};
    std::atomic<bool> eot_{false};
    std::atomic<int> erased_{0};
    uint8_t expectedSeq_ = 1;
};
