// The DFU transport's backend on libusb: devices named by bus and address as
// "/dev/bus/usb/BBB/DDD", configuration descriptors rebuilt from what libusb
// parsed, control transfers on the default endpoint.
#include "platform/dfu/DfuTransport.h"

#include <libusb.h>

#include <cstdio>

namespace {

// Bus 1, address 7 gives "/dev/bus/usb/001/007". Listing and opening both build the path here, and
// open() compares the texts exactly, so the padding has to stay the same for both.
std::string pathOf(libusb_device* dev)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "/dev/bus/usb/%03u/%03u", unsigned(libusb_get_bus_number(dev)),
                  unsigned(libusb_get_device_address(dev)));
    return buf;
}

void append(std::vector<uint8_t>& out, const unsigned char* bytes, int n)
{
    if (bytes && n > 0)
        out.insert(out.end(), bytes, bytes + n);
}

// The raw descriptor set libusb parsed: configuration header, then each
// alternate setting with the class descriptors that followed it.
std::vector<uint8_t> rebuild(const libusb_config_descriptor* c)
{
    // Bytes 2 and 3, the total length, stay zero until the whole set is built and its size is
    // known.
    std::vector<uint8_t> out{9, 2, 0, 0, c->bNumInterfaces, c->bConfigurationValue, c->iConfiguration,
                             c->bmAttributes, c->MaxPower};
    append(out, c->extra, c->extra_length);
    for (int i = 0; i < c->bNumInterfaces; ++i) {
        const libusb_interface& intf = c->interface[i];
        for (int a = 0; a < intf.num_altsetting; ++a) {
            const libusb_interface_descriptor& d = intf.altsetting[a];
            const uint8_t head[9] = {9, 4, d.bInterfaceNumber, d.bAlternateSetting, d.bNumEndpoints,
                                     d.bInterfaceClass, d.bInterfaceSubClass, d.bInterfaceProtocol, d.iInterface};
            append(out, head, 9);
            // The class descriptors must directly follow their own interface header:
            // parseDfuConfiguration credits a functional descriptor to the interface descriptor it
            // met last.
            append(out, d.extra, d.extra_length);
        }
    }
    const size_t total = out.size();
    // Low byte first, counting the bytes written here. A 9-byte header, one 9-byte interface and a
    // 9-byte functional descriptor make 27, stored as 0x1B, 0x00.
    out[2] = uint8_t(total & 0xFF);
    out[3] = uint8_t((total >> 8) & 0xFF);
    return out;
}

// Owns the libusb handle from construction on and closes it in the destructor, together with the
// claim on the interface, if there is one.
class LibusbDevice : public dfu::Device {
public:
    explicit LibusbDevice(libusb_device_handle* h) : m_handle(h) {}
    ~LibusbDevice() override
    {
        // The release needs an open handle, so it comes before the close. Interface 0 is a valid
        // number, hence -1 for nothing claimed.
        if (m_claimed >= 0)
            libusb_release_interface(m_handle, m_claimed);
        libusb_close(m_handle);
    }
    int control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                uint16_t length, unsigned timeoutMs) override
    {
        const int rc = libusb_control_transfer(m_handle, requestType, request, value, index, data, length, timeoutMs);
        return rc >= 0 ? rc : mapError(rc);
    }
    // Errors without a case of their own, such as denied access or a busy device, become kIoError,
    // so callers only meet the values of TransferError.
    static int mapError(int rc)
    {
        switch (rc) {
        case LIBUSB_ERROR_NO_DEVICE: return dfu::kNoDevice;
        case LIBUSB_ERROR_PIPE: return dfu::kStall;
        case LIBUSB_ERROR_TIMEOUT: return dfu::kTimeout;
        case LIBUSB_ERROR_NOT_FOUND: return dfu::kNotFound;
        default: return dfu::kIoError;
        }
    }
    int setAlternate(int interfaceNumber, int alternate) override
    {
        // Through libusb, so that it knows the setting the device is in.
        const int rc = libusb_set_interface_alt_setting(m_handle, interfaceNumber, alternate);
        return rc == 0 ? 0 : mapError(rc);
    }
    bool claimInterface(int n) override
    {
        // Asks libusb to detach a kernel driver on claiming and to give it back on release. The
        // result is ignored because some platforms lack this; the claim below decides.
        libusb_set_auto_detach_kernel_driver(m_handle, 1);
        if (libusb_claim_interface(m_handle, n) != 0)
            return false;
        m_claimed = n;
        return true;
    }

private:
    libusb_device_handle* m_handle;
    int m_claimed = -1;
};

class LibusbBackend : public dfu::Backend {
public:
    LibusbBackend()
    {
        // A null context marks a failed start. devices() and open() test it first, since libusb
        // would take null to mean its default context.
        if (libusb_init(&m_ctx) != 0)
            m_ctx = nullptr;
    }
    // Devices opened through this backend must be closed before it goes away: libusb_exit expects
    // no open handles, and LibusbDevice holds no reference to the backend.
    ~LibusbBackend() override
    {
        if (m_ctx)
            libusb_exit(m_ctx);
    }

    std::vector<dfu::DeviceEntry> devices() override
    {
        std::vector<dfu::DeviceEntry> out;
        if (!m_ctx)
            return out;
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(m_ctx, &list);
        // A failed listing gives a negative n, so the loop does not run and the result is empty.
        // Devices whose descriptors cannot be read, or that have no active configuration, are left
        // out.
        for (ssize_t i = 0; i < n; ++i) {
            libusb_device* dev = list[i];
            libusb_device_descriptor dd{};
            if (libusb_get_device_descriptor(dev, &dd) != 0)
                continue;
            libusb_config_descriptor* cfg = nullptr;
            if (libusb_get_active_config_descriptor(dev, &cfg) != 0 || !cfg)
                continue;
            dfu::DeviceEntry e;
            e.path = pathOf(dev);
            e.vendorId = dd.idVendor;
            e.productId = dd.idProduct;
            e.configuration = rebuild(cfg);
            // rebuild() has copied what it needs, so the parsed descriptor can go.
            libusb_free_config_descriptor(cfg);
            out.push_back(std::move(e));
        }
        if (list)
            libusb_free_device_list(list, 1);
        return out;
    }

    std::unique_ptr<dfu::Device> open(const std::string& path) override
    {
        if (!m_ctx)
            return nullptr;
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(m_ctx, &list);
        libusb_device_handle* handle = nullptr;
        // The path is compared first, so only the matching device is opened. The loop stops at the
        // first successful open; a failed one leaves handle null.
        for (ssize_t i = 0; i < n && !handle; ++i)
            if (pathOf(list[i]) == path && libusb_open(list[i], &handle) != 0)
                handle = nullptr;
        // Drops the list's device references too. An opened handle keeps its own reference, so the
        // device outlives the list.
        if (list)
            libusb_free_device_list(list, 1);
        if (!handle)
            return nullptr;
        return std::unique_ptr<dfu::Device>(new LibusbDevice(handle));
    }

private:
    libusb_context* m_ctx = nullptr;
};

} // namespace

// Each call creates a backend with its own libusb context. The pointer is non-null even when
// libusb did not start; the backend then lists nothing and opens nothing.
std::shared_ptr<dfu::Backend> dfu::makeLibusbBackend()
{
    return std::make_shared<LibusbBackend>();
}
