#pragma once
// The adapter's LIN channel as a link, the adapter being the LIN master: a
// write hands over one 20-byte frame record, answers come back through
// ReceiveData.
#include "adapter/VexaUSBAdapter.h"
#include "link/InterfaceAbstract.h"

#include <array>

class QzUSBAdapter2LIN_Interface : public InterfaceAbstract {
public:
    static constexpr int kDefaultTimeOutMs = 3000;
    static constexpr int kMinTimeOutMs = 300;
    static constexpr int kDefaultRate = 19200;
    static constexpr int kRecordSize = 20;
    // What ReceiveData may write: the adapter's longest reply.
    static constexpr int kReceiveBufferSize = VEXAUSBADAPTER_MAX_REPLY_DATA;

    QzUSBAdapter2LIN_Interface();
    ~QzUSBAdapter2LIN_Interface() override;

    // Opening an open link closes it first, so a new bit rate takes effect.
    bool Open() override;
    void Close() override;
    bool IsLinkHeld() override { return openFlag != 0; }
    void SetBaudRate(int rate) override { bitRate = rate; }
    void SetDeviceName(QStringList names) override;
    // Below 300 ms stores 300 and answers false.
    bool SetTimeOut(int ms) override;
    void Clear() override {}
    int WriteString(const std::string*) override { return -1; }
    // len must be 20: a frame record in the protocol's byte order. 0 when the
    // adapter took the frame, -1 when not.
    int Write(int len, const uchar* record) override;
    int ReadString(std::string*) override { return -1; }
    int Read(int, uchar*) override { return -1; }

    // What the adapter received: the status (0 ok, -1 no reply) and in
    // *length the call's result. buf holds kReceiveBufferSize bytes.
    int ReceiveData(uchar* buf, int* length);

    QString deviceName() const { return m_deviceName; }
    uchar channel() const { return m_channel; }
    const std::array<uchar, 6>& configRecord() const { return m_config; }

private:
    QString m_deviceName;
    uchar m_channel = 0;
    std::array<uchar, 6> m_config{{0x01, 0x01, 0x00, 0x4B, 0x00, 0x00}};  // u8 1, u8 1, u32 19200
};
