#pragma once
// The chip side of the boot loader's command set, for the adapter's SPI and
// I2C slaves. It runs on a thread of its own as plain sequential code; the
// slave in front of it feeds the bytes the host clocks in and takes the
// bytes it has to say. feed() returns only once the boot loader has dealt
// with the bytes, so what it answers is queued before the host's next
// transfer: the slave front decides how busy it looks.
//
// Framings:
// - Spi: every frame starts with 0x5A; the first 0x5A synchronises (ACK).
//   Every ACK is followed by the host's own 0x79, which the engine reads as
//   input (a wrong one abandons the command and is counted). Data replies
//   start with one dummy byte. Read: ACK after the count, then dummy, data,
//   ACK. Go: three ACKs.
// - Iic: no start byte and no synchronisation. Get and Get ID for versions
//   0x22 and 0x24 answer as the I2C host reads them (N counts the version
//   byte; Get ID is four ID bytes without a count). Extended Erase of a page
//   list acknowledges [N-1, XOR] before the pages. Reset 0x22 answers ACK.
//
// Status bytes (ACK / NACK) are marked in the output so a front can put
// busy filler before them.
#include "tools/simchip/SimTarget.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

enum class SimBootFraming { Spi, Iic };

// Where a refusal strikes, counted in the command's own replies: 0 the reply
// to the command bytes, 1 the next reply, and so on.
struct SimBootNack {
    int commandCode = -1;  // -1: any command
    int replyIndex = 0;
    int nth = 1;           // the nth matching command from now
};

class SimBootEngine {
public:
    static constexpr uint8_t ACK = 0x79;
    static constexpr uint8_t NACK = 0x1F;
    static constexpr uint8_t START = 0x5A;
    static constexpr uint8_t DUMMY = 0x00;

    struct Out {
        uint8_t byte = 0;
        bool status = false;  // an ACK or NACK
        std::chrono::steady_clock::time_point readyAt{};  // a status waits out the chip's erase time
    };

    SimBootEngine(SimTarget& target, SimBootFraming framing);  // the target outlives the engine
    ~SimBootEngine();
    SimBootEngine(const SimBootEngine&) = delete;
    SimBootEngine& operator=(const SimBootEngine&) = delete;

    // Hands over what the host sent; false when the engine did not settle in 5 s.
    bool feed(const uint8_t* bytes, size_t n);
    bool pop(Out* out);
    bool peek(Out* out) const;
    size_t outputSize() const;

    // Back to the boot loader's start: not synchronised (SPI), nothing queued.
    void reset();

    // Faults: refuse one reply of the next matching command; fall silent.
    void nackNext(SimBootNack nack);
    void setSilent(bool silent);
    // The nth command from now with this code (-1: any) sends byte, not a
    // status, before its first ACK or NACK: a stray byte on the line; or
    // finds the boot loader silent from then on (as setSilent(true)).
    void strayBeforeNext(int commandCode, uint8_t byte = 0x00, int nth = 1);
    void fallSilentFromNext(int commandCode, int nth = 1);
    // The next times Get ID announces 0xFF ID bytes (short-ID I2C versions:
    // ends in 0x00 where the closing ACK belongs).
    void garbleNextId(int times = 1);
    // Drops the reply bytes not yet taken (an I2C write transaction does).
    void dropOutput();

    bool synchronised() const { return m_synced.load(); }
    bool jumped() const { return m_jumped.load(); }
    uint32_t jumpAddress() const { return m_jumpAddress.load(); }
    int echoErrors() const { return m_echoErrors.load(); }
    int lastCommand() const { return m_lastCommand.load(); }
    uint64_t commandCount() const { return m_commandCount.load(); }

private:
    struct Stop {};
    struct Abandon {};

    void run();
    void serveOne();
    uint8_t rx();
    void rxExact(uint8_t* out, size_t n);
    void tx(const std::vector<uint8_t>& bytes);  // data, behind the SPI dummy byte
    void ack();                                  // ACK, and on SPI the host's echo
    [[noreturn]] void nack();                    // NACK and abandon the command
    void status(uint8_t byte);
    bool refuseNow();                            // a nackNext fault is due at this reply
    void gate();                                 // refuses before an effect when the next reply is due to

    uint32_t readAddress();                      // 4 bytes and XOR; NACK on a bad checksum
    void handleGet();
    void handleGetId();
    void handleRead();
    void handleWrite();
    void handleGo();
    void handleErase();
    void handleExtendedErase();
    void handleWriteProtect();
    void handleTwoAck(uint8_t code);
    bool specialErase(uint16_t code);

    SimTarget& m_target;
    const SimBootFraming m_framing;

    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<uint8_t> m_in;
    std::deque<Out> m_out;
    bool m_idle = false;
    bool m_stop = false;
    bool m_reset = false;
    std::vector<SimBootNack> m_nacks;
    struct CodeFault {
        int code;      // -1: any command
        int left;      // matching commands until it fires, this one included
        uint8_t byte;  // the stray byte
        bool silence;  // falls silent instead
    };
    std::vector<CodeFault> m_strays;
    int m_garbleId = 0;

    std::atomic<bool> m_silent{false};
    std::atomic<bool> m_synced{false};
    std::atomic<bool> m_jumped{false};
    std::atomic<uint32_t> m_jumpAddress{0};
    std::atomic<int> m_echoErrors{0};
    std::atomic<int> m_lastCommand{-1};
    std::atomic<uint64_t> m_commandCount{0};

    // Engine thread only.
    int m_replyIndex = 0;
    int m_nackAt = -1;  // reply index refused in the current command
    int m_strayNow = -1; // stray byte due before the current command's first status

    std::thread m_thread;
};
