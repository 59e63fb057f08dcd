/*
 * Simulates a boot loader that takes one command byte at a time and erases, programs and hashes a
 * SimTarget over a SimSerialBootloader line. enter() resets the session, then serve() gets each
 * command's first byte and its handler reads the rest. Blocks must arrive in sequence, counted by
 * expectedSeq_, which enter() and an accepted baud change set back to 1. Tests arm faults that
 * spoil blocks or the digest; these sit under mutex_ and outlive enter(), while the result getters
 * read their fields without that lock.
 */
#include "tools/simchip/SimXmodemLoader.h"

#include "tools/simchip/SimSerialBootloader.h"
#include "tools/simchip/SimTarget.h"

#include <openssl/evp.h>

#include <algorithm>

namespace {

constexpr uint8_t kAck = 0x06;
constexpr uint8_t kNak = 0x15;
constexpr uint8_t kCan = 0x18;
constexpr uint8_t kAlive = 0x79;
constexpr uint32_t kSector = 4096;

} // namespace

SimXmodemLoader::SimXmodemLoader(SimSerialBootloader& line, SimTarget& target) : line_(line), target_(target) {}

void SimXmodemLoader::addFault(const SimLoaderFault& fault)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The two zeros are the fault's own counters, so nth counts from the block after arming.
    faults_.push_back({fault, 0, 0});
}

void SimXmodemLoader::setWrongDigest(bool on)
{
    std::lock_guard<std::mutex> lock(mutex_);
    wrongDigest_ = on;
}

void SimXmodemLoader::clearFaults()
{
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.clear();
    wrongDigest_ = false;
}

int SimXmodemLoader::verifyResult() const { return verify_; }
int SimXmodemLoader::lineBaud() const { return baud_; }
int SimXmodemLoader::frameSize() const { return frame_; }
int SimXmodemLoader::blocksWritten() const { return written_; }
int SimXmodemLoader::blockSends() const { return sends_; }
bool SimXmodemLoader::endOfTransfer() const { return eot_; }
int SimXmodemLoader::erasedSectors() const { return erased_; }

void SimXmodemLoader::enter()
{
    // No received byte can be -1, so it means no verify byte has come since enter().
    verify_ = -1;
    baud_ = 0;
    frame_ = 0;
    written_ = 0;
    sends_ = 0;
    eot_ = false;
    erased_ = 0;
    expectedSeq_ = 1;
}

// Advances every armed fault on each block, but only the first due one fires and uses up a send.
// With nth 3 and sends 2 a lone fault hits the third and fourth blocks; sends of 0 or less never
// runs out.
bool SimXmodemLoader::takeFault(SimLoaderFaultKind* kind)
{
    std::lock_guard<std::mutex> lock(mutex_);
    bool hit = false;
    for (Armed& a : faults_) {
        ++a.seen;
        const bool due = a.seen >= a.fault.nth && (a.fault.sends <= 0 || a.used < a.fault.sends);
        if (due && !hit) {
            ++a.used;
            *kind = a.fault.kind;
            hit = true;
        }
    }
    return hit;
}

// The host sends only the low 24 bits; the top byte comes from the flash base. With base
// 0x08000000, bytes 00 10 00 give 0x08001000.
uint32_t SimXmodemLoader::address24(const uint8_t* b) const
{
    const uint32_t high = target_.config().flashBase & 0xFF000000u;
    return high | uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16;
}

void SimXmodemLoader::serve(uint8_t first)
{
    switch (first) {
    case 0x75: line_.tx({kAlive}); break;
    case 0x17: handleErase(); break;
    case 0x05: handleBaud(); break;
    case 0x07: handleFrameSize(); break;
    case 0x01:
    case 0x02: handleBlock(first); break;
    case 0x04:
        eot_ = true;
        line_.tx({kAck});
        break;
    case 0x21: handleDigest(); break;
    case 0x22: handleVerify(); break;
    default: break; // the host's 0x06 after a cancel, its 0x18s, line noise
    }
}

void SimXmodemLoader::handleErase()
{
    uint8_t b[6];
    line_.rxExact(b, 6);
    const uint32_t start = address24(b + 1);
    const uint32_t count = uint32_t(b[4]) | uint32_t(b[5]) << 8;
    // Computed in 64 bits so that a large count cannot wrap past the range check.
    const uint64_t end = uint64_t(start) + uint64_t(count) * kSector;
    const SimChipConfig cfg = target_.config();
    bool ok = b[0] == 0x00 && start % kSector == 0 && start >= cfg.flashBase
              && end <= uint64_t(cfg.flashBase) + cfg.flashSize;
    std::vector<uint32_t> pages;
    for (uint32_t p = 0; ok && p < target_.pageCount(); ++p) {
        uint32_t a = 0, s = 0;
        // Picks pages overlapping [start, end). Start 0x08001000 and count 2 end at 0x08003000,
        // which is pages 4 to 11 at 1 KB each.
        if (target_.pageRange(p, &a, &s) && a < end && uint64_t(a) + s > start) {
            // A page reaching outside the sectors would erase more than asked.
            if (a < start || uint64_t(a) + s > end)
                ok = false;
            pages.push_back(p);
        }
    }
    if (ok && !pages.empty())
        ok = target_.erasePages(pages);
    if (ok) {
        // Counts 4096-byte sectors as requested, not chip pages.
        erased_ += int(count);
        line_.waitChipIdle();  // the erase time of the chip's pages
    }
    line_.tx({ok ? kAck : kNak});
}

void SimXmodemLoader::handleBaud()
{
    uint8_t b[4];
    line_.rxExact(b, 4);
    const uint32_t baud = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    if (baud == 0 || baud > 16000000u) {
        line_.tx({kNak});
        return;
    }
    // Recorded before the acknowledge: a host that has it may ask at once.
    baud_ = int(baud);
    line_.tx({kAck});
    // The acknowledge leaves at the old rate; everything after runs at the new one.
    if (line_.baudRate() > 0)
        line_.setBaudRate(int(baud));
    expectedSeq_ = 1;
}

void SimXmodemLoader::handleFrameSize()
{
    const uint8_t n = line_.rx();
    if (n == 0) {
        line_.tx({kNak});
        return;
    }
    // A byte of 4 gives 1024-byte blocks for type 0x02; type 0x01 stays at 128.
    frame_ = int(n) * 256;
    line_.tx({kAck});
}

void SimXmodemLoader::handleBlock(uint8_t type)
{
    const size_t n = type == 0x01 ? 128 : size_t(frame_.load());
    if (n == 0) {
        line_.tx({kNak});
        return;
    }
    // Seven bytes surround the data: sequence, its inverse, four of address and a closing sum. The
    // sum covers address and data only.
    std::vector<uint8_t> block(n + 7);
    line_.rxExact(block.data(), block.size());
    ++sends_;
    const uint8_t seq = block[0];
    const uint8_t inv = block[1];
    uint8_t sum = 0;
    for (size_t i = 2; i < n + 6; ++i)
        sum = uint8_t(sum + block[i]);
    SimLoaderFaultKind fault;
    // Taken after the whole block is read, so no leftovers are served as commands. Kinds other
    // than Nack and Cancel answer nothing, and expectedSeq_ stays put, so the same block can be
    // resent.
    if (takeFault(&fault)) {
        if (fault == SimLoaderFaultKind::Nack)
            line_.tx({kNak});
        else if (fault == SimLoaderFaultKind::Cancel)
            line_.tx({kCan});
        return;
    }
    if (uint8_t(seq ^ inv) != 0xFF || sum != block[n + 6]) {
        line_.tx({kNak});
        return;
    }
    // The cast handles wrap-around: when 0 is expected, the repeat is 255.
    if (seq == uint8_t(expectedSeq_ - 1)) {
        line_.tx({kAck}); // a repeat of the block already written
        return;
    }
    if (seq != expectedSeq_) {
        line_.tx({kNak});
        return;
    }
    const uint32_t address =
        uint32_t(block[2]) | uint32_t(block[3]) << 8 | uint32_t(block[4]) << 16 | uint32_t(block[5]) << 24;
    // Trailing 0xFF change nothing on flash: the fill past the image may run past the end.
    size_t len = n;
    while (len > 0 && block[6 + len - 1] == 0xFF)
        --len;
    // A block of only 0xFF skips the write but still advances the sequence.
    if (len > 0 && target_.hostWrite(address, block.data() + 6, len) != SimAccess::Ok) {
        line_.tx({kNak});
        return;
    }
    ++expectedSeq_;
    ++written_;
    line_.tx({kAck});
}

void SimXmodemLoader::handleDigest()
{
    uint8_t b[7];
    line_.rxExact(b, 7);
    const uint32_t address = address24(b);
    const uint32_t length = uint32_t(b[3]) | uint32_t(b[4]) << 8 | uint32_t(b[5]) << 16;
    std::vector<uint8_t> bytes(length);
    // Length 0 skips the read and hashes no bytes.
    if (b[6] != 0x02 || (length > 0 && target_.hostRead(address, bytes.data(), length) != SimAccess::Ok)) {
        line_.tx({kNak});
        return;
    }
    std::vector<uint8_t> digest(32);
    unsigned int out = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &out, EVP_sha256(), nullptr) != 1 || out != 32) {
        line_.tx({kNak});
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (wrongDigest_)
            digest[0] ^= 0x5A;
    }
    line_.tx(digest);
}

// Only stores the host's byte; nothing is sent back.
void SimXmodemLoader::handleVerify()
{
    verify_ = line_.rx();
}
