#pragma once
// The HID IAP boot-loader protocol (LinkType 4): every request is one output
// report [0x01, command, little-endian arguments...] and every answer one
// input report, both of the selected device's report lengths (report-ID byte
// included). Runs over the HID link (interface kind 1).
#include "protocol/FuntionProtocolAbstract.h"

#include <deque>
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
    // The end of an operation: waits for reports that a loader one answer
    // behind would still send (settleWaitMs) and takes them; false, with the
    // report named in failureReason, when one of them is not a repeat of the
    // last answer taken, so that answer may not have been the last request's.
    bool SettleAnswers();
    // The end of an operation that failed: waits as SettleAnswers does and
    // takes whatever comes, so that no report meant for this operation is
    // taken by the next one's first request.
    void SettleAfterFailure();
    // How long SettleAnswers waits: twice the longest answer to the last
    // request's command since the last settle, plus the repeat window, and
    // never less than kSettleMinMs nor more than kSettleMaxMs.
    int settleWaitMs() const;

    // A repeat of an answer comes within the next USB frames (1 ms each:
    // two, and one more for the host's own timing). Before a request whose
    // answer a repeat of the last one could pass for (an answer with data
    // and no mark of its own: a read block, a query, a read whose bytes
    // before it would not tell), those frames are waited for and a repeat
    // read away. Between writes and between range erases no look is made:
    // their answers say only "done", so a repeat taken for the next answer
    // is that answer, and the request's own answer then waits in the queue,
    // judged by the look before the next request or by SettleAnswers at the
    // end of the stage, which fail the operation when it differs. Neither
    // between reads whose bytes before them a repeat would not carry: the
    // repeat is passed over.
    static constexpr int kRepeatWindowMs = 3;
    static constexpr int kSettleMinMs = 20;
    static constexpr int kSettleMaxMs = 1000;

private:
    USB2IAP_Interface* link() const;
    // A request report: [0x01, command, address (LE)], the rest filler.
    std::vector<uchar> request(uchar command, uint address, uchar filler = 0) const;
    // Looks for a repeat of the last answer where needed (kRepeatWindowMs)
    // and takes away every queued report first, then sends the request and,
    // when answer is given, reads one whole input report carrying the answer
    // ID that is not the loader's error answer to this command.
    // fits judges the rest of the answer for this request. A failure with
    // the device gone leaves "the device is gone" as the failure reason.
    bool exchange(const std::vector<uchar>& req, std::vector<uchar>* answer, int timeLimitMs = 0,
                  const std::function<bool(const std::vector<uchar>&)>& fits = {});
    // Takes the reports that come within waitMs (0: those already queued),
    // each of them a repeat of an answer taken; false, with the report named
    // as the failure reason, at the first that is not.
    bool takeRepeats(int waitMs, uint address, bool addressKnown);
    // A report equal to an earlier answer than the last, which cannot be the
    // last request's own answer (it lacks the bytes that answer had to carry).
    bool lateRepeatOfOlder(const std::vector<uchar>& report) const;
    // The loader's refusal of this command.
    bool isRefusal(const std::vector<uchar>& a, uchar command) const;
    // Whether the report, with the answer ID, would be taken as the answer to req.
    bool takenFor(const std::vector<uchar>& req, const std::vector<uchar>& report,
                  const std::function<bool(const std::vector<uchar>&)>& fits) const;
    // Whether a repeat of the last answer must be looked for before req goes out.
    bool needsLook(const std::vector<uchar>& req, const std::function<bool(const std::vector<uchar>&)>& fits) const;
    // The failure reason for a device that has gone (at the request's address).
    void noteGone(uint address, bool addressKnown);
    // A failed exchange: nothing about the last answer is known.
    bool reject();
    // A report that is not the request's answer was read: whatever else comes
    // within the next frames (a repeat of it) is read away, then reject().
    bool rejectReport(uint address, bool addressKnown);
    uchar readOnce(uint address, int len, int overlap, uchar* buf);

    int m_outLength = 0; // of the device the protocol was made for
    int m_inLength = 0;
    // The last answer taken: a queued report equal to it is a repeat of it.
    std::vector<uchar> m_lastAnswer;
    uchar m_lastCommand = 0; // the command m_lastAnswer answered
    // The last answers taken to m_lastCommand, the last one included.
    std::deque<std::vector<uchar>> m_recentAnswers;
    // The bytes the last request's own answer had to carry from byte 1 on
    // (a following read's bytes before it); empty when none.
    std::vector<uchar> m_lastOwnPrefix;
    bool m_misfit = false; // the last request failed on an answer that did not fit it
    // The longest answer to each command since the last settle, in ms.
    int m_slowestMs[256] = {};
    bool m_lastAnswered = false;
    bool m_errorAnswer = false; // the last answer was a refusal (error answer or another report ID)
    // The end and the last bytes of the previous read: a read that follows
    // it asks for those bytes again, so an answer that is not this read's
    // own (an old one, garbage) shows in the bytes that must match.
    uint m_readEnd = 0;
    std::vector<uchar> m_readTail;
    bool m_overlapRefused = false;
};
