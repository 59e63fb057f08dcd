#pragma once
// The HID link of the IAP boot loaders (interface kind 1): one HID device
// opened by its path, moving whole reports. It has no byte stream: Write and
// Read fail, and the protocol uses ReadReport and WriteReport.
#include "link/InterfaceAbstract.h"
#include "platform/HidDevice.h"

#include <atomic>
#include <string>

class USB2IAP_Interface : public InterfaceAbstract {
public:
    USB2IAP_Interface() = default;
    ~USB2IAP_Interface() override;

    bool Open() override;
    void Close() override;
    bool IsLinkHeld() override;
    // Keeps a copy of the path for the next Open (null or empty clears it).
    void SetDevicePath(const char* path) override;
    bool SetTimeOut(int ms) override;
    void Clear() override;
    int Write(int len, const uchar* data) override;
    int Read(int len, uchar* buf) override;

    // One input report of len bytes (byte 0 the report ID) within timeLimitMs;
    // false without an open device. *done gets the bytes received.
    virtual bool ReadReport(void* buf, int len, unsigned* done, int timeLimitMs = kHidReportTimeLimitMs);
    // An input report already queued, taken without waiting; false when none is.
    virtual bool ReadQueuedReport(void* buf, int len, unsigned* done);
    // One whole output report; false without an open device.
    virtual bool WriteReport(const void* buf, int len, unsigned* done);
    // Reads the serial-number string into buf (size bytes, UTF-16); true when
    // the device no longer answers the query.
    virtual bool IsRemoved(void* buf, int size = 10);
    // A report read or write failed because the device has left the system
    // (not a time-out). Stays true after Close, so whoever hears of the
    // failure can still tell why; the next Open clears it.
    bool LineLost() const override { return m_lost; }

    const std::string& devicePath() const { return m_path; }

protected:
    // A failed report transfer: remembers whether the device has gone.
    void noteFailure();
    std::atomic<bool> m_lost{false};

private:
    std::string m_path;
    HidHandle m_handle = nullptr;
};
