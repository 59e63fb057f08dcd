// The HID link over the plain HID functions and a simulated HID IAP loader:
// its own copy of the path, whole reports both ways with no pause between
// them, no byte stream, and a clean failure once the device is gone.
#include "link/USB2IAP_Interface.h"
#include "platform/Sleep.h"
#include "tools/simchip/SimTarget.h"
#include "tools/simchip/hid_sim/SimHidDevice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

struct SleepRecorder {
    std::vector<int> pauses;
    SleepRecorder()
    {
        Sleep::setHook([this](int ms) { pauses.push_back(ms); });
    }
    ~SleepRecorder() { Sleep::setHook({}); }
};

} // namespace

TEST(Usb2IapLink, OpensItsOwnCopyOfThePathAndMovesWholeReports)
{
    SimTarget chip;
    SimHidDevice device(chip);
    SimHidBackend backend;
    backend.addDevice(&device);
    HidBackendScope scope(&backend);
    SleepRecorder sleeps;

    USB2IAP_Interface link;
    EXPECT_FALSE(link.Open()) << "no path yet";
    {
        std::string path = device.path();
        link.SetDevicePath(path.c_str());
        path.assign(path.size(), 'x'); // the caller's buffer changes; the link's copy does not
    }
    ASSERT_TRUE(link.Open());
    EXPECT_EQ(link.openFlag, 1);
    EXPECT_EQ(device.openCount(), 1);
    EXPECT_TRUE(link.IsLinkHeld());
    EXPECT_TRUE(link.SetTimeOut(10));

    // No byte stream on this link.
    uchar b[4] = {};
    EXPECT_EQ(link.Write(4, b), -1);
    EXPECT_EQ(link.Read(4, b), -1);
    const std::string bytes("abc");
    EXPECT_LT(link.WriteString(&bytes), 0);

    std::vector<uchar> req(64, 0);
    req[0] = 0x01;
    req[1] = 0x08; // protection query
    unsigned done = 0;
    ASSERT_TRUE(link.WriteReport(req.data(), 64, &done));
    EXPECT_EQ(done, 64u);
    std::vector<uchar> answer(64, 0xEE);
    ASSERT_TRUE(link.ReadReport(answer.data(), 64, &done));
    EXPECT_EQ(done, 64u);
    EXPECT_EQ(answer[0], 0x02);
    EXPECT_EQ(answer[1], 0xA5);
    EXPECT_TRUE(sleeps.pauses.empty()) << "no pause between a request and its answer";

    uchar serial[10] = {};
    EXPECT_FALSE(link.IsRemoved(serial));
    const std::vector<uint8_t> id = chip.id();
    EXPECT_EQ(std::vector<uint8_t>(serial, serial + 8), std::vector<uint8_t>(id.begin(), id.begin() + 8));

    // Nothing waiting: the read ends within its time limit.
    EXPECT_FALSE(link.ReadReport(answer.data(), 64, &done, 1500));
    EXPECT_EQ(device.readLimits().back(), 1500);

    // A report already queued is taken without waiting; none: false at once.
    device.addFault(0x08, 2, SimHidFault::Duplicate);
    ASSERT_TRUE(link.WriteReport(req.data(), 64, &done));
    ASSERT_TRUE(link.ReadReport(answer.data(), 64, &done));
    std::fill(answer.begin(), answer.end(), 0xEE);
    ASSERT_TRUE(link.ReadQueuedReport(answer.data(), 64, &done));
    EXPECT_EQ(done, 64u);
    EXPECT_EQ(answer[1], 0xA5);
    EXPECT_EQ(device.readLimits().back(), 0);
    EXPECT_FALSE(link.ReadQueuedReport(answer.data(), 64, &done));
    EXPECT_EQ(done, 0u);

    device.unplug();
    EXPECT_FALSE(link.WriteReport(req.data(), 64, &done));
    EXPECT_FALSE(link.ReadReport(answer.data(), 64, &done));
    EXPECT_TRUE(link.IsRemoved(serial));

    link.Close();
    EXPECT_EQ(link.openFlag, 0);
    EXPECT_EQ(device.openCount(), 0);
    link.Close(); // twice is harmless
    EXPECT_FALSE(link.WriteReport(req.data(), 64, &done));
    EXPECT_FALSE(link.ReadReport(answer.data(), 64, &done));
    EXPECT_FALSE(link.ReadQueuedReport(answer.data(), 64, &done));
    EXPECT_TRUE(link.IsRemoved(serial));

    link.SetDevicePath(nullptr);
    EXPECT_FALSE(link.Open());
}

TEST(Usb2IapLink, ClosesTheDeviceWhenDestroyed)
{
    SimTarget chip;
    SimHidDevice device(chip);
    SimHidBackend backend;
    backend.addDevice(&device);
    HidBackendScope scope(&backend);
    {
        USB2IAP_Interface link;
        link.SetDevicePath(device.path().c_str());
        ASSERT_TRUE(link.Open());
        ASSERT_TRUE(link.Open()) << "reopening closes the first handle";
        EXPECT_EQ(device.openCount(), 1);
    }
    EXPECT_EQ(device.openCount(), 0);
}

// The link tells a device that has left the system from one that merely did
// not answer in time; a closed link still tells it, the next open forgets it.
TEST(Usb2IapLink, TellsAGoneDeviceFromATimeOut)
{
    SimTarget chip;
    SimHidDevice device(chip);
    SimHidConfig other;
    other.path = "/dev/hidraw91";
    SimHidDevice second(chip, other);
    SimHidBackend backend;
    backend.addDevice(&device);
    backend.addDevice(&second);
    HidBackendScope scope(&backend);

    USB2IAP_Interface link;
    link.SetDevicePath(device.path().c_str());
    ASSERT_TRUE(link.Open());
    std::vector<uchar> answer(64, 0);
    unsigned done = 0;
    EXPECT_FALSE(link.ReadReport(answer.data(), 64, &done, 10));
    EXPECT_FALSE(link.ReadQueuedReport(answer.data(), 64, &done));
    EXPECT_FALSE(link.LineLost()) << "nothing in time is no lost device";

    device.unplug();
    std::vector<uchar> req(64, 0);
    req[0] = 0x01;
    req[1] = 0x08;
    EXPECT_FALSE(link.WriteReport(req.data(), 64, &done));
    EXPECT_TRUE(link.LineLost());
    link.Close();
    EXPECT_TRUE(link.LineLost()) << "still known after the close";

    link.SetDevicePath(second.path().c_str());
    ASSERT_TRUE(link.Open());
    EXPECT_FALSE(link.LineLost());
}

// The simulated loader's clock: an answer comes its delay after the request,
// a repeat its own delay after the first, and a read sees only what has come
// within its time limit. A loader that checks the flash refuses a write over
// bytes that are not erased.
TEST(Usb2IapLink, SimulatedLoaderTakesItsTime)
{
    SimTarget chip;
    SimHidConfig cfg;
    cfg.answerDelayUs = 8000;
    cfg.checksErased = true;
    SimHidDevice device(chip, cfg);
    SimHidBackend backend;
    backend.addDevice(&device);
    HidBackendScope scope(&backend);
    USB2IAP_Interface link;
    link.SetDevicePath(device.path().c_str());
    ASSERT_TRUE(link.Open());

    std::vector<uchar> req(64, 0xFF);
    req[0] = 0x01;
    req[1] = 0x03; // write 0xA5 at 0x08002000
    req[2] = 0x00;
    req[3] = 0x20;
    req[4] = 0x00;
    req[5] = 0x08;
    req[6] = 0xA5;
    device.addRepeat(0x03, 1, 5000);
    unsigned done = 0;
    std::vector<uchar> a(64, 0);
    ASSERT_TRUE(link.WriteReport(req.data(), 64, &done));
    EXPECT_FALSE(link.ReadReport(a.data(), 64, &done, 5)) << "the answer takes 8 ms";
    ASSERT_TRUE(link.ReadReport(a.data(), 64, &done, 5));
    EXPECT_EQ(a[1], 0x02);
    EXPECT_FALSE(link.ReadReport(a.data(), 64, &done, 3)) << "the copy comes 5 ms after the answer";
    ASSERT_TRUE(link.ReadReport(a.data(), 64, &done, 3));
    EXPECT_EQ(a[1], 0x02);
    EXPECT_FALSE(link.ReadQueuedReport(a.data(), 64, &done));

    // The byte is written now: the same write again is refused, nothing changed.
    req[6] = 0x00;
    ASSERT_TRUE(link.WriteReport(req.data(), 64, &done));
    ASSERT_TRUE(link.ReadReport(a.data(), 64, &done, 100));
    EXPECT_EQ((std::vector<uchar>(a.begin(), a.begin() + 4)), (std::vector<uchar>{0x02, 0xEE, 0x03, 0x00}));
    EXPECT_EQ(chip.peek(0x08002000u, 1), std::vector<uint8_t>{0xA5});
}
