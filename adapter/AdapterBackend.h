#pragma once
// The USB layer under the adapter library, and the few hooks that let tests
// run the library against a simulated adapter. Not part of the C interface.
#include <cstdint>
#include <string>
#include <vector>

#define VEXAUSBADAPTER_CXX_API __attribute__((visibility("default")))

namespace vexa_adapter {

// Error values use libusb's numbering, so both backends report alike.
enum UsbError : int {
    kUsbSuccess = 0,
    kUsbErrorIo = -1,
    kUsbErrorInvalidParam = -2,
    kUsbErrorAccess = -3,
    kUsbErrorNoDevice = -4,
    kUsbErrorNotFound = -5,
    kUsbErrorBusy = -6,
    kUsbErrorTimeout = -7,
    kUsbErrorOverflow = -8,
    kUsbErrorPipe = -9,
    kUsbErrorNoMem = -11,
    kUsbErrorNotSupported = -12,
    kUsbErrorOther = -99,
};

using UsbDeviceRef = void*;
using UsbHandleRef = void*;

// A device list as the backend returned it; give it back with freeDeviceList.
struct UsbDeviceList {
    void* token = nullptr;
    std::vector<UsbDeviceRef> devices;
};

// Synchronous USB access on one (default) context. Every call may come from
// any thread; the library never runs two transfers on one handle at once.
class VEXAUSBADAPTER_CXX_API UsbBackend {
public:
    virtual ~UsbBackend() = default;

    // Counted: every successful init() is ended by one exit().
    virtual int init() = 0;  // 0 or a negative error
    virtual void exit() = 0;

    virtual int getDeviceList(UsbDeviceList& list) = 0;  // 0 or a negative error
    virtual void freeDeviceList(UsbDeviceList& list) = 0;
    virtual int getDeviceIds(UsbDeviceRef device, uint16_t* vendorId, uint16_t* productId) = 0;

    virtual int open(UsbDeviceRef device, UsbHandleRef* handle) = 0;  // 0 or a negative error
    // The serial-number string as ASCII, NUL-terminated; returns its length or a negative error.
    virtual int readSerial(UsbHandleRef handle, char* buf, int size) = 0;
    virtual int claimInterface(UsbHandleRef handle, int interfaceNumber) = 0;
    // Bulk transfer on endpoint (0x01 OUT, 0x81 IN); *transferred gets the bytes moved.
    virtual int bulkTransfer(UsbHandleRef handle, uint8_t endpoint, uint8_t* data, int length, int* transferred,
                             unsigned int timeoutMs) = 0;
    // Closing a handle also gives up the interface it claimed.
    virtual void close(UsbHandleRef handle) = 0;
};

// The libusb backend the library uses unless told otherwise.
VEXAUSBADAPTER_CXX_API UsbBackend& libusbBackend();

// Puts a backend under the library (null: libusb again) and returns the one
// it replaces. Swap only while no adapter is open; the caller keeps ownership.
VEXAUSBADAPTER_CXX_API UsbBackend* setUsbBackend(UsbBackend* backend);

// Folder of the lock files that keep other processes out; empty restores the
// default ($XDG_RUNTIME_DIR, else /tmp with the user id in the file name).
VEXAUSBADAPTER_CXX_API void setLockDirectory(const std::string& directory);

// How long a call waits for its lock before it gives up; 0 restores the
// default, derived from the transfer time-out.
VEXAUSBADAPTER_CXX_API void setLockWaitLimitMs(int milliseconds);

// True when another thread could take the lock of (serial, channel) at once,
// or when no lock guards it. Asked from a thread of its own.
VEXAUSBADAPTER_CXX_API bool isLockFree(const char* serial, unsigned char channel);

// File name of the process-wide lock inside the lock folder.
inline constexpr const char* kGlobalLockFileName = "VexaUSBAdapter.Sample.lock";

}  // namespace vexa_adapter
