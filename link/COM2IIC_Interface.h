#pragma once
// The serial-to-I2C bridge link (interface kind 0 with the I2C boot loader):
// a serial port to a bridge that turns each frame into one I2C transaction
// with the boot loader at 7-bit address 0x38.
//
//   write of n bytes: 'S' 0x70 n-high n-low <n bytes> 'P'
//   read of n bytes:  'S' 0x71 n-high n-low 'P', then n bytes come back
//
// Older bridges take the length in one byte ('S' 0x70 n <n bytes> 'P');
// setSingleByteLength switches to that form.
#include "link/COMInterface.h"
#include "link/InterfaceAbstract.h"
#include "platform/SerialPort.h"

#include <algorithm>
#include <memory>

class COM2IIC_Interface : public InterfaceAbstract {
public:
    static constexpr uchar kStart = 'S';
    static constexpr uchar kStop = 'P';
    static constexpr uchar kWriteAddress = 0x70;  // 0x38 << 1, write
    static constexpr uchar kReadAddress = 0x71;   // 0x38 << 1 | 1, read
    // The bridge takes frames of at most this many bytes.
    static constexpr int kMaxFrame = 2048;

    COM2IIC_Interface();
    ~COM2IIC_Interface() override;

    bool Open() override;
    void Close() override;
    bool IsLinkHeld() override;
    void SetSerialParams(const QString& port, int baudRate, int dataBits, int parity, float stopBits,
                         int timeoutMs) override;
    bool SetTimeOut(int ms) override;
    void Clear() override;
    // One write transaction: the whole frame goes out, or -1. Returns the
    // frame's byte count (len + 5, or len + 4 with one-byte lengths); 0 for a
    // null buffer or len 0; -1 for a length the frame cannot carry.
    int Write(int len, const uchar* data) override;
    // One read transaction: bytes read back (fewer on a time-out), -1 when the
    // request could not be sent or the length cannot be framed.
    int Read(int len, uchar* buf) override;
    bool LineLost() const override { return m_port.hungUp(); }

    // The settings the serial port link takes, for the next Open.
    void setParam(SerialPortSettings s);
    bool setDTR(bool on);
    bool setRTS(bool on);
    void setModemLines(std::shared_ptr<ModemLines> lines);
    int lastError() const { return m_port.lastError(); }

    // Nonzero: lengths travel in one byte (at most 255 bytes per transaction).
    void setSingleByteLength(int on) { m_singleByteLength = on ? 1 : 0; }
    int singleByteLength() const { return m_singleByteLength; }
    // The most data bytes one write or read transaction can carry.
    int maxTransfer() const;
    // How long a read transaction waits for the bridge's first byte with the
    // time-out ms: the serial port gives the first byte twice the time-out.
    static int FirstByteWaitMs(int ms) { return 2 * std::max(ms, 1); }

    QString portName() const { return m_portName; }
    int baudRate() const { return m_baudRate; }

private:
    // Frame head for a transaction of len bytes.
    void appendHead(std::vector<uchar>& frame, uchar address, int len) const;

    QString m_portName = QStringLiteral("ttyS0");
    int m_baudRate = 115200;
    int m_dataBits = 8;
    int m_parity = 2;
    double m_stopBits = 1.0;
    int m_singleByteLength = 0;
    SerialPort m_port;
};
