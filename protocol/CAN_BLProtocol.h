#pragma once
// The boot loader's command set over CAN through the adapter: the command
// byte travels as the frame identifier, its parameters as the frame's data;
// answers are one-byte frames, 0x79 (ACK) or 0x1F (NACK), and data come in
// frames of up to 8 bytes.
//
// Results: 0 success, 20 failure, 36 a command refused, 5 a read refused
// after its data.
#include "protocol/FuntionProtocolAbstract.h"

#include <QString>

#include <vector>

class QzUSBAdapter2CAN_Interface;

class CAN_BLProtocol : public FuntionProtocolAbstract {
public:
    static constexpr uchar ACK = 0x79;
    static constexpr uchar NACK = 0x1F;
    static constexpr uchar Refused = 36;
    static constexpr uchar RefusedAfterData = 5;
    static constexpr int kDefaultRate = 125000;
    static constexpr int kMaxTransfer = 256;
    // The closing answers of an erase or a write: at most this many reads,
    // each up to the link's time-out.
    static constexpr int kFinalAnswerReads = 51;

    // Always over the adapter's CAN channel, whatever the kind.
    explicit CAN_BLProtocol(int interfaceKind);
    ~CAN_BLProtocol() override;

    uchar BL_Connect() override;
    uchar BL_GetID(uchar* id) override;
    uchar BL_CheckReadable() override;
    TrialRead BL_TrialRead(QString* what) override;
    uchar BL_Resynchronise() override;
    uchar BL_ReadoutUnprotect() override;
    uchar BL_ReadoutProtect() override;
    uchar BL_WriteUnprotect() override;
    uchar BL_MassErase(int seriesCode) override;
    uchar BL_ErasePage(uint address, int page, int seriesCode) override;
    uchar BL_READ(uint address, int len, uchar* buf) override;
    uchar BL_WRITE(uint address, int len, const uchar* data, int delayMs) override;
    uchar BL_WriteBlock(uint address, int len, const uchar* data) override;
    uchar BL_ReadBlock(uint address, int len, uchar* buf) override;
    uchar BL_JumpToRun(uint address) override;
    // The transfer sizes stay 240.
    void SetDownloadSize(int) override {}
    void SetUploadSize(int) override {}
    uchar BL_SetBaudRate(int bitRate) override;

    // code 0xFFFD and above: a special erase; below, code + 1 pages from pages.
    uchar ExtendedErase(quint16 code, const quint16* pages);

    // The rate code of the set-rate command; 0 for a rate it has none for.
    static uchar RateCode(int bitRate);

private:
    QzUSBAdapter2CAN_Interface* Can() const;
    bool Send(uchar identifier, const uchar* data, int len);
    // One answer frame of one byte; 0x00 when none came.
    uchar ReadAnswer();
    // The same, telling whether a frame came.
    bool ReadAnswer(uchar* b);
    // Reads frames of exactly len bytes into buf; a missing one is a line fault.
    bool ReadFrame(uchar* buf, int len);
    // The first frame of a command, once the loader is in step.
    bool StartCommand(uchar identifier, const uchar* data, int len);
    // One step's answer (0x00 when none came); anything but ACK or NACK is a
    // line fault, after which the loader may still wait for filler's bytes.
    uchar StepReply(const std::vector<uchar>& filler = {});
    // The closing answers of erase and write: success at the second ACK,
    // counting acksSoFar already read; a NACK fails; at most 51 reads.
    uchar FinalAnswers(int acksSoFar);
};
