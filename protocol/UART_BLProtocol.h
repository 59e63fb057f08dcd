#pragma once
// The chips' serial boot-loader protocol: a command byte and its complement,
// ACK 0x79 / NACK 0x1F, big-endian addresses with an XOR checksum, counts sent
// as N - 1. Runs over the serial port (interface kind 0) or the adapter's
// UART channel (kind 2).
#include "protocol/FuntionProtocolAbstract.h"

#include <QString>

#include <vector>

class UART_BLProtocol : public FuntionProtocolAbstract {
public:
    static constexpr uchar ACK = 0x79;
    static constexpr uchar NACK = 0x1F;
    static constexpr uchar SYNC = 0x7F;

    // interfaceKind 0 makes a COMInterface, 2 a QzUSBAdapter2UART_Interface; a kind without a link leaves transport null,
    // and every exchange then fails with 20 without touching it.
    explicit UART_BLProtocol(int interfaceKind);
    ~UART_BLProtocol() override;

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
    uchar BL_WriteUnprotectCNVM() override;
    uchar BL_WriteProtect(int count, const uchar* sectors) override;
    uchar BL_WriteProtectCNVM(int count, const uchar* sectors) override;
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
    void SetDownloadSize(int bytes) override;
    void SetUploadSize(int bytes) override;

    // Raw exchange: sends count bytes, reads *replyCount bytes (each at most 1024).
    // 20 when fewer came; else *replyCount keeps the number and the result is
    // 0 for an empty reply, 1 when reply holds the bytes.
    int SendAndReceive(const uchar* bytes, int count, uchar* reply, int* replyCount);

    // For chips that answer these commands with one ACK only.
    uchar BL_ReadoutUnprotectSingleAck();
    uchar BL_ReadoutProtectSingleAck();
    uchar BL_WriteUnprotectSingleAck();

    // True when the series erases with Erase (0x43), false for Extended Erase (0x44).
    static bool UsesLegacyErase(int seriesCode);

protected:
    // Erase (0x43): count 0 erases everything; else count pages (1..256, numbers 0..255).
    uchar EraseCommand(int count, const quint16* pages);
    // Extended Erase (0x44) with a special code (0xFFFA..0xFFFF).
    uchar ExtendedEraseSpecial(quint16 code);
    // Extended Erase (0x44) of count pages (1..0xFFF0).
    uchar ExtendedErasePages(int count, const quint16* pages);

    // The write exchange of BL_WRITE; quiet leaves out log lines and
    // traffic records.
    uchar WriteExchange(uint address, int len, const uchar* data, int delayMs, bool quiet);

    // Appends one traffic record while g_RecordTraffic is set.
    void RecordTrafficByte(int direction, uchar byte);
    void RecordTrafficBuffer(int direction, const uchar* bytes, int count);

    // Link helpers: all fail cleanly when there is no link.
    bool SendFrame(const uchar* bytes, int count);
    int ReadInto(uchar* buf, int count);    // bytes read, 0 on failure
    bool ReadOne(uchar* byte);              // false when no byte came
    bool ReadAck(bool record);              // a byte came and it is ACK
    // Reads without marking a line fault (sync, drain).
    bool ReadQuiet(uchar* byte);
    void ClearLink();
    void SetLinkTimeOut(int ms);
    // After a sync that needed more than one attempt: waits for the line to
    // fall quiet and drops the late answers of the earlier attempts.
    // Reads at most maxBytes.
    void DrainLateReplies(int configured, int maxBytes);


private:
    // GET: on success list holds [version, codes..., ACK].
    bool GetExchange(std::vector<uchar>& list);
    // Command code and complement out, ACK back (recorded when record is set).
    bool StartCommand(uchar code, bool record);
    uchar TwoAckCommand(uchar code, bool record, bool singleAck);
    uchar WriteProtectCommand(uchar code, int count, const uchar* sectors);

    std::vector<uchar> m_recordScratch;
};
