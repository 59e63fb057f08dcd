#pragma once
// The chip's USB port in DFU mode as a link: DFU requests through the DFU
// transport on the device named by its path. The byte-stream slots are not
// used with DFU; the protocol calls the request methods below.
#include "link/InterfaceAbstract.h"
#include "platform/dfu/DfuTransport.h"

#include <string>

class DFU_Interface : public InterfaceAbstract {
public:
    DFU_Interface() = default;
    ~DFU_Interface() override;

    bool Open() override;
    void Close() override;
    bool IsLinkHeld() override { return true; }
    bool SetTimeOut(int) override { return true; }
    void Clear() override {}
    int Write(int len, const uchar* data) override;
    int Read(int len, uchar* buf) override;
    // A copy of the path; null clears it.
    void SetDevicePath(const char* path) override;
    const std::string& devicePath() const { return m_path; }

    int Download(const DfuRequest& request);
    int Upload(const DfuRequest& request);
    // 1 when the device reached the state, else 0.
    int WaitState(int state);
    int Abort();
    // Presets the 6-byte record to 0x0F, then asks for the status.
    int GetStatus(uint8_t* record);
    int GetDescriptor(const DfuRequest& request);
    // The descriptor into out, never more than size bytes.
    int ReadDescriptor(int size, const DfuRequest& request, uint8_t* out);
    // The request straight to the device, up to four attempts; -1 when all fail.
    int SendControlRequest(const DfuRequest& request);
    // The device's wTransferSize; 0 when closed or not given.
    int TransferSize() const;
    // Puts the DFU interface in the alternate setting (SET_INTERFACE) unless
    // it is known to be in it already; 1 on success.
    int SelectAlternate(int alternate);
    // The alternate setting last selected; -1 when not known.
    int Alternate() const { return m_alternate; }
    // Why the last failed request failed.
    DfuFailure LastFailure() const;
    // A waiting for a busy device ends soon after the flag turns non-zero
    // (the chip's stop request); kept across opens.
    void SetStopFlag(const std::atomic<int>* flag);
    // Counts the opens: what is known of the device's state holds only
    // within one.
    unsigned OpenCount() const { return m_opens; }

private:
    std::string m_path;
    QzDfuHandle m_handle = nullptr;
    int m_alternate = -1;  // unknown after an open: the device keeps its own
    unsigned m_opens = 0;
    const std::atomic<int>* m_stop = nullptr;
};
