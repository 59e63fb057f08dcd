#pragma once
// The boot loader's command set over I2C: the serial protocol's command bytes,
// ACK 0x79 / NACK 0x1F and XOR checksums, grouped so that each link Write is
// one I2C write transaction and each Read one read transaction. Works over any
// link that moves whole transactions: the serial-to-I2C bridge (interface
// kind 0) or the USB adapter's I2C channel (kind 2).
//
// Differences from the serial protocol: synchronisation by trial reads, a Get
// ID whose reply depends on the boot-loader version that GET reports, its own
// series list for Erase versus Extended Erase, an Extended Erase that
// acknowledges the page count on its own, a reset command, 16-byte chunks and
// no traffic recording.
#include "protocol/FuntionProtocolAbstract.h"

#include <QString>

#include <vector>

class IIC_BLProtocol : public FuntionProtocolAbstract {
public:
    static constexpr uchar ACK = 0x79;
    static constexpr uchar NACK = 0x1F;
    // Boot-loader versions whose Get ID answers four ID bytes without a count,
    // and whose GET count includes the version byte.
    static bool IsShortIdVersion(int version) { return version == 0x22 || version == 0x24; }

    // interfaceKind 0 makes a COM2IIC_Interface; a kind without an I2C link
    // here leaves transport null, and every exchange then fails with 20.
    explicit IIC_BLProtocol(int interfaceKind);
    ~IIC_BLProtocol() override;

    // Up to 11 trial reads at 0x08000000, 20 ms apart, each waiting at most
    // TrialReadTimeOutMs for an answer; 0 as soon as one reads, or its
    // command is answered by a loader that then lists its commands (GET), as
    // a read-protected chip does; 20 when none is.
    uchar BL_Connect() override;
    // How long each trial read of BL_Connect waits for an answer, and how
    // many there are, for the link's configured time-out.
    static int TrialReadTimeOutMs(int configuredMs);
    static int SyncTrialReads();
    // A refusal counts only from a loader that then lists its commands.
    TrialRead BL_TrialRead(QString* what) override;
    uchar BL_Resynchronise() override;
    uchar BL_GetID(uchar* id) override;
    uchar BL_CheckReadable() override;
    uchar BL_ReadoutUnprotect() override;
    uchar BL_ReadoutProtect() override;
    uchar BL_WriteUnprotect() override;
    uchar BL_MassErase(int seriesCode) override;
    uchar BL_EraseBank0(int seriesCode) override;
    uchar BL_EraseBank1(int seriesCode) override;
    uchar BL_ErasePage(uint address, int page, int seriesCode) override;
    uchar BL_READ(uint address, int len, uchar* buf) override;
    uchar BL_WRITE(uint address, int len, const uchar* data, int delayMs) override;
    uchar BL_WriteBlock(uint address, int len, const uchar* data) override;
    uchar BL_ReadBlock(uint address, int len, uchar* buf) override;
    uchar BL_JumpToRun(uint address) override;
    void SetDownloadSize(int bytes) override;
    void SetUploadSize(int bytes) override;
    uchar BL_Reset() override;

    // Protection commands this link does not carry: refused with 20 and
    // nothing sent, so no caller takes a change that never happened for
    // done. (The erases it lacks are refused by the base.)
    uchar BL_WriteUnprotectCNVM() override;
    uchar BL_WriteProtect(int count, const uchar* sectors) override;
    uchar BL_WriteProtectCNVM(int count, const uchar* sectors) override;

    // Raw exchange: count bytes (1..1024) in one write, then one read of
    // *replyCount bytes (0..1024). *replyCount becomes the number read; the
    // result is 1 when at least one byte came (copied to reply), 0 when none,
    // 20 when the request is out of range or could not be sent.
    int SendAndReceive(const uchar* bytes, int count, uchar* reply, int* replyCount);

    // True when the series erases with Erase (0x43) on I2C, false for Extended Erase (0x44).
    static bool UsesLegacyErase(int seriesCode);

    // The version byte of the last GET that Get ID ran; -1 when it was refused.
    int bootLoaderVersion() const { return m_version; }

protected:
    // Erase (0x43): count 0 erases everything; else count pages (numbers 0..255).
    uchar EraseCommand(int count, const quint16* pages);
    // Extended Erase (0x44) with a special code (0xFFFD..0xFFFF).
    uchar ExtendedEraseSpecial(quint16 code);
    // Extended Erase (0x44) of count pages (1..0xFFFC).
    uchar ExtendedErasePages(int count, const quint16* pages);

private:
    // The most bytes one transaction of the link carries.
    int MaxTransaction() const;
    // False (logged) when a transaction of this many bytes cannot be framed.
    bool Fits(int transaction, const char* where);
    // One write transaction; false when the link refused it.
    bool Send(const uchar* bytes, int count);
    bool SendByte(uchar byte) { return Send(&byte, 1); }
    // One read transaction of exactly count bytes; false when fewer came.
    bool ReadExact(uchar* buf, int count);
    bool ReadOne(uchar* byte) { return ReadExact(byte, 1); }
    bool ReadAck();
    // Command code and complement as two single-byte writes, then the ACK.
    bool StartCommandSplit(uchar code);
    uchar TwoAckCommand(uchar code, int pauseMs);
    void ClearLink();
    void SetLinkTimeOut(int ms);
    // GET waiting waitMs (0: a hundredth of the configured time-out) for its
    // answer; stores the version, or -1 unless a whole reply ending in ACK came.
    void ReadVersion(int waitMs = 0);
    // GET with a trial read's wait: true when a whole command list came.
    bool ListsItsCommands(int configured);


    int m_version = -1;
    bool m_readAnswered = false;  // the last read command got ACK or NACK
};
