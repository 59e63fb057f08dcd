/*
 * Stands in for a link under a protocol and keeps one ordered log of what was called. answer()
 * fills the script, Read moves one chunk at a time into m_rx and serves bytes from there, and
 * sent(), count() and timeOuts() are computed from the log on demand. Nothing is locked, so calls
 * and inspection must not overlap across threads.
 */
#pragma once
// A link that records every call and answers reads from a script: each Read
// that finds nothing waiting takes the next scripted chunk (an empty chunk is
// a silent line). Clear drops what waits but never the script.
#include "link/InterfaceAbstract.h"

#include <algorithm>
#include <deque>
#include <vector>

class RecordingLink : public InterfaceAbstract {
public:
    enum Kind { OpenCall, CloseCall, WriteCall, ReadCall, TimeOutCall, ClearCall };
    struct Event {
        Kind kind;
        std::vector<unsigned char> bytes;  // written, or read
        int value;                         // time-out ms, or bytes asked for
    };

    // The counter is optional and must outlive the link, since the destructor writes to it. A test
    // can see from it whether an owner deleted the link, and how often.
    explicit RecordingLink(int* destroyed = nullptr) : m_destroyed(destroyed) {}
    ~RecordingLink() override
    {
        if (m_destroyed)
            ++*m_destroyed;
    }

    std::deque<std::vector<unsigned char>> script;
    std::vector<Event> events;

    void answer(std::vector<std::vector<unsigned char>> chunks)
    {
        for (auto& c : chunks)
            script.push_back(std::move(c));
    }

    bool Open() override
    {
        events.push_back({OpenCall, {}, 0});
        openFlag = 1;
        return true;
    }
    void Close() override
    {
        events.push_back({CloseCall, {}, 0});
        openFlag = 0;
    }
    bool IsLinkHeld() override { return false; }
    bool SetTimeOut(int ms) override
    {
        events.push_back({TimeOutCall, {}, ms});
        return true;
    }
    void Clear() override
    {
        events.push_back({ClearCall, {}, 0});
        m_rx.clear();
    }
    int Write(int len, const uchar* data) override
    {
        // A null buffer returns 0 without leaving an event, so count(WriteCall) does not see the
        // call.
        if (!data)
            return 0;
        events.push_back({WriteCall, std::vector<unsigned char>(data, data + len), len});
        return len;
    }
    int Read(int len, uchar* buf) override
    {
        if (!buf)
            return 0;
        // The next chunk is taken only once the last is used up, so a read does not join two. With
        // chunks {1,2,3} and {4}, reads of 2 bytes return 1 2, then 3, then 4.
        if (m_rx.empty() && !script.empty()) {
            m_rx.assign(script.front().begin(), script.front().end());
            script.pop_front();
        }
        const int n = std::min<int>(len, static_cast<int>(m_rx.size()));
        std::vector<unsigned char> got(m_rx.begin(), m_rx.begin() + n);
        m_rx.erase(m_rx.begin(), m_rx.begin() + n);
        std::copy(got.begin(), got.end(), buf);
        // The event keeps the length asked for beside the bytes returned, so a short read shows as
        // bytes.size() below value.
        events.push_back({ReadCall, got, len});
        return n;
    }

    // Every byte written, in order.
    std::vector<unsigned char> sent() const
    {
        std::vector<unsigned char> out;
        for (const Event& e : events)
            if (e.kind == WriteCall)
                out.insert(out.end(), e.bytes.begin(), e.bytes.end());
        return out;
    }
    int count(Kind k) const
    {
        return static_cast<int>(std::count_if(events.begin(), events.end(), [k](const Event& e) { return e.kind == k; }));
    }
    std::vector<int> timeOuts() const
    {
        std::vector<int> out;
        for (const Event& e : events)
            if (e.kind == TimeOutCall)
                out.push_back(e.value);
        return out;
    }

private:
    int* m_destroyed;
    std::deque<unsigned char> m_rx;
};
