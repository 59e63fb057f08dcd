/*
 * Lists the allowed combinations of task, step, outcome and message, and checks a single report
 * against them. The check scans the table from the top until a row fits or the closing row with
 * task 0 is reached. Rows are alternatives: several may share a task and step and differ only in
 * outcome or text, so their order does not change the answer. The table is constant and the check
 * keeps no state, so reports can be tested one by one in any order; whether they arrive in a
 * sensible sequence is not judged here.
 */
#pragma once
// Every report the base and serial executors send, as the pages expect them:
// a report outside this table is one no page knows how to show.
#include "operations/OperationCodes.h"

#include <QString>

// A row's message may be null (the chip's own text: any message), a prefix
// (isPrefix) or exact.
struct ReportRow {
    // Must not be 0 in a real row, because the scan would stop there and ignore the rows after it.
    int task;
    // Compared for equality together with task. The same step number under another task is a
    // separate entry, so a step shared by Connect and PartNoChanged needs its own rows under both.
    int step;
    // An int and not a bool because of the third state. The CommandList row of Connect uses -1, so
    // an empty message there is accepted from a success and from a failure alike.
    int ok;               // 1 true, 0 false, -1 either
    // An empty string is not the same as null: "" demands an empty message, while null accepts
    // whatever text comes. Mixing them up would either reject the chip's own text or stop checking
    // the message.
    const char* message;  // null: any text
    // Has no effect when message is null, since the text is then not compared at all. With an
    // empty message it would accept any text, because every string starts with the empty one.
    bool isPrefix;
};

// Ended by a row with task 0.
inline const ReportRow kReportTable[] = {
    {Task::Connect, Step::LinkOpen, 0, Msg::ConnectFailed, false},
    {Task::Connect, Step::ExtendConfig, 1, Msg::ReceivedPrefix, true},
    {Task::Connect, Step::ExtendConfig, 0, Msg::ReplyMismatch, false},
    {Task::Connect, Step::ExtendConfig, 0, Msg::ReceiveTimeout, false},
    {Task::Connect, Step::ExtendConfig, 0, Msg::ExtendConfigFailed, false},
    {Task::Connect, Step::ExtendConfig, 0, Msg::SendDataEmpty, false},
    {Task::Connect, Step::ExtendConfig, 0, Msg::ConnectFirst, false},
    {Task::Connect, Step::Sync, 0, Msg::NoResponse, false},
    {Task::Connect, Step::Sync, 0, "The chip did not answer the protection query!", false},
    {Task::Connect, Step::CommandList, -1, "", false},
    {Task::Connect, Step::Identify, 0, Msg::ChooseDevice, false},
    {Task::Connect, Step::Identify, 0, Msg::ChipDatabaseUnreadable, false},
    {Task::Connect, Step::Identify, 1, "", false},
    {Task::Connect, Step::Identify, 0, Msg::FlashDetailFailed, false},
    {Task::Connect, Step::Reopen, 0, Msg::ConnectFailed, false},
    {Task::Connect, Step::OptionBytesXml, 0, Msg::ParseXmlFailed, false},
    {Task::Connect, Step::OptionBytesXml, 0, Msg::InitFlashFailed, false},
    {Task::Connect, Step::ReadProtected, 0, Msg::ReadProtected, false},
    {Task::Connect, Step::GetOptionBytes, 0, Msg::GetOptionBytesFailedConnect, false},
    {Task::Connect, Step::Final, 1, Msg::InitFlashOk, false},

    {Task::Disconnect, Step::Sync, -1, "", false},

    {Task::GetOptionBytes, Step::Final, 1, Msg::GetOptionBytesOk, false},
    {Task::GetOptionBytes, 3, 0, Msg::GetOptionBytesFailed, false},
    {Task::GetOptionBytes, 3, 0, Msg::ConnectFirst, false},

    {Task::GetOTP, Step::Final, 1, nullptr, false},
    {Task::GetOTP, 4, 0, nullptr, false},

    {Task::Download, Step::Final, 1, Msg::DownloadOk, false},
    {Task::Download, Step::Final, 0, Msg::KeySizeError, false},
    {Task::Download, Step::Final, 0, Msg::IvSizeError, false},
    {Task::Download, 5, 0, Msg::ConnectFirst, false},
    {Task::Download, 5, 0, Msg::DownloadPathEmpty, false},
    {Task::Download, 5, 0, Msg::OpenFileFailed, false},
    {Task::Download, 5, 0, Msg::ParseHexFailed, false},
    {Task::Download, 5, 0, Msg::FileEmpty, false},
    {Task::Download, 5, 0, Msg::SpanRegions, false},
    {Task::Download, 5, 0, Msg::WriteProtected, false},
    {Task::Download, 5, 0, Msg::FullEraseFailed, false},
    {Task::Download, 5, 0, Msg::NecessaryEraseFailed, false},
    {Task::Download, 5, 0, Msg::WriteFailed, false},
    {Task::Download, 5, 0, Msg::VerifyFailed, false},
    {Task::Download, 5, 0, Msg::VerifyReadFailed, false},
    {Task::Download, 5, 0, Msg::AesKeyFailed, false},
    {Task::Download, 5, 0, Msg::AesIvFailed, false},
    {Task::Download, 5, 0, Msg::JumpFailed, false},
    {Task::Download, 5, 0, Msg::EnableAesNeedsEncrypt, false},
    {Task::Download, 5, 0, Msg::EncryptFailed, false},
    {Task::Download, 5, 0, Msg::AddressPastFlashEnd, false},
    {Task::Download, 5, 0, Msg::AddressBelowFlashBase, false},
    {Task::Download, 5, 0, Msg::FullEraseNotSupported, false},

    {Task::Erase, Step::Final, 1, Msg::EraseOk, false},
    {Task::Erase, Step::Final, 0, Msg::FullEraseFailed, false},
    {Task::Erase, Step::Final, 0, Msg::FullRRAMEraseFailed, false},
    {Task::Erase, Step::Final, 0, Msg::AllFlashEraseFailed, false},
    {Task::Erase, Step::Final, 0, Msg::Bank0EraseFailed, false},
    {Task::Erase, Step::Final, 0, Msg::Bank1EraseFailed, false},
    {Task::Erase, Step::Final, 0, Msg::DFlashEraseFailed, false},
    {Task::Erase, Step::Final, 0, Msg::NecessaryEraseFailed, false},
    {Task::Erase, Step::Final, 0, Msg::ConnectFirst, false},
    {Task::Erase, Step::Final, 0, Msg::EraseNotSupported, false},

    {Task::Upload, Step::Final, 1, Msg::UploadOk, false},
    {Task::Upload, Step::Final, 0, Msg::ReadAllPagesFailed, false},
    {Task::Upload, Step::Final, 0, Msg::ReadSelectedPagesFailed, false},
    {Task::Upload, Step::Final, 0, Msg::ReadRRAMPagesFailed, false},
    {Task::Upload, Step::Final, 0, Msg::ReadFlashPagesFailed, false},
    {Task::Upload, Step::Final, 0, Msg::ReadDataFailed, false},
    {Task::Upload, Step::Final, 0, Msg::UploadWriteFailed, false},
    {Task::Upload, 7, 0, Msg::UploadPathEmpty, false},
    {Task::Upload, 7, 0, Msg::ConnectFirst, false},
    {Task::Upload, Step::Final, 0, Msg::UploadHasBootloader, false},

    {Task::RemoveProtection, Step::Unprotect, 1, Msg::UnprotectOk, false},
    {Task::RemoveProtection, Step::Unprotect, 0, Msg::UnprotectFailed, false},
    {Task::RemoveProtection, Step::Unprotect, 0, Msg::ConnectFirst, false},
    {Task::RemoveProtection, Step::Sync, 0, Msg::DeviceInitFailedUnprotect, false},
    {Task::RemoveProtection, Step::Identify, 0, Msg::GetDeviceFailed, false},
    {Task::RemoveProtection, Step::OptionBytesXml, 0, Msg::ParseXmlFailed, false},
    {Task::RemoveProtection, Step::OptionBytesXml, 0, Msg::InitFlashFailed, false},
    {Task::RemoveProtection, Step::GetOptionBytes, 0, Msg::GetOptionBytesFailedConnect, false},
    {Task::RemoveProtection, Step::Final, 1, "", false},

    {Task::PartNoChanged, Step::PartNo, 0, Msg::InitMcuParaFailed, false},
    {Task::PartNoChanged, Step::PartNo, 0, Msg::ConnectFirst, false},
    {Task::PartNoChanged, Step::PartNo, 1, "", false},
    {Task::PartNoChanged, Step::Reopen, 0, Msg::ConnectFailed, false},
    {Task::PartNoChanged, Step::OptionBytesXml, 0, Msg::ParseXmlFailed, false},
    {Task::PartNoChanged, Step::OptionBytesXml, 0, Msg::InitFlashFailed, false},
    {Task::PartNoChanged, Step::ReadProtected, 0, Msg::ReadProtected, false},
    {Task::PartNoChanged, Step::GetOptionBytes, 0, Msg::GetOptionBytesFailedConnect, false},
    {Task::PartNoChanged, Step::Final, 1, Msg::InitFlashOk, false},

    {Task::ApplyOptionBytes, Step::Final, 1, Msg::OptionBytesSetOk, false},
    {Task::ApplyOptionBytes, Step::Final, 1, Msg::EfuseSetOk, false},
    {Task::ApplyOptionBytes, Step::Final, 1, Msg::OtpSetOk, false},
    // A write that read-protects the chip, as its image asked: the line under the verdict says so.
    {Task::ApplyOptionBytes, Step::Final, 1,
     "Option Bytes set succeed!\nThe chip is now read-protected: its option bytes and its flash can no longer be "
     "read.",
     false},
    {Task::ApplyOptionBytes, Step::Final, 0, Msg::OptionBytesSetFailed, false},
    {Task::ApplyOptionBytes, Step::Final, 0, Msg::EfuseSetFailed, false},
    {Task::ApplyOptionBytes, Step::Final, 0, Msg::OtpSetFailed, false},
    {Task::ApplyOptionBytes, Step::Final, 0, Msg::OptionBytesMapEmpty, false},
    {Task::ApplyOptionBytes, Step::Final, 0, Msg::EfuseMapEmpty, false},
    {Task::ApplyOptionBytes, Step::Final, 0, Msg::OtpMapEmpty, false},
    {Task::ApplyOptionBytes, Step::Final, 0, Msg::DeviceInitFailed, false},

    {Task::ApplyAESIV, Step::Final, 1, Msg::AesIvOk, false},
    {Task::ApplyAESIV, Step::Final, 0, Msg::AesIvFailedMsg, false},
    {Task::ApplyAESIV, Step::Final, 0, Msg::AesIvMapEmpty, false},
    {Task::ApplyAESIV, Step::Final, 0, Msg::DeviceInitFailed, false},

    {Task::ApplyOTP, Step::Final, 1, Msg::WriteOtpDataOk, false},
    {Task::ApplyOTP, Step::Final, 1, Msg::WriteOtpLockOk, false},
    {Task::ApplyOTP, Step::Final, 0, Msg::WriteOtpDataFailed, false},
    {Task::ApplyOTP, Step::Final, 0, Msg::WriteOtpLockFailed, false},

    {Task::DownloadOTP, Step::Final, 1, Msg::OtpDownloadOk, false},
    {Task::DownloadOTP, Step::Final, 0, Msg::OtpFileOpenFailed, false},
    {Task::DownloadOTP, Step::Final, 0, Msg::OtpDownloadFailed, false},
    {Task::DownloadOTP, Step::Final, 0, Msg::OtpVerifyFailed, false},
    {Task::DownloadOTP, Step::Final, 0, Msg::OtpJumpFailed, false},

    {0, 0, 0, nullptr, false},
};

// True when (task, step, ok, message) is a row of the report table.
inline bool isKnownReport(int task, int step, bool ok, const QString& message)
{
    // A row that does not fit only moves the scan on, so all alternatives get their turn. A failed
    // ExtendConfig of Connect, for example, has five rows, and its message may fit any of them. A
    // report whose own task is 0 is never known, as the closing row ends the loop before it is
    // compared.
    for (const ReportRow* row = kReportTable; row->task != 0; ++row) {
        if (row->task != task || row->step != step)
            continue;
        // Skips the row only when it asks for a definite outcome and the report has the other one.
        // With row->ok 1 and ok false, (1 == 1) != false holds and the row is passed over; with -1
        // the first test already fails and the row stays in play.
        if (row->ok != -1 && (row->ok == 1) != ok)
            continue;
        // Has to come before the conversion below, which would turn null into an empty string and
        // so accept only an empty message. The GetOTP rows rely on this for both outcomes.
        if (!row->message)
            return true;
        // The table holds plain char strings, while reports carry QString. Decoding as UTF-8 keeps
        // a text with characters beyond ASCII comparable.
        const QString text = QString::fromUtf8(row->message);
        // A success must match in full unless its row is a prefix row. That is why the
        // read-protected result of ApplyOptionBytes has a row with both of its lines: the
        // allowance for extra lines below applies to failures only. A failure reported as a fixed
        // text, a line break and a cause fails this test and is accepted by the next one, whereas
        // the same text followed by a space and more words is refused by both.
        if (row->isPrefix ? message.startsWith(text) : message == text)
            return true;
        // A failure may name its cause on the lines after the fixed text.
        if (!ok && !text.isEmpty() && message.startsWith(text + QLatin1Char('\n')))
            return true;
    }
    // Reached when no row fits, including when task, step and outcome are right and only the
    // wording differs. A new or reworded message therefore needs its row in the table before this
    // check accepts it.
    return false;
}
