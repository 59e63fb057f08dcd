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
// the chip erases (SimTarget::setEraseTimePerPage) no answer comes.
//
// SimLinSlave (module LIN): every frame the adapter sends comes back as its
// echo; a request frame gets the slave's next response (ACK 0x79, NACK 0x1F
// or data) with the enhanced checksum. Its rate starts at 19200 baud.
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
    void nackNext(int identifier);          // the next command with it is refused at once
    void setSilentFinal(bool silent);       // erase and write never send their closing answer
    void setIdCountOverride(int count);     // Get ID announces this count (-1: the real one)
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
    std::vector<int> m_nacks;
    std::atomic<int> m_rate{125000};
    int m_adapterRate = 0;
    bool m_secondRateAck = false;
    bool m_silentFinal = false;
    bool m_silent = false;
    int m_idCount = -1;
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
