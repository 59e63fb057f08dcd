#pragma once
// The seam under the DFU transport: one USB device's control endpoint and the
// list of devices present. The real backend talks to libusb; tests plug in a
// simulated device. Header only, so a simulated device needs nothing else.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace dfu {

// Results of a control transfer below zero (the values libusb uses).
enum TransferError : int {
    kIoError = -1,
    kNoDevice = -4,
    kNotFound = -5,
    kTimeout = -7,
    kStall = -9,
};

// One opened device.
class Device {
public:
    virtual ~Device() = default;
    // bmRequestType bit 7 set: device to host into data. Returns the bytes
    // moved (at most length) or a TransferError.
    virtual int control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                        uint16_t length, unsigned timeoutMs) = 0;
    // Takes the interface for this program; false when it cannot.
    virtual bool claimInterface(int interfaceNumber) = 0;
    // SET_INTERFACE: selects an alternate setting of the claimed interface.
    // 0 or a TransferError.
    virtual int setAlternate(int interfaceNumber, int alternate)
    {
        const int rc = control(0x01, 11, uint16_t(alternate), uint16_t(interfaceNumber), nullptr, 0, 5000);
        return rc < 0 ? rc : 0;
    }
};

// A device present on the bus: its path and its active configuration
// descriptor (all wTotalLength bytes, as the device reported them).
struct DeviceEntry {
    std::string path;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    std::vector<uint8_t> configuration;
};

class Backend {
public:
    virtual ~Backend() = default;
    virtual std::vector<DeviceEntry> devices() = 0;
    // Null when the path names no device that can be opened.
    virtual std::unique_ptr<Device> open(const std::string& path) = 0;
};

} // namespace dfu
