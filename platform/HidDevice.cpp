/*
 * Finds and opens HID devices and exchanges reports with them through the current HidBackend.
 * HID_Enumerate lists the devices whose descriptor has an IAP collection and stores their report
 * lengths under the index of each path, where the three length functions look them up. HID_Open
 * turns a path into a handle that remembers its backend and whether reports are numbered; reads,
 * writes and HID_Close work from that handle. Both kinds of read go through readReport, which puts
 * a report ID in byte 0 either way.
 */
#include "platform/HidDevice.h"

#include "platform/HidBackend.h"
#include "platform/HidReportDescriptor.h"
#include "platform/Log.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

using namespace vexa_hid;

struct HidDeviceHandle {
    HidHandleRef ref = nullptr;
    HidBackend* backend = nullptr; // the backend that opened it
    bool numbered = true;          // reports carry their ID byte on the wire
    // Atomic, so another thread can ask while a read runs; once true it stays true for the
    // handle's life.
    std::atomic<bool> gone{false}; // a read or write failed with the device gone
};

namespace {

// Entry i belongs to paths[i] as HID_Enumerate filled it; entries past the count it returned keep
// older values. The mutex guards all three arrays.
struct Tables {
    std::mutex mutex;
    std::array<int, kHidMaxDevices> input{};
    std::array<int, kHidMaxDevices> output{};
    std::array<int, kHidMaxDevices> feature{};
};

Tables& tables()
{
    static Tables t;
    return t;
}

void logError(const QString& text) { Log::error(text); }

// The first top-level collection an IAP boot loader uses.
const HidCollectionCaps* iapCollection(const HidDescriptorInfo& info)
{
    for (const HidCollectionCaps& c : info.collections)
        if (c.usagePage == 1 && c.usage == 0)
            return &c;
    return nullptr;
}

bool findNode(const std::string& path, HidNode* out)
{
    for (HidNode& node : currentHidBackend().enumerate()) {
        if (node.path == path) {
            *out = std::move(node);
            return true;
        }
    }
    return false;
}

// The system's wide characters as UTF-16 units.
std::vector<uint16_t> toUtf16(const std::wstring& text)
{
    std::vector<uint16_t> units;
    units.reserve(text.size());
    for (const wchar_t c : text) {
        if constexpr (sizeof(wchar_t) == 2) {
            units.push_back(uint16_t(c));
        } else {
            uint32_t u = uint32_t(c);
            // Values that are not valid characters, lone surrogates among them, become the
            // replacement character U+FFFD.
            if (u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF))
                u = 0xFFFD;
            if (u >= 0x10000) {
                // Characters above U+FFFF take two units: U+1F600 leaves 0xF600, whose upper bits
                // give 0xD83D and low ten bits 0xDE00.
                u -= 0x10000;
                units.push_back(uint16_t(0xD800 + (u >> 10)));
                units.push_back(uint16_t(0xDC00 + (u & 0x3FF)));
            } else {
                units.push_back(uint16_t(u));
            }
        }
    }
    return units;
}

} // namespace

int HID_Enumerate(char** paths)
{
    if (!paths)
        return 0;
    struct Kept {
        std::string path;
        HidCollectionCaps caps;
    };
    std::vector<Kept> kept;
    for (const HidNode& node : currentHidBackend().enumerate()) {
        if (int(kept.size()) >= kHidMaxDevices)
            break;
        HidDescriptorInfo info;
        if (node.reportDescriptor.empty() ||
            !parseReportDescriptor(node.reportDescriptor.data(), node.reportDescriptor.size(), &info))
            continue;
        const HidCollectionCaps* caps = iapCollection(info);
        if (!caps)
            continue;
        // The >= leaves a byte for the closing zero; a zero inside the path would end the C string
        // early.
        if (node.path.empty() || node.path.size() >= size_t(kHidPathBufferSize) ||
            node.path.find('\0') != std::string::npos) {
            // A cut path would name another device, or none.
            logError(QStringLiteral("HID device path longer than %1 bytes left out").arg(kHidPathBufferSize - 1));
            continue;
        }
        kept.push_back(Kept{node.path, *caps});
    }
    // Returns before the tables are touched, so the lengths of an earlier listing remain.
    if (kept.empty())
        return 0;
    Tables& t = tables();
    std::lock_guard<std::mutex> lock(t.mutex);
    int n = 0;
    for (const Kept& k : kept) {
        // A null entry ends the caller's list early. Without one, the array needs kHidMaxDevices
        // entries, each a buffer of kHidPathBufferSize bytes.
        if (!paths[n])
            break;
        std::memcpy(paths[n], k.path.c_str(), k.path.size() + 1);
        t.input[size_t(n)] = k.caps.inputLength;
        t.output[size_t(n)] = k.caps.outputLength;
        t.feature[size_t(n)] = k.caps.featureLength;
        ++n;
    }
    return n;
}

bool HID_GetProductString(const char* path, char* buf, int count)
{
    if (!path || !buf || count < 1)
        return false;
    HidNode node;
    if (!findNode(path, &node) || !node.productKnown)
        return false;
    const std::vector<uint16_t> units = toUtf16(node.product);
    // With count 8 and a name of 20 units, at most 7 are kept, which leaves room for the closing
    // zero.
    const size_t keep = std::min({units.size(), size_t(count - 1), size_t(kHidMaxProductChars)});
    for (size_t i = 0; i < keep; ++i)
        buf[i] = char(units[i] & 0xFF);
    buf[keep] = '\0';
    return true;
}

namespace {

// An index out of range gives 0. The table comes by reference and is read only under the lock.
int lengthAt(const std::array<int, kHidMaxDevices>& table, int index)
{
    if (index < 0 || index >= kHidMaxDevices)
        return 0;
    std::lock_guard<std::mutex> lock(tables().mutex);
    return table[size_t(index)];
}

} // namespace

int HID_GetInputReportLength(int index) { return lengthAt(tables().input, index); }
int HID_GetOutputReportLength(int index) { return lengthAt(tables().output, index); }
int HID_GetFeatureReportLength(int index) { return lengthAt(tables().feature, index); }

HidHandle HID_Open(const char* path)
{
    if (!path || !*path)
        return nullptr;
    HidNode node;
    if (!findNode(path, &node))
        return nullptr;
    HidDescriptorInfo info;
    // Stays true when the descriptor cannot be parsed: reports are then passed on without an ID
    // byte being added.
    bool numbered = true;
    if (parseReportDescriptor(node.reportDescriptor.data(), node.reportDescriptor.size(), &info))
        numbered = info.numberedReports;
    HidBackend& backend = currentHidBackend();
    const HidHandleRef ref = backend.open(path);
    if (!ref)
        return nullptr;
    auto* handle = new HidDeviceHandle;
    handle->ref = ref;
    handle->backend = &backend;
    handle->numbered = numbered;
    return handle;
}

bool HID_Close(HidHandle handle)
{
    if (!handle)
        return false;
    handle->backend->close(handle->ref);
    delete handle;
    return true;
}

namespace {

// A read or write that failed: whether it was because the device is gone.
void noteFailure(HidHandle handle)
{
    // The backend is asked only until it first says the device is gone.
    if (!handle->gone && handle->backend->gone(handle->ref))
        handle->gone = true;
}

// One input report within limitMs (0: only one already queued).
bool readReport(HidHandle handle, void* buf, int len, unsigned* done, int limitMs)
{
    if (done)
        *done = 0;
    if (!handle || !buf || len < 1)
        return false;
    auto* out = static_cast<uint8_t*>(buf);
    int n = 0;
    if (handle->numbered) {
        n = handle->backend->read(handle->ref, out, size_t(len), limitMs);
    } else {
        // The system hands over the report without its ID byte: put the 0 back.
        out[0] = 0;
        // For len 65 the backend may fill 64 bytes from out + 1; a full report returns 64, and the
        // added ID byte makes it 65. With len 1 there is no room for data, so nothing is read.
        n = len > 1 ? handle->backend->read(handle->ref, out + 1, size_t(len - 1), limitMs) : 0;
        if (n > 0)
            ++n;
    }
    if (n < 0)
        noteFailure(handle);
    // A time-out (0) and an error (-1) both give false with *done at 0; HID_DeviceGone tells
    // whether the device has left.
    if (n <= 0)
        return false;
    if (done)
        *done = unsigned(n);
    return true;
}

} // namespace

bool HID_Read(HidHandle handle, void* buf, int len, unsigned* done, int timeLimitMs)
{
    // Zero or less selects the default limit, so it does not mean "do not wait"; HID_ReadQueued
    // does that.
    return readReport(handle, buf, len, done, timeLimitMs > 0 ? timeLimitMs : kHidReportTimeLimitMs);
}

bool HID_ReadQueued(HidHandle handle, void* buf, int len, unsigned* done)
{
    return readReport(handle, buf, len, done, 0);
}

bool HID_Write(HidHandle handle, const void* buf, int len, unsigned* done)
{
    if (done)
        *done = 0;
    if (!handle || !buf || len < 1)
        return false;
    const int n = handle->backend->write(handle->ref, static_cast<const uint8_t*>(buf), size_t(len));
    if (n < 0)
        noteFailure(handle);
    if (n <= 0)
        return false;
    if (done)
        *done = unsigned(n);
    // A short write returns false, yet *done holds the number of bytes that went out.
    return n == len;
}

bool HID_DeviceGone(HidHandle handle)
{
    return handle && handle->gone;
}

bool HID_GetSerialNumberString(HidHandle handle, void* buf, int size)
{
    if (!handle || !buf || size < 2)
        return false;
    std::wstring serial;
    if (!handle->backend->serialNumber(handle->ref, &serial))
        return false;
    const std::vector<uint16_t> units = toUtf16(serial);
    // Size counts bytes: 10 leaves room for 4 units and the two closing zero bytes, and so does
    // 11. Units are stored low byte first, whatever the host's byte order.
    const size_t keep = std::min(units.size(), size_t(size / 2 - 1));
    auto* out = static_cast<uint8_t*>(buf);
    for (size_t i = 0; i < keep; ++i) {
        out[2 * i] = uint8_t(units[i] & 0xFF);
        out[2 * i + 1] = uint8_t(units[i] >> 8);
    }
    out[2 * keep] = 0;
    out[2 * keep + 1] = 0;
    return true;
}
