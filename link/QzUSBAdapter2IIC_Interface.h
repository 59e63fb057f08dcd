#pragma once
// The adapter's I2C channel as a link: each Write and each Read is one I2C
// transaction to the boot loader's slave address.
#include "link/InterfaceAbstract.h"

class QzUSBAdapter2IIC_Interface : public InterfaceAbstract {
public:
    static constexpr int kTransferTimeOutMs = 1000;

    QzUSBAdapter2IIC_Interface();
    ~QzUSBAdapter2IIC_Interface() override;

    // "voltage", "clock" and "slaveAddress" (low 16 bits) when present.
    void ConfigIIC(QStringList names, uchar channel, QVariantMap params) override;
    void ConfigIICEx(QStringList names, int channel, int voltage, int clock) override;
    bool Open() override;
    void Close() override;
    bool IsLinkHeld() override { return true; }
    // Every transaction keeps its own fixed time-out.
    bool SetTimeOut(int) override { return true; }
    void Clear() override {}
    // len when the adapter completed the transaction, -1 when it did not.
    int Write(int len, const uchar* data) override;
    int Read(int len, uchar* buf) override;

    QString deviceName() const { return m_deviceName; }
    uchar channel() const { return m_channel; }
    quint16 voltageCode() const { return m_voltage; }
    quint32 clock() const { return m_clock; }
    quint16 slaveAddress() const { return static_cast<quint16>(m_slaveAddress); }
    bool isOpen() const { return openFlag != 0; }

private:
    QString m_deviceName;
    uchar m_channel = 0;
    quint16 m_voltage = 3;  // 3.3 V
    quint32 m_clock = 0;
    quint32 m_slaveAddress = 0x38;
};
