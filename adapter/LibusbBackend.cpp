// The real USB layer: libusb's synchronous interface on the default context.
#include <libusb.h>

#include "adapter/AdapterBackend.h"

namespace vexa_adapter {
namespace {

// Opaque device and handle references are libusb's own pointers, cast back on each call; negative
// results are libusb error codes passed through unchanged.
class LibusbBackend final : public UsbBackend {
public:
    // libusb counts users of the default context, so each successful init needs one exit, made
    // after the handles are closed.
    int init() override { return libusb_init(nullptr); }
    void exit() override { libusb_exit(nullptr); }

    int getDeviceList(UsbDeviceList& list) override
    {
        libusb_device** devices = nullptr;
        const ssize_t n = libusb_get_device_list(nullptr, &devices);
        if (n < 0)
            return static_cast<int>(n);
        // The array is kept as the token because freeing needs it; the vector only borrows its
        // pointers. Even an empty list (n = 0) has an allocated array to free.
        list.token = devices;
        list.devices.assign(devices, devices + n);
        return 0;
    }

    void freeDeviceList(UsbDeviceList& list) override
    {
        // The 1 also drops one reference per listed device, so a device pointer outlives this call
        // only if something else, such as an open handle, holds a reference.
        if (list.token)
            libusb_free_device_list(static_cast<libusb_device**>(list.token), 1);
        list.token = nullptr;
        list.devices.clear();
    }

    int getDeviceIds(UsbDeviceRef device, uint16_t* vendorId, uint16_t* productId) override
    {
        libusb_device_descriptor d{};
        const int rc = libusb_get_device_descriptor(static_cast<libusb_device*>(device), &d);
        if (rc < 0)
            return rc;
        *vendorId = d.idVendor;
        *productId = d.idProduct;
        return 0;
    }

    int open(UsbDeviceRef device, UsbHandleRef* handle) override
    {
        libusb_device_handle* h = nullptr;
        const int rc = libusb_open(static_cast<libusb_device*>(device), &h);
        if (rc < 0)
            return rc;
        *handle = h;
        return 0;
    }

    int readSerial(UsbHandleRef handle, char* buf, int size) override
    {
        if (size <= 0)
            return LIBUSB_ERROR_INVALID_PARAM;
        auto* h = static_cast<libusb_device_handle*>(handle);
        libusb_device_descriptor d{};
        int rc = libusb_get_device_descriptor(libusb_get_device(h), &d);
        if (rc < 0)
            return rc;
        // Index 0 is how USB marks a device without a serial string.
        if (d.iSerialNumber == 0)
            return LIBUSB_ERROR_NOT_FOUND;
        rc = libusb_get_string_descriptor_ascii(h, d.iSerialNumber, reinterpret_cast<unsigned char*>(buf), size);
        if (rc < 0)
            return rc;
        // Keeps the terminator inside the buffer: with size 16 and rc 16, rc becomes 15 and
        // buf[15] gets the zero.
        if (rc >= size)
            rc = size - 1;
        buf[rc] = '\0';
        return rc;
    }

    int claimInterface(UsbHandleRef handle, int interfaceNumber) override
    {
        return libusb_claim_interface(static_cast<libusb_device_handle*>(handle), interfaceNumber);
    }

    int bulkTransfer(UsbHandleRef handle, uint8_t endpoint, uint8_t* data, int length, int* transferred,
                     unsigned int timeoutMs) override
    {
        // A timeout of 0 means no limit. Some bytes may have moved even when this reports a
        // timeout, so transferred still counts then.
        return libusb_bulk_transfer(static_cast<libusb_device_handle*>(handle), endpoint, data, length, transferred,
                                    timeoutMs);
    }

    void close(UsbHandleRef handle) override { libusb_close(static_cast<libusb_device_handle*>(handle)); }
};

}  // namespace

UsbBackend& libusbBackend()
{
    static LibusbBackend backend;
    return backend;
}

}  // namespace vexa_adapter
