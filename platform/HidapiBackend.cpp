// The HID backend on hidapi's hidraw flavour. hidapi 0.13 does not hand out
// report descriptors, so they are read from sysfs, where the kernel keeps
// each hidraw node's descriptor readable without opening the device.
#include "platform/HidBackend.h"

#include <hidapi/hidapi.h>

#include <atomic>
#include <cctype>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>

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
        return hid_open_path(path.c_str());
    }

    void close(HidHandleRef handle) override
    {
        if (handle)
            hid_close(static_cast<hid_device*>(handle));
    }

    int write(HidHandleRef handle, const uint8_t* data, size_t length) override
    {
        return handle ? hid_write(static_cast<hid_device*>(handle), data, length) : -1;
    }

    int read(HidHandleRef handle, uint8_t* data, size_t length, int timeoutMs) override
    {
        return handle ? hid_read_timeout(static_cast<hid_device*>(handle), data, length, timeoutMs) : -1;
    }

    bool serialNumber(HidHandleRef handle, std::wstring* out) override
    {
        if (!handle || !out)
            return false;
        wchar_t buf[256] = {};
        if (hid_get_serial_number_string(static_cast<hid_device*>(handle), buf, 255) != 0)
            return false;
        buf[255] = L'\0';
        *out = buf;
        return true;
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
