/*
 * Builds one lock from two layers: an owner and depth under m_state sort out the threads of this
 * process, and flock on m_fd keeps other processes out. A thread first claims the depth, then the
 * file; release goes the other way round. Both layers are needed because flock on a descriptor
 * that already holds the lock simply succeeds, so it cannot separate threads sharing m_fd.
 */
#include "adapter/NamedLock.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace vexa_adapter {

NamedLock::NamedLock(const std::string& filePath) : m_path(filePath)
{
    // O_NOFOLLOW makes a symlink at this path fail the open, leaving m_fd negative; O_CLOEXEC
    // stops an exec'd program from inheriting the descriptor and its lock.
    m_fd = ::open(filePath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

NamedLock::~NamedLock()
{
    if (m_fd >= 0)
        ::close(m_fd);  // also drops a file lock that might still be held
}

bool NamedLock::lockFileUntil(std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        if (::flock(m_fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return false;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

bool NamedLock::lockFor(std::chrono::milliseconds limit)
{
    if (m_fd < 0)
        return false;
    // One deadline covers both waits: of 100 ms, 60 spent waiting for a thread leave 40 for the
    // file.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const auto me = std::this_thread::get_id();
    std::unique_lock<std::mutex> lk(m_state);
    if (m_depth > 0 && m_owner == me) {
        ++m_depth;
        return true;
    }
    if (!m_released.wait_until(lk, deadline, [this] { return m_depth == 0; }))
        return false;
    // Claimed before the file is locked, so m_state can be released while polling.
    m_owner = me;
    m_depth = 1;
    lk.unlock();
    // Other threads of ours wait on m_released meanwhile.
    if (lockFileUntil(deadline))
        return true;
    lk.lock();
    m_depth = 0;
    m_owner = std::thread::id();
    lk.unlock();
    m_released.notify_one();
    return false;
}

void NamedLock::unlock()
{
    {
        // The file is unlocked under m_state; otherwise a new owner could lock it through the same
        // descriptor and lose it to this LOCK_UN.
        std::lock_guard<std::mutex> g(m_state);
        if (--m_depth > 0)
            return;
        ::flock(m_fd, LOCK_UN);
        m_owner = std::thread::id();
    }
    m_released.notify_one();
}

bool NamedLock::tryLockOnce()
{
    std::lock_guard<std::mutex> g(m_state);
    // Fails even for the owning thread, since the LOCK_UN below would drop its lock.
    if (m_fd < 0 || m_depth > 0)
        return false;
    if (::flock(m_fd, LOCK_EX | LOCK_NB) != 0)
        return false;
    ::flock(m_fd, LOCK_UN);
    return true;
}

std::string lockFileComponent(const std::string& key)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : key) {
        // '%' is escaped too, so different keys stay different: "a/b" gives "a%2Fb".
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    if (out.size() > 160) {
        // Keeps the name within NAME_MAX; two keys sharing a hash only share a lock.
        uint64_t h = 1469598103934665603ull;
        for (unsigned char c : key) {
            h ^= c;
            h *= 1099511628211ull;
        }
        char buf[17];
        std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
        out = "h" + std::string(buf);
    }
    return out;
}

}  // namespace vexa_adapter
