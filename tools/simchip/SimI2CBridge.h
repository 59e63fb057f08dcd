#pragma once
// A serial-to-I2C bridge with a SimTarget's I2C boot loader behind it, served
// on the master side of a pseudo-terminal so the host's real termios path runs.
//
//     SimTarget chip;
//     SimI2CBridge bridge(chip);
//     ASSERT_TRUE(bridge.start(&err)) << err;
//     open bridge.slavePath() as the serial port ...
//
// Bridge frames (host to bridge):
//   write: 'S' addr8 n-high n-low <n bytes> 'P'   (addr8 even: the 7-bit address << 1)
//   read:  'S' addr8 n-high n-low 'P'             (addr8 odd), answered with n bytes
// With setSingleByteLength(true) the length is one byte. Bytes before an 'S'
// and frames that do not end in 'P' are dropped (badFrames() counts them).
// Every read is answered with exactly n bytes unless a fault says otherwise:
// what the boot loader has queued, then 0xFF (the idle bus) for the rest, and
// only 0xFF when nothing answers at the address (no chip, another address,
// or the chip runs its application after Go).
//
// The boot loader (7-bit address 0x38 by default) takes the bytes of the write
// transactions as one stream; a new write transaction drops reply bytes the
// host left unread. There is no synchronisation byte.
// - Get 00: ACK, N, version, codes, ACK. N counts the codes, and for versions
//   0x22 and 0x24 the version byte too.
// - Get ID 06: versions 0x22 and 0x24: ACK, the first 4 ID bytes, ACK; others:
//   ACK, N (number of ID bytes), the ID bytes, ACK.
// - Read 11, Write 31, Go 21, Erase 43, Readout Protect 82 / Unprotect 92,
//   Write Unprotect 73: as on the serial boot loader (SimSerialBootloader.h).
// - Extended Erase 44: ACK; [high, low, high XOR low]: a special code
//   (FFFF mass, FFFE bank 0, FFFD bank 1) erases and answers ACK; a count
//   N - 1 answers ACK, then takes 2N page bytes and their XOR, erases, ACK.
// - Reset 22: ACK, then the chip restarts in its boot loader.
// Refused steps answer NACK 0x1F and the chip waits for the next command.
#include "tools/simchip/SimTarget.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class SimI2CBridge {
public:
    explicit SimI2CBridge(SimTarget& target);  // the target must outlive this object
    ~SimI2CBridge();                            // stop()
    SimI2CBridge(const SimI2CBridge&) = delete;
    SimI2CBridge& operator=(const SimI2CBridge&) = delete;

    bool start(std::string* error = nullptr);
    void stop();                                // safe at any time, more than once
    std::string slavePath() const;

    void setSingleByteLength(bool on);          // before start()
    void setSlaveAddress(uint8_t address7);     // before start(); 0x38 by default
    // false: no chip answers at the boot loader's address.
    void setChipPresent(bool present);
    // true: the bridge itself answers nothing at all (unpowered, wrong port).
    void setBridgeSilent(bool silent);

    // Faults, counted from the call: the nth command answers NACK to its
    // command bytes; the nth read transaction addressed to the chip returns
    // only keep bytes of those asked for.
    void nackNthCommand(int n);
    void shortenNthRead(int n, int keep);
    // The nth command from now with this code (-1: any) has byte queued
    // before its first reply, as a line that picked up a stray byte; is
    // refused at its command bytes; or finds the chip gone quiet from then
    // on (as setChipPresent(false)).
    void strayBeforeNext(int commandCode, uint8_t byte = 0x00, int nth = 1);
    void nackNext(int commandCode, int nth = 1);
    void fallSilentFromNext(int commandCode, int nth = 1);
    // The next times Get ID replies end in 0x00 where the closing ACK belongs.
    void garbleNextId(int times = 1);
    void clearFaults();

    uint64_t commandCount() const;              // commands seen
    int lastCommand() const;                    // -1 before any
    uint64_t resetCount() const;                // Reset commands taken
    bool hasJumped() const;
    uint32_t jumpAddress() const;
    uint64_t badFrames() const;
    // Every byte the host put on the line since it was made or clearHeard(),
    // frames and all, in order.
    std::vector<uint8_t> heard() const;
    void clearHeard();

private:
    struct Abort {};

    void run();
    void serveOne();
    uint8_t rx();                 // next byte the host wrote to the chip
    void takeFrame();             // one bridge frame from the line
    uint8_t lineByte();           // next byte from the line
    void sendLine(const std::vector<uint8_t>& bytes);
    void queue(const std::vector<uint8_t>& bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
    bool beginCommand(uint8_t code);  // false: refused by a fault (NACK queued)

    void handleGet();
    void handleGetId();
    void handleRead();
    void handleWrite();
    void handleGo();
    void handleErase();
    void handleExtendedErase();
    void handleTwoAck(uint8_t code);
    bool readAddress(uint32_t* address);

    SimTarget& target_;
    std::mutex lifeMutex_;
    mutable std::mutex mutex_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stopRequested_{false};
    std::string slavePath_;

    std::atomic<bool> singleByteLength_{false};
    std::atomic<uint8_t> address7_{0x38};
    std::atomic<bool> present_{true};
    std::atomic<bool> bridgeSilent_{false};
    std::atomic<bool> inBootLoader_{true};
    std::atomic<bool> jumped_{false};
    std::atomic<uint32_t> jumpAddress_{0};
    std::atomic<uint64_t> commandCount_{0};
    std::atomic<int> lastCommand_{-1};
    std::atomic<uint64_t> resets_{0};
    std::atomic<uint64_t> badFrames_{0};
    std::vector<uint8_t> heard_;  // under mutex_

    // Faults (under mutex_): countdowns, 0 when unarmed.
    int nackIn_ = 0;
    int shortIn_ = 0;
    int shortKeep_ = 0;
    struct CodeFault {
        enum Action { Stray, Nack, Silence } action;
        int code;     // -1: any command
        int left;     // matching commands until it fires, this one included
        uint8_t byte; // Stray
    };
    void addCodeFault(CodeFault::Action action, int commandCode, int nth, uint8_t byte);
    std::vector<CodeFault> codeFaults_;
    int garbleId_ = 0;

    // Serving thread only.
    std::vector<uint8_t> commands_;
    uint8_t version_ = 0;
    int master_ = -1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::vector<uint8_t> line_;   // bytes read from the line, not yet parsed
    size_t linePos_ = 0;
    std::deque<uint8_t> in_;      // bytes written to the chip, not yet taken
    std::deque<uint8_t> out_;     // the chip's reply bytes, not yet read
};
