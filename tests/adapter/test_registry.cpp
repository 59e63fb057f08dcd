// Finding adapters: which product and vendor ids each function sees, the
// scans' bounds, and that every path gives back the list, handles and
// libusb initialisations it took.
#include <cstring>
#include <functional>

#include "AdapterTestSupport.h"

namespace {

constexpr uint16_t kOtherVid = 0x1234;
constexpr uint16_t kVid = VEXAUSBADAPTER_VENDOR_ID;

class AdapterRegistry : public AdapterFixture {
protected:
    // Names and ids a scan lists, from tables of the page's size.
    struct ScanResult {
        // The scan's return value as it came: negative on failure, in which case both vectors stay
        // empty.
        int count = 0;
        std::vector<std::string> names;
        // Stays -1 for the two scans that take no id table.
        std::vector<int> pids;
    };
    // 0 runs the USB scan, 1 the bridge scan and 2 the bridge scan that also reports product ids.
    static ScanResult runScan(int which)
    {
        // The scans are given no table size, so the caller must always supply room for the maximum
        // number of entries. The pointers in names refer to these buffers, which have to outlive
        // the call.
        std::vector<std::vector<char>> storage(VEXAUSBADAPTER_MAX_SCAN_ENTRIES,
                                               std::vector<char>(VEXAUSBADAPTER_SERIAL_BUFFER_SIZE, 0));
        std::vector<char*> names;
        for (auto& s : storage)
            names.push_back(s.data());
        std::vector<int> pids(VEXAUSBADAPTER_MAX_SCAN_ENTRIES, -1);
        ScanResult r;
        r.count = which == 0   ? VEXAUSBADAPTER_USB_ScanDevice(names.data())
                  : which == 1 ? VEXAUSBADAPTER_ScanISPBridgeDevice(names.data())
                               : VEXAUSBADAPTER_ScanISPBridgeDeviceType(names.data(), pids.data());
        for (int i = 0; i < r.count; ++i) {
            // Copied into a string, because the buffers go away when this function returns.
            r.names.emplace_back(names[i]);
            r.pids.push_back(pids[i]);
        }
        return r;
    }

    // Holds only when no adapter is open, since an open one keeps a handle and a libusb
    // initialisation.
    void expectNothingHeld()
    {
        EXPECT_EQ(bus.liveInits(), 0);
        EXPECT_EQ(bus.liveHandles(), 0);
        EXPECT_EQ(bus.liveLists(), 0);
        EXPECT_EQ(bus.misuses(), 0);
    }
};

TEST_F(AdapterRegistry, ProductAndVendorIdsDecideWhatEachFunctionSees)
{
    struct Case {
        uint16_t pid;
        uint16_t vid;
        int open;     // VEXAUSBADAPTER_OpenDevice
        int kind;     // VEXAUSBADAPTER_USB_GetDeviceType
        bool usbScan; // VEXAUSBADAPTER_USB_ScanDevice
        bool bridge;  // VEXAUSBADAPTER_ScanISPBridgeDevice
        bool bridgeType;  // VEXAUSBADAPTER_ScanISPBridgeDeviceType
    };
    // The functions disagree on purpose of the table. Product 0x4006 opens and has type 2 under
    // either vendor id, but the USB scan and the typed bridge scan list it only under kVid.
    // Product 0x5006 needs kVid everywhere and never shows in the USB scan, though it opens. For
    // 0x2006 and 0x3006 the vendor id matters to the type alone.
    const Case cases[] = {
        {0x2006, kVid, 1, 0, true, false, false},      {0x2006, kOtherVid, 1, -1, true, false, false},
        {0x3006, kVid, 1, 1, true, false, false},      {0x3006, kOtherVid, 1, -1, true, false, false},
        {0x4006, kVid, 1, 2, true, true, true},        {0x4006, kOtherVid, 1, 2, false, true, false},
        {0x5006, kVid, 1, 2, false, true, true},       {0x5006, kOtherVid, 0, -1, false, false, false},
        {0x1006, kVid, 0, -1, false, false, false},
    };
    for (const auto& c : cases) {
        // The ids appear in decimal, so 0x2006 with 0x1234 becomes "VIS-8198-4660". Each row gets
        // a serial of its own.
        const std::string serial = "VIS-" + std::to_string(c.pid) + "-" + std::to_string(c.vid);
        SCOPED_TRACE(serial);
        auto dev = bus.addDevice(serial, c.pid, c.vid);

        EXPECT_EQ(VEXAUSBADAPTER_USB_GetDeviceType(serial.c_str()), c.kind);
        const auto usb = runScan(0);
        const auto bridge = runScan(1);
        const auto bridgeType = runScan(2);
        EXPECT_EQ(usb.count, c.usbScan ? 1 : 0);
        EXPECT_EQ(bridge.count, c.bridge ? 1 : 0);
        EXPECT_EQ(bridgeType.count, c.bridgeType ? 1 : 0);
        if (c.bridgeType) {
            EXPECT_EQ(bridgeType.names, std::vector<std::string>{serial});
            EXPECT_EQ(bridgeType.pids, std::vector<int>{c.pid});
        }

        EXPECT_EQ(VEXAUSBADAPTER_OpenDevice(serial.c_str()), c.open);
        // Close returns 1 for an adapter that was open and 0 for one that wasn't, so it matches
        // the open result in every row.
        EXPECT_EQ(VEXAUSBADAPTER_CloseDevice(serial.c_str()), c.open);
        // The next row expects counts of 0 or 1, which hold only with a single device on the bus.
        bus.removeDevice(serial);
        expectNothingHeld();
    }
}

TEST_F(AdapterRegistry, ScansListInBusOrderAndNeverPastTheTable)
{
    // Five devices more than the table holds. Even numbers get 0x5006 and odd ones 0x4006, so a
    // shifted or reordered id table would show.
    for (int i = 0; i < VEXAUSBADAPTER_MAX_SCAN_ENTRIES + 5; ++i)
        bus.addDevice("BR" + std::to_string(i), i % 2 ? 0x4006 : 0x5006);
    // One entry beyond the maximum acts as a guard. It is filled with 0x55 rather than zero, so
    // even a lone terminator written there is noticed.
    std::vector<std::vector<char>> storage(VEXAUSBADAPTER_MAX_SCAN_ENTRIES + 1,
                                           std::vector<char>(VEXAUSBADAPTER_SERIAL_BUFFER_SIZE, 0x55));
    std::vector<char*> names;
    for (auto& s : storage)
        names.push_back(s.data());
    std::vector<int> pids(VEXAUSBADAPTER_MAX_SCAN_ENTRIES + 1, -1);

    // The surplus devices are dropped without an error, and the count stops at the table's size.
    EXPECT_EQ(VEXAUSBADAPTER_ScanISPBridgeDeviceType(names.data(), pids.data()), VEXAUSBADAPTER_MAX_SCAN_ENTRIES);
    EXPECT_STREQ(names[0], "BR0");
    EXPECT_STREQ(names[127], "BR127");
    EXPECT_EQ(pids[0], 0x5006);
    EXPECT_EQ(pids[1], 0x4006);
    EXPECT_EQ(storage[128][0], 0x55) << "entry 129 of the table is not the library's";
    EXPECT_EQ(pids[128], -1);
    expectNothingHeld();
}

TEST_F(AdapterRegistry, DevicesThatCannotBeReadAreSkippedAndLongSerialsFitTheirBuffer)
{
    // Each device fails at a different step: opening, reading the serial, reading the descriptor.
    // They come before the good ones, so a scan that stopped at a failure would miss those.
    bus.addDevice("NOOPEN")->setOpenFails(true);
    bus.addDevice("NOSERIAL")->setSerialFails(true);
    bus.addDevice("NODESC")->setDescriptorFails(true);
    const std::string longSerial(300, 'L');
    bus.addDevice(longSerial);
    bus.addDevice("GOOD");

    const auto r = runScan(1);
    // Skipped devices leave no gaps: the two readable ones fill entries 0 and 1. This is an ASSERT
    // because the lines below index both.
    ASSERT_EQ(r.count, 2);
    // The 300 characters are cut to 255, which leaves room for the terminating null in a 256-byte
    // buffer.
    EXPECT_EQ(r.names[0], std::string(255, 'L'));
    EXPECT_EQ(r.names[1], "GOOD");
    // The type lookup also passes over the unreadable devices and reaches the last one on the bus.
    EXPECT_EQ(VEXAUSBADAPTER_USB_GetDeviceType("GOOD"), 2);
    expectNothingHeld();
}

TEST_F(AdapterRegistry, EveryPathGivesBackWhatItTook)
{
    struct Case {
        const char* name;
        std::function<void(SimAdapterBackend&)> arrange;
        std::function<int()> call;
        int result;
        // The exact text expected on standard output, line ending included; an empty string means
        // the call must print nothing.
        const char* printed;
    };
    char buf[VEXAUSBADAPTER_SERIAL_BUFFER_SIZE];
    // One entry is enough here, because both scans that use it fail before they list a device.
    char* names[1] = {buf};
    auto none = [](SimAdapterBackend&) {};
    // A failed libusb initialisation comes back as its own error code, -99 or -3 here. A failed
    // device list does so from the type lookup and the scans, with a message, while open turns it
    // into a silent 0.
    const Case cases[] = {
        {"open of an absent serial", none, [] { return VEXAUSBADAPTER_OpenDevice("ABSENT"); }, 0, ""},
        {"open that cannot claim",
         [](SimAdapterBackend& b) { b.addDevice("CLAIM")->setClaimFails(true); },
         [] { return VEXAUSBADAPTER_OpenDevice("CLAIM"); }, 0, "can't claim interface\r\n"},
        {"open without a device list", [](SimAdapterBackend& b) { b.setDeviceListError(-11); },
         [] { return VEXAUSBADAPTER_OpenDevice("ANY"); }, 0, ""},
        {"open without libusb", [](SimAdapterBackend& b) { b.setInitError(-99); },
         [] { return VEXAUSBADAPTER_OpenDevice("ANY"); }, -99, "Libusb init failed\r\n"},
        {"open stops at an unreadable descriptor",
         [](SimAdapterBackend& b) {
             // The order of these two matters. Open gives up at the first descriptor it can't read
             // and never gets to AFTER, unlike the scans, which skip such a device.
             b.addDevice("FIRST")->setDescriptorFails(true);
             b.addDevice("AFTER");
         },
         [] { return VEXAUSBADAPTER_OpenDevice("AFTER"); }, 0, ""},
        {"close of a serial not open", none, [] { return VEXAUSBADAPTER_CloseDevice("ABSENT"); }, 0,
         "Not started.\n"},
        {"type of a present adapter", [](SimAdapterBackend& b) { b.addDevice("T1", 0x3006); },
         [] { return VEXAUSBADAPTER_USB_GetDeviceType("T1"); }, 1, ""},
        {"type of an absent adapter", [](SimAdapterBackend& b) { b.addDevice("T1", 0x3006); },
         [] { return VEXAUSBADAPTER_USB_GetDeviceType("T2"); }, -1, ""},
        {"type without a device list", [](SimAdapterBackend& b) { b.setDeviceListError(-4); },
         [] { return VEXAUSBADAPTER_USB_GetDeviceType("T1"); }, -4, "no usb dev on bus\r\n"},
        {"scan without a device list", [](SimAdapterBackend& b) { b.setDeviceListError(-1); },
         [&] { return VEXAUSBADAPTER_ScanISPBridgeDevice(names); }, -1, "no usb dev on bus\r\n"},
        {"scan without libusb", [](SimAdapterBackend& b) { b.setInitError(-3); },
         [&] { return VEXAUSBADAPTER_USB_ScanDevice(names); }, -3, "Libusb init failed\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new backend for each case, so that errors and devices set up by one don't reach the
        // next and the counts start from zero. The install is declared after it and therefore
        // undone first.
        SimAdapterBackend fresh;
        SimAdapterInstall use(fresh);
        c.arrange(fresh);
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.call(), c.result);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
        EXPECT_EQ(fresh.liveInits(), 0);
        EXPECT_EQ(fresh.liveHandles(), 0);
        EXPECT_EQ(fresh.liveLists(), 0);
        EXPECT_EQ(fresh.misuses(), 0);
    }
}

TEST_F(AdapterRegistry, OpenHoldsOneHandleUntilCloseAndReopeningReplacesIt)
{
    auto dev = bus.addDevice("RE-1");
    remember("RE-1");
    ASSERT_EQ(VEXAUSBADAPTER_OpenDevice("RE-1"), 1);
    // An open adapter keeps one initialisation and one handle. The device list is needed only for
    // the search and is given back before open returns.
    EXPECT_EQ(bus.liveInits(), 1);
    EXPECT_EQ(bus.liveHandles(), 1);
    EXPECT_EQ(bus.liveLists(), 0);

    // The interface is claimed once per device, so the old handle must go first.
    ASSERT_EQ(VEXAUSBADAPTER_OpenDevice("RE-1"), 1);
    // Still one of each, not two: the second open released what the first had taken.
    EXPECT_EQ(bus.liveInits(), 1);
    EXPECT_EQ(bus.liveHandles(), 1);
    int status = -5;
    // The command goes through the new handle, and the device's own voltage code shows that it
    // arrived.
    EXPECT_EQ(VEXAUSBADAPTER_ConfigVoltage("RE-1", VEXAUSBADAPTER_VOLTAGE_3V3, &status), 1);
    EXPECT_EQ(dev->voltageCode(), 3);

    EXPECT_EQ(VEXAUSBADAPTER_CloseDevice("RE-1"), 1);
    expectNothingHeld();
    // The device is still on the bus, but without an open handle the command fails.
    EXPECT_EQ(VEXAUSBADAPTER_ConfigVoltage("RE-1", 3, &status), 0);
}

// A re-open that finds no device to open keeps the adapter that is open.
TEST_F(AdapterRegistry, AFailedReopenKeepsTheOpenAdapter)
{
    struct Case {
        const char* name;
        // Applied after the first open has succeeded, so only the second one meets the fault.
        std::function<void(SimAdapterDevice&)> spoil;
    };
    const Case cases[] = {
        {"device cannot be opened again", [](SimAdapterDevice& d) { d.setOpenFails(true); }},
        {"serial cannot be read again", [](SimAdapterDevice& d) { d.setSerialFails(true); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto dev = openAdapter("KEEP-1");
        c.spoil(*dev);
        EXPECT_EQ(VEXAUSBADAPTER_OpenDevice("KEEP-1"), 0);
        int status = -5;
        // Open has just returned 0, yet the earlier handle still carries commands. A caller can't
        // read that 0 as "the adapter is closed".
        EXPECT_EQ(VEXAUSBADAPTER_ConfigVoltage("KEEP-1", VEXAUSBADAPTER_VOLTAGE_1V8, &status), 1);
        EXPECT_EQ(dev->voltageCode(), 1);
        EXPECT_EQ(bus.liveHandles(), 1);
        EXPECT_EQ(bus.liveInits(), 1);
        EXPECT_EQ(VEXAUSBADAPTER_CloseDevice("KEEP-1"), 1);
        // Both cases use the same serial, so the spoiled device has to leave the bus before the
        // next case adds a new one.
        bus.removeDevice("KEEP-1");
        expectNothingHeld();
    }
}

TEST_F(AdapterRegistry, AnUnpluggedAdapterFailsItsCommandsAndStillCloses)
{
    auto dev = openAdapter("UNPLUG");
    // The device goes while its handle is open. The library still has the serial on record, so the
    // calls below fail for want of a device, not for want of an open.
    bus.removeDevice("UNPLUG");
    int status = -5;
    unsigned char buf[VEXAUSBADAPTER_MAX_REPLY_DATA];
    EXPECT_EQ(VEXAUSBADAPTER_GetDeviceInfo("UNPLUG", buf, &status), -1);
    EXPECT_EQ(VEXAUSBADAPTER_InitializeDevice("UNPLUG", &status), 0);
    // Close succeeds without the device and still gives back the handle and the initialisation.
    EXPECT_EQ(VEXAUSBADAPTER_CloseDevice("UNPLUG"), 1);
    expectNothingHeld();
}

TEST(AdapterRealBackend, WithoutAUsbBusEverythingReportsNoDevice)
{
    // Null takes the simulated bus away for this test. The setting is shared by later tests, so
    // the old backend is kept and put back at the end; the checks between are all EXPECT, which
    // don't return early.
    vexa_adapter::UsbBackend* previous = vexa_adapter::setUsbBackend(nullptr);
    const char* serial = "VEXA-NO-SUCH-ADAPTER";
    // Zero when the search finds nothing, negative when libusb itself can't start, so both are
    // accepted.
    EXPECT_LE(VEXAUSBADAPTER_OpenDevice(serial), 0);
    EXPECT_LT(VEXAUSBADAPTER_USB_GetDeviceType(serial), 0);

    // Full-size tables, because the machine running this may have real adapters attached.
    std::vector<std::vector<char>> storage(VEXAUSBADAPTER_MAX_SCAN_ENTRIES, std::vector<char>(256));
    std::vector<char*> names;
    for (auto& s : storage)
        names.push_back(s.data());
    std::vector<int> pids(VEXAUSBADAPTER_MAX_SCAN_ENTRIES);
    // Only the upper bound can be checked, as the count depends on the machine.
    EXPECT_LE(VEXAUSBADAPTER_ScanISPBridgeDeviceType(names.data(), pids.data()), VEXAUSBADAPTER_MAX_SCAN_ENTRIES);
    EXPECT_LE(VEXAUSBADAPTER_USB_ScanDevice(names.data()), VEXAUSBADAPTER_MAX_SCAN_ENTRIES);

    int status = -5;
    unsigned char buf[16];
    EXPECT_EQ(VEXAUSBADAPTER_UART_Read(serial, 0, 16, buf, 100, &status), -1);
    EXPECT_EQ(VEXAUSBADAPTER_InitializeDevice(serial, &status), 0);
    // With no open adapter there is no device status to report, so the caller's value stays as it
    // was.
    EXPECT_EQ(status, -5);
    testing::internal::CaptureStdout();
    EXPECT_EQ(VEXAUSBADAPTER_CloseDevice(serial), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Not started.\n");
    vexa_adapter::setUsbBackend(previous);
}

}  // namespace
