#pragma once
// A pseudo-terminal for link tests: the test plays the far end on the master.
#include "tests/common/TestTimeouts.h"
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

class PtyPair {
public:
    PtyPair()
    {
        char name[256] = {};
        if (openpty(&m_master, &m_slave, name, nullptr, nullptr) == 0) {
            m_path = name;
            fcntl(m_master, F_SETFD, FD_CLOEXEC);
            fcntl(m_slave, F_SETFD, FD_CLOEXEC);
        }
    }
    ~PtyPair()
    {
        closeMaster();
        if (m_slave >= 0)
            ::close(m_slave);
    }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool ok() const { return m_master >= 0 && m_slave >= 0; }
    const std::string& path() const { return m_path; }
    int master() const { return m_master; }
    // The test's own slave descriptor: shares the line with the link under test.
    int slave() const { return m_slave; }

    void closeMaster()
    {
        if (m_master >= 0)
            ::close(m_master);
        m_master = -1;
    }

    bool send(const std::vector<unsigned char>& bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(m_master, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno != EINTR && errno != EAGAIN)
                return false;
            if (n > 0)
                done += static_cast<size_t>(n);
        }
        return true;
    }

    // Reads until count bytes came or timeoutMs passed without one.
    std::vector<unsigned char> receive(size_t count, int timeoutMs = kTestTimeoutMs)
    {
        std::vector<unsigned char> out;
        while (out.size() < count) {
            pollfd p{m_master, POLLIN, 0};
            if (poll(&p, 1, timeoutMs) <= 0)
                break;
            unsigned char buf[512];
            const ssize_t n = ::read(m_master, buf, std::min(sizeof buf, count - out.size()));
            if (n <= 0)
                break;
            out.insert(out.end(), buf, buf + n);
        }
        return out;
    }

    // Waits until the slave side has input waiting (without taking it).
    bool slaveHasInput(int timeoutMs = kTestTimeoutMs)
    {
        pollfd p{m_slave, POLLIN, 0};
        return poll(&p, 1, timeoutMs) > 0;
    }

private:
    int m_master = -1;
    int m_slave = -1;
    std::string m_path;
};
