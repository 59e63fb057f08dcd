/*
 * Runs DFU requests over an opened device's control endpoint and turns the answers into a return
 * code plus a recorded cause. Opening asks the current backend for the device, finds the DFU
 * interface in its configuration descriptor and claims it; later calls work through the resulting
 * handle. A download or upload marks a request as pending, and the next QzDFU_WaitStatus uses that
 * mark to judge whether an error state belongs to it. The backend is shared by the process under a
 * mutex, but a handle has no lock, so its calls must not overlap.
 */
#include "platform/dfu/DfuTransport.h"

#include "platform/Sleep.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace {

constexpr uint8_t kClassOut = 0x21;  // class request, host to device, interface
constexpr uint8_t kClassIn = 0xA1;   // class request, device to host, interface
constexpr uint8_t kStandardIn = 0x80;
constexpr uint8_t kGetDescriptor = 6;
constexpr uint16_t kEnglish = 0x0409;
// A configuration descriptor longer than this is not believed.
constexpr size_t kMaxConfigurationBytes = 4096;
// Polls that find no busy state (errors left over, idle states aborted)
// still end.
constexpr int kMaxSettlePolls = 100;

std::mutex& backendMutex()
{
    static std::mutex m;
    return m;
}

// Read or replace this only with backendMutex() held. The static inside the function is built on
// first use, so it does not depend on initialization order between source files.
std::shared_ptr<dfu::Backend>& installedBackend()
{
    static std::shared_ptr<dfu::Backend> b;
    return b;
}

// Only a device that left the bus gives -2, telling the caller not to retry; other transfer errors
// give -1.
int mapFailure(int rc)
{
    return rc == dfu::kNoDevice ? -2 : -1;
}

} // namespace

// State of one opened device. QzDFU_DeviceOpen hands it out only once the device is open and its
// interface claimed, so the other calls use device without checking it.
struct DfuHandle {
    std::unique_ptr<dfu::Device> device;
    uint16_t interfaceNumber = 0;
    int transferSize = 0;
    // A DNLOAD or UPLOAD went out since the last wait: an error state found
    // by the next wait is its outcome.
    bool requestPending = false;
    DfuFailure last;
    const std::atomic<int>* stop = nullptr;

    bool stopRequested() const { return stop && stop->load() != 0; }
    // Sleeps ms in slices short enough to notice a stop; false when stopped.
    bool pause(unsigned ms)
    {
        // With a stop flag, 250 ms is slept as 100, 100 and 50; without one it is a single sleep.
        // The check after the loop catches a stop raised during the last slice.
        while (ms > 0) {
            if (stopRequested())
                return false;
            const unsigned slice = stop ? std::min(ms, dfu::kStopCheckMs) : ms;
            Sleep::pause(int(slice));
            ms -= slice;
        }
        return !stopRequested();
    }

    // Starts from a fresh record so that no status or state of an earlier failure remains, and
    // passes rc through.
    int failed(int rc)
    {
        last = DfuFailure();
        last.kind = rc == dfu::kNoDevice ? DfuFailure::Gone
                    : rc == dfu::kStall  ? DfuFailure::Stall
                                         : DfuFailure::NoAnswer;
        return rc;
    }
    void failedWith(DfuFailure::Kind kind, uint8_t status = 0, uint8_t state = 0)
    {
        last.kind = kind;
        last.status = status;
        last.state = state;
    }
    // A stalled request leaves the device in dfuERROR: its status says why,
    // and clearing it lets the request be sent again.
    void stalled()
    {
        // Stall is recorded first as the fallback. It is replaced only when the status reply is
        // complete, shows the error state and carries a nonzero status, or when the device has
        // gone.
        failed(dfu::kStall);
        uint8_t st[6] = {};
        const int rc = device->control(kClassIn, DfuCode::GetStatus, 0, interfaceNumber, st, 6, dfu::kControlTimeoutMs);
        if (rc >= 6 && st[4] == DfuState::Error && st[0] != 0)
            failedWith(DfuFailure::DeviceStatus, st[0]);
        else if (rc == dfu::kNoDevice)
            failedWith(DfuFailure::Gone);
        device->control(kClassOut, DfuCode::ClrStatus, 0, interfaceNumber, nullptr, 0, dfu::kControlTimeoutMs);
    }
};

namespace dfu {

// Walks the descriptors by their length byte. A length below 2 would never advance and one past
// the end would leave the buffer, so both end the walk with what was found so far. Success needs
// only the interface; without a functional descriptor the transfer size is 0.
bool parseDfuConfiguration(const uint8_t* bytes, size_t length, int* interfaceNumber, int* transferSize)
{
    int found = -1;
    int size = 0;
    bool inDfuInterface = false;
    size_t pos = 0;
    while (bytes && pos + 2 <= length) {
        const size_t len = bytes[pos];
        const uint8_t type = bytes[pos + 1];
        if (len < 2 || len > length - pos)
            break;
        const uint8_t* d = bytes + pos;
        if (type == 4 && len >= 9) {
            // Reset at each interface descriptor, so a functional descriptor after a non-DFU
            // interface is ignored. The first matching interface number is kept.
            inDfuInterface = d[5] == 0xFE && d[6] == 0x01 && d[7] == 0x02;
            if (inDfuInterface && found < 0)
                found = d[2];
        } else if (type == 0x21 && len >= 7 && inDfuInterface && size == 0) {
            // wTransferSize, low byte first: 0x00, 0x08 gives 2048.
            size = d[5] | (d[6] << 8);
        }
        pos += len;
    }
    if (found < 0)
        return false;
    if (interfaceNumber)
        *interfaceNumber = found;
    if (transferSize)
        *transferSize = size;
    return true;
}

std::vector<DfuDeviceInfo> listDevices()
{
    std::vector<DfuDeviceInfo> out;
    // The shared pointer keeps this backend alive through the loop even if setBackend replaces it
    // meanwhile.
    const std::shared_ptr<Backend> b = backend();
    if (!b)
        return out;
    for (const DeviceEntry& e : b->devices()) {
        DfuDeviceInfo info;
        if (!parseDfuConfiguration(e.configuration.data(), e.configuration.size(), &info.interfaceNumber,
                                   &info.transferSize))
            continue;
        info.path = e.path;
        info.vendorId = e.vendorId;
        info.productId = e.productId;
        out.push_back(info);
    }
    return out;
}

// Handles opened through the old backend should be closed first, as they keep the device but not
// the backend. The old backend may be destroyed while the lock is held, so its destructor must not
// call backend().
void setBackend(std::shared_ptr<Backend> b)
{
    std::lock_guard<std::mutex> lock(backendMutex());
    installedBackend() = std::move(b);
}

std::shared_ptr<Backend> backend()
{
    std::lock_guard<std::mutex> lock(backendMutex());
    std::shared_ptr<Backend>& b = installedBackend();
    // Created on first need and then kept. After null was installed, this is the step that brings
    // libusb back.
    if (!b)
        b = makeLibusbBackend();
    return b;
}

} // namespace dfu

QzDfuHandle QzDFU_DeviceOpen(const char* path)
{
    if (!path || !*path)
        return nullptr;
    const std::shared_ptr<dfu::Backend> b = dfu::backend();
    if (!b)
        return nullptr;
    // Owned by the unique_ptr until the release at the end, so each early return also closes the
    // device.
    std::unique_ptr<DfuHandle> h(new DfuHandle);
    h->device = b->open(path);
    if (!h->device)
        return nullptr;
    // The whole configuration descriptor, as long as its header says.
    uint8_t head[9] = {};
    int rc = h->device->control(kStandardIn, kGetDescriptor, 0x0200, 0, head, sizeof head, dfu::kControlTimeoutMs);
    // The total length sits in bytes 2 and 3, so fewer than four bytes cannot be used.
    if (rc < 4)
        return nullptr;
    // The cap bounds the allocation and keeps the size within the 16-bit length field; the minimum
    // of 9 below leaves room for the header when the reported total is smaller.
    const size_t total = std::min<size_t>(size_t(head[2] | (head[3] << 8)), kMaxConfigurationBytes);
    std::vector<uint8_t> config(std::max<size_t>(total, 9), 0);
    rc = h->device->control(kStandardIn, kGetDescriptor, 0x0200, 0, config.data(), uint16_t(config.size()),
                            dfu::kControlTimeoutMs);
    if (rc < 0)
        return nullptr;
    int intf = -1;
    int size = 0;
    // Only the bytes received are parsed, so the zero padding after a short reply is never read as
    // descriptors.
    if (!dfu::parseDfuConfiguration(config.data(), std::min(size_t(rc), config.size()), &intf, &size))
        return nullptr;
    if (!h->device->claimInterface(intf))
        return nullptr;
    h->interfaceNumber = uint16_t(intf);
    h->transferSize = size;
    return h.release();
}

// Destroying the handle destroys its device, which for libusb releases the interface and closes
// it. A null handle is accepted.
void QzDFU_DeviceClose(QzDfuHandle handle)
{
    delete handle;
}

int QzDFU_Download(QzDfuHandle h, const DfuRequest* r)
{
    if (!h || !r || (r->wLength > 0 && !r->data))
        return -2;
    // A transfer size of 0 means the device gave none, and then the block size is not checked.
    if (h->transferSize > 0 && r->wLength > h->transferSize)
        return -2;  // the device would refuse it whatever we do
    h->last = DfuFailure();
    // Set before the transfer, because a request that fails on the bus may still have put the
    // device into its error state.
    h->requestPending = true;
    const int rc = h->device->control(kClassOut, DfuCode::Dnload, r->wValue, h->interfaceNumber, r->data,
                                      r->wLength, dfu::kControlTimeoutMs);
    // The caller sees the failure either way; a stalled block is cleared so
    // that it can be sent again.
    if (rc == dfu::kStall)
        h->stalled();
    else if (rc < 0)
        h->failed(rc);
    return rc < 0 ? mapFailure(rc) : rc;
}

// Unlike QzDFU_Download, this does not clear a stall. The device stays in its error state, and the
// next QzDFU_WaitStatus reads the status, clears it and reports it as this request's outcome.
int QzDFU_SendRequest(QzDfuHandle h, const DfuRequest* r)
{
    if (!h || !r || (r->wLength > 0 && !r->data))
        return -1;
    h->last = DfuFailure();
    h->requestPending = true;
    const int rc = h->device->control(kClassOut, DfuCode::Dnload, r->wValue, h->interfaceNumber, r->data,
                                      r->wLength, dfu::kControlTimeoutMs);
    if (rc < 0)
        h->failed(rc);
    return rc < 0 ? -1 : rc;
}

int QzDFU_Upload(QzDfuHandle h, const DfuRequest* r)
{
    if (!h || !r || (r->wLength > 0 && !r->data))
        return -2;
    if (h->transferSize > 0 && r->wLength > h->transferSize)
        return -2;
    h->last = DfuFailure();
    h->requestPending = true;
    const int rc = h->device->control(kClassIn, DfuCode::Upload, r->wValue, h->interfaceNumber, r->data,
                                      r->wLength, dfu::kControlTimeoutMs);
    if (rc == dfu::kStall)
        h->stalled();
    else if (rc < 0)
        h->failed(rc);
    // A count below wLength is a success here; the caller must use the returned count, not the
    // length it asked for.
    return rc < 0 ? mapFailure(rc) : rc;
}

int QzDFU_GetStatus(QzDfuHandle h, uint8_t* status)
{
    if (!h || !status)
        return -1;
    // Read into a local buffer so that a short reply never reaches the caller's record. Fewer than
    // six bytes count as a bus failure. A success leaves the recorded cause alone, which
    // QzDFU_WaitStatus relies on.
    uint8_t reply[6] = {};
    const int rc = h->device->control(kClassIn, DfuCode::GetStatus, 0, h->interfaceNumber, reply, 6,
                                      dfu::kControlTimeoutMs);
    if (rc < 6) {
        h->failed(rc < 0 ? rc : int(dfu::kIoError));
        return rc < 0 ? mapFailure(rc) : -1;
    }
    std::memcpy(status, reply, 6);
    return rc;
}

int QzDFU_Abort(QzDfuHandle h)
{
    if (!h)
        return -1;
    const int rc = h->device->control(kClassOut, DfuCode::Abort, 0, h->interfaceNumber, nullptr, 0,
                                      dfu::kControlTimeoutMs);
    if (rc < 0)
        h->failed(rc);
    return rc < 0 ? mapFailure(rc) : 0;
}

void QzDFU_SetStopFlag(QzDfuHandle h, const std::atomic<int>* flag)
{
    if (h)
        h->stop = flag;
}

// Reads the status again and again and acts on the state found: the wanted one ends the wait, busy
// states are slept through, a leftover error is cleared, and a transfer idle state is aborted when
// dfuIDLE is wanted. Anything else fails the wait with its cause in last.
int QzDFU_WaitStatus(QzDfuHandle h, int state)
{
    if (!h)
        return 0;
    h->last = DfuFailure();
    const bool afterRequest = h->requestPending;
    // The mark serves one wait only; an error found by a second wait without a new request counts
    // as left over.
    h->requestPending = false;
    // Bounded by the time the device asked for, not by a count of polls: a
    // slow erase may take many.
    unsigned waited = 0;
    int settles = 0;
    for (;;) {
        uint8_t st[6] = {};
        if (QzDFU_GetStatus(h, st) < 6)
            return 0;  // gone or silent: GetStatus noted which
        const int now = st[4];
        // Tested before the switch, so a device already in the wanted state is left untouched,
        // even if that state is dfuERROR.
        if (now == state)
            return 1;
        switch (now) {
        case DfuState::Error:
            h->device->control(kClassOut, DfuCode::ClrStatus, 0, h->interfaceNumber, nullptr, 0,
                               dfu::kControlTimeoutMs);
            if (afterRequest) {
                h->failedWith(DfuFailure::DeviceStatus, st[0]);
                return 0;  // the device refused what we sent
            }
            break;  // left over from before: cleared, look again
        case DfuState::DnloadSync:
        case DfuState::DnBusy:
        case DfuState::ManifestSync:
        case DfuState::Manifest: {
            // The timeout has 24 bits, low byte first: 0xE8, 0x03, 0x00 gives 1000 ms. Longer
            // requests are cut to kMaxPollMs.
            const unsigned poll = std::min(unsigned(st[1] | (st[2] << 8) | (st[3] << 16)), dfu::kMaxPollMs);
            // A poll asked without a pause still counts as the millisecond
            // a control transfer takes on the bus.
            const unsigned counted = std::max(1u, poll);
            // Checked here as well as in pause(), which is skipped when the device asks for no
            // delay.
            if (h->stopRequested()) {
                h->failedWith(DfuFailure::Stopped, 0, uint8_t(now));
                return 0;
            }
            // At the 5000 ms cap twelve pauses fit into 60000 ms, and the thirteenth fails as
            // Busy.
            if (waited + counted > dfu::kMaxWaitMs) {
                h->failedWith(DfuFailure::Busy, 0, uint8_t(now));
                return 0;
            }
            waited += counted;
            if (poll > 0 && !h->pause(poll)) {
                h->failedWith(DfuFailure::Stopped, 0, uint8_t(now));
                return 0;
            }
            // Goes straight to the next poll, past the settle counter, so busy polls are limited
            // by time alone.
            continue;
        }
        case DfuState::DnloadIdle:
        case DfuState::UploadIdle:
            // After a successful abort the loop reads the status again instead of assuming
            // dfuIDLE.
            if (state == DfuState::Idle && QzDFU_Abort(h) == 0)
                break;
            // A failed abort has already recorded its cause, which must not be overwritten.
            if (h->last.kind == DfuFailure::None)
                h->failedWith(DfuFailure::WrongState, 0, uint8_t(now));
            return 0;
        default:
            h->failedWith(DfuFailure::WrongState, 0, uint8_t(now));
            return 0;
        }
        // Reached only after a leftover error was cleared or an abort succeeded. It ends the wait
        // for a device that keeps falling back into such a state.
        if (++settles > kMaxSettlePolls) {
            h->failedWith(DfuFailure::WrongState, 0, uint8_t(now));
            return 0;
        }
    }
}

int QzDFU_GetDescriptor(QzDfuHandle h, const DfuRequest* r)
{
    if (!h || !r || !r->data)
        return -1;
    return QzDFU_ReadDescriptor(h, r, r->data, r->wLength);
}

// Failures here return -1 without touching the recorded cause, so QzDFU_LastFailure does not
// describe them.
int QzDFU_ReadDescriptor(QzDfuHandle h, const DfuRequest* r, uint8_t* out, int outSize)
{
    if (!h || !r || !out || outSize <= 0)
        return -1;
    uint16_t index = r->wIndex;
    // Strings other than the language list are asked for in a language.
    if ((r->wValue >> 8) == 3 && (r->wValue & 0xFF) != 0 && index == 0)
        index = kEnglish;
    // The smaller limit wins: wLength 255 with a 64-byte buffer asks for 64 bytes.
    const uint16_t length = uint16_t(std::min<int>(std::min<int>(r->wLength, outSize), 0xFFFF));
    const int rc = h->device->control(kStandardIn, kGetDescriptor, r->wValue, index, out, length,
                                      dfu::kControlTimeoutMs);
    return rc < 0 ? -1 : rc;
}

int QzDFU_TransferSize(QzDfuHandle h)
{
    return h ? h->transferSize : 0;
}

int QzDFU_SetAlternate(QzDfuHandle h, int alternate)
{
    // An alternate setting number is a single byte in the interface descriptor, hence the upper
    // limit.
    if (!h || alternate < 0 || alternate > 255)
        return -1;
    h->last = DfuFailure();
    const int rc = h->device->setAlternate(h->interfaceNumber, alternate);
    if (rc < 0) {
        h->failed(rc);
        return mapFailure(rc);
    }
    return 0;
}

DfuFailure QzDFU_LastFailure(QzDfuHandle h)
{
    return h ? h->last : DfuFailure();
}

int DFU_Enumerate(char (*paths)[256], uint8_t* driverOk, int maxCount)
{
    if (!paths || maxCount <= 0)
        return 0;
    int n = 0;
    for (const dfu::DfuDeviceInfo& d : dfu::listDevices()) {
        if (n >= maxCount)
            break;
        // At most 255 characters fit, since the zeroed buffer must keep one byte as terminator. A
        // skipped device does not use up a slot.
        if (d.path.size() >= 256)
            continue;  // a path that does not fit is not cut short
        std::memset(paths[n], 0, 256);
        std::memcpy(paths[n], d.path.data(), d.path.size());
        if (driverOk)
            driverOk[n] = 1;
        ++n;
    }
    return n;
}
