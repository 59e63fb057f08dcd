#pragma once
// The adapter's SPI channel as a link: every byte is one write-read exchange,
// so a read clocks out 0x00 and keeps what comes back, and a write drops it.
// The SPI boot-loader protocol's byte-at-a-time polling rests on this.
#include "link/InterfaceAbstract.h"

#include <array>

class QzUSBAdapter2SPI_Interface : public InterfaceAbstract {
public:
    QzUSBAdapter2SPI_Interface();
    ~QzUSBAdapter2SPI_Interface() override;

    bool Open() override;
    void Close() override;
    bool IsLinkHeld() override { return true; }
    void SetDeviceName(QStringList names) override;
    bool SetTimeOut(int) override { return false; }
    void Clear() override {}
    // Bytes exchanged; -1 when the first exchange already failed (adapter gone).
    int Write(int len, const uchar* data) override;
    int Read(int len, uchar* buf) override;

    // Kept for the settings; no adapter call of this link takes a time-out.
    void SetTimeOutSeconds(int seconds) { m_timeOutSeconds = seconds; }
    int timeOutSeconds() const { return m_timeOutSeconds; }

    QString deviceName() const { return m_deviceName; }
    uchar channel() const { return m_channel; }
    quint16 voltageCode() const { return m_voltage; }
    bool isOpen() const { return openFlag != 0; }

private:
    // One exchange per byte; out may be null. Returns the bytes exchanged, or
    // -1 when the very first exchange failed.
    int exchange(int len, const uchar* mosi, uchar* miso);

    QString m_deviceName;
    uchar m_channel = 0;
    quint16 m_voltage = 3;  // 3.3 V
    std::array<quint8, 7> m_settings{{0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}};
    quint32 m_parameter = 256;
    int m_timeOutSeconds = 0;
};
