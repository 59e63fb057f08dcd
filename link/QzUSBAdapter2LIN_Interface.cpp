/*
 * Sends LIN frames through a USB adapter and fetches what came back. Open writes the bit rate into
 * the stored configuration record and hands it to the device; Write reorders a 20-byte record and
 * sends it; ReceiveData then collects the answer. Read an answer before the next Write, because
 * Write first empties the adapter's receive data.
 */
#include "link/QzUSBAdapter2LIN_Interface.h"

#include "link/AdapterLinkName.h"

#include <algorithm>
#include <cstring>
#include <vector>

QzUSBAdapter2LIN_Interface::QzUSBAdapter2LIN_Interface()
{
    timeoutMs = kDefaultTimeOutMs;
}

QzUSBAdapter2LIN_Interface::~QzUSBAdapter2LIN_Interface() = default;

void QzUSBAdapter2LIN_Interface::SetDeviceName(QStringList names)
{
    adapter_link::takeFirstName(names, m_deviceName);
}

bool QzUSBAdapter2LIN_Interface::SetTimeOut(int ms)
{
    if (ms < kMinTimeOutMs) {
        timeoutMs = kMinTimeOutMs;
        return false;
    }
    timeoutMs = ms;
    return true;
}

bool QzUSBAdapter2LIN_Interface::Open()
{
    if (openFlag)
        Close();
    const int rate = useDefaultRate ? kDefaultRate : bitRate;
    // The rate takes bytes 2 to 5, low byte first: 9600 (0x2580) becomes 80 25 00 00. Bytes 0 and
    // 1 keep their values.
    adapter_link::putLe32(m_config.data() + 2, static_cast<quint32>(rate));

    const QByteArray name = adapter_link::serialBytes(m_deviceName);
    const char* s = name.constData();
    if (VEXAUSBADAPTER_OpenDevice(s) == 0)
        return false;
    // Set before the configuration is tried, so Close still closes the device when Open returns
    // false later on.
    openFlag = 1;
    AdapterLinConfig config;
    std::memcpy(config.bytes, m_config.data(), sizeof config.bytes);
    int status = 0;
    if (VEXAUSBADAPTER_LIN_InitialConfiguration(s, m_channel, config, &status))
        return true;
    // The first configuration was refused: reinitialise the device and try once more. This second
    // result is final.
    VEXAUSBADAPTER_InitializeDevice(s, &status);
    return VEXAUSBADAPTER_LIN_InitialConfiguration(s, m_channel, config, &status) != 0;
}

void QzUSBAdapter2LIN_Interface::Close()
{
    if (!openFlag)
        return;
    const QByteArray name = adapter_link::serialBytes(m_deviceName);
    VEXAUSBADAPTER_CloseDevice(name.constData());
    openFlag = 0;
}

int QzUSBAdapter2LIN_Interface::Write(int len, const uchar* record)
{
    if (len != kRecordSize || !record)
        return -1;
    AdapterLinFrame frame;
    std::memcpy(frame.bytes, record, kRecordSize);
    // Works on the copy, leaving the caller's record intact. The first four bytes turn round (00
    // 00 00 3C becomes 3C 00 00 00) and the last two change places.
    std::reverse(frame.bytes, frame.bytes + 4);
    std::swap(frame.bytes[18], frame.bytes[19]);

    const QByteArray name = adapter_link::serialBytes(m_deviceName);
    // Whatever the adapter still holds belongs to an earlier frame. The
    // scratch holds the longest reply the adapter may send.
    std::vector<uchar> scratch(kReceiveBufferSize);
    int status = 0;
    VEXAUSBADAPTER_LIN_GetDeviceReceiveData(name.constData(), m_channel, scratch.data(), &status);
    status = 0;
    return VEXAUSBADAPTER_LIN_ControlOutputHost(name.constData(), m_channel, frame, &status);
}

int QzUSBAdapter2LIN_Interface::ReceiveData(uchar* buf, int* length)
{
    // Starts as a failure, so -1 is returned if the call leaves status unwritten.
    int status = -1;
    if (!buf) {
        if (length)
            *length = -1;
        return status;
    }
    const QByteArray name = adapter_link::serialBytes(m_deviceName);
    const int r = VEXAUSBADAPTER_LIN_GetDeviceReceiveData(name.constData(), m_channel, buf, &status);
    if (length)
        *length = r;
    // A failed call never reads as a clean status.
    if (r < 0 && status == 0)
        status = -1;
    return status;
}
