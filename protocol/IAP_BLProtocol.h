#pragma once
// The HID IAP boot-loader protocol (LinkType 4): every request is one output
// report [0x01, command, little-endian arguments...] and every answer one
// input report, both of the selected device's report lengths (report-ID byte
// included). Runs over the HID link (interface kind 1).
#include "protocol/FuntionProtocolAbstract.h"

#include <functional>
#include <vector>

class USB2IAP_Interface;

class IAP_BLProtocol : public FuntionProtocolAbstract {
public:
    enum Command : uchar {
        ReadBlock = 0x01,
        EraseRange = 0x02,
        Write = 0x03,
        Go = 0x04,
        BootBoundary = 0x05,
        WriteBlock = 0x06,
        Read = 0x07,
        ProtectionState = 0x08,
    };
    static constexpr uchar kRequestId = 0x01;
    static constexpr uchar kAnswerId = 0x02;

    // Takes the report lengths from g_HidOutputReportLength and
    // g_HidInputReportLength: downloadSize = output - 6, uploadSize = input - 8.
    // Interface kind 1 makes a USB2IAP_Interface; the others leave no link,
    // and every exchange then fails with 20.
    explicit IAP_BLProtocol(int interfaceKind);

    uchar BL_GetID(uchar* id) override;
    uchar BL_GetBootBoundary(int* address) override;
    uchar BL_IapReserved19(int a, int b, int c) override;
    uchar BL_EraseRange(uint address, uint length) override;
    uchar BL_GetProtectionState() override;
    uchar BL_IapReserved22(int a, int b, int c) override;
    uchar BL_IapReserved23(int a) override;
    uchar BL_IapReserved24() override;
    uchar BL_READ(uint address, int len, uchar* buf) override;
    uchar BL_WRITE(uint address, int len, const uchar* data, int delayMs) override;
    uchar BL_WriteBlock(uint address, int len, const uchar* data) override;
    uchar BL_ReadBlock(uint address, int len, uchar* buf) override;
    uchar BL_JumpToRun(uint address) override;
    void SetDownloadSize(int bytes) override;
    void SetUploadSize(int bytes) override;

    int outputReportLength() const { return m_outLength; }
    int inputReportLength() const { return m_inLength; }

    // How long the answer to a range erase may take: the device answers once
    // every page is erased, so the wait grows with the range.
    static int eraseTimeLimitMs(uint length);
    // Answers that need chip work of unknown size (an option-byte write, which
    // may mass-erase the flash): the longest a report may take.
    static constexpr int kChipWorkTimeLimitMs = 120000;
    // Per KB of a range erase on top of kChipWorkTimeLimitMs.
    static constexpr int kEraseMsPerKB = 100;

    // Whether the last request got an answer that was taken (as opposed to
    // none, a garbled one or the loader's error answer).
    bool lastRequestAnswered() const { return m_lastAnswered; }
    // Takes every report still queued; false when one of them shows that an
    // earlier answer was not the one it was taken for. Called at the end of
    // an operation, so its last answer is checked too.
    bool SettleAnswers();

private:
    USB2IAP_Interface* link() const;
    // A request report: [0x01, command, address (LE)], the rest filler.
    std::vector<uchar> request(uchar command, uint address, uchar filler = 0) const;
    // Takes away every queued report first, then sends the request and, when
    // answer is given, reads one whole input report carrying the answer ID
    // that is not the loader's error answer to this command.
    // fits judges the rest of the answer for this request.
    bool exchange(const std::vector<uchar>& req, std::vector<uchar>* answer, int timeLimitMs = 0,
                  const std::function<bool(const std::vector<uchar>&)>& fits = {});
    // Takes the queued reports; false when one differs from the last answer taken.
    bool drainQueued();
    // A failed exchange: nothing about the last answer is known.
    bool reject();
    uchar readOnce(uint address, int len, int overlap, uchar* buf);

    int m_outLength = 0; // of the device the protocol was made for
    int m_inLength = 0;
    // The last answer taken: a queued report equal to it is a repeat of it.
    std::vector<uchar> m_lastAnswer;
    uchar m_lastCommand = 0; // the command m_lastAnswer answered
    bool m_lastAnswered = false;
    bool m_errorAnswer = false; // the last answer was a refusal (error answer or another report ID)
    // The end and the last bytes of the previous read: a read that follows
    // it asks for those bytes again, so an answer that is not this read's
    // own (an old one, garbage) shows in the bytes that must match.
    uint m_readEnd = 0;
    std::vector<uchar> m_readTail;
    bool m_overlapRefused = false;
};
