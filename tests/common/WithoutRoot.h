#pragma once
// Root writes into any folder. For the scope the whole process runs as the
// user nobody (glibc changes the ids of every thread), so a read-only folder
// stops it as it stops a user; without root nothing changes. The folders the
// test uses must be reachable by others (mode o+rx).
#include <cstdlib>
#include <unistd.h>

class WithoutRoot {
public:
    WithoutRoot()
    {
        if (::geteuid() != 0 || ::setegid(65534) != 0)
            return;
        if (::seteuid(65534) == 0)
            m_active = true;
        else if (::setegid(0) != 0)
            std::abort();
    }
    ~WithoutRoot()
    {
        // The remaining tests would run with the wrong rights.
        if (m_active && (::seteuid(0) != 0 || ::setegid(0) != 0))
            std::abort();
    }
    WithoutRoot(const WithoutRoot&) = delete;
    WithoutRoot& operator=(const WithoutRoot&) = delete;

private:
    bool m_active = false;
};
