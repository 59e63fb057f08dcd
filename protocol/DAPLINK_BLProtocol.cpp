#include "protocol/DAPLINK_BLProtocol.h"

#include "link/COMInterface.h"
#include "platform/Log.h"
#include "platform/Sleep.h"
#include "protocol/BootFrames.h"
#include "protocol/ProtocolGlobals.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

constexpr int kSyncAttempts = 11;
constexpr int kProbeAttempts = 10;
constexpr int kEraseAttempts = 3;
constexpr int kAckScan = 10;          // bytes looked at for the loader's ACK
constexpr int kGoSkipLimit = 10;      // stray bytes that make the go fail
constexpr int kMaxFrameSize = 0xFF00; // frame size / 256 travels in one byte
constexpr uint kMax24 = 0x1000000u;   // the loader's frames carry 24-bit addresses and lengths

void put24(std::vector<uchar>& f, uint v)
{
    f.push_back(static_cast<uchar>(v));
    f.push_back(static_cast<uchar>(v >> 8));
    f.push_back(static_cast<uchar>(v >> 16));
}

void logLoaderError(const QString& line) { Log::error(line); }

} // namespace

DAPLINK_BLProtocol::DAPLINK_BLProtocol(int) : UART_BLProtocol(InterfaceKind::Serial) {}

int DAPLINK_BLProtocol::EraseWaitMs(quint64 sectors)
{
    // At most 0xFFFF sectors travel in one frame.
    return ChipWorkMs + static_cast<int>(std::min<quint64>(sectors, 0xFFFF)) * EraseMsPerSector;
}

int DAPLINK_BLProtocol::DigestWaitMs(quint64 bytes)
{
    // Every 64 KB begun counts; the frame carries at most 24 bits of length.
    const quint64 blocks = (std::min<quint64>(bytes, kMax24) + 0xFFFF) / 0x10000;
    return ChipWorkMs + static_cast<int>(blocks) * DigestMsPer64K;
}

DAPLINK_BLProtocol::~DAPLINK_BLProtocol() = default;

uchar DAPLINK_BLProtocol::BL_Connect()
{
    if (!transport)
        return BLStatus::Fail;
    uchar result = BLStatus::SyncNoAnswer;
    for (int attempt = 0; attempt < kSyncAttempts; ++attempt) {
        SetLinkTimeOut(transport->timeoutMs);
        ClearLink();
        const uchar sync = SYNC;
        SendFrame(&sync, 1);
        uchar b = 0;
        if (!ReadOne(&b)) {
            result = BLStatus::SyncNoAnswer;
        } else if (b == ACK || b == NACK) {
            return BLStatus::Ok;
        } else if (b == 0x00) {
            uchar next = 0;
            if (ReadOne(&next) && (next == ACK || next == NACK))
                return BLStatus::Ok;
            result = BLStatus::SyncUnexpected;
        } else {
            result = BLStatus::SyncUnexpected;
        }
    }
    return result;
}

uchar DAPLINK_BLProtocol::BL_WRITE(uint address, int len, const uchar* data, int delayMs)
{
    return WriteExchange(address, len, data, delayMs, true);
}

uchar DAPLINK_BLProtocol::BL_JumpToRun(uint)
{
    if (!transport)
        return BLStatus::Fail;
    int skipped = 0;
    // Waits for ACK, skipping stray bytes. Silence counts as acknowledged (the
    // loader may already own the line); a refusal does not.
    enum Wait { Acked, Silent, Refused };
    auto waitAck = [&]() {
        uchar b = 0;
        bool any = false;
        while (ReadOne(&b)) {
            any = true;
            if (b == ACK)
                return Acked;
            if (b == NACK)
                return Refused;
            if (++skipped >= kGoSkipLimit)
                return Refused;
        }
        return any ? Acked : Silent;
    };
    ClearLink();
    const uchar cmd[2] = {0x21, 0xDE};
    SendFrame(cmd, 2);
    // The boot loader must at least take the command.
    const Wait first = waitAck();
    if (first != Acked)
        return BLStatus::Fail;
    const std::array<uchar, 5> a = AddressWithXor(LoaderAddress);
    SendFrame(a.data(), 5);
    return waitAck() == Refused ? BLStatus::Fail : BLStatus::Ok;
}

bool DAPLINK_BLProtocol::Probe()
{
    if (!ReopenPort(115200))
        return false;
    for (int attempt = 0; attempt < kProbeAttempts; ++attempt) {
        SetLinkTimeOut(ProbeTimeoutMs);
        ClearLink();
        const uchar u = 0x75;
        SendFrame(&u, 1);
        uchar b = 0;
        bool ok = false;
        if (ReadOne(&b)) {
            if (b == ACK || b == NACK)
                ok = true;
            else if (b == 0x00 && ReadOne(&b) && b == ACK)
                ok = true;
        }
        if (ok) {
            SetLinkTimeOut(transport->timeoutMs);
            return true;
        }
    }
    SetLinkTimeOut(transport ? transport->timeoutMs : LoaderTimeoutMs);
    return false;
}

bool DAPLINK_BLProtocol::CommandAck(const uchar* frame, int count, int pauseMs)
{
    if (!SendFrame(frame, count))
        return false;
    if (pauseMs > 0)
        Sleep::pause(pauseMs);
    uchar b = 0;
    for (int i = 0; i < kAckScan; ++i) {
        if (!ReadOne(&b))
            return false;
        if (b == XACK)
            return true;
    }
    return false;
}

bool DAPLINK_BLProtocol::EraseRange(uint address, uint length)
{
    if (!transport)
        return false;
    if (length == 0)
        return true;
    // Every sector the range touches, the one it starts in included.
    const quint64 start = quint64(address) / SectorSize * SectorSize;
    const quint64 end = (quint64(address) + length + SectorSize - 1) / SectorSize * SectorSize;
    const quint64 sectors = (end - start) / SectorSize;
    // The frame carries the low 24 bits of the start: a range that leaves its
    // 16 MB block, or more sectors than 16 bits count, would erase elsewhere.
    if ((start >> 24) != ((end - 1) >> 24) || sectors > 0xFFFF) {
        logLoaderError(QStringLiteral("[DAPLINK_BLProtocol::EraseRange]:Range 0x%1 + 0x%2 does not fit one frame")
                           .arg(address, 8, 16, QLatin1Char('0'))
                           .arg(length, 0, 16));
        return false;
    }
    std::vector<uchar> frame{0x17, 0x00};
    put24(frame, static_cast<uint>(start));
    frame.push_back(static_cast<uchar>(sectors));
    frame.push_back(static_cast<uchar>(sectors >> 8));
    SetLinkTimeOut(EraseWaitMs(sectors));
    bool ok = false;
    for (int attempt = 0; attempt < kEraseAttempts && !ok; ++attempt)
        ok = CommandAck(frame.data(), static_cast<int>(frame.size()), 0);
    SetLinkTimeOut(transport->timeoutMs);
    return ok;
}

bool DAPLINK_BLProtocol::SendBaudRate(int baud)
{
    if (!transport || baud <= 0)
        return false;
    const uint b = static_cast<uint>(baud);
    const uchar frame[5] = {0x05, static_cast<uchar>(b), static_cast<uchar>(b >> 8), static_cast<uchar>(b >> 16),
                            static_cast<uchar>(b >> 24)};
    return CommandAck(frame, 5, 0);
}

bool DAPLINK_BLProtocol::SendFrameSize()
{
    if (!transport || m_frameSize < 256 || m_frameSize > kMaxFrameSize || m_frameSize % 256 != 0) {
        logLoaderError(QStringLiteral("[DAPLINK_BLProtocol::SendFrameSize]:Frame size %1 is not 256 * (1..%2)")
                           .arg(m_frameSize)
                           .arg(kMaxFrameSize / 256));
        return false;
    }
    const uchar frame[2] = {0x07, static_cast<uchar>(m_frameSize / 256)};
    return CommandAck(frame, 2, 50);
}

bool DAPLINK_BLProtocol::ReopenPort(int baud)
{
    if (!transport)
        return false;
    if (transport->openFlag)
        transport->Close();
    QString port;
    if (auto* com = dynamic_cast<COMInterface*>(transport))
        port = com->portName();
    transport->SetSerialParams(port, baud, 8, 0, 1.0f, LoaderTimeoutMs);
    transport->timeoutMs = LoaderTimeoutMs;
    const bool opened = transport->Open();
    Sleep::pause(100);
    return opened;
}

bool DAPLINK_BLProtocol::ReopenAtBaud(int baud)
{
    const bool ok = ReopenPort(baud);
    m_sequence = 1;
    return ok;
}

int DAPLINK_BLProtocol::SendBlocks(const uchar* data, int length, bool useFrameSize, uint address)
{
    const int n = useFrameSize ? m_frameSize : 128;
    if (length == 0)
        return 0;
    if (!transport || !data || length < 0 || n <= 0 || n > kMaxFrameSize || length > n) {
        logLoaderError(QStringLiteral("[DAPLINK_BLProtocol::SendBlocks]:%1 bytes do not fit a block of %2")
                           .arg(length)
                           .arg(n));
        return -1;
    }
    std::vector<uchar> block(static_cast<size_t>(n) + 8, 0xFF);
    block[0] = useFrameSize ? BlockFrame : BlockSmall;
    block[1] = m_sequence;
    block[2] = static_cast<uchar>(m_sequence ^ 0xFF);
    block[3] = static_cast<uchar>(address);
    block[4] = static_cast<uchar>(address >> 8);
    block[5] = static_cast<uchar>(address >> 16);
    block[6] = static_cast<uchar>(address >> 24);
    std::memcpy(block.data() + 7, data, static_cast<size_t>(length));
    uchar sum = 0;
    for (int i = 3; i < n + 7; ++i)
        sum = static_cast<uchar>(sum + block[static_cast<size_t>(i)]);
    block[static_cast<size_t>(n) + 7] = sum;

    for (int send = 0; send < MaxSends; ++send) {
        // A block cut short leaves the loader mid-frame: no resend can repair that.
        if (transport->Write(n + 8, block.data()) != n + 8)
            return -1;
        uchar b = 0;
        if (!ReadOne(&b))
            continue;
        if (b == XACK) {
            ++m_sequence;
            return 0;
        }
        if (b == XCAN) {
            const uchar ack = XACK;
            SendFrame(&ack, 1);
            ClearLink();
            return -2;
        }
    }
    const uchar cancel[3] = {XCAN, XCAN, XCAN};
    SendFrame(cancel, 3);
    ClearLink();
    return -3;
}

bool DAPLINK_BLProtocol::SendEndOfTransfer()
{
    if (!transport)
        return false;
    for (int attempt = 0; attempt < MaxSends; ++attempt) {
        const uchar eot = XEOT;
        SendFrame(&eot, 1);
        Sleep::pause(50);
        uchar b = 0;
        if (ReadOne(&b) && b == XACK)
            return true;
    }
    return false;
}

bool DAPLINK_BLProtocol::ReadDigest(uchar* buf, int count, uint address, uint length)
{
    if (!buf || count <= 0)
        return false;
    // Stale bytes must never pass for a digest.
    std::memset(buf, 0, static_cast<size_t>(count));
    const quint64 rounded = (quint64(length) + 3) / 4 * 4;
    if (!transport || rounded >= kMax24) {
        logLoaderError(
            QStringLiteral("[DAPLINK_BLProtocol::ReadDigest]:Length %1 does not fit the digest frame").arg(length));
        return false;
    }
    std::vector<uchar> frame{0x21};
    put24(frame, address);
    put24(frame, static_cast<uint>(rounded));
    frame.push_back(0x02);
    if (!SendFrame(frame.data(), static_cast<int>(frame.size())))
        return false;
    Sleep::pause(40);
    SetLinkTimeOut(DigestWaitMs(rounded));
    const int got = ReadInto(buf, count);
    SetLinkTimeOut(transport->timeoutMs);
    if (got != count) {
        logLoaderError(
            QStringLiteral("[DAPLINK_BLProtocol::ReadDigest]:%1 of %2 digest bytes came").arg(got).arg(count));
        std::memset(buf, 0, static_cast<size_t>(count));
        return false;
    }
    return true;
}

int DAPLINK_BLProtocol::SendVerifyResult(uchar ok)
{
    if (!transport)
        return -1;
    const uchar frame[2] = {0x22, ok};
    return transport->Write(2, frame);
}
