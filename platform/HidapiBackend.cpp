// The HID backend on hidapi's hidraw flavour. hidapi 0.13 does not hand out
// report descriptors, so they are read from sysfs, where the kernel keeps
// each hidraw node's descriptor readable without opening the device.
#include "platform/HidBackend.h"

#include <hidapi/hidapi.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>

#include <unistd.h>

namespace vexa_hid {

namespace {

bool hidReady()
{
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] { ok = hid_init() == 0; });
    return ok;
}

// /dev/hidrawN -> the node's report descriptor in sysfs.
bool readDescriptor(const std::string& path, std::vector<uint8_t>* out)
{
    const size_t slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.size() <= 6 || name.compare(0, 6, "hidraw") != 0)
        return false;
    for (size_t i = 6; i < name.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(name[i])))
            return false;
    std::ifstream f("/sys/class/hidraw/" + name + "/device/report_descriptor", std::ios::binary);
    if (!f)
        return false;
    std::vector<uint8_t> bytes;
    char c;
    while (bytes.size() <= size_t(HID_API_MAX_REPORT_DESCRIPTOR_SIZE) && f.get(c))
        bytes.push_back(uint8_t(c));
    if (bytes.empty() || bytes.size() > size_t(HID_API_MAX_REPORT_DESCRIPTOR_SIZE))
        return false;
    *out = std::move(bytes);
    return true;
}

// An open device and what its last failure left behind.
struct Opened {
    hid_device* device = nullptr;
    std::string path;
    int lastErrno = 0;
};

hid_device* deviceOf(HidHandleRef handle)
{
    return handle ? static_cast<Opened*>(handle)->device : nullptr;
}

class HidapiBackend final : public HidBackend {
public:
    std::vector<HidNode> enumerate() override
    {
        std::vector<HidNode> nodes;
        if (!hidReady())
            return nodes;
        hid_device_info* list = hid_enumerate(0, 0);
        std::set<std::string> seen;
        // hidapi lists each top-level collection; the node is what counts here.
        for (const hid_device_info* d = list; d; d = d->next) {
            if (!d->path || !seen.insert(d->path).second)
                continue;
            HidNode node;
            node.path = d->path;
            readDescriptor(node.path, &node.reportDescriptor);
            if (d->product_string) {
                node.product = d->product_string;
                node.productKnown = true;
            }
            nodes.push_back(std::move(node));
        }
        hid_free_enumeration(list);
        return nodes;
    }

    HidHandleRef open(const std::string& path) override
    {
        if (!hidReady())
            return nullptr;
        hid_device* device = hid_open_path(path.c_str());
        if (!device)
            return nullptr;
        auto* opened = new Opened;
        opened->device = device;
        opened->path = path;
        return opened;
    }

    void close(HidHandleRef handle) override
    {
        if (!handle)
            return;
        auto* opened = static_cast<Opened*>(handle);
        hid_close(opened->device);
        delete opened;
    }

    int write(HidHandleRef handle, const uint8_t* data, size_t length) override
    {
        if (!handle)
            return -1;
        auto* opened = static_cast<Opened*>(handle);
        errno = 0;
        const int n = hid_write(opened->device, data, length);
        if (n < 0) {
            opened->lastErrno = errno;
        }
        return n;
    }

    int read(HidHandleRef handle, uint8_t* data, size_t length, int timeoutMs) override
    {
        if (!handle)
            return -1;
        auto* opened = static_cast<Opened*>(handle);
        errno = 0;
        const int n = hid_read_timeout(opened->device, data, length, timeoutMs);
        if (n < 0) {
            opened->lastErrno = errno;
        }
        return n;
    }

    bool serialNumber(HidHandleRef handle, std::wstring* out) override
    {
        if (!handle || !out)
            return false;
        wchar_t buf[256] = {};
        if (hid_get_serial_number_string(deviceOf(handle), buf, 255) != 0)
            return false;
        buf[255] = L'\0';
        *out = buf;
        return true;
    }

    bool gone(HidHandleRef handle) override
    {
        if (!handle)
            return true;
        const auto* opened = static_cast<const Opened*>(handle);
        if (opened->lastErrno == ENODEV)
            return true;
        // A hidraw node whose device has left fails its reads and writes
        // first and is removed a moment later: give it that moment. A
        // transfer the device refused leaves the node where it is.
        for (int i = 0; i < 20; ++i) {
            if (::access(opened->path.c_str(), F_OK) != 0 && errno == ENOENT)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

std::atomic<HidBackend*> g_backend{nullptr};

} // namespace

HidBackend& hidapiBackend()
{
    static HidapiBackend backend;
    return backend;
}

HidBackend* setHidBackend(HidBackend* backend)
{
    HidBackend* old = g_backend.exchange(backend);
    return old ? old : &hidapiBackend();
}

HidBackend& currentHidBackend()
{
    HidBackend* b = g_backend.load();
    return b ? *b : hidapiBackend();
}

} // namespace vexa_hid
