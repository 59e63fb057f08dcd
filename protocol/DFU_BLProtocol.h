#pragma once
// The DfuSe boot-loader protocol over a DFU link: commands (set address
// pointer 0x21, erase 0x41) go as DNLOAD blocks with wValue 0, data as DNLOAD
// and UPLOAD blocks with wValue 2 at the address pointer. No transfer is ever
// larger than the device's wTransferSize: longer reads and writes go in
// pieces, each at its own address.
#include "protocol/FuntionProtocolAbstract.h"

#include <QString>

#include <functional>

class DFU_Interface;

class DFU_BLProtocol : public FuntionProtocolAbstract {
public:
    static constexpr uchar CMD_SET_ADDRESS = 0x21;
    static constexpr uchar CMD_ERASE = 0x41;
    static constexpr int kDefaultDownloadSize = 240;
    static constexpr int kDefaultUploadSize = 1024;
    // The longest pause after a jump, whatever the setting says.
    static constexpr int kMaxJumpPauseMs = 10000;

    // Interface kind 1 makes a DFU_Interface; other kinds give no link.
    explicit DFU_BLProtocol(int interfaceKind);

    uchar BL_GetID(uchar* id) override;
    uchar BL_CheckReadable() override;
    uchar BL_MassErase(int seriesCode) override;
    uchar BL_EraseFullRRAM(int seriesCode) override;
    uchar BL_EraseAllFlash(int seriesCode) override;
    uchar BL_ErasePage(uint address, int page, int seriesCode) override;
    uchar BL_READ(uint address, int len, uchar* buf) override;
    uchar BL_WRITE(uint address, int len, const uchar* data, int delayMs) override;
    uchar BL_WriteBlock(uint address, int len, const uchar* data) override;
    uchar BL_ReadBlock(uint address, int len, uchar* buf) override;
    uchar BL_JumpToRun(uint address) override;
    void SetDownloadSize(int bytes) override;
    void SetUploadSize(int bytes) override;

    // The string index of every interface (alternate setting) into
    // interfaceStrings (at most capacity of them) and the DFU functional
    // descriptor's wTransferSize (left alone when there is none). Returns
    // the number of indexes stored.
    int ReadConfigDescriptor(uchar* interfaceStrings, int capacity, quint16* transferSize);
    // String descriptor index into buffer (512 bytes): the byte count, or
    // 0xFF when it could not be read.
    uchar ReadStringDescriptor(uchar index, uchar* buffer);

    // Where the pause after a jump comes from (the "JumpSleep" setting);
    // asked once per jump. Without one there is no pause.
    void setJumpPauseReader(std::function<QString()> reader) { m_jumpPause = std::move(reader); }

    DFU_Interface* dfuLink() const;

private:
    uchar SetAddressPointer(uint address);
    uchar EraseCommand(uint32_t argument);
    // Largest piece the device takes in one transfer.
    int PieceSize(int wanted) const;
    uchar ReadPieces(uint address, int len, uchar* buf, bool abortAfter);

    std::function<QString()> m_jumpPause;
};
