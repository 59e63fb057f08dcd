#pragma once
// A lock that stands in for a system-wide named mutex: re-entrant for the
// owning thread, and, through an flock'd file, exclusive against other
// processes that use the same name. Every wait is bounded.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace vexa_adapter {

class NamedLock {
public:
    // Opens (creating if needed) the lock file; valid() tells whether it worked.
    explicit NamedLock(const std::string& filePath);
    ~NamedLock();
    NamedLock(const NamedLock&) = delete;
    NamedLock& operator=(const NamedLock&) = delete;

    bool valid() const { return m_fd >= 0; }
    const std::string& filePath() const { return m_path; }

    // False when the lock could not be had within the limit.
    bool lockFor(std::chrono::milliseconds limit);
    void unlock();
    // Takes and gives back the lock without waiting.
    bool tryLockOnce();

private:
    bool lockFileUntil(std::chrono::steady_clock::time_point deadline);

    std::string m_path;
    int m_fd = -1;
    std::mutex m_state;  // guards owner and depth, never held across a wait
    std::condition_variable m_released;
    std::thread::id m_owner;
    int m_depth = 0;
};

// A file name part that cannot leave the lock folder: letters, digits, '-'
// and '_' stay, every other byte becomes %XX; overlong keys are hashed.
std::string lockFileComponent(const std::string& key);

}  // namespace vexa_adapter
