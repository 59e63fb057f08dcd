#pragma once
// The serial port link (interface kind 0): a termios port named by its device
// name or full path, with the DTR/RTS lines the reset-into-boot sequences use.
#include "link/InterfaceAbstract.h"
#include "platform/SerialPort.h"

#include <memory>

struct SerialPortSettings {
    QString portName;        // "ttyUSB0", "/dev/ttyACM1", a pseudo-terminal's path
    int baudRate = 115200;
    int dataBits = 8;
    int parity = 2;          // 0 none, 1 odd, 2 even
    float stopBits = 1.0f;   // 1, 1.5 or 2
    int timeoutMs = 1000;
};

class COMInterface : public InterfaceAbstract {
public:
    COMInterface();
    ~COMInterface() override;

    bool Open() override;
    void Close() override;
    bool IsLinkHeld() override;
    void SetSerialParams(const QString& port, int baudRate, int dataBits, int parity, float stopBits,
                         int timeoutMs) override;
    bool SetTimeOut(int ms) override;
    void Clear() override;
    int Write(int len, const uchar* data) override;
    int Read(int len, uchar* buf) override;
    bool LineLost() const override { return m_port.hungUp(); }

    // Stores the settings for the next Open; the port keeps its name.
    void setParam(SerialPortSettings s);
    bool setDTR(bool on);
    bool setRTS(bool on);

    // The settings Open will use.
    QString portName() const { return m_portName; }
    int baudRate() const { return m_baudRate; }
    int dataBits() const { return m_dataBits; }
    int parity() const { return m_parity; }
    double stopBits() const { return m_stopBits; }

    // Puts a recorder (or a simulated reset wiring) in place of the real lines.
    void setModemLines(std::shared_ptr<ModemLines> lines);
    // errno of the last failed open or transfer.
    int lastError() const { return m_port.lastError(); }

    // The checks Open makes before touching the system.
    static bool settingsValid(const QString& portName, int baudRate, int dataBits, int parity, double stopBits);
    // Open's work on any serial port: the settings checked, the port opened
    // with its time-out, both lines released.
    static bool openPort(SerialPort& port, const QString& portName, int baudRate, int dataBits, int parity,
                         double stopBits, int timeoutMs);

private:
    QString m_portName = QStringLiteral("ttyS0");
    int m_baudRate = 115200;
    int m_dataBits = 8;
    int m_parity = 2;
    double m_stopBits = 1.0;
    SerialPort m_port;
};
