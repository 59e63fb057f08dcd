/*
 * Reports USB arrivals and removals from a thread that the watcher owns, in one of two ways.
 * create passes the callback to an installed factory if there is one; otherwise it opens a libusb
 * context and registers for hotplug events, or falls back to comparing device lists. The watcher
 * takes over the context and releases it only after its thread has been joined, since that thread
 * still uses it.
 */
#include "platform/UsbDeviceWatcher.h"

#include <libusb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace {

std::mutex& factoryMutex()
{
    static std::mutex m;
    return m;
}

UsbDeviceWatcher::Factory& factorySlot()
{
    static UsbDeviceWatcher::Factory f;
    return f;
}

// Hotplug events from libusb, handled on a thread that wakes at least every
// 200 ms to see whether it should stop.
class HotplugWatcher : public UsbDeviceWatcher {
public:
    HotplugWatcher(libusb_context* ctx, Callback cb) : m_ctx(ctx), m_callback(std::move(cb)) {}

    bool start()
    {
        // No flags are given, so devices already plugged in are not announced, just as the polling
        // watcher stays silent about its first list.
        const int rc = libusb_hotplug_register_callback(
            m_ctx, static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                                     LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
            static_cast<libusb_hotplug_flag>(0), LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
            LIBUSB_HOTPLUG_MATCH_ANY, &HotplugWatcher::onEvent, this, &m_handle);
        if (rc != LIBUSB_SUCCESS)
            return false;
        // Set only after success: a failed start leaves no thread and no registration, and the
        // destructor then just exits the context.
        m_registered = true;
        m_thread = std::thread([this] {
            while (!m_stop) {
                timeval tv{0, 200000};
                libusb_handle_events_timeout_completed(m_ctx, &tv, nullptr);
            }
        });
        return true;
    }

    ~HotplugWatcher() override
    {
        // The flag goes first, so that the loop woken by the deregistration sees it and ends.
        m_stop = true;
        if (m_registered)
            libusb_hotplug_deregister_callback(m_ctx, m_handle);  // also wakes the event loop
        if (m_thread.joinable())
            m_thread.join();
        libusb_exit(m_ctx);
    }

private:
    static int LIBUSB_CALL onEvent(libusb_context*, libusb_device*, libusb_hotplug_event event, void* self)
    {
        auto* w = static_cast<HotplugWatcher*>(self);
        if (!w->m_stop && w->m_callback)
            w->m_callback(event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED ? Change::Arrived : Change::Removed);
        return 0;  // stay registered
    }

    libusb_context* m_ctx;
    Callback m_callback;
    libusb_hotplug_callback_handle m_handle{};
    bool m_registered = false;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Compares the device list at a fixed period; each poll reads the list once.
class PollingWatcher : public UsbDeviceWatcher {
public:
    PollingWatcher(ListSource source, Callback cb, int periodMs, std::function<void()> atEnd)
        : m_source(std::move(source)), m_callback(std::move(cb)), m_periodMs(periodMs), m_atEnd(std::move(atEnd))
    {
        // The starting list is read before the thread exists; from then on only that thread
        // touches m_known, which therefore needs no lock.
        m_known = m_source();
        m_thread = std::thread([this] { run(); });
    }

    ~PollingWatcher() override
    {
        {
            // Setting the flag under the mutex keeps the notification from falling between the
            // thread's check of m_stop and its wait, which would delay the end by a whole period.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable())
            m_thread.join();
        if (m_atEnd)
            m_atEnd();
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_stop) {
            m_wake.wait_for(lock, std::chrono::milliseconds(m_periodMs), [this] { return m_stop; });
            if (m_stop)
                break;
            // The list is read and the callback run without the lock, so neither holds up the
            // destructor's setting of m_stop; the join still waits for them.
            lock.unlock();
            const DeviceList now = m_source();
            // Each poll reports a kind of change at most once. From {(1,4), (1,5)} to {(1,5),
            // (1,6)} both flags are set, and Removed is sent before Arrived, so a replugged device
            // ends as present.
            bool removed = false, arrived = false;
            for (const auto& d : m_known)
                removed = removed || !now.count(d);
            for (const auto& d : now)
                arrived = arrived || !m_known.count(d);
            m_known = now;
            if (removed && m_callback)
                m_callback(Change::Removed);
            if (arrived && m_callback)
                m_callback(Change::Arrived);
            lock.lock();
        }
    }

    ListSource m_source;
    Callback m_callback;
    int m_periodMs;
    std::function<void()> m_atEnd;
    DeviceList m_known;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::thread m_thread;
};

UsbDeviceWatcher::DeviceList libusbDevices(libusb_context* ctx)
{
    UsbDeviceWatcher::DeviceList out;
    libusb_device** list = nullptr;
    // A negative count signals an error; the loop then does not run and the set stays empty.
    const ssize_t n = libusb_get_device_list(ctx, &list);
    for (ssize_t i = 0; i < n; ++i)
        out.emplace(libusb_get_bus_number(list[i]), libusb_get_device_address(list[i]));
    if (list)
        libusb_free_device_list(list, 1);
    return out;
}

} // namespace

void UsbDeviceWatcher::setFactory(Factory factory)
{
    std::lock_guard<std::mutex> lock(factoryMutex());
    factorySlot() = std::move(factory);
}

std::unique_ptr<UsbDeviceWatcher> UsbDeviceWatcher::create(Callback callback)
{
    {
        // The factory runs with the mutex held, so it must not call setFactory or create itself.
        std::lock_guard<std::mutex> lock(factoryMutex());
        if (factorySlot())
            return factorySlot()(std::move(callback));
    }
    libusb_context* ctx = nullptr;
    if (libusb_init(&ctx) != LIBUSB_SUCCESS)
        return nullptr;
    if (libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
        // The callback is copied here, because the polling watcher below needs it if start fails.
        auto hotplug = std::make_unique<HotplugWatcher>(ctx, callback);
        if (hotplug->start())
            return hotplug;
        hotplug.reset();  // exits its context
        if (libusb_init(&ctx) != LIBUSB_SUCCESS)
            return nullptr;
    }
    return std::make_unique<PollingWatcher>([ctx] { return libusbDevices(ctx); }, std::move(callback), kPollPeriodMs,
                                            [ctx] { libusb_exit(ctx); });
}

std::unique_ptr<UsbDeviceWatcher> UsbDeviceWatcher::createPolling(ListSource source, Callback callback, int periodMs)
{
    // An empty source would throw when called, and a period of 0 would poll without pause.
    if (!source || periodMs <= 0)
        return nullptr;
    return std::make_unique<PollingWatcher>(std::move(source), std::move(callback), periodMs, nullptr);
}
