#include "protocol/IIC_BLProtocol.h"

#include "link/COM2IIC_Interface.h"
#include "link/QzUSBAdapter2IIC_Interface.h"
#include "platform/Log.h"
#include "platform/Sleep.h"
#include "protocol/BootFrames.h"
#include "protocol/ProtocolGlobals.h"
#include "protocol/SerialOrAdapterLink.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr int kMaxCount = 256;   // what one count byte can carry
constexpr int kMaxRaw = 1024;    // raw exchange limit
constexpr int kIdBytes = 8;      // the caller's ID buffer
constexpr int kShortIdBytes = 4; // Get ID of the short-ID versions
constexpr int kTrialReads = 11;
constexpr int kTrialPauseMs = 20;
// A trial read asks the loader for four bytes, no chip work: its answer comes
// in milliseconds, so a line where no I2C loader answers ends in seconds,
// whatever time-out the later commands get.
constexpr int kTrialTimeoutMs = 300;
constexpr uint kTrialAddress = 0x08000000u;
// What a read transaction brings when no slave answers.
constexpr uchar kIdleBus = 0xFF;
constexpr int kMaxExtendedPages = 0xFFFD; // N - 1 from 0xFFFD on would read as a special code

// Series that erase with Erase (0x43) over I2C; every other code, negative or
// above 31 included, uses Extended Erase (0x44).
constexpr int kLegacyEraseSeries[] = {0, 1, 4, 6, 8, 11, 12, 13, 15, 31};

} // namespace

IIC_BLProtocol::IIC_BLProtocol(int interfaceKind)
{
    transport = newSerialOrAdapterLink<COM2IIC_Interface, QzUSBAdapter2IIC_Interface>(interfaceKind);
    downloadSize = 16;
    uploadSize = 16;
}

IIC_BLProtocol::~IIC_BLProtocol() = default;

bool IIC_BLProtocol::UsesLegacyErase(int seriesCode)
{
    return std::find(std::begin(kLegacyEraseSeries), std::end(kLegacyEraseSeries), seriesCode)
           != std::end(kLegacyEraseSeries);
}

// ---- link helpers ----


bool IIC_BLProtocol::Send(const uchar* bytes, int count)
{
    // The bridge answers with its frame length, the adapter with its reply
    // length (0 for an empty reply): only a negative result is a failure.
    return transport && transport->Write(count, bytes) >= 0;
}

int IIC_BLProtocol::MaxTransaction() const
{
    // A bridge with one-byte frame lengths carries 255 bytes per transaction;
    // the adapter's I2C and the two-byte bridge carry every size used here.
    if (const auto* bridge = dynamic_cast<const COM2IIC_Interface*>(transport))
        return bridge->maxTransfer();
    return kMaxRaw * 2;
}

bool IIC_BLProtocol::Fits(int transaction, const char* where)
{
    if (transaction <= MaxTransaction())
        return true;
    // Found before the first byte of the command: a boot loader left waiting
    // for a data block would take the next commands for data.
    LogError(QStringLiteral("[IIC_BLProtocol::%1]:%2 bytes do not fit one transaction of the link (at most %3)")
                 .arg(QLatin1String(where))
                 .arg(transaction)
                 .arg(MaxTransaction()));
    return false;
}

bool IIC_BLProtocol::ReadExact(uchar* buf, int count)
{
    if (!transport || count <= 0)
        return false;
    // A short read never passes for data: the missing bytes are not there.
    return transport->Read(count, buf) == count;
}

bool IIC_BLProtocol::ReadAck()
{
    uchar b = 0;
    const bool came = ReadOne(&b);
    return StepAnswer(came, b);
}

bool IIC_BLProtocol::StartCommandSplit(uchar code)
{
    if (!EnsureInStep())
        return false;
    if (!SendByte(code) || !SendByte(static_cast<uchar>(code ^ 0xFF)))
        return false;
    return ReadAck();
}

void IIC_BLProtocol::ClearLink()
{
    if (transport)
        transport->Clear();
}

void IIC_BLProtocol::SetLinkTimeOut(int ms)
{
    if (transport)
        transport->SetTimeOut(ms);
}

// ---- synchronisation and identification ----

uchar IIC_BLProtocol::BL_Connect()
{
    if (!transport)
        return BLStatus::Fail;
    const int configured = transport->timeoutMs;
    for (int attempt = 0; attempt < kTrialReads; ++attempt) {
        if (attempt > 0)
            Sleep::pause(kTrialPauseMs);
        ClearLink();
        SetLinkTimeOut(TrialReadTimeOutMs(configured));
        uchar probe[4];
        m_readAnswered = false;
        // The synchronisation is the trial reads themselves, each as it stands.
        NoteInStep();
        m_filler.clear();
        const uchar r = BL_READ(kTrialAddress, 4, probe);
        if (r == BLStatus::Ok) {
            SetLinkTimeOut(configured);
            m_filler.clear();
            NoteInStep();
            return BLStatus::Ok;
        }
        // A read command answered but not carried out comes from a
        // read-protected chip, or from anything else that answers 0x1F (or a
        // late 0x79) to bytes it does not understand, as a serial boot loader
        // behind the bridge does: only a loader that then lists its commands
        // is one. The protection check that follows finds out whether it
        // refuses reads.
        if (m_readAnswered && ListsItsCommands(configured)) {
            m_filler.clear();
            NoteInStep();
            return BLStatus::Ok;  // the configured time-out is back
        }
    }
    SetLinkTimeOut(configured);
    LogError(QStringLiteral("[IIC_BLProtocol::BL_Connect]:No boot loader answered on the I2C link"));
    return BLStatus::Fail;
}

bool IIC_BLProtocol::ListsItsCommands(int configured)
{
    ReadVersion(TrialReadTimeOutMs(configured));
    return m_version >= 0;
}

int IIC_BLProtocol::TrialReadTimeOutMs(int configured) { return std::min(configured, kTrialTimeoutMs); }

int IIC_BLProtocol::SyncTrialReads() { return kTrialReads; }

TrialRead IIC_BLProtocol::BL_TrialRead(QString* what)
{
    const TrialRead t = TrialReadInStep(what);
    if (t != TrialRead::Refused || !transport || ListsItsCommands(transport->timeoutMs))
        return t;
    // A refusal from something that lists no commands is no chip's refusal.
    if (what)
        *what = QStringLiteral("refusal 0x1F to Read Memory from something that does not answer GET");
    return TrialRead::LineFault;
}

uchar IIC_BLProtocol::BL_Resynchronise()
{
    if (!transport)
        return BLStatus::Fail;
    // I2C has no synchronisation byte, and a loader must never be read while
    // it waits for more bytes of a command: whole frames only. A loader that
    // took the step a fault interrupted waits for that command's next frame,
    // which goes first in a form it refuses; then GET, command and complement
    // in one write, whose whole answer shows the loader in step. Each write
    // transaction drops the reply bytes left unread.
    ClearLink();
    const int configured = transport->timeoutMs;
    SetLinkTimeOut(TrialReadTimeOutMs(configured));
    if (!m_filler.empty()) {
        // After a stray byte the step's own answer is still there to read:
        // a refusal leaves the loader waiting for a command already.
        uchar b = 0;
        const bool refused = ReadOne(&b) && b == NACK;
        if (!refused && Send(m_filler.data(), static_cast<int>(m_filler.size())))
            ReadOne(&b);
        m_filler.clear();
    }
    ReadVersion(TrialReadTimeOutMs(configured));
    ClearLink();
    SetLinkTimeOut(configured);
    if (m_version < 0) {
        NoteReadFault(QStringLiteral("no answer to GET, sent to bring the loader back in step"));
        return BLStatus::Fail;
    }
    NoteInStep();
    return BLStatus::Ok;
}

void IIC_BLProtocol::ReadVersion(int waitMs)
{
    m_version = -1;
    const int configured = transport->timeoutMs;
    ClearLink();
    SetLinkTimeOut(configured);
    ClearLink();
    SetLinkTimeOut(waitMs > 0 ? waitMs : std::max(configured / 100, 1));
    const uchar cmd[2] = {0x00, 0xFF};
    uchar b = 0;
    if (Send(cmd, 2) && ReadOne(&b) && b == ACK) {
        uchar head[2] = {0, 0};  // N, version
        if (ReadExact(head, 2)) {
            const bool shortId = IsShortIdVersion(head[1]);
            const int codes = shortId ? std::max(head[0] - 1, 0) : head[0];
            std::vector<uchar> list(static_cast<size_t>(codes));
            uchar closing = 0;
            // The closing ACK tells the list was read in step.
            if ((codes == 0 || ReadExact(list.data(), codes)) && ReadOne(&closing) && closing == ACK)
                m_version = head[1];
        }
    }
    // Get ID and everything after it run with the configured time-out.
    SetLinkTimeOut(configured);
}

uchar IIC_BLProtocol::BL_GetID(uchar* id)
{
    if (!transport || !id || !EnsureInStep())
        return BLStatus::Fail;
    ReadVersion();
    // Whatever the GET left unread must not pass for the Get ID reply.
    ClearLink();
    const uchar cmd[2] = {0x06, 0xF9};
    if (!Send(cmd, 2) || !ReadAck())
        return BLStatus::Fail;
    uchar bytes[kIdBytes];
    int count = 0;
    if (IsShortIdVersion(m_version)) {
        count = kShortIdBytes;
    } else {
        uchar n = 0;
        if (!ReadOne(&n)) {
            NoteLineFault();
            return BLStatus::Fail;
        }
        if (n > kIdBytes) {
            NoteLineFault();
            LogError(QStringLiteral("[IIC_BLProtocol::BL_GetID]:The chip announced %1 ID bytes, more than %2")
                         .arg(n)
                         .arg(kIdBytes));
            return BLStatus::Fail;
        }
        count = n;
    }
    if (count > 0 && !ReadExact(bytes, count)) {
        NoteLineFault();
        return BLStatus::Fail;
    }
    // The closing ACK ends the reply, so the next command starts in step.
    if (!ReadAck())
        return BLStatus::Fail;
    std::memcpy(id, bytes, static_cast<size_t>(count));
    return BLStatus::Ok;
}

// ---- memory ----

uchar IIC_BLProtocol::BL_READ(uint address, int len, uchar* buf)
{
    if (len < 1 || len > kMaxCount) {
        LogError(QStringLiteral("[IIC_BLProtocol:BL_READ]:Length %1 is outside 1..256").arg(len));
        return BLStatus::Fail;
    }
    if (!transport || !buf || !Fits(len, "BL_READ") || !EnsureInStep())
        return BLStatus::Fail;
    const QString command = QStringLiteral("Read Memory");
    const uchar cmd[2] = {0x11, 0xEE};
    if (!Send(cmd, 2)) {
        NoteReadFault(QStringLiteral("the link: Read Memory could not be sent"));
        return BLStatus::Fail;
    }
    uchar b = 0;
    if (!ReadOne(&b)) {
        LogError(QStringLiteral("[IIC_BLProtocol:BL_READ]:No answer to the READ_CMD"));
        StepAnswer(false, 0);
        NoteReadFault(command, false, 0);
        return BLStatus::Fail;
    }
    LogInfo(QStringLiteral("[IIC_BLProtocol:BL_READ]:The return value of the READ_CMD is 0x%1").arg(Hex2(b)));
    m_readAnswered = b == ACK || b == NACK;
    if (b == NACK)
        return BLStatus::ReadRefused;
    if (!StepAnswer(b != kIdleBus, b, RefusedFrame::Address())) {
        // 0xFF is the idle bus: no slave drove it.
        NoteReadFault(command, b != kIdleBus, b);
        return BLStatus::Fail;
    }

    const QString addressStep = QStringLiteral("the address of Read Memory");
    std::vector<uchar> frame;
    AppendAddressWithXor(frame, address);
    if (!Send(frame.data(), 5)) {
        NoteReadFault(addressStep, false, 0);
        return BLStatus::Fail;
    }
    const bool gotAddr = ReadOne(&b);
    ClearLink();
    const bool addrAcked = StepAnswer(gotAddr && b != kIdleBus, b, RefusedFrame::Count());
    if (!gotAddr) {
        NoteReadFault(addressStep, false, 0);
        return BLStatus::Fail;
    }
    LogInfo(QStringLiteral("[IIC_BLProtocol:BL_READ]:The return value of the Address_CMD is 0x%1").arg(Hex2(b)));
    if (!addrAcked) {
        NoteReadFault(addressStep, b != kIdleBus, b);
        return BLStatus::Fail;
    }

    const QString lengthStep = QStringLiteral("the length of Read Memory");
    if (!SendByte(static_cast<uchar>(len - 1)) || !SendByte(static_cast<uchar>((len - 1) ^ 0xFF)) ||
        !ReadOne(&b)) {
        StepAnswer(false, 0);
        NoteReadFault(lengthStep, false, 0);
        return BLStatus::Fail;
    }
    LogInfo(QStringLiteral("[IIC_BLProtocol:BL_READ]:The return value of the DataLength_CMD is 0x%1").arg(Hex2(b)));
    if (!StepAnswer(b != kIdleBus, b)) {
        NoteReadFault(lengthStep, b != kIdleBus, b);
        return BLStatus::Fail;
    }

    std::vector<uchar> data(static_cast<size_t>(len));
    if (!ReadExact(data.data(), len)) {
        LogError(QStringLiteral("[IIC_BLProtocol:BL_READ]:Fewer than %1 data bytes came").arg(len));
        NoteReadFault(QStringLiteral("fewer than the %1 data bytes of Read Memory").arg(len));
        NoteLineFault();
        return BLStatus::Fail;
    }
    std::memcpy(buf, data.data(), static_cast<size_t>(len));
    return BLStatus::Ok;
}

uchar IIC_BLProtocol::BL_WRITE(uint address, int len, const uchar* data, int delayMs)
{
    if (len < 1 || len > kMaxCount) {
        LogError(QStringLiteral("[IIC_BLProtocol::BL_WRITE]:Length %1 is outside 1..256").arg(len));
        return BLStatus::Fail;
    }
    // The data block: count, data padded to a multiple of 4, checksum.
    const int padded = (len + 3) / 4 * 4;
    if (!transport || !data || !Fits(padded + 2, "BL_WRITE") || !EnsureInStep())
        return BLStatus::Fail;
    ClearLink();
    const uchar cmd[2] = {0x31, 0xCE};
    if (!Send(cmd, 2))
        return BLStatus::Fail;
    uchar b = 0;
    const bool gotCmd = ReadOne(&b);
    ClearLink();
    const bool cmdAcked = StepAnswer(gotCmd && b != kIdleBus, b, RefusedFrame::Address());
    if (!gotCmd)
        return BLStatus::Fail;
    LogInfo(QStringLiteral("[IIC_BLProtocol::BL_WRITE]:The return value of the WRITE_CMD is 0x%1").arg(Hex2(b)));
    if (!cmdAcked)
        return BLStatus::Fail;

    std::vector<uchar> frame;
    frame.reserve(static_cast<size_t>(len) + 5);
    AppendAddressWithXor(frame, address);
    if (!Send(frame.data(), 5))
        return BLStatus::Fail;
    const bool gotAddr = ReadOne(&b);
    const bool addrAcked = StepAnswer(gotAddr && b != kIdleBus, b, RefusedFrame::DataBlock());
    if (!gotAddr)
        return BLStatus::Fail;
    LogInfo(QStringLiteral("[IIC_BLProtocol::BL_WRITE]:The return value of the Address_CMD is 0x%1").arg(Hex2(b)));
    if (!addrAcked)
        return BLStatus::Fail;

    // Count, data, 0xFF up to a multiple of 4 and the XOR of all of them, in one transaction.
    frame.clear();
    frame.push_back(static_cast<uchar>(padded - 1));
    frame.insert(frame.end(), data, data + len);
    frame.insert(frame.end(), static_cast<size_t>(padded - len), 0xFF);
    frame.push_back(XorOf(frame));
    if (!Send(frame.data(), static_cast<int>(frame.size())))
        return BLStatus::Fail;

    Sleep::pause(delayMs);
    const bool gotData = ReadOne(&b);
    const bool dataAcked = StepAnswer(gotData && b != kIdleBus, b);
    if (!gotData)
        return BLStatus::Fail;
    LogInfo(QStringLiteral("[IIC_BLProtocol::BL_WRITE]:The return value of the Writedata_CMD is 0x%1").arg(Hex2(b)));
    return dataAcked ? BLStatus::Ok : BLStatus::Fail;
}

uchar IIC_BLProtocol::BL_CheckReadable() { return CheckReadableByRead(); }

uchar IIC_BLProtocol::BL_WriteBlock(uint address, int len, const uchar* data)
{
    return WriteBlockByWrite(address, len, data);
}

uchar IIC_BLProtocol::BL_ReadBlock(uint address, int len, uchar* buf) { return ReadBlockByRead(address, len, buf); }

uchar IIC_BLProtocol::BL_JumpToRun(uint address)
{
    if (!transport)
        return BLStatus::Fail;
    if (!EnsureInStep())
        return BLStatus::Fail;
    const uchar cmd[2] = {0x21, 0xDE};
    if (!Send(cmd, 2))
        return BLStatus::Fail;
    uchar b = 0;
    const bool came = ReadOne(&b);
    const bool cmdAcked = StepAnswer(came && b != kIdleBus, b, RefusedFrame::Address());
    if (!came)
        return BLStatus::Fail;
    LogInfo(QStringLiteral("[IIC_BLProtocol::BL_JumpToRun]:The return value of the GO_CMD is 0x%1").arg(Hex2(b)));
    if (!cmdAcked)
        return BLStatus::Fail;
    std::vector<uchar> frame;
    AppendAddressWithXor(frame, address);
    for (uchar c : frame) {
        if (!SendByte(c))
            return BLStatus::Fail;
    }
    if (!ReadOne(&b))
        return BLStatus::Fail;
    LogInfo(QStringLiteral("[IIC_BLProtocol::BL_JumpToRun]:The return value of the Address_CMD is 0x%1")
                .arg(Hex2(b)));
    return b == ACK ? BLStatus::Ok : BLStatus::Fail;
}

void IIC_BLProtocol::SetDownloadSize(int bytes) { StoreDownloadSize(bytes); }
void IIC_BLProtocol::SetUploadSize(int bytes) { StoreUploadSize(bytes); }

// ---- protection and reset ----

uchar IIC_BLProtocol::TwoAckCommand(uchar code, int pauseMs)
{
    if (!transport)
        return BLStatus::Fail;
    ClearLink();
    if (!StartCommandSplit(code))
        return BLStatus::Fail;
    Sleep::pause(pauseMs);
    return ReadAck() ? BLStatus::Ok : BLStatus::Fail;
}

uchar IIC_BLProtocol::BL_ReadoutUnprotect() { return TwoAckCommand(0x92, 15); }
uchar IIC_BLProtocol::BL_ReadoutProtect() { return TwoAckCommand(0x82, 0); }
uchar IIC_BLProtocol::BL_WriteUnprotect() { return TwoAckCommand(0x73, 0); }

uchar IIC_BLProtocol::BL_Reset()
{
    if (!transport)
        return BLStatus::Fail;
    ClearLink();
    return StartCommandSplit(0x22) ? BLStatus::Ok : BLStatus::Fail;
}

uchar IIC_BLProtocol::BL_WriteUnprotectCNVM() { return Unavailable(QStringLiteral("CNVM write unprotect")); }
uchar IIC_BLProtocol::BL_WriteProtect(int, const uchar*) { return Unavailable(QStringLiteral("Write protection")); }
uchar IIC_BLProtocol::BL_WriteProtectCNVM(int, const uchar*)
{
    return Unavailable(QStringLiteral("CNVM write protection"));
}

// ---- erase ----

uchar IIC_BLProtocol::EraseCommand(int count, const quint16* pages)
{
    if (!transport || count < 0 || count > kMaxCount || (count > 0 && !pages))
        return BLStatus::Fail;
    for (int i = 0; i < count; ++i) {
        if (pages[i] > 0xFF)
            return BLStatus::Fail;  // the command carries 8-bit page numbers only
    }
    if (!StartCommandSplit(0x43))
        return BLStatus::Fail;
    std::vector<uchar> bytes;
    if (count == 0) {
        bytes = {0xFF, 0x00};
    } else {
        bytes.push_back(static_cast<uchar>(count - 1));
        for (int i = count - 1; i >= 0; --i)
            bytes.push_back(static_cast<uchar>(pages[i]));
        bytes.push_back(XorOf(bytes));
    }
    for (uchar c : bytes) {
        if (!SendByte(c))
            return BLStatus::Fail;
    }
    return ReadAck() ? BLStatus::Ok : BLStatus::Fail;
}

uchar IIC_BLProtocol::ExtendedEraseSpecial(quint16 code)
{
    if (!transport || code < 0xFFFD)
        return BLStatus::Fail;
    if (!StartCommandSplit(0x44))
        return BLStatus::Fail;
    const uchar hi = static_cast<uchar>(code >> 8);
    const uchar lo = static_cast<uchar>(code);
    const uchar frame[3] = {hi, lo, static_cast<uchar>(hi ^ lo)};
    if (!Send(frame, 3))
        return BLStatus::Fail;
    Sleep::pause(200);
    return ReadAck() ? BLStatus::Ok : BLStatus::Fail;
}

uchar IIC_BLProtocol::ExtendedErasePages(int count, const quint16* pages)
{
    if (!transport || count < 1 || count > kMaxExtendedPages || !pages || !Fits(2 * count + 1, "ExtendedErasePages"))
        return BLStatus::Fail;
    if (!StartCommandSplit(0x44))
        return BLStatus::Fail;
    const int n1 = count - 1;
    const uchar head[3] = {static_cast<uchar>(n1 >> 8), static_cast<uchar>(n1),
                           static_cast<uchar>((n1 >> 8) ^ (n1 & 0xFF))};
    // The count is acknowledged on its own before the pages follow.
    if (!Send(head, 3) || !ReadAck())
        return BLStatus::Fail;
    std::vector<uchar> list;
    list.reserve(static_cast<size_t>(count) * 2 + 1);
    for (int i = 0; i < count; ++i) {
        list.push_back(static_cast<uchar>(pages[i] >> 8));
        list.push_back(static_cast<uchar>(pages[i]));
    }
    list.push_back(XorOf(list));
    if (!Send(list.data(), static_cast<int>(list.size())))
        return BLStatus::Fail;
    return ReadAck() ? BLStatus::Ok : BLStatus::Fail;
}

uchar IIC_BLProtocol::BL_MassErase(int seriesCode)
{
    if (UsesLegacyErase(seriesCode))
        return EraseCommand(0, nullptr);
    return ExtendedEraseSpecial(0xFFFF);
}

uchar IIC_BLProtocol::BL_EraseBank0(int) { return ExtendedEraseSpecial(0xFFFE); }
uchar IIC_BLProtocol::BL_EraseBank1(int) { return ExtendedEraseSpecial(0xFFFD); }

uchar IIC_BLProtocol::BL_ErasePage(uint, int page, int seriesCode)
{
    const bool legacy = UsesLegacyErase(seriesCode);
    quint16 p = 0;
    if (!ErasePageNumber(page, legacy, "IIC_BLProtocol", &p))
        return BLStatus::Fail;
    return legacy ? EraseCommand(1, &p) : ExtendedErasePages(1, &p);
}

// ---- raw exchange ----

int IIC_BLProtocol::SendAndReceive(const uchar* bytes, int count, uchar* reply, int* replyCount)
{
    if (!transport || !replyCount || !bytes || count < 1 || count > kMaxRaw)
        return BLStatus::Fail;
    const int want = *replyCount;
    if (want < 0 || want > kMaxRaw || (want > 0 && !reply))
        return BLStatus::Fail;
    if (!Fits(std::max(count, want), "SendAndReceive") || !Send(bytes, count))
        return BLStatus::Fail;
    uchar buffer[kMaxRaw];
    const int got = want > 0 ? transport->Read(want, buffer) : 0;
    const int n = std::clamp(got, 0, want);
    *replyCount = n;
    if (n < 1)
        return 0;
    std::memcpy(reply, buffer, static_cast<size_t>(n));
    return 1;
}
