/*
 * Moves bytes to and from an I2C slave through one channel of a USB adapter. The two Config
 * methods only store settings: voltage and clock reach the adapter at the next Open, while the
 * slave address is also passed with each transfer. The device is looked up by its serial bytes on
 * each call, so no handle is kept, and openFlag only tells Close whether there is work to do.
 */
#include "link/QzUSBAdapter2IIC_Interface.h"

#include "adapter/VexaUSBAdapter.h"
#include "link/AdapterLinkName.h"
#include "link/AdapterOpen.h"

namespace {

// u8 1, u32 clock, u8 7, u32 slave address.
AdapterIicConfig iicRecord(quint32 clock, quint32 slaveAddress)
{
    // Value-initialised, so a byte not written below is zero. The clock fills bytes 1 to 4, low
    // byte first: 400000 (0x00061A80) becomes 80 1A 06 00.
    AdapterIicConfig r{};
    r.bytes[0] = 1;
    adapter_link::putLe32(r.bytes + 1, clock);
    r.bytes[5] = 7;
    adapter_link::putLe32(r.bytes + 6, slaveAddress);
    return r;
}

} // namespace

QzUSBAdapter2IIC_Interface::QzUSBAdapter2IIC_Interface()
{
    timeoutMs = kTransferTimeOutMs;
}

QzUSBAdapter2IIC_Interface::~QzUSBAdapter2IIC_Interface() = default;

void QzUSBAdapter2IIC_Interface::ConfigIIC(QStringList names, uchar channel, QVariantMap params)
{
    m_channel = channel;
    // A missing key keeps the earlier setting, but a present value that does not convert to an
    // integer stores 0.
    if (params.contains(QStringLiteral("voltage")))
        m_voltage = static_cast<quint16>(params.value(QStringLiteral("voltage")).toInt());
    if (params.contains(QStringLiteral("clock")))
        m_clock = static_cast<quint32>(params.value(QStringLiteral("clock")).toInt());
    if (params.contains(QStringLiteral("slaveAddress")))
        m_slaveAddress = static_cast<quint32>(params.value(QStringLiteral("slaveAddress")).toInt()) & 0xFFFFu;
    adapter_link::takeFirstName(names, m_deviceName);
}

void QzUSBAdapter2IIC_Interface::ConfigIICEx(QStringList names, int channel, int voltage, int clock)
{
    m_channel = static_cast<uchar>(channel);
    m_voltage = static_cast<quint16>(voltage);
    m_clock = static_cast<quint32>(clock);
    adapter_link::takeFirstName(names, m_deviceName);
}

bool QzUSBAdapter2IIC_Interface::Open()
{
    const QByteArray name = adapter_link::serialBytes(m_deviceName);
    const char* s = name.constData();
    const AdapterIicConfig record = iicRecord(m_clock, m_slaveAddress);
    // Borrows s and record by reference, so it must not outlive this call.
    const auto configure = [&](int* status) {
        return VEXAUSBADAPTER_IIC_InitialConfiguration(s, m_channel, record, status) != 0;
    };
    if (!adapter_link::openAndConfigure(s, m_voltage, configure))
        return false;
    openFlag = 1;
    return true;
}

void QzUSBAdapter2IIC_Interface::Close()
{
    if (!openFlag)
        return;
    const QByteArray name = adapter_link::serialBytes(m_deviceName);
    int status = 0;
    VEXAUSBADAPTER_InitializeDevice(name.constData(), &status);
    VEXAUSBADAPTER_CloseDevice(name.constData());
    openFlag = 0;
}

int QzUSBAdapter2IIC_Interface::Write(int len, const uchar* data)
{
    if (len <= 0 || !data)
        return 0;
    // The adapter call takes a 16-bit length: 65536 would be cast to 0, so longer requests fail
    // before any transfer.
    if (len > 0xFFFF)
        return -1;
    const QByteArray name = adapter_link::serialBytes(m_deviceName);
    int status = 0;
    const int r = VEXAUSBADAPTER_IIC_WriteHost(name.constData(), m_channel, static_cast<quint16>(len), data,
                                               kTransferTimeOutMs, slaveAddress(), &status);
    return r >= 0 ? len : -1;
}

int QzUSBAdapter2IIC_Interface::Read(int len, uchar* buf)
{
    if (len <= 0 || !buf)
        return 0;
    if (len > 0xFFFF)
        return -1;
    const QByteArray name = adapter_link::serialBytes(m_deviceName);
    int status = 0;
    const int r = VEXAUSBADAPTER_IIC_ReadHost(name.constData(), m_channel, static_cast<quint16>(len), buf,
                                              kTransferTimeOutMs, slaveAddress(), &status);
    // Unlike Write, this passes on the adapter's own result, so compare it with len to notice a
    // short read.
    return r >= 0 ? r : -1;
}
