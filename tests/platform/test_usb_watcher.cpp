// The USB device watcher: the polling path driven through a scripted device
// list (a plugged or unplugged device shows as one event, a steady list as
// none), and the system's watcher starting and ending its thread promptly.
#include "platform/UsbDeviceWatcher.h"

#include "../common/TestTimeouts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Change = UsbDeviceWatcher::Change;
using DeviceList = UsbDeviceWatcher::DeviceList;

struct ScopedFactory {
    explicit ScopedFactory(UsbDeviceWatcher::Factory f) { UsbDeviceWatcher::setFactory(std::move(f)); }
    ~ScopedFactory() { UsbDeviceWatcher::setFactory({}); }
};

// The bus the watcher polls, and what it reported; the test changes the
// devices and waits for polls or events.
class ScriptedBus {
public:
    explicit ScriptedBus(DeviceList devices) : m_devices(std::move(devices)) {}

    DeviceList read()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_polls;
        m_changed.notify_all();
        return m_devices;
    }
    void report(Change c)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(c);
        m_changed.notify_all();
    }
    void plug(DeviceList devices)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_devices = std::move(devices);
    }
    size_t eventCount()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events.size();
    }
    int polls()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_polls;
    }
    // Waits until the watcher has read the list n more times.
    bool waitPolls(int n)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        const int target = m_polls + n;
        return m_changed.wait_for(lock, std::chrono::milliseconds(kTestTimeoutMs),
                                  [&] { return m_polls >= target; });
    }
    // Waits for n events in all, then for two more polls, so an extra event
    // would show too.
    std::vector<Change> eventsAfter(size_t n)
    {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_changed.wait_for(lock, std::chrono::milliseconds(kTestTimeoutMs), [&] { return m_events.size() >= n; });
        }
        waitPolls(2);
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    DeviceList m_devices;
    int m_polls = 0;
    std::vector<Change> m_events;
};

constexpr int kFastPollMs = 10;

} // namespace

TEST(UsbDeviceWatcher, PollingReportsEachChangeOfTheDeviceList)
{
    ScriptedBus bus({{1, 1}, {1, 4}});
    auto w = UsbDeviceWatcher::createPolling([&] { return bus.read(); }, [&](Change c) { bus.report(c); },
                                             kFastPollMs);
    ASSERT_NE(w, nullptr);

    // A steady list: polled, and nothing reported.
    ASSERT_TRUE(bus.waitPolls(3));
    EXPECT_TRUE(bus.eventsAfter(0).empty()) << "nothing was plugged or unplugged";

    bus.plug({{1, 1}, {1, 4}, {2, 1}}); // plugged in (same address, other bus)
    EXPECT_EQ(bus.eventsAfter(1), (std::vector<Change>{Change::Arrived}));

    bus.plug({{1, 4}, {2, 1}}); // unplugged
    EXPECT_EQ(bus.eventsAfter(2), (std::vector<Change>{Change::Arrived, Change::Removed}));

    // One out, another in between two polls: the count stays, both are told.
    bus.plug({{1, 4}, {2, 7}});
    EXPECT_EQ(bus.eventsAfter(4),
              (std::vector<Change>{Change::Arrived, Change::Removed, Change::Removed, Change::Arrived}));
}

TEST(UsbDeviceWatcher, PollingStopsWithoutWaitingOutThePeriod)
{
    // A period far above the bound: a stop that sleeps it out fails.
    constexpr int kLongPollMs = 30 * kTestTimeoutMs;
    ScriptedBus bus(DeviceList{{1, 1}});
    auto w = UsbDeviceWatcher::createPolling([&] { return bus.read(); }, [&](Change c) { bus.report(c); },
                                             kLongPollMs);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(bus.polls(), 1) << "the list is read once at start";
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // its thread is waiting by now
    const auto start = std::chrono::steady_clock::now();
    w.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kTestTimeoutMs));
    EXPECT_EQ(bus.polls(), 1);
    EXPECT_EQ(bus.eventCount(), 0u);

    EXPECT_EQ(UsbDeviceWatcher::createPolling(nullptr, [](Change) {}), nullptr) << "no list to poll";
}

TEST(UsbDeviceWatcher, SystemWatcherStartsAndStopsWithinAPollPeriod)
{
    UsbDeviceWatcher::setFactory({});
    for (int round = 0; round < 3; ++round) {
        std::unique_ptr<UsbDeviceWatcher> w = UsbDeviceWatcher::create([](Change) {});
        ASSERT_NE(w, nullptr) << "libusb starts here, with or without devices";
        const auto start = std::chrono::steady_clock::now();
        w.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(UsbDeviceWatcher::kPollPeriodMs));
    }
}

TEST(UsbDeviceWatcher, FactoryStandsInUntilCleared)
{
    int made = 0;
    {
        ScopedFactory scope([&](UsbDeviceWatcher::Callback) -> std::unique_ptr<UsbDeviceWatcher> {
            ++made;
            return nullptr;
        });
        EXPECT_EQ(UsbDeviceWatcher::create([](Change) {}), nullptr);
        EXPECT_EQ(made, 1);
    }
    EXPECT_NE(UsbDeviceWatcher::create([](Change) {}), nullptr);
    EXPECT_EQ(made, 1);
}
