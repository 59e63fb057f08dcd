#pragma once
// The adapter's CAN FD channel as a link for the CAN boot loader: the frame
// identifier carries the command, the data travel in frames of up to 8 bytes.
#include "link/InterfaceAbstract.h"

#include <array>

class QzUSBAdapter2CAN_Interface : public InterfaceAbstract {
public:
    static constexpr int kDefaultTimeOutMs = 3000;
    // What one Write packs into its record buffer: 51 full frames.
    static constexpr int kRecordBufferSize = 1024;
    static constexpr int kMaxWriteBytes = 408;

    QzUSBAdapter2CAN_Interface();
    ~QzUSBAdapter2CAN_Interface() override;

    // Opening an open link closes it first, so a new bit rate takes effect.
    bool Open() override;
    void Close() override;
    bool IsLinkHeld() override { return true; }
    void SetBaudRate(int rate) override { bitRate = rate; }
    void SetDeviceName(QStringList names) override;
    bool SetTimeOut(int ms) override;
    void Clear() override {}
    // 0 when the adapter took the frames, else its status (or -1).
    int Write(int len, const uchar* data) override;
    // Waits up to timeoutMs for one frame of exactly len data bytes: len when
    // it came, 0 when none did, -1 when the adapter failed.
    int Read(int len, uchar* buf) override;

    // The identifier of the frames the next writes send.
    void SetIdentifier(uchar id) { m_identifier = id; }
    uchar identifier() const { return m_identifier; }
    // The target's supply: a voltage code 0..4 (default 3, 3.3 V). False, and
    // nothing changed, for another code.
    bool SetVoltage(int code);
    quint16 voltageCode() const { return m_voltage; }

    // The 4 bit-timing bytes for a bit rate; false for a rate the adapter
    // configuration does not offer.
    static bool TimingFor(int rate, uchar out[4]);

    QString deviceName() const { return m_deviceName; }
    uchar channel() const { return m_channel; }
    bool isOpen() const { return openFlag != 0; }
    const std::array<uchar, 15>& configRecord() const { return m_config; }
    const std::array<uchar, 11>& filterRecord() const { return m_filter; }

private:
    QString m_deviceName;
    uchar m_channel = 0;
    uchar m_identifier = 0;
    quint16 m_voltage = 3;
    std::array<uchar, 15> m_config{{0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x18, 0x02, 0x03, 0x10, 0x03, 0x01,
                                    0x01, 0x02}};
    std::array<uchar, 11> m_filter{{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};
};
