#pragma once
// Tells when a USB device arrives or goes away. Where libusb offers hotplug
// events they are used; elsewhere the device list is polled at a fixed
// period. Either way the work runs on the watcher's own thread and the
// callback is called there: a GUI hands it on to its own thread.
#include <functional>
#include <memory>
#include <set>
#include <utility>

class UsbDeviceWatcher {
public:
    enum class Change { Arrived, Removed };
    using Callback = std::function<void(Change)>;

    virtual ~UsbDeviceWatcher() = default;

    // The watcher for this system; null when USB cannot be watched at all.
    // The callback runs on the watcher's thread until the watcher is destroyed
    // (the destructor waits for that thread to end).
    static std::unique_ptr<UsbDeviceWatcher> create(Callback callback);

    // Tests put their own watchers in place (null: the system's again).
    using Factory = std::function<std::unique_ptr<UsbDeviceWatcher>(Callback)>;
    static void setFactory(Factory factory);

    // Polling period when hotplug events are not available.
    static constexpr int kPollPeriodMs = 1000;

    // The polling watcher over a given device list: (bus, address) of each
    // device present, read once at start and then every periodMs. The system
    // watcher polls libusb's list through it; tests script the list.
    using DeviceList = std::set<std::pair<int, int>>;
    using ListSource = std::function<DeviceList()>;
    static std::unique_ptr<UsbDeviceWatcher> createPolling(ListSource source, Callback callback,
                                                           int periodMs = kPollPeriodMs);
};
