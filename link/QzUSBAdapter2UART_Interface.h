#pragma once
// The adapter's UART channel as a link: the serial boot-loader protocol runs
// over it unchanged.
#include "link/InterfaceAbstract.h"

class QzUSBAdapter2UART_Interface : public InterfaceAbstract {
public:
    static constexpr int kDefaultReadTimeOutMs = 5000;

    QzUSBAdapter2UART_Interface();
    ~QzUSBAdapter2UART_Interface() override;

    void ConfigUART(QStringList names, int channel, int voltage, int dataBits, int stopBits, int parity,
                    int teControl, int baudRate) override;
    bool Open() override;
    void Close() override;
    bool IsLinkHeld() override { return true; }
    // Sets how long the next reads wait (ms > 0). timeoutMs, the configured
    // time-out the protocols put back after shortening the reads, is not
    // changed: whoever configures the link sets it.
    bool SetTimeOut(int ms) override;
    void Clear() override {}
    // len when the adapter took the bytes, -1 when it did not.
    int Write(int len, const uchar* data) override;
    // Bytes received within the read time-out, or -1.
    int Read(int len, uchar* buf) override;

    QString deviceName() const { return m_deviceName; }
    uchar channel() const { return m_channel; }
    quint16 voltageCode() const { return m_voltage; }
    int readTimeOutMs() const { return m_readTimeOutMs; }
    quint32 baudRate() const { return m_baudRate; }

private:
    QString m_deviceName;
    uchar m_channel = 0;
    quint16 m_voltage = 3;  // 3.3 V
    // data-bits code, stop-bits code, parity code, TE control
    uchar m_format[4] = {0x09, 0x00, 0x02, 0x00};
    quint32 m_baudRate = 115200;
    int m_readTimeOutMs = kDefaultReadTimeOutMs;
};
