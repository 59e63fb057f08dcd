/*
 * Plays the bridge on its own thread from construction to destruction. serve() builds a
 * transaction from the bytes next() hands it, logs it, and sends the scripted answer if it was a
 * read. The test thread uses script() and seen(), which share the answers and the log with the
 * serving thread under m_mutex. m_buf and m_pos belong to the serving thread alone and need no
 * lock.
 */
#pragma once
// The far end of a serial-to-I2C bridge for protocol tests: reads the bridge
// frames the host sends on a pseudo-terminal, records each transaction, and
// answers the read transactions, in order, from a script (a missing answer is
// a silent bridge; a short one a short read).
#include "tests/link/PtyPair.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <poll.h>
#include <string>
#include <thread>
#include <vector>

class ScriptedBridge {
public:
    using Bytes = std::vector<unsigned char>;
    struct Transaction {
        bool read = false;
        Bytes bytes;  // written data
        int length = 0;  // bytes asked for
        // A read is compared by its length and a write by its bytes, so an expected write can
        // leave length at 0.
        bool operator==(const Transaction& o) const
        {
            return read == o.read && (read ? length == o.length : bytes == o.bytes);
        }
    };

    ScriptedBridge() : m_thread([this] { serve(); }) {}
    // The thread uses the members, so it must be joined before they are destroyed. It sees the
    // flag after at most one 20 ms poll when the line is idle.
    ~ScriptedBridge()
    {
        m_stop = true;
        m_thread.join();
    }
    ScriptedBridge(const ScriptedBridge&) = delete;
    ScriptedBridge& operator=(const ScriptedBridge&) = delete;

    bool ok() const { return m_pty.ok(); }
    std::string path() const { return m_pty.path(); }

    // Also forgets the transactions seen so far, so call it before the host starts to send. The
    // count of bad frames carries on.
    void script(std::vector<Bytes> answers)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_answers.assign(answers.begin(), answers.end());
        m_seen.clear();
    }
    std::vector<Transaction> seen()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_seen;
    }
    // Frames that did not parse.
    int bad() const { return m_bad; }

private:
    // Blocks until a byte is there and returns false only when the bridge is stopping, so serve()
    // treats false as the end.
    bool next(unsigned char* b)
    {
        while (!m_stop) {
            if (m_pos < m_buf.size()) {
                *b = m_buf[m_pos++];
                return true;
            }
            pollfd p{m_pty.master(), POLLIN, 0};
            if (poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN))
                continue;
            unsigned char tmp[4096];
            const ssize_t n = ::read(m_pty.master(), tmp, sizeof tmp);
            if (n > 0) {
                m_buf.assign(tmp, tmp + n);
                m_pos = 0;
            }
        }
        return false;
    }
    void serve()
    {
        unsigned char b = 0;
        while (next(&b)) {
            // Finds the next frame by dropping bytes until an 'S'. Each dropped byte counts as one
            // bad frame.
            if (b != 'S') {
                ++m_bad;
                continue;
            }
            unsigned char addr, hi, lo, stop;
            if (!next(&addr) || !next(&hi) || !next(&lo))
                return;
            Transaction t;
            // The lowest bit is the direction and the upper seven are the address: 0x70 writes to
            // 0x38, 0x71 reads from it.
            t.read = (addr & 1) != 0;
            // High byte first: 0x01 0x04 is 260 bytes.
            t.length = hi << 8 | lo;
            // A wrong address is counted, but the frame is still read to its end, so the stream
            // stays in step.
            if (addr >> 1 != 0x38)
                ++m_bad;
            if (!t.read) {
                t.bytes.resize(static_cast<size_t>(t.length));
                for (unsigned char& c : t.bytes)
                    if (!next(&c))
                        return;
            }
            if (!next(&stop))
                return;
            if (stop != 'P')
                ++m_bad;
            Bytes answer;
            bool answered = false;
            {
                // The transaction is logged before its answer goes out, so a host that has its
                // answer will find the read in seen(). A write gets no answer, so its entry may
                // appear a little after the host has sent it.
                std::lock_guard<std::mutex> lock(m_mutex);
                m_seen.push_back(t);
                if (t.read && !m_answers.empty()) {
                    answer = m_answers.front();
                    m_answers.pop_front();
                    answered = true;
                }
            }
            // An empty answer has been taken from the script but sends nothing, which makes just
            // this one read silent.
            if (answered && !answer.empty())
                m_pty.send(answer);
        }
    }

    PtyPair m_pty;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_bad{0};
    std::mutex m_mutex;
    std::deque<Bytes> m_answers;
    std::vector<Transaction> m_seen;
    Bytes m_buf;
    size_t m_pos = 0;
    std::thread m_thread;  // last: starts once everything else is built
};
