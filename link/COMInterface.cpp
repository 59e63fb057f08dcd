/*
 * Runs a plain serial port link on top of SerialPort. Settings are only stored by SetSerialParams
 * or setParam; Open hands them to openPort, which validates, opens and prepares the port in that
 * order. The two static helpers keep no state of their own, so another link can use them on its
 * own port. Transfers go to the port unframed, and openFlag follows Open and Close.
 */
#include "link/COMInterface.h"

COMInterface::COMInterface() = default;

COMInterface::~COMInterface() { Close(); }

bool COMInterface::settingsValid(const QString& portName, int baudRate, int dataBits, int parity, double stopBits)
{
    if (SerialPort::devicePath(portName).isEmpty() || baudRate < 1)
        return false;
    // The cast turns a negative parity into a huge unsigned value, so one comparison rejects both
    // -1 and 3.
    if (dataBits < 5 || dataBits > 9 || static_cast<unsigned>(parity) > 2u)
        return false;
    // This range still admits values such as 1.5; framingSupported has the last word on the
    // combination.
    if (stopBits < 1.0 || stopBits > 2.0)
        return false;
    // termios has neither 9 data bits nor 1.5 stop bits.
    return SerialPort::framingSupported(baudRate, dataBits, parity, stopBits);
}

bool COMInterface::openPort(SerialPort& port, const QString& portName, int baudRate, int dataBits, int parity,
                           double stopBits, int timeoutMs)
{
    if (!settingsValid(portName, baudRate, dataBits, parity, stopBits))
        return false;
    if (!port.open(portName, baudRate, dataBits, parity, stopBits))
        return false;
    // The time-out and the lines belong to an open port, so they are set only once open has
    // succeeded.
    port.setTimeout(timeoutMs);
    // Both lines start released, as a port without line control leaves them.
    port.setDtr(false);
    // The results of both line calls are ignored, so a port that refuses them still counts as
    // open.
    port.setRts(false);
    return true;
}

bool COMInterface::Open()
{
    // Reopening applies the current settings; our own lock would refuse a second open.
    if (m_port.isOpen())
        Close();
    if (!openPort(m_port, m_portName, m_baudRate, m_dataBits, m_parity, m_stopBits, timeoutMs))
        return false;
    openFlag = 1;
    return true;
}

void COMInterface::Close()
{
    m_port.close();
    openFlag = 0;
}

bool COMInterface::IsLinkHeld()
{
    return SerialPort::isHeld(m_portName);
}

void COMInterface::SetSerialParams(const QString& port, int baudRate, int dataBits, int parity, float stopBits,
                                   int timeoutMs_)
{
    m_portName = port;
    m_baudRate = baudRate;
    m_dataBits = dataBits;
    m_parity = parity;
    m_stopBits = static_cast<double>(stopBits);
    timeoutMs = timeoutMs_;
}

// False while closed: there is no port to apply the value to, and it is not remembered for the
// next Open.
bool COMInterface::SetTimeOut(int ms)
{
    if (!m_port.isOpen())
        return false;
    m_port.setTimeout(ms);
    return true;
}

void COMInterface::Clear()
{
    m_port.purge();
}

int COMInterface::Write(int len, const uchar* data)
{
    if (!data)
        return 0;
    return m_port.write(data, len);
}

int COMInterface::Read(int len, uchar* buf)
{
    if (!buf)
        return 0;
    return m_port.read(buf, len);
}

void COMInterface::setParam(SerialPortSettings s)
{
    SetSerialParams(s.portName, s.baudRate, s.dataBits, s.parity, s.stopBits, s.timeoutMs);
}

bool COMInterface::setDTR(bool on) { return m_port.setDtr(on); }
bool COMInterface::setRTS(bool on) { return m_port.setRts(on); }

void COMInterface::setModemLines(std::shared_ptr<ModemLines> lines) { m_port.setModemLines(std::move(lines)); }
