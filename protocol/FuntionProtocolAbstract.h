#pragma once
// The abstract boot-loader protocol: turns the chip model's requests into the
// command bytes of one wire protocol over the link it owns.
//
// Status results: 0 success, 20 failure (a protocol may use its own failure
// codes in place of 20). Three slots give a verdict instead:
// BL_CheckEraseCommand, BL_CheckReadable and BL_GetProtectionState.
// The base bodies send nothing and succeed; BL_CheckEraseCommand says an
// erase command is listed. The erases are the exception: a link whose
// protocol does not carry an erase refuses it with 20 and a reason
// (failureReason), since an erase reported done without any traffic would let
// a download land on flash that was never erased.
#include "link/InterfaceAbstract.h"

#include <QString>
#include <QtGlobal>

#include <vector>

namespace BLStatus {
constexpr uchar Ok = 0;
constexpr uchar Fail = 20;
constexpr uchar SyncNoAnswer = 17;
constexpr uchar SyncUnexpected = 18;
constexpr uchar ReadRefused = 36;
} // namespace BLStatus

// What one trial read of the protection check found.
enum class TrialRead {
    Readable,  // the chip gave the bytes
    Refused,   // the chip refused the read command (its NACK)
    LineFault, // anything else: no answer, or an answer that is no answer to the read
};

class FuntionProtocolAbstract {
public:
    FuntionProtocolAbstract() = default;
    virtual ~FuntionProtocolAbstract();  // destroys the link, once
    FuntionProtocolAbstract(const FuntionProtocolAbstract&) = delete;
    FuntionProtocolAbstract& operator=(const FuntionProtocolAbstract&) = delete;

    virtual uchar BL_Connect();                                                  // 0
    virtual uchar BL_GetCommand();                                               // 1
    virtual uchar BL_CheckEraseCommand();                                        // 2
    virtual uchar BL_GetID(uchar* id);                                           // 3: id holds 8 bytes
    virtual uchar BL_CheckReadable();                                            // 4
    virtual uchar BL_ReadoutUnprotect();                                         // 5
    virtual uchar BL_ReadoutProtect();                                           // 6
    virtual uchar BL_WriteUnprotect();                                           // 7
    virtual uchar BL_WriteUnprotectCNVM();                                       // 8
    virtual uchar BL_WriteProtect(int count, const uchar* sectors);              // 9
    virtual uchar BL_WriteProtectCNVM(int count, const uchar* sectors);          // 10
    virtual uchar BL_MassErase(int seriesCode);                                  // 11
    virtual uchar BL_EraseFullRRAM(int seriesCode);                              // 12
    virtual uchar BL_EraseAllFlash(int seriesCode);                              // 13
    virtual uchar BL_EraseBank0(int seriesCode);                                 // 14
    virtual uchar BL_EraseBank1(int seriesCode);                                 // 15
    virtual uchar BL_EraseDFlash(int seriesCode);                                // 16
    virtual uchar BL_ErasePage(uint address, int page, int seriesCode);          // 17
    virtual uchar BL_GetBootBoundary(int* address);                              // 18
    virtual uchar BL_IapReserved19(int a, int b, int c);                         // 19
    virtual uchar BL_EraseRange(uint address, uint length);                      // 20
    virtual uchar BL_GetProtectionState();                                       // 21
    virtual uchar BL_IapReserved22(int a, int b, int c);                         // 22
    virtual uchar BL_IapReserved23(int a);                                       // 23
    virtual uchar BL_IapReserved24();                                            // 24
    virtual uchar BL_READ(uint address, int len, uchar* buf);                    // 25
    virtual uchar BL_WRITE(uint address, int len, const uchar* data, int delayMs); // 26
    virtual uchar BL_WriteBlock(uint address, int len, const uchar* data);       // 27
    virtual uchar BL_ReadBlock(uint address, int len, uchar* buf);               // 28
    virtual uchar BL_JumpToRun(uint address);                                    // 29
    virtual void SetDownloadSize(int bytes);                                     // 30
    virtual void SetUploadSize(int bytes);                                       // 31
    virtual uchar BL_SetBaudRate(int bitRate);                                   // 32
    virtual uchar BL_Reset();                                                    // 33

    // One trial read of the connect's protection check: 4 bytes at
    // 0x08000000, exactly the read's own traffic on a line in step; only
    // after a line fault is the loader first brought back in step. Refused
    // only when the chip refused the read command; LineFault with *what
    // naming what came back. The base takes BL_CheckReadable's verdict (0
    // readable, else refused).
    virtual TrialRead BL_TrialRead(QString* what);
    // Drains what is left on the line and brings the boot loader back in
    // step (the sync exchange where the link has one), so that a stray byte
    // cannot shift the next answer. 0 in step; 20 when the loader did not
    // answer, or when the link has no such exchange (the base: nothing sent).
    virtual uchar BL_Resynchronise();

    // True after an exchange ended on a line fault (a missing, stray or
    // garbled byte, not the chip's refusal): the loader may be out of step,
    // and the next command first brings it back (EnsureInStep).
    bool outOfStep() const { return m_outOfStep; }
    // What the last failed read saw ("unexpected answer 0x.. to <step>",
    // "no answer to <step>"); empty when nothing was noted.
    QString lastReadFault() const { return m_readFault; }
    void ClearReadFault() { m_readFault.clear(); }

    // Destroys the current link and takes ownership of another (null: none).
    void ReplaceTransport(InterfaceAbstract* link);

    // The link as the user knows it ("CAN", "HID IAP"), for failure reasons.
    void SetLinkName(const QString& name) { m_linkName = name; }
    QString linkName() const;
    // Why the last failed operation failed, in words for the line under the
    // user's report ("Bank 1 erase is not available over CAN", "the device is
    // gone"); empty when no reason was given since ClearFailureReason.
    QString failureReason() const { return m_failureReason; }
    void ClearFailureReason() { m_failureReason.clear(); }

    int downloadSize = 0;                  // most bytes the chip model puts into one BL_WRITE
    int uploadSize = 0;                    // most bytes it asks for in one BL_READ
    InterfaceAbstract* transport = nullptr; // owned; null when the interface kind gives none

protected:
    // Bodies several protocols share.
    // A 4-byte trial read at 0x08000000 with the class's own BL_READ: 0 readable, 1 not.
    uchar CheckReadableByRead();
    // BL_WRITE with no pause.
    uchar WriteBlockByWrite(uint address, int len, const uchar* data);
    // BL_READ with the same arguments.
    uchar ReadBlockByRead(uint address, int len, uchar* buf);
    void StoreDownloadSize(int bytes) { downloadSize = bytes; }
    void StoreUploadSize(int bytes) { uploadSize = bytes; }
    // CAN and LIN option-byte and OTP writes: the next connect starts again
    // at the link's default rate, then BL_WRITE with no pause.
    uchar WriteBlockAtDefaultRate(uint address, int len, const uchar* data);
    // The page number an erase command carries: 0..255 with Erase (legacy),
    // 0..65535 with Extended Erase; false (logged for protocol) when the
    // command cannot name the page, since a cut number would erase another.
    static bool ErasePageNumber(int page, bool legacy, const char* protocol, quint16* out);
    // Log lines of the protocols, and a byte as two upper-case hex digits.
    static void LogInfo(const QString& line);
    static void LogError(const QString& line);
    static QString Hex2(uchar byte);
    // Refuses an operation this link does not carry: logs and keeps
    // "<operation> is not available over <link>" as the failure reason; 20.
    uchar Unavailable(const QString& operation);
    void SetFailureReason(const QString& reason) { m_failureReason = reason; }
    // The trial read: BL_READ, after BL_Resynchronise only when the loader
    // is out of step. ReadRefused is the chip's refusal; other failures are
    // told by NoteReadFault.
    TrialRead TrialReadInStep(QString* what);
    // Marks the loader out of step after a line fault; InStep after an
    // exchange that shows it in step (a sync, a resynchronisation).
    void NoteLineFault() { m_outOfStep = true; }
    void NoteInStep() { m_outOfStep = false; }
    // Called before the first byte of every command: after a line fault the
    // loader is brought back in step first. False when it could not be (the
    // command is then not sent). Never recurses from the resynchronisation.
    bool EnsureInStep();
    // A step's answer on the loaders that answer ACK 0x79 / NACK 0x1F: true
    // for ACK. No byte, or one that is neither, is a line fault; the loader
    // may then still wait for the step's next frame, which filler (when
    // given) completes so that it is refused (kept in m_filler for
    // BL_Resynchronise).
    bool StepAnswer(bool came, uchar byte, const std::vector<uchar>& filler = {});
    std::vector<uchar> m_filler;
    // What a failing BL_READ saw: "no answer to <step>" when nothing came,
    // else "unexpected answer 0x.. to <step>".
    void NoteReadFault(const QString& step, bool came, uchar byte);
    void NoteReadFault(const QString& what) { m_readFault = what; }

private:
    QString m_linkName;
    QString m_failureReason;
    QString m_readFault;  // what the last failed BL_READ saw
    bool m_outOfStep = false;
    bool m_resyncing = false;
};
