#pragma once
// The DFU transport: DFU 1.1 class requests (with the DfuSe memory commands
// riding on DNLOAD and UPLOAD) and raw descriptor reads over a device's
// control endpoint, plus the list of DFU devices present. A device is named
// by its USB path, "/dev/bus/usb/BBB/DDD".
#include "platform/dfu/DfuBackend.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One request: the setup fields the caller chooses and its data buffer.
// requestType is 0 for the DFU class requests (the transport adds the class,
// direction and interface) and request 6 is a standard GET_DESCRIPTOR.
struct DfuRequest {
    uint8_t requestType = 0;
    uint8_t request = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;
    uint8_t* data = nullptr;
};

// DFU 1.1 device states.
namespace DfuState {
enum : uint8_t {
    AppIdle = 0,
    AppDetach = 1,
    Idle = 2,
    DnloadSync = 3,
    DnBusy = 4,
    DnloadIdle = 5,
    ManifestSync = 6,
    Manifest = 7,
    ManifestWaitReset = 8,
    UploadIdle = 9,
    Error = 10,
};
}

// DFU class request codes.
namespace DfuCode {
enum : uint8_t { Detach = 0, Dnload = 1, Upload = 2, GetStatus = 3, ClrStatus = 4, GetState = 5, Abort = 6 };
}

struct DfuHandle;
using QzDfuHandle = DfuHandle*;

// Why the last failed call of a handle failed, so that a failure can name
// its cause.
struct DfuFailure {
    enum Kind : uint8_t {
        None,
        DeviceStatus,  // the device reported bStatus (an err... code of DFU 1.1)
        Stall,         // the device stalled the request without a status
        Gone,          // the device left the bus
        Busy,          // the device stayed busy past every wait
        NoAnswer,      // the request timed out or failed on the bus
        WrongState,    // the device settled in a state the wait could not leave
        Stopped,       // a stop was requested while the device was busy
    };
    Kind kind = None;
    uint8_t status = 0;  // bStatus for DeviceStatus
    uint8_t state = 0;   // bState for WrongState
};

// Opens the device at path and finds its DFU interface; null when there is
// no such device or it has no DFU interface.
QzDfuHandle QzDFU_DeviceOpen(const char* path);
void QzDFU_DeviceClose(QzDfuHandle handle);
// DNLOAD of wLength bytes with the request's wValue. Bytes sent, -1 on a
// failure worth repeating, -2 when repeating cannot help (device gone, or a
// block larger than the device takes).
int QzDFU_Download(QzDfuHandle handle, const DfuRequest* request);
// UPLOAD of up to wLength bytes into data: the bytes received, or negative.
int QzDFU_Upload(QzDfuHandle handle, const DfuRequest* request);
// GETSTATUS into 6 bytes (status, bwPollTimeout, state, iString); negative
// on failure, leaving the record as the caller preset it.
int QzDFU_GetStatus(QzDfuHandle handle, uint8_t* status);
// Polls GETSTATUS, honouring bwPollTimeout, until the device settles; from
// an upload or download idle state it aborts back to dfuIDLE when state is
// dfuIDLE. An error state is cleared with CLRSTATUS; it fails the wait when
// it followed a request of ours. Non-zero when the device reached state.
int QzDFU_WaitStatus(QzDfuHandle handle, int state);
// ABORT back to dfuIDLE.
int QzDFU_Abort(QzDfuHandle handle);
// A flag that, once non-zero, ends every wait for a busy device within
// kStopCheckMs (failure Stopped); null: waits end only as the device says.
// The flag must outlive the handle's use of it.
void QzDFU_SetStopFlag(QzDfuHandle handle, const std::atomic<int>* flag);
// GET_DESCRIPTOR (wValue: type and index) into data: the bytes received, -1 on failure.
int QzDFU_GetDescriptor(QzDfuHandle handle, const DfuRequest* request);
// The same read into a separate buffer of outSize bytes (never more than
// that, whatever wLength says).
int QzDFU_ReadDescriptor(QzDfuHandle handle, const DfuRequest* request, uint8_t* out, int outSize);
// A DNLOAD that goes straight out, without the size check: the zero-length
// request that ends a DfuSe session. Bytes sent or -1.
int QzDFU_SendRequest(QzDfuHandle handle, const DfuRequest* request);
// wTransferSize of the device's DFU functional descriptor; 0 when it gave none.
int QzDFU_TransferSize(QzDfuHandle handle);
// SET_INTERFACE to an alternate setting of the DFU interface; 0 or negative.
int QzDFU_SetAlternate(QzDfuHandle handle, int alternate);
// Why the handle's last failed call failed (None after a success).
DfuFailure QzDFU_LastFailure(QzDfuHandle handle);

// The DFU devices present (interface class 0xFE, subclass 1, DfuSe/DFU-mode
// protocol 2): fills at most maxCount paths of pathSize bytes each and a
// driver-ok flag per device (always 1: there is no driver to check here).
int DFU_Enumerate(char (*paths)[256], uint8_t* driverOk, int maxCount);

namespace dfu {

struct DfuDeviceInfo {
    std::string path;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    int interfaceNumber = -1;
    int transferSize = 0;
};

// What a configuration descriptor says about its DFU interface. The walk
// never leaves the given bytes; false when there is no DFU-mode interface.
bool parseDfuConfiguration(const uint8_t* bytes, size_t length, int* interfaceNumber, int* transferSize);

std::vector<DfuDeviceInfo> listDevices();

// Replaces the libusb backend for the whole process; null restores it.
void setBackend(std::shared_ptr<Backend> backend);
std::shared_ptr<Backend> backend();

// The libusb backend (no device: an empty list and failed opens).
std::shared_ptr<Backend> makeLibusbBackend();

// Longest single wait for bwPollTimeout, and the longest a whole wait may
// take (a device that asks for no pause while busy still waits 1 ms a poll).
constexpr unsigned kMaxPollMs = 5000;
constexpr unsigned kMaxWaitMs = 60000;
constexpr unsigned kControlTimeoutMs = 5000;
// Longest single sleep of a wait while a stop flag is set up.
constexpr unsigned kStopCheckMs = 100;

} // namespace dfu
