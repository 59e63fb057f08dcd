#pragma once
// The pseudo-terminal a simulated serial target sits behind, and the pipe
// that wakes its thread to stop.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace simpty {

inline void closeFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

inline void closeAll(int& master, int& wakeRead, int& wakeWrite)
{
    closeFd(master);
    closeFd(wakeRead);
    closeFd(wakeWrite);
}

// Opens a raw, non-blocking pseudo-terminal master and a non-blocking wake
// pipe. On failure whatever was opened is closed and *error names the call
// that failed and why.
inline bool open(int& master, int& wakeRead, int& wakeWrite, std::string* slavePath, std::string* error)
{
    auto fail = [&](const std::string& what) {
        if (error)
            *error = what + ": " + std::strerror(errno);
        closeAll(master, wakeRead, wakeWrite);
        return false;
    };
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0)
        return fail("posix_openpt");
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0)
        return fail("grantpt/unlockpt");
    char name[128];
    if (::ptsname_r(master, name, sizeof name) != 0)
        return fail("ptsname_r");
    // Termios requests on the master act on the slave: raw, so nothing is
    // echoed or translated before the host sets its own mode.
    termios tio;
    if (::tcgetattr(master, &tio) != 0)
        return fail("tcgetattr");
    ::cfmakeraw(&tio);
    if (::tcsetattr(master, TCSANOW, &tio) != 0)
        return fail("tcsetattr");
    const int flags = ::fcntl(master, F_GETFL);
    if (flags < 0 || ::fcntl(master, F_SETFL, flags | O_NONBLOCK) != 0)
        return fail("fcntl");
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC | O_NONBLOCK) != 0)
        return fail("pipe2");
    wakeRead = pipefd[0];
    wakeWrite = pipefd[1];
    *slavePath = name;
    return true;
}

// Wakes the thread that polls the wake pipe.
inline void wake(int wakeWrite)
{
    if (wakeWrite >= 0) {
        const char c = 's';
        (void)!::write(wakeWrite, &c, 1);
    }
}

} // namespace simpty
