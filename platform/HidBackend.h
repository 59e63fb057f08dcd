#pragma once
// The system side of the plain HID functions (HidDevice.h): what the host's
// HID stack offers, one call per need. The real backend is hidapi on hidraw;
// tests put a simulated device in its place with setHidBackend.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vexa_hid {

// One HID device node as the system lists it.
struct HidNode {
    std::string path;                     // what open() takes
    std::vector<uint8_t> reportDescriptor; // raw bytes; empty when it could not be read
    std::wstring product;                 // product string; empty when the device has none
    bool productKnown = false;            // false: the product string could not be read
};

using HidHandleRef = void*;

class HidBackend {
public:
    virtual ~HidBackend() = default;

    // Every present HID device node, in the system's order.
    virtual std::vector<HidNode> enumerate() = 0;
    // Null when the device cannot be opened.
    virtual HidHandleRef open(const std::string& path) = 0;
    virtual void close(HidHandleRef handle) = 0;
    // One report, byte 0 the report ID (0 for a device without IDs): bytes
    // written, or -1.
    virtual int write(HidHandleRef handle, const uint8_t* data, size_t length) = 0;
    // One input report as the system hands it over (no ID byte on a device
    // without IDs): bytes read, 0 when none came within timeoutMs, -1 on error
    // (a device that is gone).
    virtual int read(HidHandleRef handle, uint8_t* data, size_t length, int timeoutMs) = 0;
    // The serial-number string in the system's wide characters.
    virtual bool serialNumber(HidHandleRef handle, std::wstring* out) = 0;
    // Asked after a read or write returned -1: true when the device has left
    // the system (unplugged, reset away), false for an error of a device
    // that is still there (a refused transfer).
    virtual bool gone(HidHandleRef handle) = 0;
};

// The hidapi (hidraw) backend the functions use unless told otherwise.
HidBackend& hidapiBackend();

// Puts a backend under the HID functions (null: hidapi again) and returns the
// one it replaces. Swap only while no HID device is open; the caller keeps
// ownership.
HidBackend* setHidBackend(HidBackend* backend);
HidBackend& currentHidBackend();

} // namespace vexa_hid
