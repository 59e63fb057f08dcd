#pragma once
// The chip behind the current connection: its parameters from the chip
// database, its flash page map, the raw option bytes and their register model,
// the boot-loader protocol every operation goes through, the external-flash
// job and the progress counters that the pages poll. Families derive from it
// and change constants in their constructors or override the virtual
// operations.
#include "chip/ExProgramer.h"
#include "chip/FlashPageMap.h"
#include "protocol/FuntionProtocolAbstract.h"
#include "regmodel/McuParams.h"
#include "regmodel/RegisterInfo.h"
#include "regmodel/RegisterTypes.h"

#include <QMap>
#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

class VexaMCU {
public:
    VexaMCU();
    virtual ~VexaMCU();
    VexaMCU(const VexaMCU&) = delete;
    VexaMCU& operator=(const VexaMCU&) = delete;

    // ---- identification and sizes ----
    virtual int Qz_BL_GetFlashSize(int* kb);
    virtual int Qz_BL_GetSRAMSize(int* kb);
    virtual int Qz_BL_NoEraseCommand();
    virtual void Qz_BL_SetPacketSize(int linkType);

    // ---- protection ----
    // Verdict of the trial reads that probe read protection, beside 0
    // (readable) and 1 (the chip refused them): the line failed, so the
    // chip's protection is unknown; readProbeFault says what came back.
    static constexpr int kProbeLineFault = 2;
    virtual int Qz_BL_CheckReadProtection();
    virtual int Qz_BL_EvalReadProtection();
    virtual int Qz_BL_ReadoutUnprotect();
    virtual int Qz_BL_ReadoutProtect();
    virtual int Qz_BL_ProbeReadProtection();
    virtual int Qz_BL_WriteUnprotect();
    virtual int Qz_BL_WriteUnprotectCNVM();
    virtual int Qz_BL_WriteProtect(uint8_t count, const uint8_t* numbers);
    virtual int Qz_BL_WriteProtectCNVM(uint8_t count, const uint8_t* numbers);

    // ---- transfers and erases ----
    virtual int Qz_BL_ReadData(uint32_t address, uint8_t* buffer, uint32_t length);
    virtual int Qz_BL_UploadPages(FlashPageMap map, uint8_t* buffer, QString filter);
    virtual FlashPageMap Qz_BL_SelectPages(FlashPageMap map, QString filter);
    virtual int Qz_BL_FullErase();
    virtual int Qz_BL_FullRRAMErase();
    virtual int Qz_BL_AllFlashErase();
    virtual int Qz_BL_Bank0Erase();
    virtual int Qz_BL_Bank1Erase();
    virtual int Qz_BL_DFlashErase();
    virtual int Qz_BL_EraseRange(uint32_t address, uint32_t length);
    virtual int Qz_BL_ErasePages(FlashPageMap map);
    virtual int Qz_BL_GetBootBoundaryAddress(int* address);
    virtual int Qz_BL_IAPErasePages(FlashPageMap map);
    virtual int Qz_BL_IAPEraseRange(uint32_t address, uint32_t length);
    virtual int Qz_BL_IAPReserved24();
    virtual int Qz_BL_IAPReadProtectionState();
    virtual int Qz_BL_Download(const uint8_t* data, int length, uint32_t address, int trimFF);
    virtual int Qz_BL_Write(const uint8_t* data, uint32_t length, uint32_t address);
    virtual int Qz_BL_VerifyData(const uint8_t* expected, uint32_t length, uint32_t address);
    virtual int Qz_BL_JumpToRun(uint32_t address);

    // ---- option bytes, page protection, raw exchange, OTP ----
    virtual int Qz_BL_GetOptionBytes(int mode);
    virtual int Qz_BL_SetOptionBytes(OPBMap* image, int mode);
    virtual void Qz_BL_UpdatePageProtection();
    virtual int Qz_BL_SendRawCommand(const uint8_t* out, int outLength, uint8_t* in, int* inLength);
    virtual int Qz_BL_GetOTPData(QString* message);

    // ---- SRAM and the Xmodem fast path ----
    // Images for SRAM (and the batch page's Xmodem loader) always go here.
    static constexpr uint32_t kSramImageAddress = 0x20002000u;
    // Whether length bytes at kSramImageAddress fit the chip: refused only
    // where the SRAM starts at 0x20000000, its size is known and the image
    // runs past its end. Where the SRAM starts elsewhere (0x24000000) that
    // address is tightly coupled RAM, and a size of 0 says nothing.
    bool SramImageFits(uint64_t length) const;
    virtual int Qz_BL_WriteSRAM(const uint8_t* data, int length);
    virtual int Qz_BL_DAPLinkProbe();
    virtual int Qz_BL_DAPLinkEraseRange(uint32_t address, uint32_t length);
    virtual int Qz_BL_DAPLinkReopenAtBaud(int baud);
    virtual int Qz_BL_DAPLinkSendBlocks(const uint8_t* data, int length, uint32_t address);
    virtual int Qz_BL_DAPLinkSendEndOfTransfer();
    virtual int Qz_BL_DAPLinkSendBaudRate(int baud);
    virtual void Qz_BL_DAPLinkSetFrameSize(int size);
    virtual int Qz_BL_DAPLinkSendFrameSize();
    virtual int Qz_BL_DAPLinkReadDigest(uint8_t* buffer, int readLength, uint32_t address, uint32_t dataLength);
    virtual int Qz_BL_DAPLinkSendVerifyResult(uint8_t ok);

    // ---- non-virtual ----
    int Connect();
    int ReadCommandList();
    int InitByMcuId();
    int InitByPartNo(const char* partNo);
    int LoadParamsFromDll();
    void ResetProgress(int total);
    void UpdateProgress();
    // Stores linkType and makes the protocol object of that link type over the
    // given interface kind, releasing the old one first; a link type without
    // a protocol class leaves no protocol at all.
    void CreateProtocol(int linkType, int interfaceKind);

    // ---- external OSPI flash (link type 8); message receives the failure text ----
    int ConfigOspi(QString* message);
    int ConfigOspiPins(QString* message);
    // Erases every 4 KB sector of [address, address + length) in one OSPI window.
    int EraseExternalSectors(uint32_t address, uint32_t length, QString* message);
    // The job's image to its window address, and the job's upload range to
    // sink, in pieces; a sink that returns false ends the upload with its text.
    using ExternalSink = std::function<bool(const uint8_t* data, uint32_t length, QString* error)>;
    int DownloadExternal(QString* message);
    int UploadExternal(QString* message, const ExternalSink& sink);
    // ---- DFU memory maps (VexaMCU_DfuMaps.cpp) ----
    // One page map per memory the DFU device describes; 1 when at least one
    // memory was read.
    int LoadDfuMemoryMaps();
    // One DfuSe memory-layout string descriptor; false (nothing stored) when
    // it is malformed.
    bool ParseDfuMemoryDescriptor(const uint8_t* descriptor, int length);
    bool FirstWritableAfterReadOnly(const QString& name, uint32_t* address) const;

    // How a family reads one option-byte block; true when every byte came.
    using OptionBlockReader = std::function<bool(uint32_t address, uint32_t length, uchar* data)>;
    // Empties the image (no longer valid), reads the blocks the description
    // lists, each whole with read (the protocol's block read when empty) and
    // only those take accepts (all when empty), and decodes them. False without
    // a description, protocol or block, for a block over 1024 bytes or a
    // refused read.
    bool ReadOptionImage(const OptionBlockReader& read = {}, const std::function<bool(uint32_t)>& take = {});

    // ---- option-byte writes and read-protection rule shared by the families ----
    // Protected (and readProtected 1) when the model has fields and the
    // security code is not unprotectedCode, or when alsoProtected says so.
    int EvalSecurityCode(uint32_t unprotectedCode, bool alsoProtected = false);
    // How a family moves one option-byte block to the chip; true when it went in.
    using OptionBlockWriter = std::function<bool(uint32_t address, const OPBytesRawBlock& block)>;
    // One block whole with the protocol's block write; false (nothing sent)
    // for a block longer than 1024 bytes.
    bool WriteBlockWhole(uint32_t address, const OPBytesRawBlock& block);
    // The one option-byte image write: every block of image in address order
    // through write (whole when empty), the security field and readProtected
    // taken from the option-byte block against unprotectedCode; with
    // reloadAfterEach the chip reloads its option bytes after each block and
    // its boot loader is found again. 0 without the security field's
    // register, for an empty image or at the first refused block (the
    // earlier blocks stay written).
    int WriteOptionImage(const OPBMap& image, uint32_t unprotectedCode, bool reloadAfterEach,
                         const OptionBlockWriter& write = {});
    // The block at address alone, the same way; a block the image lacks is
    // never taken as written.
    int WriteOptionBlockOf(const OPBMap& image, uint32_t address, uint32_t unprotectedCode,
                           const OptionBlockWriter& write = {});
    // Where the security field's register sits in the option block; false
    // when the description has no such register.
    bool LocateSecurityField(uint32_t* regOffset) const;
    // The security code the option block of image holds; false when the
    // image has no option block or the description no security register.
    bool SecurityCodeOf(const OPBMap& image, uint32_t* code) const;
    // After the option block was written: the security field's new value from
    // it (unless flagOnly), and read protection unless it is unprotectedCode.
    void TakeSecurityField(const OPBytesRawBlock& block, uint32_t regOffset, uint32_t unprotectedCode,
                           bool flagOnly = false);
    // The chip reloads its option bytes after a write: pause, then find the
    // boot loader again.
    void PauseAndReconnect();

    // ---- members ----
    QMap<int, FlashPage> selectedPages;
    int readProtected = 0;
    // What came back instead of an answer to the last protection probe's
    // trial read ("no answer to Read Memory"); empty unless it ended in
    // kProbeLineFault.
    QString readProbeFault;
    int linkOpened = 0;
    uint32_t flashBase = 0x08000000u;
    uint32_t flashEnd = 0;
    uint32_t sramBase = 0x20000000u;
    uint32_t sramEnd = 0;
    McuParams params;
    BitFieldItem securityField;
    uint32_t flashSizeRegister = 0x1FFFF7E0u;
    uint32_t sramSizeRegister = 0x1FFFF7E2u;
    uint32_t optionByteBase = 0x1FFFF800u;
    std::unique_ptr<OPBMap> optionBytes;
    // Progress and stop request: written by the worker, read by the pages' timers.
    std::atomic<int> errorFlag{0};
    std::atomic<int> stopRequested{0};
    std::atomic<int> bytesDone{0};
    std::atomic<int> bytesTotal{0};
    std::atomic<int> percent{0};
    std::unique_ptr<FlashPageMap> pageMap;
    std::unique_ptr<RegisterInfo> registerInfo;
    std::unique_ptr<FuntionProtocolAbstract> blProtocol;
    std::unique_ptr<ExProgramer> exProgramer;
    int writeChunk = 0;
    int readChunk = 0;
    uint8_t iapProtectionQueried = 1;
    std::map<QString, std::unique_ptr<FlashPageMap>> dfuMemoryMaps;
    QMap<QString, uint32_t> dfuFirstWritable;
    int otpWriteProtected = 0;
    // The LinkType of this chip's connection, set by CreateProtocol: every
    // operation that goes another way over another link reads this, not the
    // single-device page's g_LinkType, so a chip of another page is not steered
    // by that page's choice.
    int linkType = -1;
    // 1 while optionBytes holds an image read completely by Qz_BL_GetOptionBytes;
    // the option-byte edits refuse to write anything else.
    int optionBytesValid = 0;
    // Why the last Qz_BL_VerifyData returned 0: a read-back the chip refused or
    // did not answer in time says nothing about the flash, unlike other bytes.
    enum class VerifyFailure { None, ReadFailed, Mismatch };
    VerifyFailure verifyFailure = VerifyFailure::None;

protected:
    // One piece of a chunked transfer: where it goes, how long it is, where it
    // starts in the caller's buffer, and whether it is the shorter last piece.
    struct Chunk {
        uint32_t address;
        uint32_t size;
        uint32_t offset;
        bool remainder;
    };
    enum class ChunkEnd { Done, Stopped, Failed };
    // The loop behind reads, writes and verifies: length bytes from address
    // in pieces of chunk bytes, checking the stop request before each piece
    // and advancing the progress after each one transfer accepts.
    ChunkEnd ForEachChunk(uint32_t address, uint32_t length, uint32_t chunk,
                          const std::function<bool(const Chunk&)>& transfer);
    // Advances the progress by n (bytes, pages or steps).
    void AdvanceProgress(int n);
    // The SPC edit of the DFU and HID IAP paths: reads the option bytes, sets
    // the security field to value and writes the image back.
    int EditSecurityField(uint32_t value);
    // Read-out unprotect of the families whose UART, I2C, CAN and SPI loaders
    // take the command, and whose DFU and HID IAP paths write unprotectedCode
    // into the security field instead.
    int UnprotectByCommandOrField(uint32_t unprotectedCode);
    int EditWriteProtect(uint8_t count, const uint8_t* numbers);
    int EditWriteUnprotect();
    // Name of the write-protect field of a sector number; empty when none.
    QString WriteProtectFieldName(int sector) const;
    // Writes only the blocks of image that the description types as regType
    // ("Efuse", "OTP"), for an apply request of that range; 0 when the image
    // holds none, so such a request never writes the option bytes instead.
    int WriteBlocksOfType(const OPBMap& image, const QString& regType);
    // The description's block type an apply range asks for: "Efuse" for 2,
    // "OTP" for 3, empty for the option bytes.
    static QString RegTypeOfApplyRange(int mode);
    // The option-byte write of the families with eFuse or OTP blocks: an
    // apply of those ranges writes only such blocks, any other as the base.
    int SetOptionBytesOfRange(OPBMap* image, int mode);
    // Logs that the image lacks the block at address; always 0.
    static int MissingOptionBlock(uint32_t address);
    // Sets a field of a register inside a copy of the option-byte image.
    bool PatchField(OPBMap& image, const RegisterItem& reg, int bitOffset, int bitWidth, uint32_t value) const;
};

// The current chip object, shared by the operations layer (which replaces it
// on the worker thread) and the pages (which read it on the GUI thread). A
// reader holds its own reference, so the chip it is using is never freed under
// it. Created as a plain VexaMCU before main runs.
class CurrentMcuSlot {
public:
    constexpr CurrentMcuSlot() = default;
    std::shared_ptr<VexaMCU> get() const;
    // Stores mcu and hands back the one it replaced.
    std::shared_ptr<VexaMCU> exchange(std::shared_ptr<VexaMCU> mcu);
    void reset(std::shared_ptr<VexaMCU> mcu = nullptr) { exchange(std::move(mcu)); }
    // g_CurrentMcu->Op(...): the chip stays alive until the statement ends.
    std::shared_ptr<VexaMCU> operator->() const { return get(); }
    explicit operator bool() const { return get() != nullptr; }
};

extern CurrentMcuSlot g_CurrentMcu;

inline std::shared_ptr<VexaMCU> currentMcu() { return g_CurrentMcu.get(); }
inline void setCurrentMcu(std::shared_ptr<VexaMCU> mcu) { g_CurrentMcu.reset(std::move(mcu)); }
