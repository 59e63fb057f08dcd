#pragma once
// The abstract link: one transport that a boot-loader protocol owns and moves
// raw bytes over. Plain class, used by one thread at a time.
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <QtGlobal>

#include <string>

// Parity codes everywhere in the links: 0 none, 1 odd, 2 even.
struct SerialParam {
    QString port;          // device name or full path
    int baudRate = 115200;
    int dataBits = 8;
    int parity = 2;
    double stopBits = 1.0;
    int timeoutMs = 1000;
};

class InterfaceAbstract {
public:
    InterfaceAbstract() = default;
    virtual ~InterfaceAbstract();
    InterfaceAbstract(const InterfaceAbstract&) = delete;
    InterfaceAbstract& operator=(const InterfaceAbstract&) = delete;

    virtual bool Open() = 0;
    virtual void Close() = 0;
    virtual bool IsLinkHeld() = 0;
    virtual void SetBaudRate(int bitRate);
    virtual void ConfigIIC(QStringList names, uchar channel, QVariantMap params);
    virtual void SetDevicePath(const char* path);
    virtual void ConfigUART(QStringList names, int channel, int voltage, int dataBits, int stopBits, int parity,
                            int teControl, int baudRate);
    virtual void ConfigIICEx(QStringList names, int channel, int voltage, int clock);
    // port is a device name ("ttyUSB0") or a full path.
    virtual void SetSerialParams(const QString& port, int baudRate, int dataBits, int parity, float stopBits,
                                 int timeoutMs);
    virtual void SetDeviceName(QStringList names);
    virtual bool SetTimeOut(int ms) = 0;
    virtual void Clear() = 0;
    virtual int WriteString(const std::string* bytes);
    virtual int Write(int len, const uchar* data) = 0;
    virtual int ReadString(std::string* out);
    virtual int Read(int len, uchar* buf) = 0;
    virtual SerialParam GetDefaultParam();
    // The device behind the link went away while it was open (a serial port
    // whose line hung up); links that cannot tell say false.
    virtual bool LineLost() const { return false; }

    int openFlag = 0;       // 1 while the transport is open
    int timeoutMs = 1000;   // configured read/write time-out; SetTimeOut does not change it
    int bitRate = 0;        // CAN and LIN links
    int useDefaultRate = 0; // CAN and LIN links
};
