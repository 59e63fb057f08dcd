// Which adapters are open, the locks, and the one request/reply exchange.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "adapter/AdapterBackend.h"
#include "adapter/AdapterCore.h"
#include "adapter/NamedLock.h"
#include "adapter/VexaUSBAdapter.h"

namespace vexa_adapter {
namespace {

// An open adapter. A transfer holds io for its whole request/reply pair, so
// channels sharing the adapter never interleave within a pair, and closing
// waits for the pair in flight.
struct OpenDevice {
    OpenDevice(UsbBackend* b, UsbHandleRef h) : backend(b), handle(h) {}
    UsbBackend* backend;
    UsbHandleRef handle;
    std::mutex io;
    bool closed = false;  // under io
};

// Guards every map and setting below; never held across a transfer or a lock wait.
std::mutex g_registryMutex;
std::map<std::string, std::shared_ptr<OpenDevice>> g_OpenDevices;
std::map<std::string, std::shared_ptr<NamedLock>> g_ChannelMutexes;
std::shared_ptr<NamedLock> g_GlobalMutex;
std::string g_lockDirectory;

std::atomic<int> g_TransferTimeoutMs{10000};
std::atomic<int> g_lockWaitLimitMs{0};
std::atomic<UsbBackend*> g_backend{nullptr};

UsbBackend& currentBackend()
{
    UsbBackend* b = g_backend.load();
    return b ? *b : libusbBackend();
}

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

void printText(const char* text)
{
    std::fputs(text, stdout);
    std::fflush(stdout);
}

std::string channelKey(const char* serial, uint8_t channel) { return std::string(serial) + std::to_string(channel); }

// Caller holds g_registryMutex.
std::string lockFilePath(const std::string& part)
{
    std::string dir = g_lockDirectory;
    if (dir.empty()) {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (runtime && *runtime && ::access(runtime, W_OK | X_OK) == 0)
            dir = runtime;
    }
    if (!dir.empty())
        return dir + "/VexaUSBAdapter." + part + ".lock";
    return "/tmp/VexaUSBAdapter." + std::to_string(::getuid()) + "." + part + ".lock";
}

std::shared_ptr<NamedLock> findLock(const char* serial, uint8_t channel)
{
    std::lock_guard<std::mutex> g(g_registryMutex);
    if (serial) {
        auto it = g_ChannelMutexes.find(channelKey(serial, channel));
        if (it != g_ChannelMutexes.end())
            return it->second;
    }
    return g_GlobalMutex;
}

std::chrono::milliseconds lockWaitLimit()
{
    const int fixed = g_lockWaitLimitMs.load();
    if (fixed > 0)
        return std::chrono::milliseconds(fixed);
    // Longer than any one call can hold the lock: three transfers and slack.
    return std::chrono::milliseconds(4 * static_cast<long long>(g_TransferTimeoutMs.load()) + 5000);
}

std::shared_ptr<OpenDevice> findOpen(const char* serial)
{
    if (!serial)
        return nullptr;
    std::lock_guard<std::mutex> g(g_registryMutex);
    auto it = g_OpenDevices.find(serial);
    return it == g_OpenDevices.end() ? nullptr : it->second;
}

std::shared_ptr<OpenDevice> takeOpen(const char* serial)
{
    std::lock_guard<std::mutex> g(g_registryMutex);
    auto it = g_OpenDevices.find(serial);
    if (it == g_OpenDevices.end())
        return nullptr;
    auto device = it->second;
    g_OpenDevices.erase(it);
    return device;
}

// Waits for the exchange in flight, then closes the handle and ends the
// libusb initialisation its open added.
void closeDevice(OpenDevice& device)
{
    std::lock_guard<std::mutex> io(device.io);
    if (device.closed)
        return;
    device.backend->close(device.handle);
    device.backend->exit();
    device.closed = true;
}

int bulk(OpenDevice& device, uint8_t endpoint, uint8_t* data, size_t length, int* transferred)
{
    *transferred = 0;
    return device.backend->bulkTransfer(device.handle, endpoint, data, static_cast<int>(length), transferred,
                                        static_cast<unsigned int>(g_TransferTimeoutMs.load()));
}

enum class Match { Open, UsbScan, BridgeScan, BridgeTypeScan };

bool accepts(Match rule, uint16_t vid, uint16_t pid)
{
    const bool fixedVid = vid == VEXAUSBADAPTER_VENDOR_ID;
    switch (rule) {
    case Match::Open:
        return pid == 0x2006 || pid == 0x3006 || pid == 0x4006 || (pid == 0x5006 && fixedVid);
    case Match::UsbScan:
        return pid == 0x2006 || pid == 0x3006 || (pid == 0x4006 && fixedVid);
    case Match::BridgeScan:
        return pid == 0x4006 || (pid == 0x5006 && fixedVid);
    case Match::BridgeTypeScan:
        return (pid == 0x4006 || pid == 0x5006) && fixedVid;
    }
    return false;
}

// Reads the serial string of a device that passed the rule: opens, reads,
// closes. False when it cannot be opened or read.
bool readDeviceSerial(UsbBackend& be, UsbDeviceRef device, char (&serial)[VEXAUSBADAPTER_SERIAL_BUFFER_SIZE])
{
    UsbHandleRef h = nullptr;
    if (be.open(device, &h) < 0)
        return false;
    const int rc = be.readSerial(h, serial, sizeof serial);
    be.close(h);
    serial[sizeof serial - 1] = '\0';
    return rc >= 0;
}

// libusb started and the bus listed, for one call. The list goes back to the
// backend, and then libusb is ended, on every way out; keepInit() leaves the
// init to the device that was opened (its close ends it).
class BusListing {
public:
    explicit BusListing(UsbBackend& be) : m_be(be) {}
    ~BusListing()
    {
        if (m_listed)
            m_be.freeDeviceList(list);
        if (m_started && !m_keepInit)
            m_be.exit();
    }
    BusListing(const BusListing&) = delete;
    BusListing& operator=(const BusListing&) = delete;

    // 0, or the negative error of the init or of the listing.
    int start(bool reportEmptyBus)
    {
        int rc = m_be.init();
        if (rc < 0) {
            printText("Libusb init failed\r\n");
            return rc;
        }
        m_started = true;
        rc = m_be.getDeviceList(list);
        if (rc < 0) {
            if (reportEmptyBus)
                printText("no usb dev on bus\r\n");
            return rc;
        }
        m_listed = true;
        return 0;
    }
    void keepInit() { m_keepInit = true; }
    bool started() const { return m_started; }

    UsbDeviceList list;

private:
    UsbBackend& m_be;
    bool m_started = false;
    bool m_listed = false;
    bool m_keepInit = false;
};

int scan(Match rule, char** names, int* productIds)
{
    if (!names)
        return kUsbErrorInvalidParam;
    UsbBackend& be = currentBackend();
    BusListing bus(be);
    const int rc = bus.start(true);
    if (rc < 0)
        return rc;
    int count = 0;
    for (UsbDeviceRef device : bus.list.devices) {
        // The caller's table has room for this many and no more.
        if (count >= VEXAUSBADAPTER_MAX_SCAN_ENTRIES || !names[count])
            break;
        uint16_t vid = 0, pid = 0;
        if (be.getDeviceIds(device, &vid, &pid) < 0 || !accepts(rule, vid, pid))
            continue;
        char serial[VEXAUSBADAPTER_SERIAL_BUFFER_SIZE];
        if (!readDeviceSerial(be, device, serial))
            continue;
        std::memcpy(names[count], serial, std::strlen(serial) + 1);
        if (productIds)
            productIds[count] = pid;
        ++count;
    }
    return count;
}

}  // namespace

ScopedAdapterLock::ScopedAdapterLock(const char* serial, uint8_t channel) : m_lock(findLock(serial, channel))
{
    if (m_lock)
        m_ok = m_lock->lockFor(lockWaitLimit());
}

ScopedAdapterLock::~ScopedAdapterLock()
{
    if (m_lock && m_ok)
        m_lock->unlock();
}

int sendCommand(const char* serial, uint8_t module, uint8_t channel, uint16_t command, const uint8_t* payload,
                size_t payloadLength, int* status, const ReplySink& sink)
{
    std::shared_ptr<OpenDevice> device = findOpen(serial);
    if (!device)
        return -1;
    // Longer requests do not fit the adapter's frame; refuse them here.
    if (payloadLength > kMaxPayload || (payloadLength > 0 && !payload))
        return -1;

    std::lock_guard<std::mutex> io(device->io);
    if (device->closed)
        return -1;

    std::vector<uint8_t> frame(6 + payloadLength);
    frame[0] = module;
    frame[1] = channel;
    frame[2] = static_cast<uint8_t>(command & 0xFF);
    frame[3] = static_cast<uint8_t>(command >> 8);
    frame[4] = static_cast<uint8_t>(payloadLength & 0xFF);
    frame[5] = static_cast<uint8_t>(payloadLength >> 8);
    if (payloadLength)
        std::memcpy(frame.data() + 6, payload, payloadLength);

    int done = 0;
    if (bulk(*device, kEndpointOut, frame.data(), frame.size(), &done) < 0 || done != static_cast<int>(frame.size()))
        return -1;

    uint8_t first[kFirstInSize];
    if (bulk(*device, kEndpointIn, first, sizeof first, &done) < 0)
        return -1;
    const size_t got = static_cast<size_t>(std::max(done, 0));
    // Without a whole header there is no status to trust.
    if (got < kHeaderSize)
        return -1;
    const uint32_t replyStatus = le32(first + 4);
    if (status)
        *status = static_cast<int>(replyStatus);
    const size_t m = le16(first + 8);
    // A refused reply may still send its tail after a full first transfer;
    // left unread, the next exchange would take it for its own reply.
    auto readTail = [&] {
        if (m > kFirstInData && m <= kMaxReplyData && got == kFirstInSize) {
            std::vector<uint8_t> tail(m - kFirstInData);
            bulk(*device, kEndpointIn, tail.data(), tail.size(), &done);
        }
    };
    if (replyStatus != 0 || le16(first + 2) != command) {
        readTail();
        return -1;
    }
    if (m > kMaxReplyData)
        return -2;

    std::vector<uint8_t> data(m);
    if (m <= kFirstInData) {
        if (got < kHeaderSize + m)  // shorter than it announced
            return -1;
        if (m)
            std::memcpy(data.data(), first + kHeaderSize, m);
    } else {
        if (got < kFirstInSize)
            return -1;
        std::memcpy(data.data(), first + kHeaderSize, kFirstInData);
        const size_t rest = m - kFirstInData;
        if (bulk(*device, kEndpointIn, data.data() + kFirstInData, rest, &done) < 0 ||
            done != static_cast<int>(rest))
            return -1;
    }

    if (!sink.drop) {
        // Never past the caller's buffer.
        if (m > sink.capacity)
            return -2;
        if (m)
            std::memcpy(sink.buf, data.data(), m);
    }
    return static_cast<int>(m);
}

UsbBackend* setUsbBackend(UsbBackend* backend) { return g_backend.exchange(backend); }

void setLockDirectory(const std::string& directory)
{
    std::lock_guard<std::mutex> g(g_registryMutex);
    g_lockDirectory = directory;
}

void setLockWaitLimitMs(int milliseconds) { g_lockWaitLimitMs = std::max(milliseconds, 0); }

bool isLockFree(const char* serial, unsigned char channel)
{
    std::shared_ptr<NamedLock> lock = findLock(serial, channel);
    if (!lock)
        return true;
    bool free = false;
    // Its own thread: the lock is re-entrant for whoever asks.
    std::thread probe([&] { free = lock->tryLockOnce(); });
    probe.join();
    return free;
}

}  // namespace vexa_adapter

using namespace vexa_adapter;

extern "C" {

int VEXAUSBADAPTER_Init(void)
{
    std::lock_guard<std::mutex> g(g_registryMutex);
    // Called on every connect: the existing lock stays, as the named mutex would.
    if (g_GlobalMutex)
        return 1;
    auto lock = std::make_shared<NamedLock>(lockFilePath("Sample"));
    if (!lock->valid())
        return 0;
    g_GlobalMutex = std::move(lock);
    return 1;
}

int VEXAUSBADAPTER_DeInit(void)
{
    std::shared_ptr<NamedLock> old;
    {
        std::lock_guard<std::mutex> g(g_registryMutex);
        old.swap(g_GlobalMutex);
    }
    // A call still holding it keeps it alive until it returns.
    return 1;
}

int VEXAUSBADAPTER_InithMutex(const char* serial, unsigned char channel)
{
    if (!serial)
        return 0;
    const std::string key = channelKey(serial, channel);
    std::lock_guard<std::mutex> g(g_registryMutex);
    if (g_ChannelMutexes.count(key))
        return 1;
    auto lock = std::make_shared<NamedLock>(lockFilePath("ch." + lockFileComponent(key)));
    if (!lock->valid())
        return 0;
    g_ChannelMutexes.emplace(key, std::move(lock));
    return 1;
}

int VEXAUSBADAPTER_DeInithMutex(const char* serial, unsigned char channel)
{
    if (!serial)
        return 1;
    std::shared_ptr<NamedLock> old;
    std::lock_guard<std::mutex> g(g_registryMutex);
    auto it = g_ChannelMutexes.find(channelKey(serial, channel));
    if (it != g_ChannelMutexes.end()) {
        old = it->second;
        g_ChannelMutexes.erase(it);
    }
    return 1;
}

VEXAUSBADAPTER_HANDLE FindHandle(const char* serial, unsigned char channel)
{
    return findLock(serial, channel).get();
}

int VEXAUSBADAPTER_USB_SetTimeOut(int milliseconds)
{
    // libusb reads 0 as "wait for ever"; a negative value would wrap to nearly that.
    if (milliseconds <= 0)
        return 0;
    g_TransferTimeoutMs = milliseconds;
    return 1;
}

int VEXAUSBADAPTER_OpenDevice(const char* serial)
{
    if (!serial)
        return 0;
    ScopedAdapterLock lock(serial, 0);
    if (!lock.ok())
        return 0;

    UsbBackend& be = currentBackend();
    BusListing bus(be);
    const int rc = bus.start(false);
    if (rc < 0)
        return bus.started() ? 0 : rc;  // a failed init is passed on, a failed listing is 0
    for (UsbDeviceRef dev : bus.list.devices) {
        uint16_t vid = 0, pid = 0;
        if (be.getDeviceIds(dev, &vid, &pid) < 0)
            break;
        if (!accepts(Match::Open, vid, pid))
            continue;
        UsbHandleRef h = nullptr;
        if (be.open(dev, &h) < 0)
            continue;
        char found[VEXAUSBADAPTER_SERIAL_BUFFER_SIZE];
        if (be.readSerial(h, found, sizeof found) < 0) {
            be.close(h);
            continue;
        }
        found[sizeof found - 1] = '\0';
        if (std::strcmp(found, serial) != 0) {
            be.close(h);
            continue;
        }
        // Opening again replaces the handle: the old one is closed, not
        // leaked, and frees the interface for the new claim. A re-open that
        // finds nothing keeps the adapter that is open.
        if (std::shared_ptr<OpenDevice> old = takeOpen(serial))
            closeDevice(*old);
        if (be.claimInterface(h, kInterfaceNumber) < 0) {
            printText("can't claim interface\r\n");
            be.close(h);
            return 0;
        }
        auto device = std::make_shared<OpenDevice>(&be, h);
        {
            std::lock_guard<std::mutex> g(g_registryMutex);
            g_OpenDevices[serial] = std::move(device);
        }
        bus.keepInit();  // this init is ended by the close
        return 1;
    }
    return 0;
}

int VEXAUSBADAPTER_CloseDevice(const char* serial)
{
    if (!serial)
        return 0;
    ScopedAdapterLock lock(serial, 0);
    if (!lock.ok())
        return 0;
    std::shared_ptr<OpenDevice> device = takeOpen(serial);
    if (!device) {
        printText("Not started.\n");
        return 0;
    }
    closeDevice(*device);
    return 1;
}

int VEXAUSBADAPTER_InitializeDevice(const char* serial, int* status)
{
    ScopedAdapterLock lock(serial, 0);
    if (!lock.ok())
        return 0;
    std::shared_ptr<OpenDevice> device = findOpen(serial);
    if (!device)
        return 0;
    std::lock_guard<std::mutex> io(device->io);
    if (device->closed)
        return 0;

    uint8_t request[6] = {0x00, 0x00, 0xAA, 0x00, 0x00, 0x00};
    int done = 0;
    if (bulk(*device, kEndpointOut, request, sizeof request, &done) < 0 || done != static_cast<int>(sizeof request))
        return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    uint8_t reply[kHeaderSize];
    if (bulk(*device, kEndpointIn, reply, sizeof reply, &done) < 0 || done < static_cast<int>(sizeof reply))
        return 0;
    const uint32_t replyStatus = le32(reply + 4);
    if (status)
        *status = static_cast<int>(replyStatus);
    return replyStatus == 0 && le16(reply + 2) == 0x00AA ? 1 : 0;
}

int VEXAUSBADAPTER_USB_ScanDevice(char** names) { return scan(Match::UsbScan, names, nullptr); }

int VEXAUSBADAPTER_ScanISPBridgeDevice(char** names) { return scan(Match::BridgeScan, names, nullptr); }

int VEXAUSBADAPTER_ScanISPBridgeDeviceType(char** names, int* productIds)
{
    return scan(Match::BridgeTypeScan, names, productIds);
}

int VEXAUSBADAPTER_USB_GetDeviceType(const char* serial)
{
    if (!serial)
        return -1;
    UsbBackend& be = currentBackend();
    BusListing bus(be);
    const int rc = bus.start(true);
    if (rc < 0)
        return rc;
    int kind = -1;
    for (UsbDeviceRef device : bus.list.devices) {
        uint16_t vid = 0, pid = 0;
        if (be.getDeviceIds(device, &vid, &pid) < 0 || !accepts(Match::Open, vid, pid))
            continue;
        char found[VEXAUSBADAPTER_SERIAL_BUFFER_SIZE];
        if (!readDeviceSerial(be, device, found) || std::strcmp(found, serial) != 0)
            continue;
        const bool fixedVid = vid == VEXAUSBADAPTER_VENDOR_ID;
        if (pid == 0x2006 && fixedVid)
            kind = 0;
        else if (pid == 0x3006 && fixedVid)
            kind = 1;
        else if (pid == 0x4006 || pid == 0x5006)
            kind = 2;
        if (kind >= 0)
            break;
    }
    return kind;
}

}  // extern "C"
