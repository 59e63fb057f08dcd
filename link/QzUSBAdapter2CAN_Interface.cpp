/*
 * Sends and receives boot-loader data as CAN frames through a USB adapter addressed by its serial
 * string. Open picks the bit timing, then opens the device and sets voltage, bus configuration and
 * filter in turn. Write cuts its data into records of up to 8 bytes and submits them as one batch;
 * Read polls for a single frame of exactly the wanted length. Name, voltage and rate must be set
 * before Open to affect it.
 */
#include "link/QzUSBAdapter2CAN_Interface.h"

#include "adapter/VexaUSBAdapter.h"
#include "link/AdapterLinkName.h"
#include "platform/Log.h"
#include "platform/Sleep.h"

#include <chrono>
#include <cstring>
#include <vector>

namespace {

constexpr int kFrameHeader = 12;
constexpr int kTimingOffset = 7;
constexpr int kMaxFrameData = 64;
// Repeats come on top of the first try, so a write is attempted up to six times.
constexpr int kWriteRepeats = 5;

void logError(const QString& line) { Log::error(line); }

} // namespace

QzUSBAdapter2CAN_Interface::QzUSBAdapter2CAN_Interface()
{
    timeoutMs = kDefaultTimeOutMs;
}

QzUSBAdapter2CAN_Interface::~QzUSBAdapter2CAN_Interface() = default;

void QzUSBAdapter2CAN_Interface::SetDeviceName(QStringList names)
{
    adapter_link::takeFirstName(names, m_deviceName);
}

bool QzUSBAdapter2CAN_Interface::SetTimeOut(int ms)
{
    timeoutMs = ms;
    return true;
}

bool QzUSBAdapter2CAN_Interface::SetVoltage(int code)
{
    if (!adapter_link::voltageCodeValid(code))
        return false;
    m_voltage = static_cast<quint16>(code);
    return true;
}

// Matches the rate exactly, with no rounding to a neighbour; on false, out is left untouched.
bool QzUSBAdapter2CAN_Interface::TimingFor(int rate, uchar out[4])
{
    static const struct {
        int rate;
        uchar timing[4];
    } kTable[] = {
        {125000, {0x18, 0x03, 0x04, 0x0F}},
        {250000, {0x0C, 0x03, 0x05, 0x0E}},
        {500000, {0x08, 0x03, 0x03, 0x0B}},
        {1000000, {0x04, 0x02, 0x03, 0x0B}},
    };
    for (const auto& row : kTable) {
        if (row.rate == rate) {
            std::memcpy(out, row.timing, 4);
            return true;
        }
    }
    return false;
}

bool QzUSBAdapter2CAN_Interface::Open()
{
    if (openFlag)
        Close();
    uchar timing[4];
    const int rate = useDefaultRate ? 125000 : bitRate;
    if (!TimingFor(rate, timing)) {
        // A guessed timing would put the adapter on the bus at a wrong rate.
        logError(QStringLiteral("[QzUSBAdapter2CAN_Interface::Open]:Bit rate %1 is not supported").arg(rate));
        return false;
    }
    // The four timing bytes replace bytes 7 to 10 of the stored configuration; its other bytes
    // stay as they were.
    std::memcpy(m_config.data() + kTimingOffset, timing, 4);

    // The byte array must stay in scope as long as s is used, since s points into it.
    const QByteArray name = adapter_link::serialBytes(m_deviceName);
    const char* s = name.constData();
    if (VEXAUSBADAPTER_OpenDevice(s) == 0)
        return false;
    // Set before the remaining steps, so that if one of them fails, Close still releases the
    // opened device.
    openFlag = 1;
    int status = 0;
    // The supply the user chose: a 1.8 V target must not get 3.3 V.
    if (!VEXAUSBADAPTER_ConfigVoltage(s, m_voltage, &status))
        return false;
    AdapterCanFdConfig config;
    std::memcpy(config.bytes, m_config.data(), sizeof config.bytes);
    if (!VEXAUSBADAPTER_CANFD_InitialConfiguration(s, m_channel, config, &status))
        return false;
    AdapterCanFilter filter;
    std::memcpy(filter.bytes, m_filter.data(), sizeof filter.bytes);
    return VEXAUSBADAPTER_CANFD_FilterConfiguration(s, m_channel, filter, &status) != 0;
}

void QzUSBAdapter2CAN_Interface::Close()
{
    if (!openFlag)
        return;
    const QByteArray name = adapter_link::serialBytes(m_deviceName);
    VEXAUSBADAPTER_CloseDevice(name.constData());
    openFlag = 0;
}

// Returns the adapter's status, 0 for success, and not a byte count as the serial links do.
// Invalid arguments give -1 before anything is sent.
int QzUSBAdapter2CAN_Interface::Write(int len, const uchar* data)
{
    if (len < 0 || (len > 0 && !data))
        return -1;
    if (len > kMaxWriteBytes) {
        logError(QStringLiteral("[QzUSBAdapter2CAN_Interface::Write]:%1 bytes do not fit one write").arg(len));
        return -1;
    }
    std::vector<uchar> records;
    records.reserve(kRecordBufferSize);
    // Each record is a 12-byte header followed by its data. The identifier fills bytes 0 to 3, low
    // byte first, and byte 11 holds the data length; resize zeroes the header bytes between them.
    auto addRecord = [&](const uchar* bytes, int n) {
        const size_t at = records.size();
        records.resize(at + kFrameHeader + static_cast<size_t>(n), 0);
        adapter_link::putLe32(records.data() + at, m_identifier);
        records[at + 11] = static_cast<uchar>(n);
        if (n > 0)
            std::memcpy(records.data() + at + kFrameHeader, bytes, static_cast<size_t>(n));
    };
    // An empty write still sends something: one record with a header and no data.
    if (len == 0) {
        addRecord(nullptr, 0);
    } else {
        int done = 0;
        // Full 8-byte pieces go first and the rest forms a shorter last record: 20 bytes give 8, 8
        // and 4, so the batch is 20 + 20 + 16 = 56 bytes.
        for (; len - done >= 8; done += 8)
            addRecord(data + done, 8);
        if (done < len)
            addRecord(data + done, len - done);
    }

    const QByteArray name = adapter_link::serialBytes(m_deviceName);
    int status = -1;
    for (int attempt = 0; attempt <= kWriteRepeats; ++attempt) {
        // Reset on each attempt, so a call that never fills in the status counts as failed instead
        // of inheriting an earlier result. A repeat submits the whole batch again.
        status = -1;
        const int r = VEXAUSBADAPTER_CANFD_Write(name.constData(), m_channel, static_cast<quint16>(records.size()),
                                                 records.data(), &status);
        // A failed call with a clean status still did not send.
        if (r < 0 && status == 0)
            status = -1;
        if (status == 0)
            break;
    }
    // The pause follows failed writes as well as successful ones.
    Sleep::pause(5);
    return status;
}

// Returns len once a fitting frame arrives, 0 on a time-out and -1 on an error. For len 0, a
// received empty frame and a time-out both give 0.
int QzUSBAdapter2CAN_Interface::Read(int len, uchar* buf)
{
    if (len < 0 || len > kMaxFrameData || (len > 0 && !buf))
        return -1;
    const QByteArray name = adapter_link::serialBytes(m_deviceName);
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        AdapterCanFrame frame{};
        int status = -1;
        const int r = VEXAUSBADAPTER_CANFD_ReceiveOneFrame(name.constData(), m_channel, &frame, &status);
        // Both the returned size and the frame's own length must agree: for 8 bytes, r must be 20
        // and dataLength 8. A frame of another length is dropped and polling goes on.
        if (r == len + kFrameHeader && frame.dataLength == len) {
            if (len > 0)
                std::memcpy(buf, frame.data, static_cast<size_t>(len));
            return len;
        }
        // An adapter error is never mistaken for a count of bytes.
        if (status != 0 || r < 0)
            return -1;
        // The clock is checked only after a receive call, so even a time-out of 0 polls at least
        // once. Frames that do not fit do not restart it.
        const auto elapsed = std::chrono::steady_clock::now() - start;
        if (std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() > timeoutMs)
            return 0;
    }
}
