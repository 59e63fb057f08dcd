#pragma once
// The serial boot loader of a SimTarget, served on the master side of a
// pseudo-terminal so the host's real termios path runs against it.
//
// How a test starts a simulated chip and connects to it:
//     SimTarget chip;                          // or SimTarget chip(config)
//     SimSerialBootloader bl(chip);
//     std::string err;
//     ASSERT_TRUE(bl.start(&err)) << err;
//     std::string path = bl.slavePath();       // e.g. "/dev/pts/7": open it as the serial port
//     ... talk to it (sync 0x7F first) ...
//     bl.stop();                               // also done by the destructor
//
// The slave is set to raw mode when it is made; the host may open, close and
// reopen it while the front end runs. One front end serves one chip; several
// may run at once, each on its own pseudo-terminal and thread.
//
// Wire behaviour (the chip side of the host's serial boot-loader protocol):
// - Until the sync byte 0x7F arrives every byte is ignored; 0x7F is answered
//   with ACK 0x79. Once synchronised, a lone 0x7F is the first byte of a
//   command: nothing is answered until the next byte comes, and then the pair
//   is refused with NACK (the host reads that as "already synchronised").
// - A command is its code and the complement; a wrong complement, a code not
//   in SimChipConfig::commands, or a refused step answers NACK 0x1F and the
//   chip waits for the next command.
// - Get 00: ACK, N (number of codes), version, N codes, ACK.
//   Get Version 01: ACK, version, 0x00, 0x00, ACK.
//   Get ID 06: ACK, N (number of ID bytes, not N - 1), the ID bytes, ACK.
// - Read 11: ACK; address + XOR: ACK when the start is readable; N-1 and its
//   complement: ACK and the N bytes, NACK when any byte is unmapped.
// - Write 31: ACK; address + XOR: ACK when the start is mapped; N-1, N bytes,
//   XOR of all: ACK once written (pad bytes included), NACK on a bad checksum
//   or when any byte is unmapped, read-only or write-protected (nothing is
//   written then).
// - Erase 43: FF 00 mass erase, or N-1, N page bytes, XOR. Extended Erase 44:
//   FFFF mass, FFFE bank 0, FFFD bank 1, FFFC RRAM, FFFB flash + data flash,
//   FFFA data flash (each + XOR of its two bytes), or N-1 (16 bits), N 16-bit
//   pages, XOR of all. NACK, nothing erased, for a page out of range, a page
//   that is write-protected, a reserved code (FFF0-FFF9) or memory the chip
//   does not have.
// - Write Protect 63 (CNVM 65): N-1, N group numbers, XOR: ACK, then the
//   groups' WRP bits are clear. Write Unprotect 73 (CNVM 75): ACK, ACK.
// - Read Memory 11, Write Memory 31 and Go 21 are refused at the command while
//   the chip is read-protected; so are the erases and Write Protect/Unprotect.
//   Readout Protect 82 (ACK, ACK) is refused when already protected; Readout
//   Unprotect 92 (ACK, ACK) always runs (mass erase, SPC back to unprotected).
//   With singleAckProtection, 82, 92, 73 and 75 answer only the first ACK.
//   The chip does not reset after these; it stays synchronised.
// - Go 21: ACK; address + XOR: ACK when it lies in flash or SRAM, then the
//   chip leaves its boot loader and answers nothing until reset().
// - A Go to 0x20002000 starts the Xmodem loader (SimXmodemLoader.h) on the
//   same line, 8N1, until reset().
// - OSPI commands 08, 81 and 84 (when listed in SimChipConfig::commands) and
//   Read/Write at the OSPI windows reach the external flash (SimOspiFlash.h).
// - Every change (sync, memory, protection, jump) is made before the reply
//   that reports it goes out, so a test may look at the chip as soon as it has
//   read the reply. An erase's reply waits out the chip's erase time
//   (SimTarget::setEraseTimePerPage), so does the Xmodem loader's.
#include "tools/simchip/SimOspiFlash.h"
#include "tools/simchip/SimTarget.h"
#include "tools/simchip/SimXmodemLoader.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Where in a command a fault strikes. The sync byte counts as command 0x7F.
enum class SimStep {
    AfterCommand, // the reply to the command bytes (the sync reply for 0x7F)
    AfterAddress, // the reply to the address (Read, Write, Go)
    AfterData,    // the reply to the count / data / page list / checksum, or
                  // the second ACK of 82, 92, 73, 75; for Get, Get Version and
                  // Get ID the data after the first ACK
};

enum class SimFaultAction {
    Nack,      // answer NACK instead, abandon the command (nothing is changed)
    Silence,   // send the first keepBytes bytes of the reply, then answer nothing until reset() or clearFaults()
    StrayByte, // send `bytes` (default 0x00) before the normal reply
    DropLine,  // send the first keepBytes bytes of the reply, wait until the host has read them,
               // then close the master: the line is gone
    Garbage,   // send `bytes` (default 0xA5 0x5A 0xC3) instead of the reply, abandon the command
    Late,      // send the normal reply delayMs late (the chip was slow; it is otherwise in step)
    Repeat,    // send the normal reply twice in a row (an echo, a retransmission)
};

// A fault fires at most once per matching command, at its step; when that
// command never reaches the step (refused earlier), the fault is used up.
// A NACK instead of the sync ACK still synchronises the chip; garbage does not.
struct SimFault {
    SimFaultAction action = SimFaultAction::Nack;
    SimStep step = SimStep::AfterCommand;
    int commandCode = -1;  // only commands with this code (0x7F: the sync byte); -1: any command
    int nth = 1;           // the nth matching command from when the fault was added (1: the next one); 0: every one
    std::vector<uint8_t> bytes; // StrayByte / Garbage bytes; empty: the default given above
    int keepBytes = 0;     // Silence / DropLine: reply bytes still sent first
    int delayMs = 0;       // Late: how long the reply waits
};

class SimSerialBootloader {
public:
    explicit SimSerialBootloader(SimTarget& target); // the target must outlive this object
    ~SimSerialBootloader();                           // stop()
    SimSerialBootloader(const SimSerialBootloader&) = delete;
    SimSerialBootloader& operator=(const SimSerialBootloader&) = delete;

    // Makes a fresh pseudo-terminal and serves it on a new thread; the chip
    // starts in its boot loader, not synchronised. False with a reason when
    // the pseudo-terminal cannot be made or it is already running.
    bool start(std::string* error = nullptr);
    // Ends the thread and closes the master; never blocks on the host. Safe to
    // call at any time and more than once; start() may follow.
    void stop();
    bool isRunning() const;
    std::string slavePath() const;                    // empty before start()

    // Chip reset. bootLoader true: back in the boot loader, not synchronised,
    // pending input discarded. bootLoader false models a reset with the boot
    // pin low: the application runs and the serial line stays silent. Returns
    // once the serving thread has taken the reset. (SimBootWiring calls this
    // when the host's DTR/RTS move the chip's reset pin.)
    void reset(bool bootLoader = true);
    bool inBootLoader() const;                        // false after Go or reset(false)
    bool isSynchronised() const;
    bool hasJumped() const;                           // Go was executed since the last reset
    uint32_t jumpAddress() const;                     // address of the last Go
    uint64_t commandCount() const;                    // command frames seen (sync included)
    int lastCommand() const;                          // code of the last command frame, -1 before any
    // Every byte the host put on the line since it was made or clearHeard(), in
    // order, whether the chip made sense of it or not.
    std::vector<uint8_t> heard() const;
    void clearHeard();

    // Line pacing: every byte costs 11 bit-times (8E1) each way. A reply
    // starts once the command's last byte would have arrived and its last
    // byte reaches the host when it would have on the wire. 0: off (the default).
    void setBaudRate(int baud);
    int baudRate() const;

    // Fault injection; may be changed while running.
    void addFault(const SimFault& fault);
    void clearFaults();                               // also ends a Silence
    void nackNthCommand(int n);                       // shorthand: refuse the nth command from now at its command bytes
    void fallSilentFromCommand(int n);                // shorthand: no reply from the nth command from now on
    bool lineDropped() const;                         // a DropLine fault closed the master; it stays
                                                      // closed until stop() and start() (a new path)

    SimXmodemLoader& loader() { return loader_; }     // faults and what the loader saw
    bool loaderRunning() const { return loaderActive_; }
    SimOspiFlash& ospi() { return ospi_; }

private:
    friend class SimXmodemLoader;
    struct Abort {}; // unwinds the serving thread's current frame (stop, reset)

    void run();
    void serveOne();
    // Byte I/O on the serving thread; throw Abort on stop or reset.
    uint8_t rx();
    void rxExact(uint8_t* out, size_t n);
    void tx(const std::vector<uint8_t>& bytes);
    void sendRaw(const uint8_t* bytes, size_t n);
    short waitFor(short events, int64_t deadlineNs);
    void paceUntil(int64_t deadlineNs);
    int64_t byteTimeNs() const;
    void checkInterrupts();
    // Holds the serving thread until the chip's erase time has passed.
    void waitChipIdle();
    bool takeReset();
    void applyResetState(bool bootLoader);
    void drainInput();
    void noteHeard(const uint8_t* bytes, size_t n);
    void dropLine();
    // Sends the reply of one step unless an armed fault takes it; effect (the
    // command's work) runs only when the reply goes out whole, and its failure
    // turns the reply into NACK. True when the command goes on.
    bool reply(SimStep step, const std::vector<uint8_t>& bytes, const std::function<bool()>& effect = {});
    void beginCommand(uint8_t code);
    int armedAction(SimStep step) const; // action of the fault due at step, -1 for none

    void handleGet();
    void handleGetVersion();
    void handleGetId();
    void handleRead();
    void handleGo();
    void handleWrite();
    void handleErase();
    void handleExtendedErase();
    void handleWriteProtect(bool cnvm);
    void handleTwoAck(uint8_t code);
    void handleOspiConfig(uint8_t code);
    void handleOspiErase();
    bool readAddress(uint32_t* address);
    bool rxChecked(size_t length, uint8_t seed, std::vector<uint8_t>* bytes);

    SimTarget& target_;

    std::mutex lifeMutex_;     // start / stop
    mutable std::mutex mutex_; // faults, reset hand-over, the slave path
    std::condition_variable resetDone_;
    std::vector<SimFault> faults_;
    std::vector<int> faultSeen_;
    std::vector<SimFault> armed_; // faults due in the current command
    uint64_t resetRequests_ = 0;
    uint64_t resetsTaken_ = 0;
    std::vector<uint8_t> heard_;
    uint64_t resetSeen_ = 0;
    bool resetToBootLoader_ = true;
    std::string slavePath_;

    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> silent_{false};
    std::atomic<bool> dropped_{false};
    std::atomic<bool> inBootLoader_{true};
    std::atomic<bool> synced_{false};
    std::atomic<bool> jumped_{false};
    std::atomic<uint32_t> jumpAddress_{0};
    std::atomic<uint64_t> commandCount_{0};
    std::atomic<int> lastCommand_{-1};
    std::atomic<int> baud_{0};
    std::atomic<int> bitsPerByte_{11}; // 8E1 for the boot loader, 8N1 for the loader
    std::atomic<bool> loaderActive_{false};
    SimXmodemLoader loader_{*this, target_};
    SimOspiFlash ospi_;

    // Serving thread only (set up by start()).
    std::vector<uint8_t> commands_;
    uint8_t version_ = 0;
    bool singleAck_ = false;
    int master_ = -1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::vector<uint8_t> inbuf_;
    size_t inpos_ = 0;
    int64_t inbufAt_ = 0;  // when the buffered input was read
    int64_t rxFreeAt_ = 0; // pacing: when the line has delivered the last byte taken
    int64_t txFreeAt_ = 0; // pacing: when the line has sent the last byte written
};
