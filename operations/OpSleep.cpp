/*
 * Pauses the calling thread, or hands the wait to a process-wide hook guarded by a mutex.
 */
#include "operations/OpSleep.h"

#include <QThread>

#include <memory>
#include <mutex>

namespace {

std::mutex g_hookMutex;
std::shared_ptr<std::function<void(int)>> g_hook;

} // namespace

namespace OpSleep {

void pause(int ms)
{
    std::shared_ptr<std::function<void(int)>> hook;
    {
        std::lock_guard<std::mutex> lock(g_hookMutex);
        // The copied pointer keeps the hook alive after the lock is dropped, even if setHook
        // replaces it meanwhile.
        hook = g_hook;
    }
    if (hook && *hook) {
        (*hook)(ms);
        return;
    }
    if (ms > 0)
        QThread::msleep(static_cast<unsigned long>(ms));
}

void setHook(std::function<void(int)> hook)
{
    std::lock_guard<std::mutex> lock(g_hookMutex);
    g_hook = hook ? std::make_shared<std::function<void(int)>>(std::move(hook)) : nullptr;
}

} // namespace OpSleep
