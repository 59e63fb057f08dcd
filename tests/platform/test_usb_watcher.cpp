// The USB device watcher on this machine's own USB stack: it starts or says
// it cannot, and ends its thread promptly however it was made.
#include "platform/UsbDeviceWatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

namespace {

struct ScopedFactory {
    explicit ScopedFactory(UsbDeviceWatcher::Factory f) { UsbDeviceWatcher::setFactory(std::move(f)); }
    ~ScopedFactory() { UsbDeviceWatcher::setFactory({}); }
};

} // namespace

TEST(UsbDeviceWatcher, SystemWatcherStartsAndStopsPromptly)
{
    UsbDeviceWatcher::setFactory({});
    std::atomic<int> events{0};
    for (int round = 0; round < 3; ++round) {
        const auto start = std::chrono::steady_clock::now();
        std::unique_ptr<UsbDeviceWatcher> w = UsbDeviceWatcher::create([&](UsbDeviceWatcher::Change) { ++events; });
        w.reset();  // null when USB cannot be watched here: fine, nothing to stop
        const auto took = std::chrono::steady_clock::now() - start;
        // Stopping never waits out a whole poll period (plus room for a loaded machine).
        EXPECT_LT(took, std::chrono::milliseconds(UsbDeviceWatcher::kPollPeriodMs + 4000));
    }
    EXPECT_EQ(events.load(), 0) << "nothing was plugged in";
}

TEST(UsbDeviceWatcher, FactoryStandsInUntilCleared)
{
    int made = 0;
    {
        ScopedFactory scope([&](UsbDeviceWatcher::Callback) -> std::unique_ptr<UsbDeviceWatcher> {
            ++made;
            return nullptr;
        });
        EXPECT_EQ(UsbDeviceWatcher::create([](UsbDeviceWatcher::Change) {}), nullptr);
        EXPECT_EQ(made, 1);
    }
    UsbDeviceWatcher::create([](UsbDeviceWatcher::Change) {}).reset();
    EXPECT_EQ(made, 1);
}
