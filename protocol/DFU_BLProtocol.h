#pragma once
// The DfuSe boot-loader protocol over a DFU link: commands (set address
// pointer 0x21, erase 0x41) go as DNLOAD blocks with wValue 0, data as DNLOAD
// and UPLOAD blocks with wValue 2, 3, ... at the address pointer, block n at
// pointer + (n - 2) x wTransferSize. No transfer is ever larger than the
// device's wTransferSize. Consecutive reads or writes stream: one address
// pointer, then block after block, and one abort at the end.
//
// A device that describes several memories names each by an alternate
// setting; once the chip model told the protocol which memory lies where,
// every operation first selects the setting that carries its address.
//
// Each operation starts with no failure reason; a failure leaves the
// device's cause and address as failureReason ("the device is gone at
// 0x08000800").
#include "protocol/FuntionProtocolAbstract.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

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
    // A page of a memory the device cannot erase (no "erasable" in its
    // layout) needs no erase: the write itself replaces it.
    uchar BL_ErasePage(uint address, int page, int seriesCode) override;
    uchar BL_READ(uint address, int len, uchar* buf) override;
    uchar BL_WRITE(uint address, int len, const uchar* data, int delayMs) override;
    uchar BL_WriteBlock(uint address, int len, const uchar* data) override;
    uchar BL_ReadBlock(uint address, int len, uchar* buf) override;
    uchar BL_JumpToRun(uint address) override;
    void SetDownloadSize(int bytes) override;
    void SetUploadSize(int bytes) override;

    // The string index of every interface (alternate setting) into
    // interfaceStrings (at most capacity of them), its bAlternateSetting into
    // alternates when given, and the DFU functional descriptor's
    // wTransferSize (left alone when there is none). Returns the number of
    // indexes stored.
    int ReadConfigDescriptor(uchar* interfaceStrings, int capacity, quint16* transferSize,
                             uchar* alternates = nullptr);
    // String descriptor index into buffer (512 bytes): the byte count, or
    // 0xFF when it could not be read.
    uchar ReadStringDescriptor(uchar index, uchar* buffer);

    // Where the device's memories lie: each run of sectors of one alternate
    // setting, with whether the device can erase it.
    struct MemoryRange {
        uint32_t start = 0;
        uint64_t end = 0;  // one past the last byte
        bool erasable = true;
    };
    void ClearMemories();
    void AddMemory(const QString& name, int alternate, const std::vector<MemoryRange>& ranges);
    // Addresses inside the named memory go to its alternate setting, even
    // where another memory covers them too. false when no memory has the name.
    bool SelectMemory(const QString& name);
    // Some memory the device described holds [address, address + length);
    // true as well when the device described none (nothing is known).
    bool HoldsAddress(uint64_t address, uint64_t length) const;

    // Ends a running stream of blocks with an abort, back to dfuIDLE.
    void EndStream();
    // Where the pause after a jump comes from (the "JumpSleep" setting);
    // asked once per jump. Without one there is no pause.
    void setJumpPauseReader(std::function<QString()> reader) { m_jumpPause = std::move(reader); }

    DFU_Interface* dfuLink() const;
    // The chip's stop request: a wait for a busy device ends soon after it
    // is set, as a failure that says so.
    void SetStopFlag(const std::atomic<int>* flag);

private:
    // What the protocol knows of the device's state, valid within one open.
    enum class Known { Unknown, Idle, DnloadIdle, UploadIdle };
    struct Memory {
        QString name;
        int alternate = 0;
        std::vector<MemoryRange> ranges;
        bool contains(uint64_t address, uint64_t length) const;
    };

    Known known() const;
    void setKnown(Known k);
    bool ToIdle();
    bool ReadyForDnload();
    // A command block, and the wait until the device has carried it out.
    uchar Command(uint8_t code, uint32_t argument, bool repeatOnce);
    uchar SetAddressPointer(uint address);
    uchar EraseCommand(uint32_t argument);
    bool SelectAlternateFor(uint64_t address, uint64_t length);
    const Memory* MemoryAt(uint64_t address, uint64_t length) const;
    // Largest piece the device takes in one transfer.
    int PieceSize(int wanted) const;
    uchar Fail(const QString& what, uint64_t address);

    std::function<QString()> m_jumpPause;
    std::vector<Memory> m_memories;
    int m_preferred = -1;  // index into m_memories
    Known m_known = Known::Unknown;
    unsigned m_knownOpen = 0;
    // The block stream the device is in: the address the next block goes
    // to and its number; continuable only after a full block.
    bool m_continuable = false;
    uint64_t m_next = 0;
    uint32_t m_block = 2;
};
