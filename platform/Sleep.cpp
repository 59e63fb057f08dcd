/*
 * Waits on the calling thread or through one process-wide hook, whose slot is touched only under
 * the mutex.
 */
#include "platform/Sleep.h"

#include <chrono>
#include <mutex>
#include <thread>

namespace {

std::mutex& hookMutex()
{
    static std::mutex m;
    return m;
}

std::function<void(int)>& hookSlot()
{
    static std::function<void(int)> hook;
    return hook;
}

} // namespace

namespace Sleep {

void pause(int ms)
{
    std::function<void(int)> hook;
    {
        std::lock_guard<std::mutex> lock(hookMutex());
        // Copied out so that the hook runs with the mutex released and may itself call setHook.
        hook = hookSlot();
    }
    if (hook) {
        hook(ms);
        return;
    }
    if (ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void setHook(std::function<void(int)> hook)
{
    std::lock_guard<std::mutex> lock(hookMutex());
    hookSlot() = std::move(hook);
}

} // namespace Sleep
