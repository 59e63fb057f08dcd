#pragma once
// The host end of a simulated chip's serial line in these tests: hand-made
// boot-loader frames over the slave side of its pseudo-terminal, and the
// simchip program run as a child process.
#include "tests/common/TestTimeouts.h"
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace simtest {

using Bytes = std::vector<uint8_t>;
constexpr uint8_t ACK = 0x79;
constexpr uint8_t NACK = 0x1F;

inline int64_t nowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

inline Bytes cmd(uint8_t code) { return {code, uint8_t(code ^ 0xFF)}; }

inline Bytes addr(uint32_t a)
{
    Bytes b{uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)};
    b.push_back(uint8_t(b[0] ^ b[1] ^ b[2] ^ b[3]));
    return b;
}

// Count byte, payload and XOR checksum (Write Memory, Erase, Write Protect).
inline Bytes block(const Bytes& payload)
{
    Bytes b{uint8_t(payload.size() - 1)};
    b.insert(b.end(), payload.begin(), payload.end());
    uint8_t x = 0;
    for (uint8_t v : b)
        x ^= v;
    b.push_back(x);
    return b;
}

inline Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The host end: the slave side of the pseudo-terminal.
class Host {
public:
    explicit Host(const std::string& path)
    {
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ >= 0) {
            termios t;
            tcgetattr(fd_, &t);
            cfmakeraw(&t);
            tcsetattr(fd_, TCSANOW, &t);
        }
    }
    ~Host() { close(); }
    void close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    bool ok() const { return fd_ >= 0; }

    void send(const Bytes& b)
    {
        size_t done = 0;
        while (done < b.size()) {
            const ssize_t w = ::write(fd_, b.data() + done, b.size() - done);
            if (w > 0)
                done += size_t(w);
            else if (w < 0 && errno != EAGAIN && errno != EINTR)
                return;
            else {
                pollfd p{fd_, POLLOUT, 0};
                ::poll(&p, 1, 100);
            }
        }
    }
    // Up to n bytes, waiting at most timeoutMs in all; eof set when the line is gone.
    Bytes recv(size_t n, int timeoutMs = -1)
    {
        if (timeoutMs < 0)
            timeoutMs = replyTimeoutMs;
        Bytes out;
        const int64_t end = nowMs() + timeoutMs;
        while (out.size() < n) {
            const int64_t left = end - nowMs();
            if (left <= 0)
                break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, int(left)) <= 0)
                break;
            uint8_t buf[4096];
            const ssize_t r = ::read(fd_, buf, std::min(sizeof buf, n - out.size()));
            if (r > 0)
                out.insert(out.end(), buf, buf + r);
            else if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
                eof = true;
                break;
            }
        }
        return out;
    }
    // Sends a frame and returns the reply of the expected length.
    Bytes xfer(const Bytes& b, size_t replyLen)
    {
        send(b);
        return recv(replyLen);
    }
    // Frames in order, one reply byte each (lastLen for the last); stops at
    // the first reply that is not ACK. The replies concatenated.
    Bytes steps(const std::vector<Bytes>& frames, size_t lastLen = 1)
    {
        Bytes all;
        for (size_t i = 0; i < frames.size(); ++i) {
            Bytes r = xfer(frames[i], 1);
            if (r == Bytes{0x79} && i + 1 == frames.size() && lastLen > 1) {
                const Bytes rest = recv(lastLen - 1);
                r.insert(r.end(), rest.begin(), rest.end());
            }
            all.insert(all.end(), r.begin(), r.end());
            if (r.empty() || r[0] != 0x79)
                break;
        }
        return all;
    }
    // Whatever arrives within a short quiet period (for "nothing comes").
    Bytes quiet(int ms = 150) { return recv(1 << 16, ms); }

    bool eof = false;
    int replyTimeoutMs = kTestTimeoutMs;

private:
    int fd_ = -1;
};

struct Program {
    pid_t pid = -1;
    FILE* out = nullptr;
    std::string firstLine;

    explicit Program(const std::vector<std::string>& args)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            dup2(fds[1], 1);
            ::close(fds[0]);
            ::close(fds[1]);
            std::vector<char*> argv{const_cast<char*>(SIMCHIP_PROGRAM)};
            for (const std::string& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(SIMCHIP_PROGRAM, argv.data());
            _exit(127);
        }
        ::close(fds[1]);
        out = fdopen(fds[0], "r");
        char line[512];
        if (out && fgets(line, sizeof line, out)) {
            firstLine = line;
            if (!firstLine.empty() && firstLine.back() == '\n')
                firstLine.pop_back();
        }
    }
    int finish(int sig = SIGTERM)
    {
        if (pid > 0 && sig)
            kill(pid, sig);
        int status = 0;
        if (pid > 0)
            waitpid(pid, &status, 0);
        pid = -1;
        if (out)
            fclose(out);
        out = nullptr;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ~Program() { finish(); }
};

} // namespace simtest
