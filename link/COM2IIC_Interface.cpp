/*
 * Carries boot-loader traffic over a serial port by wrapping each transfer in a frame. Open shares
 * the checks and port set-up of COMInterface::openPort, so both links accept the same settings.
 * Write and Read bound the length with maxTransfer before appendHead encodes it, and Read sends a
 * request frame, then takes the reply from the same port. SetSerialParams only stores values,
 * which take effect at the next Open.
 */
#include "link/COM2IIC_Interface.h"

#include <vector>

COM2IIC_Interface::COM2IIC_Interface() = default;

COM2IIC_Interface::~COM2IIC_Interface() { Close(); }

bool COM2IIC_Interface::Open()
{
    // Closing first also clears openFlag, so a reopen that fails does not leave the link marked as
    // open.
    if (m_port.isOpen())
        Close();
    if (!COMInterface::openPort(m_port, m_portName, m_baudRate, m_dataBits, m_parity, m_stopBits, timeoutMs))
        return false;
    openFlag = 1;
    return true;
}

void COM2IIC_Interface::Close()
{
    m_port.close();
    openFlag = 0;
}

bool COM2IIC_Interface::IsLinkHeld() { return SerialPort::isHeld(m_portName); }

void COM2IIC_Interface::SetSerialParams(const QString& port, int baudRate, int dataBits, int parity, float stopBits,
                                        int timeoutMs_)
{
    m_portName = port;
    m_baudRate = baudRate;
    m_dataBits = dataBits;
    m_parity = parity;
    m_stopBits = static_cast<double>(stopBits);
    timeoutMs = timeoutMs_;
}

// Changes the open port only; timeoutMs keeps its configured value, and the next Open applies that
// again.
bool COM2IIC_Interface::SetTimeOut(int ms)
{
    if (!m_port.isOpen())
        return false;
    m_port.setTimeout(ms);
    return true;
}

void COM2IIC_Interface::Clear() { m_port.purge(); }

// With two-byte lengths this gives 2048 - 5 = 2043 data bytes; with one-byte lengths the field
// itself is the limit, and 255 bytes make a 259-byte frame.
int COM2IIC_Interface::maxTransfer() const
{
    // A write frame holds its head, the data and the stop byte.
    return m_singleByteLength ? 0xFF : kMaxFrame - 5;
}

// The length goes high byte first: 300 becomes 0x01 0x2C. In the one-byte form the high part is
// dropped silently, so callers must check len against maxTransfer before.
void COM2IIC_Interface::appendHead(std::vector<uchar>& frame, uchar address, int len) const
{
    frame.push_back(kStart);
    frame.push_back(address);
    if (!m_singleByteLength)
        frame.push_back(static_cast<uchar>(len >> 8));
    frame.push_back(static_cast<uchar>(len));
}

int COM2IIC_Interface::Write(int len, const uchar* data)
{
    if (!data || len == 0)
        return 0;
    if (len < 0 || len > maxTransfer())
        return -1;  // the length field cannot carry it: never send a frame the bridge misreads
    std::vector<uchar> frame;
    frame.reserve(static_cast<size_t>(len) + 5);
    appendHead(frame, kWriteAddress, len);
    frame.insert(frame.end(), data, data + len);
    frame.push_back(kStop);
    const int size = static_cast<int>(frame.size());
    // A frame cut short would leave the bridge waiting for the rest.
    return m_port.write(frame.data(), size) == size ? size : -1;
}

int COM2IIC_Interface::Read(int len, uchar* buf)
{
    if (!buf || len == 0)
        return 0;
    if (len < 0 || len > maxTransfer())
        return -1;
    std::vector<uchar> frame;
    frame.reserve(5);
    appendHead(frame, kReadAddress, len);
    frame.push_back(kStop);
    const int size = static_cast<int>(frame.size());
    if (m_port.write(frame.data(), size) != size)
        return -1;  // no request went out, so nothing can come back
    return m_port.read(buf, len);
}

void COM2IIC_Interface::setParam(SerialPortSettings s)
{
    SetSerialParams(s.portName, s.baudRate, s.dataBits, s.parity, s.stopBits, s.timeoutMs);
}

bool COM2IIC_Interface::setDTR(bool on) { return m_port.setDtr(on); }
bool COM2IIC_Interface::setRTS(bool on) { return m_port.setRts(on); }

void COM2IIC_Interface::setModemLines(std::shared_ptr<ModemLines> lines) { m_port.setModemLines(std::move(lines)); }
