#pragma once
// The boot loader's command set over the adapter's SPI channel. The slave
// can only answer while the host clocks it, so the host polls one byte at a
// time for ACK 0x79 / NACK 0x1F, answers every ACK with a 0x79 of its own,
// starts every frame with 0x5A and drops one dummy byte before data.
#include "protocol/FuntionProtocolAbstract.h"

#include <QString>

#include <vector>

class SPI_BLProtocol : public FuntionProtocolAbstract {
public:
    static constexpr uchar ACK = 0x79;
    static constexpr uchar NACK = 0x1F;
    static constexpr uchar START = 0x5A;
    static constexpr int kDefaultAckTimeOutMs = 2000;
    static constexpr int kLongAckTimeOutMs = 5000;  // erase and readout unprotect
    static constexpr int kMaxTransfer = 256;

    // Interface kind 2 makes a QzUSBAdapter2SPI_Interface; any other kind
    // gives no link and every exchange then fails with 20.
    explicit SPI_BLProtocol(int interfaceKind);
    ~SPI_BLProtocol() override;

    uchar BL_Connect() override;
    uchar BL_GetCommand() override;
    uchar BL_CheckEraseCommand() override;
    uchar BL_GetID(uchar* id) override;
    uchar BL_CheckReadable() override;
    TrialRead BL_TrialRead(QString* what) override;
    uchar BL_Resynchronise() override;
    uchar BL_ReadoutUnprotect() override;
    uchar BL_ReadoutProtect() override;
    uchar BL_WriteUnprotect() override;
    uchar BL_WriteProtect(int count, const uchar* sectors) override;
    uchar BL_MassErase(int seriesCode) override;
    uchar BL_EraseFullRRAM(int seriesCode) override;
    uchar BL_EraseAllFlash(int seriesCode) override;
    uchar BL_EraseBank0(int seriesCode) override;
    uchar BL_EraseBank1(int seriesCode) override;
    uchar BL_EraseDFlash(int seriesCode) override;
    uchar BL_ErasePage(uint address, int page, int seriesCode) override;
    uchar BL_READ(uint address, int len, uchar* buf) override;
    uchar BL_WRITE(uint address, int len, const uchar* data, int delayMs) override;
    uchar BL_WriteBlock(uint address, int len, const uchar* data) override;
    uchar BL_ReadBlock(uint address, int len, uchar* buf) override;
    uchar BL_JumpToRun(uint address) override;
    // The transfer sizes stay 240.
    void SetDownloadSize(int) override {}
    void SetUploadSize(int) override {}

    // The adapter executor's "TimeOut" in ms; the link keeps whole seconds.
    // The ACK time-out is not changed by it.
    void SetTimeOut(int milliseconds);

    // Extended erase: a code of 0xFFFA or above is a special erase; else code
    // is the number of pages (1..0xFFF0) listed in pages.
    uchar ExtendedErase(quint16 code, const quint16* pages);

    // Polls one byte at a time for up to ms: true on ACK, false on NACK, on
    // time-out or as soon as the link fails.
    bool WaitAck(int ms);

    uchar version() const { return m_version; }
    const std::vector<uchar>& commandList() const { return m_commands; }
    int ackTimeOutMs() const { return m_ackTimeOutMs; }

private:
    bool SendFrame(uchar code);           // 5A, code, complement
    bool Acknowledge();                   // the host's 0x79 after an ACK
    bool Ack(int ms = 0);                 // WaitAck (ACK time-out by default) and Acknowledge
    bool WriteAll(const uchar* bytes, int n);
    bool ReadAll(uchar* bytes, int n);
    bool SendAddress(uint address);       // 4 bytes MSB first and their XOR
    uchar TwoAckCommand(uchar code, int secondAckMs);

    int m_ackTimeOutMs = kDefaultAckTimeOutMs;
    bool m_lastNack = false;  // the last ACK wait ended on a NACK
    uchar m_version = 0;
    std::vector<uchar> m_commands;
};
