#pragma once
// A HID link that records every report written and answers reads from a
// script (one input report per read; an empty entry is "nothing in time").
// Reports in `queued` are already waiting when the next report is written:
// any read takes them first, the scripted answers stay. Reads that
// wait less than a report's time limit are the protocol's looks for reports
// that come shortly after an answer: they take from `later` (an empty entry,
// or none left, is "nothing came").
#include "link/USB2IAP_Interface.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

class RecordingHidLink : public USB2IAP_Interface {
public:
    std::vector<std::vector<unsigned char>> written;
    std::deque<std::vector<unsigned char>> answers;
    std::vector<int> readLimits;
    std::vector<int> readLengths;
    std::deque<std::vector<unsigned char>> queued;
    std::deque<std::vector<unsigned char>> later;
    int queuedTaken = 0;
    bool goneAfterScript = false; // once the answers run out, the device has gone
    int answerDelayMs = 0;        // how long each answer takes (real time)
    std::vector<unsigned char> serial; // UTF-16 bytes of the serial string
    bool serialFails = false;
    bool writeFails = false;

    bool ReadReport(void* buf, int len, unsigned* done, int timeLimitMs) override
    {
        readLimits.push_back(timeLimitMs);
        readLengths.push_back(len);
        *done = 0;
        // What has arrived already comes first.
        std::deque<std::vector<unsigned char>>& from =
            !queued.empty() ? queued : timeLimitMs < kHidReportTimeLimitMs ? later : answers;
        if (from.empty()) {
            if (goneAfterScript && answers.empty())
                m_lost = true;
            return false;
        }
        std::vector<unsigned char> a = from.front();
        from.pop_front();
        if (&from == &answers && answerDelayMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(answerDelayMs));
        if (a.empty())
            return false;
        const size_t n = std::min(size_t(len), a.size());
        std::memcpy(buf, a.data(), n);
        *done = unsigned(n);
        return true;
    }
    bool ReadQueuedReport(void* buf, int len, unsigned* done) override
    {
        *done = 0;
        if (queued.empty())
            return false;
        const std::vector<unsigned char> a = queued.front();
        queued.pop_front();
        ++queuedTaken;
        const size_t n = std::min(size_t(len), a.size());
        std::memcpy(buf, a.data(), n);
        *done = unsigned(n);
        return true;
    }
    bool WriteReport(const void* buf, int len, unsigned* done) override
    {
        const auto* b = static_cast<const unsigned char*>(buf);
        written.emplace_back(b, b + len);
        if (goneAfterScript && answers.empty())
            m_lost = true;
        *done = writeFails || m_lost ? 0 : unsigned(len);
        return !writeFails && !m_lost;
    }
    bool IsRemoved(void* buf, int size) override
    {
        if (serialFails)
            return true;
        std::memset(buf, 0, size_t(size));
        std::memcpy(buf, serial.data(), std::min(serial.size(), size_t(size)));
        return false;
    }
};
