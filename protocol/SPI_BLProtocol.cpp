/*
 * Speaks the boot loader's command protocol over SPI through a USB adapter. SendFrame opens a
 * command with the start byte, the code and its complement; Ack then polls for the loader's status
 * byte and answers an ACK with one of its own before the next part is sent. Most commands are
 * chains of these steps that stop at the first failure. m_lastNack keeps apart a refusal and a
 * missing answer, which BL_READ needs for its result. BL_GetCommand has to run before
 * BL_CheckEraseCommand, which searches the list it stored.
 */
#include "protocol/SPI_BLProtocol.h"

#include "protocol/BootFrames.h"

#include "link/QzUSBAdapter2SPI_Interface.h"
#include "platform/Log.h"
#include "platform/Sleep.h"
#include "protocol/ProtocolGlobals.h"

#include <chrono>
#include <cstring>

namespace {

constexpr int kIdBytes = 8;
constexpr int kMaxPages = 0xFFF0;  // a larger N - 1 would read as a special erase code
constexpr int kSettleMs = 200;

using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

} // namespace

SPI_BLProtocol::SPI_BLProtocol(int interfaceKind)
{
    if (interfaceKind == InterfaceKind::UsbAdapter)
        transport = new QzUSBAdapter2SPI_Interface();
    downloadSize = 240;
    uploadSize = 240;
}

SPI_BLProtocol::~SPI_BLProtocol() = default;


void SPI_BLProtocol::SetTimeOut(int milliseconds)
{
    // The adapter takes whole seconds and the division drops the rest: 2500 ms becomes 2. Without
    // an SPI adapter the call does nothing.
    if (auto* spi = dynamic_cast<QzUSBAdapter2SPI_Interface*>(transport))
        spi->SetTimeOutSeconds(milliseconds / 1000);
}

// ---- link steps ----

bool SPI_BLProtocol::WriteAll(const uchar* bytes, int n)
{
    // A short write counts as a failure, and so does a missing transport, so callers need no null
    // check of their own.
    return transport && transport->Write(n, bytes) == n;
}

bool SPI_BLProtocol::ReadAll(uchar* bytes, int n)
{
    return transport && transport->Read(n, bytes) == n;
}

bool SPI_BLProtocol::SendFrame(uchar code)
{
    // Commands start here, so a link that fell out of step is dealt with before new bytes go out.
    // BL_Connect writes its lone start byte through WriteAll and does not pass this check.
    if (!EnsureInStep())
        return false;
    const uchar frame[3] = {START, code, static_cast<uchar>(code ^ 0xFF)};
    return WriteAll(frame, 3);
}

// Polls one byte at a time until ACK, NACK or the deadline; empty reads and other byte values are
// skipped. A NACK sets m_lastNack and is not a line fault, since the loader did answer. A read
// error or running out of time is one, and m_lastNack then stays false.
bool SPI_BLProtocol::WaitAck(int ms)
{
    m_lastNack = false;
    if (!transport)
        return false;
    const auto start = Clock::now();
    while (msSince(start) < ms) {
        uchar b = 0;
        const int n = transport->Read(1, &b);
        if (n < 0) {
            NoteLineFault();
            return false;  // the adapter is gone: no point polling on
        }
        if (n == 1) {
            if (b == ACK)
                return true;
            if (b == NACK) {
                m_lastNack = true;
                return false;
            }
        }
    }
    // The loader may still be busy with the command, or waiting for more.
    NoteLineFault();
    return false;
}

bool SPI_BLProtocol::Acknowledge()
{
    const uchar ack = ACK;
    return WriteAll(&ack, 1);
}

// Zero or a negative time selects the default timeout. The host's own ACK goes out only after the
// loader's, never after a NACK, and failing to send it fails the step.
bool SPI_BLProtocol::Ack(int ms)
{
    return WaitAck(ms > 0 ? ms : m_ackTimeOutMs) && Acknowledge();
}

bool SPI_BLProtocol::SendAddress(uint address)
{
    const std::array<uchar, 5> a = AddressWithXor(address);
    return WriteAll(a.data(), 5);
}

// ---- synchronisation and identification ----

uchar SPI_BLProtocol::BL_Connect()
{
    if (!transport)
        return BLStatus::Fail;
    const uchar start = START;
    if (!WriteAll(&start, 1))
        return BLStatus::Fail;
    const auto t0 = Clock::now();
    while (msSince(t0) < m_ackTimeOutMs) {
        uchar b = 0;
        const int n = transport->Read(1, &b);
        if (n < 0)
            return BLStatus::Fail;
        // The loader's ACK must be acknowledged, as in Ack, before the link counts as connected.
        // Other bytes are ignored and polling goes on until the timeout.
        if (n == 1 && b == ACK) {
            if (!Acknowledge())
                return BLStatus::Fail;
            Sleep::pause(kSettleMs);
            return BLStatus::Ok;
        }
        if (n == 1 && b == NACK) {
            // Already synchronised: the start byte was taken as part of a frame.
            Sleep::pause(kSettleMs);
            return BLStatus::Ok;
        }
        Sleep::pause(1);
    }
    return BLStatus::Fail;
}

uchar SPI_BLProtocol::BL_GetCommand()
{
    if (!SendFrame(0x00) || !Ack())
        return BLStatus::Fail;
    uchar head[3] = {0, 0, 0};  // dummy, N, version
    if (!ReadAll(head, 3))
        return BLStatus::Fail;
    m_version = head[2];
    // The second header byte gives the number of command codes that follow. Zero is accepted and
    // leaves an empty list, which BL_CheckEraseCommand reports as a failure.
    std::vector<uchar> codes(head[1]);
    if (!codes.empty() && !ReadAll(codes.data(), static_cast<int>(codes.size())))
        return BLStatus::Fail;
    // The old list is replaced only when the codes were read in full, but before the closing ACK,
    // so a failure there still leaves the new list in place.
    m_commands = std::move(codes);
    return Ack() ? BLStatus::Ok : BLStatus::Fail;
}

uchar SPI_BLProtocol::BL_CheckEraseCommand()
{
    // There are three results: Fail when no list is stored, 1 when either erase code is in it, and
    // 0 when neither is. Here 0 is a negative answer, not a success status.
    if (m_commands.empty())
        return BLStatus::Fail;
    for (uchar c : m_commands) {
        if (c == 0x43 || c == 0x44)
            return 1;
    }
    return 0;
}

uchar SPI_BLProtocol::BL_GetID(uchar* id)
{
    if (!id || !SendFrame(0x06) || !Ack())
        return BLStatus::Fail;
    uchar head[2] = {0, 0};  // dummy, N
    if (!ReadAll(head, 2))
        return BLStatus::Fail;
    const int n = head[1];
    // Checked before the read because the local buffer holds eight bytes. The caller's id needs
    // the same room, as the number of bytes copied is not reported back.
    if (n > kIdBytes) {
        LogError(QStringLiteral("[SPI_BLProtocol::BL_GetID]:The chip announced %1 ID bytes, more than %2")
                     .arg(n)
                     .arg(kIdBytes));
        return BLStatus::Fail;
    }
    uchar bytes[kIdBytes];
    if (n > 0 && !ReadAll(bytes, n))
        return BLStatus::Fail;
    if (!Ack())
        return BLStatus::Fail;
    // Copied after the closing ACK, so a failed command leaves id unchanged.
    std::memcpy(id, bytes, static_cast<size_t>(n));
    return BLStatus::Ok;
}

// ---- protection ----

uchar SPI_BLProtocol::TwoAckCommand(uchar code, int secondAckMs)
{
    // The first ACK accepts the command and the second reports its outcome, with a timeout of its
    // own; 0 means the default one.
    if (!SendFrame(code) || !Ack() || !Ack(secondAckMs))
        return BLStatus::Fail;
    return BLStatus::Ok;
}

uchar SPI_BLProtocol::BL_ReadoutUnprotect() { return TwoAckCommand(0x92, kLongAckTimeOutMs); }
uchar SPI_BLProtocol::BL_ReadoutProtect() { return TwoAckCommand(0x82, 0); }
uchar SPI_BLProtocol::BL_WriteUnprotect() { return TwoAckCommand(0x73, 0); }

uchar SPI_BLProtocol::BL_WriteProtect(int count, const uchar* sectors)
{
    // The count goes out as one byte: more than 255 sectors would be cut to
    // another list, so it is refused.
    if (count < 1 || count > 255 || !sectors)
        return BLStatus::Fail;
    if (!SendFrame(0x63) || !Ack())
        return BLStatus::Fail;
    std::vector<uchar> frame;
    frame.reserve(static_cast<size_t>(count) + 2);
    // The frame is N - 1, the sector numbers and the XOR of all of them. Sectors 2 and 5 give 01
    // 02 05 06.
    frame.push_back(static_cast<uchar>(count - 1));
    frame.insert(frame.end(), sectors, sectors + count);
    uchar x = 0;
    for (uchar c : frame)
        x ^= c;
    frame.push_back(x);
    if (!WriteAll(frame.data(), static_cast<int>(frame.size())))
        return BLStatus::Fail;
    return Ack() ? BLStatus::Ok : BLStatus::Fail;
}

// ---- erase ----

uchar SPI_BLProtocol::ExtendedErase(quint16 code, const quint16* pages)
{
    // Values from 0xFFFA up are erase codes and need no page list. Values from 1 to 0xFFF0 are
    // page counts, and those in between are refused before anything is sent.
    const bool special = code >= 0xFFFA;
    if (!special && (code < 1 || code > kMaxPages || !pages))
        return BLStatus::Fail;
    if (!SendFrame(0x44) || !Ack())
        return BLStatus::Fail;
    if (special) {
        const uchar hi = static_cast<uchar>(code >> 8);
        const uchar lo = static_cast<uchar>(code);
        // With two bytes the XOR is simply one against the other: 0xFFFC goes out as FF FC 03. The
        // long timeout applies because these codes erase whole memory areas.
        const uchar frame[3] = {hi, lo, static_cast<uchar>(hi ^ lo)};
        if (!WriteAll(frame, 3))
            return BLStatus::Fail;
        return Ack(kLongAckTimeOutMs) ? BLStatus::Ok : BLStatus::Fail;
    }
    // The list starts with N - 1 and each page number follows high byte first. Page 3 alone gives
    // 00 00 00 03 and the XOR 03.
    const int n1 = code - 1;
    std::vector<uchar> frame;
    frame.reserve(static_cast<size_t>(code) * 2 + 3);
    frame.push_back(static_cast<uchar>(n1 >> 8));
    frame.push_back(static_cast<uchar>(n1));
    for (int i = 0; i < code; ++i) {
        frame.push_back(static_cast<uchar>(pages[i] >> 8));
        frame.push_back(static_cast<uchar>(pages[i]));
    }
    uchar x = 0;
    for (uchar c : frame)
        x ^= c;
    frame.push_back(x);
    if (!WriteAll(frame.data(), static_cast<int>(frame.size())))
        return BLStatus::Fail;
    return Ack() ? BLStatus::Ok : BLStatus::Fail;
}

uchar SPI_BLProtocol::BL_MassErase(int) { return ExtendedErase(0xFFFF, nullptr); }
uchar SPI_BLProtocol::BL_EraseFullRRAM(int) { return ExtendedErase(0xFFFC, nullptr); }
uchar SPI_BLProtocol::BL_EraseAllFlash(int) { return ExtendedErase(0xFFFB, nullptr); }
uchar SPI_BLProtocol::BL_EraseBank0(int) { return ExtendedErase(0xFFFE, nullptr); }
uchar SPI_BLProtocol::BL_EraseBank1(int) { return ExtendedErase(0xFFFD, nullptr); }
uchar SPI_BLProtocol::BL_EraseDFlash(int) { return ExtendedErase(0xFFFA, nullptr); }

uchar SPI_BLProtocol::BL_ErasePage(uint, int page, int)
{
    quint16 p = 0;
    // A page number that cannot be converted stops the call before any byte reaches the loader.
    if (!ErasePageNumber(page, false, "SPI_BLProtocol", &p))
        return BLStatus::Fail;
    return ExtendedErase(1, &p);
}

// ---- memory ----

uchar SPI_BLProtocol::BL_READ(uint address, int len, uchar* buf)
{
    if (len < 1 || len > kMaxTransfer || !buf)
        return BLStatus::Fail;
    // Polls skip what is neither ACK nor NACK: a step fails on a NACK or on
    // no status at all.
    const auto fault = [this](const char* step) {
        NoteReadFault(QString::fromLatin1(step), m_lastNack, NACK);
        return BLStatus::Fail;
    };
    // SendFrame can fail before WaitAck has reset the flag; a NACK left from an earlier command
    // would then be reported for this one.
    m_lastNack = false;
    if (!SendFrame(0x11))
        return fault("Read Memory");
    // Only a NACK to the command code itself means that reading is refused. A NACK to the address
    // or the length is a fault like any other.
    if (!Ack())
        return m_lastNack ? BLStatus::ReadRefused : fault("Read Memory");
    if (!SendAddress(address) || !Ack())
        return fault("the address of Read Memory");
    // The length is sent as len - 1 with its complement: 16 bytes give 0F F0.
    const uchar count[2] = {static_cast<uchar>(len - 1), static_cast<uchar>((len - 1) ^ 0xFF)};
    if (!WriteAll(count, 2) || !Ack())
        return fault("the length of Read Memory");
    // The loader sends one filler byte before the data; left unread, it would shift the contents
    // of buf by one.
    uchar dummy = 0;
    if (!ReadAll(&dummy, 1) || !ReadAll(buf, len)) {
        NoteReadFault(QStringLiteral("fewer than the %1 data bytes of Read Memory").arg(len));
        return BLStatus::Fail;
    }
    return Ack() ? BLStatus::Ok : fault("the data of Read Memory");
}

uchar SPI_BLProtocol::BL_WRITE(uint address, int len, const uchar* data, int delayMs)
{
    if (len < 1 || len > kMaxTransfer || !data)
        return BLStatus::Fail;
    if (!SendFrame(0x31) || !Ack() || !SendAddress(address) || !Ack())
        return BLStatus::Fail;
    // The frame is len - 1, the data and the XOR over both, so AA BB is sent as 01 AA BB 10. The
    // length is not rounded up and no padding is added, unlike in the LIN protocol.
    std::vector<uchar> frame;
    frame.reserve(static_cast<size_t>(len) + 2);
    frame.push_back(static_cast<uchar>(len - 1));
    frame.insert(frame.end(), data, data + len);
    uchar x = 0;
    for (uchar c : frame)
        x ^= c;
    frame.push_back(x);
    if (!WriteAll(frame.data(), static_cast<int>(frame.size())))
        return BLStatus::Fail;
    // The pause comes before the first status poll, giving the chip time to program undisturbed.
    if (delayMs > 0)
        Sleep::pause(delayMs);
    return Ack() ? BLStatus::Ok : BLStatus::Fail;
}

uchar SPI_BLProtocol::BL_CheckReadable() { return CheckReadableByRead(); }

TrialRead SPI_BLProtocol::BL_TrialRead(QString* what) { return TrialReadInStep(what); }

uchar SPI_BLProtocol::BL_Resynchronise()
{
    // The start byte again: its polls clock out what the slave still had to
    // say, and a loader in step refuses the lone start byte (NACK).
    if (BL_Connect() == BLStatus::Ok) {
        NoteInStep();
        return BLStatus::Ok;
    }
    NoteReadFault(QStringLiteral("no answer to the start byte 0x5A"));
    return BLStatus::Fail;
}

uchar SPI_BLProtocol::BL_WriteBlock(uint address, int len, const uchar* data)
{
    return WriteBlockByWrite(address, len, data);
}

uchar SPI_BLProtocol::BL_ReadBlock(uint address, int len, uchar* buf) { return ReadBlockByRead(address, len, buf); }

uchar SPI_BLProtocol::BL_JumpToRun(uint address)
{
    // Three ACKs are needed: for the code, for the address and one more before the jump counts as
    // done.
    if (!SendFrame(0x21) || !Ack() || !SendAddress(address) || !Ack() || !Ack())
        return BLStatus::Fail;
    return BLStatus::Ok;
}
