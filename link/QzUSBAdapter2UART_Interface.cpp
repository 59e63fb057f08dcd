#include "link/QzUSBAdapter2UART_Interface.h"

#include "adapter/VexaUSBAdapter.h"
#include "link/AdapterLinkName.h"

QzUSBAdapter2UART_Interface::QzUSBAdapter2UART_Interface()
{
    // The configured time-out the protocols restore after shortening it.
    timeoutMs = kDefaultReadTimeOutMs;
}

QzUSBAdapter2UART_Interface::~QzUSBAdapter2UART_Interface() = default;

void QzUSBAdapter2UART_Interface::ConfigUART(QStringList names, int channel, int voltage, int dataBits,
                                             int stopBits, int parity, int teControl, int baudRate)
{
    m_channel = static_cast<uchar>(channel);
    m_voltage = static_cast<quint16>(voltage);
    m_format[0] = static_cast<uchar>(dataBits);
    m_format[1] = static_cast<uchar>(stopBits);
    m_format[2] = static_cast<uchar>(parity);
    m_format[3] = static_cast<uchar>(teControl);
    m_baudRate = static_cast<quint32>(baudRate);
    adapter_link::takeFirstName(names, m_deviceName);
}

bool QzUSBAdapter2UART_Interface::Open()
{
    const QByteArray name = adapter_link::serialBytes(m_deviceName);
    const char* s = name.constData();
    if (VEXAUSBADAPTER_OpenDevice(s) == 0)
        return false;
    int status = 0;
    if (!VEXAUSBADAPTER_ConfigVoltage(s, m_voltage, &status))
        return false;
    AdapterUartFormat format;
    format.dataBits = m_format[0];
    format.stopBits = m_format[1];
    format.parity = m_format[2];
    format.teControl = m_format[3];
    return VEXAUSBADAPTER_UART_InitialConfiguration(s, m_channel, format, m_baudRate, &status) != 0;
}

void QzUSBAdapter2UART_Interface::Close()
{
    const QByteArray name = adapter_link::serialBytes(m_deviceName);
    VEXAUSBADAPTER_CloseDevice(name.constData());
}

bool QzUSBAdapter2UART_Interface::SetTimeOut(int ms)
{
    // No time-out at all would let a read wait as long as the adapter likes.
    // Only the reads follow it: timeoutMs stays the configured value that
    // the protocols put back after shortening the reads.
    if (ms > 0)
        m_readTimeOutMs = ms;
    return true;
}

int QzUSBAdapter2UART_Interface::Write(int len, const uchar* data)
{
    if (len <= 0 || !data)
        return 0;
    if (len > 0xFFFF)
        return -1;
    const QByteArray name = adapter_link::serialBytes(m_deviceName);
    int status = 0;
    const int r = VEXAUSBADAPTER_UART_Write(name.constData(), m_channel, static_cast<quint16>(len), data, &status);
    // The reply's own length says nothing about the bytes sent: a write the
    // adapter accepted has sent them all.
    return r >= 0 ? len : -1;
}

int QzUSBAdapter2UART_Interface::Read(int len, uchar* buf)
{
    if (len <= 0 || !buf)
        return 0;
    if (len > 0xFFFF)
        return -1;
    const QByteArray name = adapter_link::serialBytes(m_deviceName);
    int status = 0;
    const int r = VEXAUSBADAPTER_UART_Read(name.constData(), m_channel, static_cast<quint16>(len), buf,
                                           static_cast<quint32>(m_readTimeOutMs), &status);
    return r >= 0 ? r : -1;
}
