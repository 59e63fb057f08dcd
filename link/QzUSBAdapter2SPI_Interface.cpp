/*
 * Exchanges bytes with an SPI device through a USB adapter. Open applies the voltage and the
 * stored channel settings, and Close undoes this in steps. Write and Read are both thin wrappers
 * round exchange, which makes one adapter call per byte and stops at the first that fails.
 */
#include "link/QzUSBAdapter2SPI_Interface.h"

#include "adapter/VexaUSBAdapter.h"
#include "link/AdapterLinkName.h"
#include "link/AdapterOpen.h"

QzUSBAdapter2SPI_Interface::QzUSBAdapter2SPI_Interface() = default;

QzUSBAdapter2SPI_Interface::~QzUSBAdapter2SPI_Interface() = default;

void QzUSBAdapter2SPI_Interface::SetDeviceName(QStringList names)
{
    adapter_link::takeFirstName(names, m_deviceName);
}

bool QzUSBAdapter2SPI_Interface::Open()
{
    const QByteArray name = adapter_link::serialBytes(m_deviceName);
    const char* s = name.constData();
    const auto configure = [&](int* status) {
        return VEXAUSBADAPTER_SPI_InitialConfiguration(s, m_channel, m_settings[0], m_settings[1], m_settings[2],
                                                       m_settings[3], m_settings[4], m_settings[5], m_settings[6],
                                                       m_parameter, status) != 0;
    };
    if (!adapter_link::openAndConfigure(s, m_voltage, configure))
        return false;
    openFlag = 1;
    return true;
}

void QzUSBAdapter2SPI_Interface::Close()
{
    if (!openFlag)
        return;
    const QByteArray name = adapter_link::serialBytes(m_deviceName);
    int status = 0;
    // Receiving is stopped and the device reinitialised while it is still open; the results are
    // ignored, so the link ends up closed either way.
    VEXAUSBADAPTER_SPI_StopReceiveSlave(name.constData(), m_channel, 0, &status);
    VEXAUSBADAPTER_InitializeDevice(name.constData(), &status);
    VEXAUSBADAPTER_CloseDevice(name.constData());
    openFlag = 0;
}

int QzUSBAdapter2SPI_Interface::exchange(int len, const uchar* mosi, uchar* miso)
{
    const QByteArray name = adapter_link::serialBytes(m_deviceName);
    int total = 0;
    // No 16-bit length limit is needed here, as each call carries a single byte.
    for (int i = 0; i < len; ++i) {
        const uchar out = mosi ? mosi[i] : 0x00;
        uchar in = 0;
        int status = 0;
        const int r = VEXAUSBADAPTER_SPI_WriteReadHost(name.constData(), m_channel, 0, 1, &out, 1, &in, &status);
        // Failure on a later byte returns the count so far: if the third of four calls fails after
        // two that returned 1, the result is 2. A first call that returns 0 gives 0, not -1.
        if (r <= 0) {
            // A link that failed outright says so, so a poll loop can stop at once.
            return (i == 0 && r < 0) ? -1 : total;
        }
        // Stored only after a successful exchange, so the buffer from the failed byte onwards is
        // untouched.
        if (miso)
            miso[i] = in;
        total += r;
    }
    return total;
}

int QzUSBAdapter2SPI_Interface::Write(int len, const uchar* data)
{
    if (len <= 0 || !data)
        return 0;
    return exchange(len, data, nullptr);
}

int QzUSBAdapter2SPI_Interface::Read(int len, uchar* buf)
{
    if (len <= 0 || !buf)
        return 0;
    return exchange(len, nullptr, buf);
}
