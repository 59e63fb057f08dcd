// Locking: keys, lifetimes, the lock file that keeps other processes out,
// early returns that must leave the lock free, and threads on two channels.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "AdapterTestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

class AdapterLocks : public AdapterFixture {};

// The lock table's key is the serial with the channel's decimal digits put straight after it. A
// lookup that finds no such key falls back to the global lock, which is why channel 1 gets a
// handle before any channel lock is made.
TEST_F(AdapterLocks, ChannelKeysJoinSerialAndChannelDigits)
{
    ASSERT_EQ(VEXAUSBADAPTER_Init(), 1);
    void* global = FindHandle("ABC", 1);
    ASSERT_NE(global, nullptr);
    channelLock("ABC", 12);
    EXPECT_NE(FindHandle("ABC", 12), global);
    // "ABC" with 12 and "ABC1" with 2 both give the key "ABC12", so the two pairs share one lock.
    EXPECT_EQ(FindHandle("ABC1", 2), FindHandle("ABC", 12));
    EXPECT_EQ(VEXAUSBADAPTER_InithMutex("ABC1", 2), 1) << "the key exists already";
    EXPECT_EQ(FindHandle("ABC", 1), global);

    // Forgetting a channel that has no lock of its own leaves the global one.
    EXPECT_EQ(VEXAUSBADAPTER_DeInithMutex("ABC", 7), 1);
    // The result 1 above doesn't mean that a lock was dropped: channel 7 never had one, and its
    // lookup still ends at the global lock.
    EXPECT_EQ(FindHandle("ABC", 7), global);
    EXPECT_EQ(VEXAUSBADAPTER_DeInithMutex("ABC", 12), 1);
    EXPECT_EQ(FindHandle("ABC", 12), global);

    // Init on every connect keeps the one lock; DeInit drops it.
    EXPECT_EQ(VEXAUSBADAPTER_Init(), 1);
    EXPECT_EQ(FindHandle("ABC", 1), global);
    EXPECT_EQ(VEXAUSBADAPTER_DeInit(), 1);
    // With the global lock gone there is nothing to fall back to, so the lookup gives null.
    EXPECT_EQ(FindHandle("ABC", 1), nullptr);
}

TEST_F(AdapterLocks, SerialStringsCannotSteerTheLockFile)
{
    // Dots and slashes are written as %2E and %2F in the file name, so this serial can't climb out
    // of the folder. The channel digit follows the escaped serial, hence "x1" before ".lock".
    channelLock("../../etc/x", 1);
    // Prefix, serial, digit and suffix would come to 18 + 250 + 1 + 5 = 274 characters, over the
    // 255 bytes that common Linux file systems allow in a name. The lock must exist all the same.
    channelLock(std::string(250, 'S'), 2);
    // Every lock file lands in the lock folder, under a name of our own.
    EXPECT_EQ(::access((lockDir() + "/VexaUSBAdapter.ch.%2E%2E%2F%2E%2E%2Fetc%2Fx1.lock").c_str(), F_OK), 0);
    EXPECT_NE(FindHandle(std::string(250, 'S').c_str(), 2), nullptr);
}

TEST_F(AdapterLocks, EveryEarlyReturnLeavesTheLockFree)
{
    auto dev = openAdapter("LK-1");
    // This device is found but its interface can't be claimed, so the open fails later than it
    // does for an absent serial.
    bus.addDevice("LK-CLAIM")->setClaimFails(true);
    // Longer than the 65535 bytes the write case announces, so the length is backed by real
    // memory.
    const Bytes big(70000, 0);
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::function<int()> call;
        int result;
    };
    int status = 0;
    unsigned char buf[VEXAUSBADAPTER_MAX_REPLY_DATA];
    // The order of the cases matters. The libusb error set for "open without libusb" stays on the
    // bus until the next case's arrange step clears it, and LK-1 stays open from the first case to
    // the last.
    const Case cases[] = {
        {"open of an absent serial", [] {}, [] { return VEXAUSBADAPTER_OpenDevice("LK-ABSENT"); }, 0},
        {"open that cannot claim", [] {}, [] { return VEXAUSBADAPTER_OpenDevice("LK-CLAIM"); }, 0},
        {"open without libusb", [&] { bus.setInitError(-1); }, [] { return VEXAUSBADAPTER_OpenDevice("LK-2"); }, -1},
        {"close of a serial not open", [&] { bus.setInitError(0); },
         [] { return VEXAUSBADAPTER_CloseDevice("LK-ABSENT"); }, 0},
        {"initialise a serial not open", [] {},
         [&] { return VEXAUSBADAPTER_InitializeDevice("LK-ABSENT", &status); }, 0},
        {"initialise refused", [&] { dev->queueReply(SimAdapterReply::error(2)); },
         [&] { return VEXAUSBADAPTER_InitializeDevice("LK-1", &status); }, 0},
        {"command on a serial not open", [] {},
         [&] { return VEXAUSBADAPTER_UART_Clear("LK-ABSENT", 3, &status); }, -1},
        {"command refused", [&] { dev->queueReply(SimAdapterReply::error(2)); },
         [&] { return VEXAUSBADAPTER_UART_Clear("LK-1", 3, &status); }, -1},
        {"request too long", [] {},
         [&] { return VEXAUSBADAPTER_UART_Write("LK-1", 3, 65535, big.data(), &status); }, -1},
        {"reply too long", [&] { dev->queueReply(SimAdapterReply::ok(Bytes(9))); },
         [&] { return VEXAUSBADAPTER_UART_Read("LK-1", 3, 8, buf, 10, &status); }, -2},
        {"reply cut short",
         [&] {
             // The first IN transfer brings three bytes only, so the call has to give up in the
             // middle of a reply.
             SimAdapterReply r;
             r.firstInBytes = 3;
             dev->queueReply(r);
         },
         [&] { return VEXAUSBADAPTER_GetDeviceInfo("LK-1", buf, &status); }, -1},
        {"frame record too long", [&] { dev->queueReply(SimAdapterReply::ok(Bytes(12 + 70, 70))); },
         [&] {
             // All 82 bytes of the queued reply are 70, so a data length read from it is 70 too,
             // more than the 64 data bytes a CAN FD frame can carry.
             AdapterCanFrame f;
             return VEXAUSBADAPTER_CANFD_ReceiveOneFrame("LK-1", 3, &f, &status);
         },
         -1},
    };
    // In the first round every call falls back to the global lock. In the second, channel 3 of
    // LK-1 has its own, so its early returns have a different lock to release.
    for (bool ownChannelLock : {false, true}) {
        ASSERT_EQ(VEXAUSBADAPTER_Init(), 1);
        if (ownChannelLock)
            channelLock("LK-1", 3);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (ownChannelLock ? " (channel lock)" : " (global lock)"));
            c.arrange();
            EXPECT_EQ(c.call(), c.result);
            EXPECT_TRUE(vexa_adapter::isLockFree("LK-1", 0));
            EXPECT_TRUE(vexa_adapter::isLockFree("LK-1", 3));
            // LK-ABSENT has no lock of its own, so this looks at the global one in both rounds.
            EXPECT_TRUE(vexa_adapter::isLockFree("LK-ABSENT", 0));
        }
    }
}

TEST_F(AdapterLocks, TheLockFileKeepsOtherProcessesOut)
{
    auto dev = openAdapter("XP-1");
    ASSERT_EQ(VEXAUSBADAPTER_Init(), 1);
    const std::string path = lockDir() + "/" + vexa_adapter::kGlobalLockFileName;
    // An flock belongs to the open file description, so this second open competes with the
    // library's own just as another process would. There is no O_CREAT: the file must already be
    // there after Init.
    const int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);

    // While the adapter works, the file is locked.
    bool lockedDuringExchange = false;
    dev->attach(VEXAUSBADAPTER_MODULE_UART, 0, [&](const SimAdapterRequest&) {
        // LOCK_NB makes the attempt fail at once when the file is held. A blocking call would wait
        // for the very exchange that is waiting for this handler.
        lockedDuringExchange = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
        return SimAdapterReply::ok();
    });
    int status = -5;
    EXPECT_EQ(VEXAUSBADAPTER_UART_Clear("XP-1", 0, &status), 0);
    EXPECT_TRUE(lockedDuringExchange);

    // Another holder of the file makes our calls give up, not hang, and send nothing.
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    // A short limit, since both calls below have to run into it before they return.
    vexa_adapter::setLockWaitLimitMs(50);
    dev->clearLog();
    // Each function reports the missed lock with its own failure value: -1 here, 0 for the voltage
    // call.
    EXPECT_EQ(VEXAUSBADAPTER_UART_Clear("XP-1", 0, &status), -1);
    EXPECT_EQ(VEXAUSBADAPTER_ConfigVoltage("XP-1", 3, &status), 0);
    EXPECT_TRUE(dev->outFrames().empty());
    // The file counts as well as the lock inside the process: no call of ours is running here, yet
    // the lock isn't free.
    EXPECT_FALSE(vexa_adapter::isLockFree("XP-1", 0));

    ::flock(fd, LOCK_UN);
    ::close(fd);
    EXPECT_TRUE(vexa_adapter::isLockFree("XP-1", 0));
    EXPECT_EQ(VEXAUSBADAPTER_UART_Clear("XP-1", 0, &status), 0);
}

TEST_F(AdapterLocks, DeInitDuringACallKeepsTheHeldLockAlive)
{
    auto dev = openAdapter("DI-1");
    ASSERT_EQ(VEXAUSBADAPTER_Init(), 1);
    // The handler runs in the middle of UART_Clear, so DeInit removes the lock from the table
    // while that call still holds it. The call must still finish and release it.
    dev->attach(VEXAUSBADAPTER_MODULE_UART, 0, [](const SimAdapterRequest&) {
        VEXAUSBADAPTER_DeInit();
        return SimAdapterReply::ok();
    });
    int status = -5;
    EXPECT_EQ(VEXAUSBADAPTER_UART_Clear("DI-1", 0, &status), 0);
    EXPECT_EQ(FindHandle("DI-1", 0), nullptr);
}

// Two threads on two channels of one adapter, each with its own lock: every
// request gets its own reply back, long replies included.
TEST_F(AdapterLocks, TwoChannelsNeverInterleaveARequestAndItsReply)
{
    auto dev = openAdapter("MT-1");
    ASSERT_EQ(VEXAUSBADAPTER_Init(), 1);
    channelLock("MT-1", 1);
    channelLock("MT-1", 2);
    auto echo = [](const SimAdapterRequest& r) {
        // 600 bytes: two IN transfers, stamped with channel and request.
        Bytes out(600);
        // Byte i is channel * 31 + low tag byte + 3 * high tag byte + i, cut to eight bits.
        // Channel 2 with tag {3, 1} starts at 62 + 3 + 3 = 68.
        for (size_t i = 0; i < out.size(); ++i)
            out[i] = static_cast<uint8_t>(r.channel * 31 + r.payload[8] + r.payload[9] * 3 + i);
        return SimAdapterReply::ok(out);
    };
    dev->attach(VEXAUSBADAPTER_MODULE_IIC, 1, echo);
    dev->attach(VEXAUSBADAPTER_MODULE_IIC, 2, echo);

    std::atomic<int> mismatches{0};
    auto worker = [&](unsigned char channel) {
        for (int n = 0; n < 600; ++n) {
            // The counter goes past 255, so it takes two bytes: 599 becomes {87, 2}.
            const uint8_t tag[2] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)};
            Bytes got(600, 0);
            int status = -5;
            const int r = VEXAUSBADAPTER_IIC_WriteReadHost("MT-1", channel, 2, tag, 600, got.data(), 10, 0x38, &status);
            bool same = r == 600;
            // Stops at the first wrong byte, and doesn't start when the call returned anything but
            // 600.
            for (size_t i = 0; same && i < got.size(); ++i)
                same = got[i] == static_cast<uint8_t>(channel * 31 + tag[0] + tag[1] * 3 + i);
            if (!same)
                ++mismatches;
        }
    };
    std::thread a(worker, 1), b(worker, 2);
    a.join();
    b.join();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(dev->protocolErrors(), 0);
}

// Close on channel 0 while channel 1's exchange runs under its own lock.
TEST_F(AdapterLocks, CloseWaitsForTheExchangeInFlightOnAnotherChannel)
{
    auto dev = openAdapter("CW-1");
    // The reader uses this lock and the close uses the global one, so neither lock makes the close
    // wait for the read.
    channelLock("CW-1", 1);
    ASSERT_EQ(VEXAUSBADAPTER_Init(), 1);

    std::mutex m;
    std::condition_variable cv;
    bool entered = false, release = false;
    // The handler reports that the exchange has begun, then holds it open until the test sets
    // release. Both flags are guarded by m.
    dev->attach(VEXAUSBADAPTER_MODULE_UART, 1, [&](const SimAdapterRequest&) {
        std::unique_lock<std::mutex> lk(m);
        entered = true;
        cv.notify_all();
        cv.wait(lk, [&] { return release; });
        return SimAdapterReply::ok({1, 2, 3});
    });

    int readResult = 0;
    std::thread reader([&] {
        int status = -5;
        unsigned char buf[3];
        readResult = VEXAUSBADAPTER_UART_Read("CW-1", 1, 3, buf, 10, &status);
    });
    {
        // The close may start only once the read is inside its exchange, or the two might never
        // overlap.
        std::unique_lock<std::mutex> lk(m);
        cv.wait(lk, [&] { return entered; });
    }
    int closeResult = 0;
    std::thread closer([&] { closeResult = VEXAUSBADAPTER_CloseDevice("CW-1"); });
    // Hold the exchange until the close has taken its lock: from there on only
    // the exchange in flight stands between the close and the device.
    bool closing = false;
    // The limit ends the polling if the close never takes its lock. The exchange is released
    // either way, so both threads can be joined.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!closing && std::chrono::steady_clock::now() < limit)
        closing = !vexa_adapter::isLockFree("CW-1", 0);
    {
        std::lock_guard<std::mutex> lk(m);
        release = true;
    }
    cv.notify_all();
    reader.join();
    closer.join();

    EXPECT_TRUE(closing) << "the close never got under way while the exchange ran";
    // The read gets its full reply and the close succeeds after it, with no handle closed under a
    // running transfer.
    EXPECT_EQ(readResult, 3);
    EXPECT_EQ(closeResult, 1);
    EXPECT_EQ(bus.closedWhileBusy(), 0);
    EXPECT_EQ(bus.liveHandles(), 0);
    EXPECT_EQ(bus.liveInits(), 0);
}

}  // namespace
