#pragma once
// CAN and LIN boot loaders behind the simulated adapter's CAN FD and LIN
// channels, each speaking the chip side of its framing to a SimTarget.
//
// SimCanSlave (module CAN FD): a frame's identifier is the command. Answers
// are queued as received frames that the host takes one by one (receive one
// frame): ACK/NACK are one-byte frames, data come in frames of up to 8
// bytes. The slave hears only while the adapter's bit timing matches its
// own rate (125 kbit/s after reset); the set-rate command moves it, and its
// second ACK follows once the adapter is reconfigured to the new rate. While
// the chip erases (SimTarget::setEraseTimePerPage) no answer comes. Once it
// has taken a write's address it takes the next frames' data as the block,
// whatever their identifier (an empty frame adds nothing), until the block
// and its checksum are complete.
//
// SimLinSlave (module LIN): every frame the adapter sends comes back as its
// echo; a request frame gets the slave's next response (ACK 0x79, NACK 0x1F
// or data) with the enhanced checksum. Its rate starts at 19200 baud. It
// answers a command's responses in order and takes no new frame until the
// host has asked for them all: a frame published before then is lost. A
// frame with another identifier ends a write or erase waiting for its data.
#include "tools/simchip/SimTarget.h"
#include "tools/simchip/adapter_sim/SimAdapterBackend.h"
#include "tools/simchip/adapter_sim/SimAdapterSlaves.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <vector>

class SimCanSlave : public SimAdapterChannel, public SimSlaveFaults {
public:
    explicit SimCanSlave(SimTarget& target);
    SimAdapterReply handle(const SimAdapterRequest& request) override;

    // Faults.
    void nackNext(int identifier, int nth = 1);  // the nth command with it from now is refused at once
    void setSilentFinal(bool silent);       // erase and write never send their closing answer
    void setIdCountOverride(int count);     // Get ID announces this count (-1: the real one)
    void garbleNextId(int times = 1);       // the next times Get ID announces 0xFF ID bytes
    // The nth command with it from now (-1: any) gets a one-byte frame with
    // byte before its first answer, a stray frame on the bus; or finds the
    // chip silent from then on (as setSilent(true)).
    void strayBeforeNext(int identifier, uint8_t byte = 0x00, int nth = 1);
    void fallSilentFromNext(int identifier, int nth = 1);
    void setSilent(bool silent);            // hears nothing at all
    // The chip restarts its boot loader: default rate, nothing pending.
    void reset();

    int rate() const { return m_rate.load(); }
    int adapterRate() const;
    bool jumped() const { return m_jumped.load(); }
    // Frames of each kind the slave heard, to prove what the host sent.
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> heard() const;

private:
    struct Frame {
        uint32_t id;
        std::vector<uint8_t> data;
        std::chrono::steady_clock::time_point readyAt;  // the chip's erase time
    };
    void onFrame(uint32_t id, const std::vector<uint8_t>& data);   // under m_mutex
    void answer(uint32_t id, std::vector<uint8_t> data);          // under m_mutex
    void ack(uint32_t id) { answer(id, {0x79}); }
    void nack(uint32_t id) { answer(id, {0x1F}); }
    bool takeNack(uint32_t id);
    void finishWrite();
    void finishErase();

    SimTarget& m_target;
    mutable std::mutex m_mutex;
    std::deque<Frame> m_toHost;
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> m_heard;
    std::vector<std::pair<int, int>> m_nacks;  // identifier, matching commands until it fires
    std::atomic<int> m_rate{125000};
    int m_adapterRate = 0;
    bool m_secondRateAck = false;
    bool m_silentFinal = false;
    bool m_silent = false;
    int m_idCount = -1;
    int m_garbleId = 0;
    struct CodeFault {
        int code;      // -1: any command
        int left;      // matching commands until it fires, this one included
        uint8_t byte;  // the stray frame's byte
        bool silence;  // falls silent instead
    };
    std::vector<CodeFault> m_strays;
    int m_strayNow = -1;  // due before the current command's first answer
    std::atomic<bool> m_jumped{false};

    enum class State { Idle, WriteData, ErasePages } m_state = State::Idle;
    uint32_t m_address = 0;
    size_t m_expect = 0;
    std::vector<uint8_t> m_collected;
    std::vector<uint32_t> m_pages;
};

class SimLinSlave : public SimAdapterChannel, public SimSlaveFaults {
public:
    explicit SimLinSlave(SimTarget& target);
    SimAdapterReply handle(const SimAdapterRequest& request) override;

    // Faults.
    void echoLengthMismatchNext(int identifier);  // the next publish frame's echo shows another length
    // The nth request with it from now (1: the next) gets no answer.
    void dropResponseNext(int identifier, int nth = 1);
    void corruptChecksumNext();                   // the next response carries a wrong checksum
    void garbleNextId(int times = 1);             // the next times Get ID's ID response has a wrong checksum
    // The nth command with it from now (-1: any) gets the response bytes
    // before its first response, a stray answer on the bus; is refused
    // (NACK) at once; or finds the chip silent from then on.
    void strayResponseNext(int identifier, std::vector<uint8_t> bytes = {0x00}, int nth = 1);
    void nackNext(int identifier, int nth = 1);
    void fallSilentFromNext(int identifier, int nth = 1);
    void setSilent(bool silent);                  // no response to anything

    int rate() const { return m_rate.load(); }
    bool jumped() const { return m_jumped.load(); }
    int dataFramesSeen() const { return m_dataFrames.load(); }
    // Publish frames the slave heard (identifier, data), in order.
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> heard() const;

    static uint8_t checksum(const uint8_t* data, size_t n, uint8_t identifier);

private:
    struct Response {
        std::vector<uint8_t> bytes;
        int newRate = 0;  // the slave moves to this rate once the response is out
        bool badChecksum = false;
    };
    void onPublish(uint8_t pid, const std::vector<uint8_t>& data);  // under m_mutex
    void respond(std::vector<uint8_t> bytes, int newRate = 0) { m_responses.push_back({std::move(bytes), newRate}); }

    SimTarget& m_target;
    mutable std::mutex m_mutex;
    std::deque<std::vector<uint8_t>> m_received;  // what the adapter holds for the host, adapter order
    std::deque<Response> m_responses;
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> m_heard;
    std::vector<int> m_echoMismatch;
    std::vector<std::pair<int, int>> m_dropResponse;  // identifier, requests still to let through + 1
    bool m_corruptChecksum = false;
    int m_garbleId = 0;
    enum class Fault { Stray, Nack, Silence };
    struct CodeFault {
        int code;  // -1: any command
        int left;  // matching commands until it fires, this one included
        std::vector<uint8_t> bytes;
        Fault fault;
    };
    std::vector<CodeFault> m_strays;
    bool m_silent = false;
    std::atomic<int> m_rate{19200};
    int m_adapterRate = 0;
    std::atomic<bool> m_jumped{false};
    std::atomic<int> m_dataFrames{0};

    enum class State { Idle, WriteData, ErasePages } m_state = State::Idle;
    uint32_t m_address = 0;
    size_t m_expect = 0;
    std::vector<uint8_t> m_collected;
    std::vector<uint32_t> m_pages;
};
