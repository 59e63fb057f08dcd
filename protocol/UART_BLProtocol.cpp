#include "protocol/UART_BLProtocol.h"

#include "link/COMInterface.h"
#include "link/QzUSBAdapter2UART_Interface.h"
#include "platform/Log.h"
#include "platform/Sleep.h"
#include "protocol/BootFrames.h"
#include "protocol/ProtocolGlobals.h"
#include "protocol/SerialOrAdapterLink.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr int kMaxCount = 256;     // what one count byte can carry
constexpr int kMaxRaw = 1024;      // raw exchange limit
constexpr int kIdBytes = 8;        // the caller's ID buffer
constexpr int kSyncAttempts = 11;
// After a sync that took more than one attempt, the line must stay quiet this
// long (or a tenth of the time-out, when longer) before the next command.
constexpr int kSettleMs = 20;
// Late replies of the earlier attempts: one byte each, at most two (00 79).
constexpr int kMaxLateBytes = 2 * kSyncAttempts;
// What a resynchronisation drops at most: a whole read reply sent twice and
// the answers around it. Adapter links cannot purge, so it is all read.
constexpr int kMaxStaleBytes = 2 * (kMaxCount + 2) + kMaxLateBytes;
// Rounds of the resynchronisation: a loader waits for at most 7 more bytes of
// a command after a fault once the refused frame went (an address and a count).
constexpr int kResyncRounds = 8;
// Rounds without any answer after which the loader counts as silent: a
// command's five address bytes take two such rounds, a third means nobody.
constexpr int kSilentRounds = 3;
constexpr int kMaxExtendedPages = 0xFFF0;  // N - 1 above this collides with the special codes

// Command codes; each goes out followed by its complement.
namespace Cmd {
constexpr uchar Get = 0x00;
constexpr uchar GetId = 0x06;
constexpr uchar Read = 0x11;
constexpr uchar Go = 0x21;
constexpr uchar Write = 0x31;
constexpr uchar Erase = 0x43;
constexpr uchar ExtendedErase = 0x44;
constexpr uchar WriteProtect = 0x63;
constexpr uchar WriteProtectCNVM = 0x65;
constexpr uchar WriteUnprotect = 0x73;
constexpr uchar WriteUnprotectCNVM = 0x75;
constexpr uchar ReadoutProtect = 0x82;
constexpr uchar ReadoutUnprotect = 0x92;
} // namespace Cmd

// The special codes of Extended Erase, sent in place of the page count.
namespace EraseCode {
constexpr quint16 Mass = 0xFFFF;
constexpr quint16 Bank0 = 0xFFFE;
constexpr quint16 Bank1 = 0xFFFD;
constexpr quint16 FullRRAM = 0xFFFC;
constexpr quint16 AllFlash = 0xFFFB;
constexpr quint16 DFlash = 0xFFFA;
constexpr quint16 Lowest = DFlash;
} // namespace EraseCode

// What Erase sends in place of a page list to erase the whole flash.
constexpr uchar kLegacyGlobalErase[2] = {0xFF, 0x00};

// Time the chip takes for a special erase before its ACK is read.
constexpr int kSpecialEraseMs = 200;

// 1: Erase (0x43), 0: Extended Erase (0x44), by series code.
constexpr uchar kLegacyEraseBySeries[32] = {
    1, 1, 0, 0, 1, 0, 1, 0, 1, 0, 0, 1, 1, 1, 0, 1,
    0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 1,
};

} // namespace

UART_BLProtocol::UART_BLProtocol(int interfaceKind)
{
    transport = newSerialOrAdapterLink<COMInterface, QzUSBAdapter2UART_Interface>(interfaceKind);
    downloadSize = 240;
    uploadSize = 240;
}

UART_BLProtocol::~UART_BLProtocol() = default;

bool UART_BLProtocol::UsesLegacyErase(int seriesCode)
{
    if (seriesCode < 0 || seriesCode >= 32)
        return false;
    return kLegacyEraseBySeries[seriesCode] != 0;
}

// ---- link and record helpers ----

void UART_BLProtocol::RecordTrafficByte(int direction, uchar byte)
{
    RecordTrafficBuffer(direction, &byte, 1);
}

void UART_BLProtocol::RecordTrafficBuffer(int direction, const uchar* bytes, int count)
{
    if (g_RecordTraffic.load() == 0 || count <= 0 || !bytes)
        return;
    m_recordScratch.clear();
    m_recordScratch.push_back(static_cast<uchar>(direction));
    m_recordScratch.insert(m_recordScratch.end(), bytes, bytes + count);
    g_TrafficRecords.append(m_recordScratch);
    m_recordScratch.clear();
}

bool UART_BLProtocol::SendFrame(const uchar* bytes, int count)
{
    if (!transport)
        return false;
    return transport->Write(count, bytes) == count;
}

int UART_BLProtocol::ReadInto(uchar* buf, int count)
{
    if (!transport || count <= 0)
        return 0;
    const int n = transport->Read(count, buf);
    return n > 0 ? std::min(n, count) : 0;
}

bool UART_BLProtocol::ReadQuiet(uchar* byte)
{
    return ReadInto(byte, 1) == 1;
}

bool UART_BLProtocol::ReadOne(uchar* byte)
{
    if (ReadQuiet(byte))
        return true;
    NoteLineFault();
    return false;
}

bool UART_BLProtocol::ReadAck(bool record)
{
    uchar b = 0;
    const bool came = ReadQuiet(&b);
    if (came && record)
        RecordTrafficByte(1, b);
    return StepAnswer(came, b);
}

void UART_BLProtocol::ClearLink()
{
    if (transport)
        transport->Clear();
}

void UART_BLProtocol::SetLinkTimeOut(int ms)
{
    if (transport)
        transport->SetTimeOut(ms);
}

// ---- synchronisation and identification ----

uchar UART_BLProtocol::BL_Connect()
{
    if (!transport)
        return BLStatus::Fail;
    const int configured = transport->timeoutMs;
    // A zero time-out would mean no limit at all: every attempt stays bounded.
    const int shortened = std::max(configured / 100, 1);
    uchar result = BLStatus::Fail;
    for (int attempt = 0; attempt < kSyncAttempts; ++attempt) {
        SetLinkTimeOut(shortened);
        ClearLink();
        const uchar sync = SYNC;
        SendFrame(&sync, 1);
        RecordTrafficByte(0, sync);
        uchar b = 0;
        if (!ReadQuiet(&b)) {
            result = BLStatus::Fail;
        } else {
            RecordTrafficByte(1, b);
            if (b == ACK || b == NACK) {
                result = BLStatus::Ok;  // NACK: already synchronised
            } else if (b == 0x00) {
                uchar next = 0;
                if (!ReadQuiet(&next)) {
                    result = BLStatus::Fail;
                } else {
                    RecordTrafficByte(1, next);
                    result = (next == ACK || next == NACK) ? BLStatus::Ok : BLStatus::SyncUnexpected;
                }
            } else {
                result = BLStatus::SyncUnexpected;
            }
        }
        if (result == BLStatus::Ok && attempt > 0)
            DrainLateReplies(configured, kMaxLateBytes);
        SetLinkTimeOut(configured);
        if (result == BLStatus::Ok) {
            m_filler.clear();
            // A late answer: the loader took the sync bytes after the first as
            // command bytes, and one may still wait for its complement.
            if (attempt > 0)
                NoteLineFault();
            else
                NoteInStep();
            return BLStatus::Ok;
        }
    }
    return result;
}

void UART_BLProtocol::DrainLateReplies(int configured, int maxBytes)
{
    // An earlier attempt's answer, late, may have been taken for this one's;
    // this attempt's own answer would then shift the next reply by a byte.
    // Wait until the line stays quiet for a while and drop what came.
    SetLinkTimeOut(std::max(configured / 10, kSettleMs));
    uchar b = 0;
    for (int n = 0; n < maxBytes && ReadQuiet(&b); ++n)
        LogInfo(QStringLiteral("[UART_BLProtocol:BL_Connect]:Dropped a late reply byte 0x%1").arg(Hex2(b)));
    ClearLink();
}

bool UART_BLProtocol::GetExchange(std::vector<uchar>& list)
{
    if (!EnsureInStep())
        return false;
    const uchar cmd[2] = {Cmd::Get, uchar(Cmd::Get ^ 0xFF)};
    SendFrame(cmd, 2);
    RecordTrafficBuffer(0, cmd, 2);
    uchar head[2] = {0, 0};
    const int n = ReadInto(head, 2);
    RecordTrafficBuffer(1, head, n);
    if (n < 2 && !(n == 1 && head[0] == NACK))
        NoteLineFault();
    if (n < 2 || !StepAnswer(true, head[0]))
        return false;
    const int want = head[1] + 2;  // version, N codes, ACK
    list.assign(static_cast<size_t>(want), 0);
    const int got = ReadInto(list.data(), want);
    RecordTrafficBuffer(1, list.data(), got);
    if (got != want || list.back() != ACK) {
        NoteLineFault();
        return false;
    }
    return true;
}

uchar UART_BLProtocol::BL_GetCommand()
{
    if (!transport)
        return BLStatus::Fail;
    std::vector<uchar> list;
    return GetExchange(list) ? BLStatus::Ok : BLStatus::Fail;
}

uchar UART_BLProtocol::BL_CheckEraseCommand()
{
    if (!transport)
        return BLStatus::Fail;
    std::vector<uchar> list;
    if (!GetExchange(list))
        return BLStatus::Fail;
    // The whole reply is searched, version byte and closing ACK included.
    for (uchar c : list) {
        if (c == Cmd::Erase || c == Cmd::ExtendedErase)
            return 1;
    }
    return 0;
}

uchar UART_BLProtocol::BL_GetID(uchar* id)
{
    if (!transport || !id)
        return BLStatus::Fail;
    if (!EnsureInStep())
        return BLStatus::Fail;
    ClearLink();
    SetLinkTimeOut(transport->timeoutMs);
    const uchar cmd[2] = {Cmd::GetId, uchar(Cmd::GetId ^ 0xFF)};
    if (!SendFrame(cmd, 2) || !ReadAck(false))
        return BLStatus::Fail;
    uchar count = 0;
    if (!ReadOne(&count))
        return BLStatus::Fail;
    if (count == 0 || count > kIdBytes) {
        // No ID, or more than the ID buffer holds: a reply out of step (a
        // stray byte read as the count) is refused rather than stored.
        LogError(QStringLiteral("[UART_BLProtocol::BL_GetID]:The chip announced %1 ID bytes, not 1 to %2")
                     .arg(count)
                     .arg(kIdBytes));
        NoteLineFault();
        return BLStatus::Fail;
    }
    uchar bytes[kIdBytes];
    if (ReadInto(bytes, count) < count) {
        NoteLineFault();
        return BLStatus::Fail;
    }
    // The closing ACK tells the reply was read in step; any other byte means
    // the count was not the chip's, and the ID would be another reply's bytes.
    uchar closing = 0;
    if (!ReadOne(&closing) || closing != ACK) {
        LogError(QStringLiteral("[UART_BLProtocol::BL_GetID]:The ID reply did not end with ACK"));
        NoteLineFault();
        return BLStatus::Fail;
    }
    std::memcpy(id, bytes, count);
    return BLStatus::Ok;
}

// ---- memory ----

uchar UART_BLProtocol::BL_READ(uint address, int len, uchar* buf)
{
    if (!transport || !buf || len < 1 || len > kMaxCount) {
        if (len < 1 || len > kMaxCount)
            LogError(QStringLiteral("[UART_BLProtocol:BL_READ]:Length %1 is outside 1..256").arg(len));
        return BLStatus::Fail;
    }
    if (!EnsureInStep())
        return BLStatus::Fail;
    const QString command = QStringLiteral("Read Memory");
    const uchar cmd[2] = {Cmd::Read, uchar(Cmd::Read ^ 0xFF)};
    SendFrame(cmd, 2);
    RecordTrafficBuffer(0, cmd, 2);
    uchar b = 0;
    if (!ReadQuiet(&b)) {
        StepAnswer(false, 0, RefusedFrame::Address());
        NoteReadFault(command, false, 0);
        return BLStatus::Fail;
    }
    RecordTrafficByte(1, b);
    LogInfo(QStringLiteral("[UART_BLProtocol:BL_READ]:The return value of the READ_CMD is 0x%1").arg(Hex2(b)));
    if (b == NACK)
        return BLStatus::ReadRefused;
    if (!StepAnswer(true, b, RefusedFrame::Address())) {
        NoteReadFault(command, true, b);
        return BLStatus::Fail;
    }

    std::vector<uchar> frame;
    frame.reserve(5);
    AppendAddressWithXor(frame, address);
    SendFrame(frame.data(), 5);
    RecordTrafficBuffer(0, frame.data(), 5);
    const bool gotAddr = ReadQuiet(&b);
    if (gotAddr)
        RecordTrafficByte(1, b);
    ClearLink();
    if (!StepAnswer(gotAddr, b, RefusedFrame::Count()) && !gotAddr) {
        NoteReadFault(QStringLiteral("the address of Read Memory"), false, 0);
        return BLStatus::Fail;
    }
    LogInfo(QStringLiteral("[UART_BLProtocol:BL_READ]:The return value of the Address_CMD is 0x%1").arg(Hex2(b)));
    if (b != ACK) {
        NoteReadFault(QStringLiteral("the address of Read Memory"), true, b);
        return BLStatus::Fail;
    }

    const uchar count[2] = {static_cast<uchar>(len - 1), static_cast<uchar>((len - 1) ^ 0xFF)};
    SendFrame(count, 2);
    RecordTrafficByte(0, count[0]);
    RecordTrafficByte(0, count[1]);

    std::vector<uchar> reply(static_cast<size_t>(len) + 1);
    const int got = ReadInto(reply.data(), len + 1);
    if (got < len + 1 || (reply[0] != ACK && reply[0] != NACK))
        NoteLineFault();
    if (got < len + 1) {
        if (got == 0)
            NoteReadFault(QStringLiteral("the length of Read Memory"), false, 0);
        else
            NoteReadFault(QStringLiteral("%1 of the %2 bytes that answer Read Memory").arg(got).arg(len + 1));
        return BLStatus::Fail;
    }
    RecordTrafficBuffer(1, reply.data(), len + 1);
    LogInfo(QStringLiteral("[UART_BLProtocol:BL_READ]:The return value of the DataLength_CMD is 0x%1")
                .arg(Hex2(reply[0])));
    if (reply[0] != ACK) {
        NoteReadFault(QStringLiteral("the length of Read Memory"), true, reply[0]);
        return BLStatus::Fail;
    }
    std::memcpy(buf, reply.data() + 1, static_cast<size_t>(len));
    return BLStatus::Ok;
}

uchar UART_BLProtocol::BL_WRITE(uint address, int len, const uchar* data, int delayMs)
{
    return WriteExchange(address, len, data, delayMs, false);
}

uchar UART_BLProtocol::WriteExchange(uint address, int len, const uchar* data, int delayMs, bool quiet)
{
    // Quiet: neither log lines nor traffic records.
    const auto info = [quiet](const QString& line) {
        if (!quiet)
            LogInfo(line);
    };
    const auto record = [this, quiet](int direction, const uchar* bytes, int count) {
        if (!quiet)
            RecordTrafficBuffer(direction, bytes, count);
    };
    if (!transport || !data || len < 1 || len > kMaxCount) {
        if (!quiet && (len < 1 || len > kMaxCount))
            LogError(QStringLiteral("[UART_BLProtocol::BL_WRITE]:Length %1 is outside 1..256").arg(len));
        return BLStatus::Fail;
    }
    if (!EnsureInStep())
        return BLStatus::Fail;
    ClearLink();
    const uchar cmd[2] = {Cmd::Write, uchar(Cmd::Write ^ 0xFF)};
    SendFrame(cmd, 2);
    record(0, cmd, 2);
    uchar b = 0;
    const bool gotCmd = ReadQuiet(&b);
    if (gotCmd)
        record(1, &b, 1);
    ClearLink();
    const bool cmdAcked = StepAnswer(gotCmd, b, RefusedFrame::Address());
    if (!gotCmd)
        return BLStatus::Fail;
    info(QStringLiteral("[UART_BLProtocol::BL_WRITE]:The return value of the WRITE_CMD is 0x%1").arg(Hex2(b)));
    if (!cmdAcked)
        return BLStatus::Fail;

    // The frame's bytes go out in one write; the records still show them as the chip reads them.
    std::vector<uchar> frame;
    frame.reserve(static_cast<size_t>(len) + 8);
    AppendAddressWithXor(frame, address);
    SendFrame(frame.data(), 5);
    for (int i = 0; i < 5; ++i)
        record(0, &frame[static_cast<size_t>(i)], 1);
    const bool gotAddr = ReadQuiet(&b);
    const bool addrAcked = StepAnswer(gotAddr, b, RefusedFrame::DataBlock());
    if (!gotAddr)
        return BLStatus::Fail;
    record(1, &b, 1);
    info(QStringLiteral("[UART_BLProtocol::BL_WRITE]:The return value of the Address_CMD is 0x%1").arg(Hex2(b)));
    if (!addrAcked)
        return BLStatus::Fail;

    const int padded = (len + 3) / 4 * 4;
    const uchar countByte = static_cast<uchar>(padded - 1);
    frame.clear();
    frame.push_back(countByte);
    frame.insert(frame.end(), data, data + len);
    frame.insert(frame.end(), static_cast<size_t>(padded - len), 0xFF);
    frame.push_back(XorOf(frame));
    SendFrame(frame.data(), static_cast<int>(frame.size()));
    record(0, &countByte, 1);
    record(0, data, len);
    record(0, &frame.back(), 1);

    if (delayMs > 0)
        Sleep::pause(delayMs);

    const bool gotData = ReadQuiet(&b);
    const bool dataAcked = StepAnswer(gotData, b);
    if (!gotData)
        return BLStatus::Fail;
    record(1, &b, 1);
    info(QStringLiteral("[UART_BLProtocol::BL_WRITE]:The return value of the Writedata_CMD is 0x%1").arg(Hex2(b)));
    return dataAcked ? BLStatus::Ok : BLStatus::Fail;
}

uchar UART_BLProtocol::BL_CheckReadable() { return CheckReadableByRead(); }

TrialRead UART_BLProtocol::BL_TrialRead(QString* what) { return TrialReadInStep(what); }

uchar UART_BLProtocol::BL_Resynchronise()
{
    if (!transport)
        return BLStatus::Fail;
    const int configured = transport->timeoutMs;
    // What is left of an earlier answer goes first, then the frame that ends
    // a command the fault interrupted (the loader refuses it).
    DrainLateReplies(configured, kMaxStaleBytes);
    if (!m_filler.empty()) {
        SendFrame(m_filler.data(), static_cast<int>(m_filler.size()));
        m_filler.clear();
        DrainLateReplies(configured, kMaxStaleBytes);
    }
    // A loader in step takes a lone 0x7F as a command code and answers
    // nothing; a second 0x7F completes a command it refuses (NACK). A loader
    // not yet synchronised answers the first with ACK, one still in a
    // command takes them as its bytes and refuses the command once complete:
    // any answer to a lone 0x7F is followed by another round.
    // The lone byte's answer is waited for as long as a late reply: a loader
    // slow to refuse it must not be taken for one in step.
    const int quiet = std::max(configured / 10, kSettleMs);
    bool inStep = false;
    int silentRounds = 0;
    for (int round = 0; round < kResyncRounds && !inStep && silentRounds < kSilentRounds; ++round) {
        const uchar sync = SYNC;
        SetLinkTimeOut(quiet);
        SendFrame(&sync, 1);
        uchar b = 0;
        if (ReadQuiet(&b)) {
            DrainLateReplies(configured, kMaxStaleBytes);
            continue;
        }
        SetLinkTimeOut(configured);
        SendFrame(&sync, 1);
        const bool came = ReadQuiet(&b);
        inStep = came && b == NACK;
        silentRounds = came ? 0 : silentRounds + 1;
    }
    SetLinkTimeOut(configured);
    if (inStep) {
        NoteInStep();
        return BLStatus::Ok;
    }
    NoteReadFault(QStringLiteral("no answer to the synchronisation byte 0x7F"));
    return BLStatus::Fail;
}

uchar UART_BLProtocol::BL_WriteBlock(uint address, int len, const uchar* data)
{
    return WriteBlockByWrite(address, len, data);
}

uchar UART_BLProtocol::BL_ReadBlock(uint address, int len, uchar* buf) { return ReadBlockByRead(address, len, buf); }

uchar UART_BLProtocol::BL_JumpToRun(uint address)
{
    if (!transport)
        return BLStatus::Fail;
    if (!EnsureInStep())
        return BLStatus::Fail;
    const uchar cmd[2] = {Cmd::Go, uchar(Cmd::Go ^ 0xFF)};
    SendFrame(cmd, 2);
    uchar b = 0;
    bool came = ReadQuiet(&b);
    const bool cmdAcked = StepAnswer(came, b, RefusedFrame::Address());
    if (!came)
        return BLStatus::Fail;
    LogInfo(QStringLiteral("[UART_BLProtocol::BL_JumpToRun]:The return value of the GO_CMD is 0x%1").arg(Hex2(b)));
    if (!cmdAcked)
        return BLStatus::Fail;
    std::vector<uchar> frame;
    AppendAddressWithXor(frame, address);
    SendFrame(frame.data(), 5);
    came = ReadQuiet(&b);
    const bool addrAcked = StepAnswer(came, b);
    if (!came)
        return BLStatus::Fail;
    LogInfo(QStringLiteral("[UART_BLProtocol::BL_JumpToRun]:The return value of the Address_CMD is 0x%1")
                .arg(Hex2(b)));
    return addrAcked ? BLStatus::Ok : BLStatus::Fail;
}

void UART_BLProtocol::SetDownloadSize(int bytes) { StoreDownloadSize(bytes); }
void UART_BLProtocol::SetUploadSize(int bytes) { StoreUploadSize(bytes); }

// Sends a command code and its complement and takes the ACK; record: both
// directions go to the traffic record.
bool UART_BLProtocol::StartCommand(uchar code, bool record)
{
    if (!EnsureInStep())
        return false;
    const uchar cmd[2] = {code, static_cast<uchar>(code ^ 0xFF)};
    SendFrame(cmd, 2);
    if (record) {
        RecordTrafficByte(0, cmd[0]);
        RecordTrafficByte(0, cmd[1]);
    }
    uchar b = 0;
    const bool came = ReadQuiet(&b);
    if (came && record)
        RecordTrafficByte(1, b);
    // What the loader waits for next when it took the command.
    static const std::vector<uchar> none;
    const std::vector<uchar>& next = code == Cmd::Erase ? RefusedFrame::PageList()
                                     : code == Cmd::ExtendedErase ? RefusedFrame::EraseCode()
                                     : (code == Cmd::WriteProtect || code == Cmd::WriteProtectCNVM)
                                         ? RefusedFrame::SectorList()
                                         : none;
    return StepAnswer(came, b, next);
}

// ---- erase ----

uchar UART_BLProtocol::EraseCommand(int count, const quint16* pages)
{
    if (!transport || count < 0 || count > kMaxCount || (count > 0 && !pages))
        return BLStatus::Fail;
    for (int i = 0; i < count; ++i) {
        if (pages[i] > 0xFF)
            return BLStatus::Fail;  // the command carries 8-bit page numbers only
    }
    if (!StartCommand(Cmd::Erase, true))
        return BLStatus::Fail;

    std::vector<uchar> frame;
    if (count == 0) {
        frame = {kLegacyGlobalErase[0], kLegacyGlobalErase[1]};
    } else {
        frame.push_back(static_cast<uchar>(count - 1));
        for (int i = count - 1; i >= 0; --i)
            frame.push_back(static_cast<uchar>(pages[i]));
        frame.push_back(XorOf(frame));
    }
    SendFrame(frame.data(), static_cast<int>(frame.size()));
    for (uchar c : frame)
        RecordTrafficByte(0, c);
    return ReadAck(true) ? BLStatus::Ok : BLStatus::Fail;
}

uchar UART_BLProtocol::ExtendedEraseSpecial(quint16 code)
{
    if (!transport || code < EraseCode::Lowest)
        return BLStatus::Fail;
    if (!StartCommand(Cmd::ExtendedErase, true))
        return BLStatus::Fail;
    const uchar hi = static_cast<uchar>(code >> 8);
    const uchar lo = static_cast<uchar>(code);
    const uchar frame[3] = {hi, lo, static_cast<uchar>(hi ^ lo)};
    SendFrame(frame, 3);
    RecordTrafficBuffer(0, frame, 3);
    Sleep::pause(kSpecialEraseMs);
    return ReadAck(true) ? BLStatus::Ok : BLStatus::Fail;
}

uchar UART_BLProtocol::ExtendedErasePages(int count, const quint16* pages)
{
    if (!transport || count < 1 || count > kMaxExtendedPages || !pages)
        return BLStatus::Fail;
    if (!StartCommand(Cmd::ExtendedErase, true))
        return BLStatus::Fail;
    std::vector<uchar> frame;
    frame.reserve(static_cast<size_t>(count) * 2 + 3);
    const int n1 = count - 1;
    frame.push_back(static_cast<uchar>(n1 >> 8));
    frame.push_back(static_cast<uchar>(n1));
    for (int i = 0; i < count; ++i) {
        frame.push_back(static_cast<uchar>(pages[i] >> 8));
        frame.push_back(static_cast<uchar>(pages[i]));
    }
    frame.push_back(XorOf(frame));
    SendFrame(frame.data(), static_cast<int>(frame.size()));
    RecordTrafficByte(0, frame[0]);
    RecordTrafficByte(0, frame[1]);
    RecordTrafficByte(0, frame.back());
    return ReadAck(true) ? BLStatus::Ok : BLStatus::Fail;
}

uchar UART_BLProtocol::BL_MassErase(int seriesCode)
{
    if (UsesLegacyErase(seriesCode))
        return EraseCommand(0, nullptr);
    return ExtendedEraseSpecial(EraseCode::Mass);
}

uchar UART_BLProtocol::BL_EraseFullRRAM(int) { return ExtendedEraseSpecial(EraseCode::FullRRAM); }
uchar UART_BLProtocol::BL_EraseAllFlash(int) { return ExtendedEraseSpecial(EraseCode::AllFlash); }
uchar UART_BLProtocol::BL_EraseBank0(int) { return ExtendedEraseSpecial(EraseCode::Bank0); }
uchar UART_BLProtocol::BL_EraseBank1(int) { return ExtendedEraseSpecial(EraseCode::Bank1); }
uchar UART_BLProtocol::BL_EraseDFlash(int) { return ExtendedEraseSpecial(EraseCode::DFlash); }

uchar UART_BLProtocol::BL_ErasePage(uint, int page, int seriesCode)
{
    const bool legacy = UsesLegacyErase(seriesCode);
    quint16 p = 0;
    if (!ErasePageNumber(page, legacy, "UART_BLProtocol", &p))
        return BLStatus::Fail;
    return legacy ? EraseCommand(1, &p) : ExtendedErasePages(1, &p);
}

// ---- protection ----

uchar UART_BLProtocol::TwoAckCommand(uchar code, bool record, bool singleAck)
{
    if (!transport)
        return BLStatus::Fail;
    ClearLink();
    if (!StartCommand(code, record))
        return BLStatus::Fail;
    if (singleAck)
        return BLStatus::Ok;
    return ReadAck(record) ? BLStatus::Ok : BLStatus::Fail;
}

uchar UART_BLProtocol::BL_ReadoutUnprotect() { return TwoAckCommand(Cmd::ReadoutUnprotect, true, false); }
uchar UART_BLProtocol::BL_ReadoutProtect() { return TwoAckCommand(Cmd::ReadoutProtect, false, false); }
uchar UART_BLProtocol::BL_WriteUnprotect() { return TwoAckCommand(Cmd::WriteUnprotect, false, false); }
uchar UART_BLProtocol::BL_WriteUnprotectCNVM() { return TwoAckCommand(Cmd::WriteUnprotectCNVM, false, false); }
uchar UART_BLProtocol::BL_ReadoutUnprotectSingleAck() { return TwoAckCommand(Cmd::ReadoutUnprotect, true, true); }
uchar UART_BLProtocol::BL_ReadoutProtectSingleAck() { return TwoAckCommand(Cmd::ReadoutProtect, false, true); }
uchar UART_BLProtocol::BL_WriteUnprotectSingleAck() { return TwoAckCommand(Cmd::WriteUnprotect, false, true); }

uchar UART_BLProtocol::WriteProtectCommand(uchar code, int count, const uchar* sectors)
{
    if (!transport || count < 1 || count > kMaxCount || !sectors)
        return BLStatus::Fail;
    if (!StartCommand(code, false))
        return BLStatus::Fail;
    std::vector<uchar> frame;
    frame.reserve(static_cast<size_t>(count) + 2);
    frame.push_back(static_cast<uchar>(count - 1));
    frame.insert(frame.end(), sectors, sectors + count);
    frame.push_back(XorOf(frame));
    SendFrame(frame.data(), static_cast<int>(frame.size()));
    return ReadAck(false) ? BLStatus::Ok : BLStatus::Fail;
}

uchar UART_BLProtocol::BL_WriteProtect(int count, const uchar* sectors)
{
    return WriteProtectCommand(Cmd::WriteProtect, count, sectors);
}

uchar UART_BLProtocol::BL_WriteProtectCNVM(int count, const uchar* sectors)
{
    return WriteProtectCommand(Cmd::WriteProtectCNVM, count, sectors);
}

// ---- raw exchange ----

int UART_BLProtocol::SendAndReceive(const uchar* bytes, int count, uchar* reply, int* replyCount)
{
    if (!transport || !replyCount || count < 0 || count > kMaxRaw || (count > 0 && !bytes))
        return BLStatus::Fail;
    const int want = *replyCount;
    if (want < 0 || want > kMaxRaw || (want > 0 && !reply))
        return BLStatus::Fail;
    if (count > 0) {
        SendFrame(bytes, count);
        RecordTrafficBuffer(0, bytes, count);
    }
    uchar buffer[kMaxRaw];
    const int got = want > 0 ? transport->Read(want, buffer) : 0;
    if (got != want)
        return BLStatus::Fail;
    *replyCount = got;
    if (got == 0)
        return 0;
    std::memcpy(reply, buffer, static_cast<size_t>(got));
    RecordTrafficBuffer(1, buffer, got);
    return 1;
}
