#include "protocol/CAN_BLProtocol.h"

#include "link/QzUSBAdapter2CAN_Interface.h"
#include "platform/Log.h"
#include "platform/Sleep.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

namespace {

constexpr int kIdBytes = 8;
constexpr int kConnectAttempts = 11;
constexpr int kSettleMs = 200;
// Answer frames dropped before a resynchronisation: those of one read at most.
constexpr int kMaxLateAnswers = 64;

using Clock = std::chrono::steady_clock;

void putAddress(uchar* at, uint address)
{
    at[0] = static_cast<uchar>(address >> 24);
    at[1] = static_cast<uchar>(address >> 16);
    at[2] = static_cast<uchar>(address >> 8);
    at[3] = static_cast<uchar>(address);
}

} // namespace

CAN_BLProtocol::CAN_BLProtocol(int)
{
    transport = new QzUSBAdapter2CAN_Interface();
    downloadSize = 240;
    uploadSize = 240;
}

CAN_BLProtocol::~CAN_BLProtocol() = default;


QzUSBAdapter2CAN_Interface* CAN_BLProtocol::Can() const
{
    return dynamic_cast<QzUSBAdapter2CAN_Interface*>(transport);
}

uchar CAN_BLProtocol::RateCode(int bitRate)
{
    switch (bitRate) {
    case 125000:
        return 1;
    case 250000:
        return 2;
    case 500000:
        return 3;
    case 1000000:
        return 4;
    default:
        return 0;
    }
}

bool CAN_BLProtocol::Send(uchar identifier, const uchar* data, int len)
{
    QzUSBAdapter2CAN_Interface* can = Can();
    if (!can)
        return false;
    can->SetIdentifier(identifier);
    return can->Write(len, data) == 0;
}

uchar CAN_BLProtocol::ReadAnswer()
{
    uchar b = 0;
    return ReadAnswer(&b) ? b : 0;
}

bool CAN_BLProtocol::ReadAnswer(uchar* b)
{
    *b = 0;
    return transport && transport->Read(1, b) == 1;
}

bool CAN_BLProtocol::ReadFrame(uchar* buf, int len)
{
    if (transport && transport->Read(len, buf) == len)
        return true;
    NoteLineFault();
    return false;
}

bool CAN_BLProtocol::StartCommand(uchar identifier, const uchar* data, int len)
{
    return EnsureInStep() && Send(identifier, data, len);
}

uchar CAN_BLProtocol::StepReply(const std::vector<uchar>& filler)
{
    uchar b = 0;
    const bool came = ReadAnswer(&b);
    StepAnswer(came, b, filler);
    return b;
}

uchar CAN_BLProtocol::FinalAnswers(int acksSoFar)
{
    if (!transport)
        return BLStatus::Fail;
    // Each read waits up to the link's time-out: an erase of a large flash
    // may take most of the reads. Only a boot loader that never took the
    // command at all ends the wait early, so a dead line fails in one read.
    int acks = acksSoFar;
    for (int read = 0; read < kFinalAnswerReads; ++read) {
        uchar b = 0;
        const bool came = transport->Read(1, &b) == 1;
        if (!came && acks == 0)
            break;
        if (!came)
            continue;
        if (b == NACK)
            return BLStatus::Fail;
        if (b == ACK && ++acks >= 2)
            return BLStatus::Ok;
    }
    // No closing answer: it may still come, ahead of the next command's.
    NoteLineFault();
    return BLStatus::Fail;
}

// ---- synchronisation and identification ----

uchar CAN_BLProtocol::BL_Connect()
{
    QzUSBAdapter2CAN_Interface* can = Can();
    if (!can)
        return BLStatus::Fail;
    if (can->useDefaultRate && !can->Open())
        return BLStatus::Fail;
    bool synced = false;
    for (int attempt = 0; attempt < kConnectAttempts && !synced; ++attempt) {
        const int t = can->timeoutMs;
        can->SetTimeOut(t / 30);
        const bool sent = Send(ACK, nullptr, 0);
        const uchar answer = sent ? ReadAnswer() : 0;
        can->SetTimeOut(t);
        synced = answer == ACK;
    }
    if (!synced)
        return BLStatus::Fail;
    NoteInStep();
    m_filler.clear();
    if (can->bitRate == kDefaultRate)
        return BLStatus::Ok;
    return BL_SetBaudRate(can->bitRate) == BLStatus::Ok ? BLStatus::Ok : BLStatus::Fail;
}

uchar CAN_BLProtocol::BL_SetBaudRate(int bitRate)
{
    QzUSBAdapter2CAN_Interface* can = Can();
    const uchar code = RateCode(bitRate);
    if (!can || code == 0) {
        LogError(QStringLiteral("[CAN_BLProtocol::BL_SetBaudRate]:Bit rate %1 is not supported").arg(bitRate));
        return BLStatus::Fail;
    }
    if (!StartCommand(0x03, &code, 1) || StepReply() != ACK)
        return BLStatus::Fail;
    can->useDefaultRate = 0;
    if (!can->Open())
        return BLStatus::Fail;
    Sleep::pause(kSettleMs);
    return StepReply() == ACK ? BLStatus::Ok : BLStatus::Fail;
}

uchar CAN_BLProtocol::BL_GetID(uchar* id)
{
    if (!id || !transport)
        return BLStatus::Fail;
    const uchar zero = 0;
    // GET first, for the boot loader's version.
    uchar version = 0;
    if (!StartCommand(0x00, &zero, 1))
        return BLStatus::Fail;
    if (StepReply() == ACK) {
        uchar n = 0;
        ReadFrame(&n, 1);
        ReadFrame(&version, 1);
        for (int i = 1; i < n; ++i) {
            uchar code = 0;
            if (!ReadFrame(&code, 1))
                break;
        }
        StepReply();
    }
    if (!StartCommand(0x06, &zero, 1))
        return BLStatus::Fail;
    const uchar answer = StepReply();
    if (answer == NACK)
        return Refused;
    if (answer != ACK)
        return BLStatus::Fail;
    if (version == 0x30) {
        uchar frame[8] = {};
        if (!ReadFrame(frame, 8))
            return BLStatus::Fail;
        std::memcpy(id, frame + 1, 4);
    } else {
        uchar n = 0;
        if (!ReadFrame(&n, 1))
            return BLStatus::Fail;
        if (n > kIdBytes) {
            NoteLineFault();  // the ID frame still waits
            // More than the ID buffer holds: refused rather than stored past it.
            LogError(QStringLiteral("[CAN_BLProtocol::BL_GetID]:The chip announced %1 ID bytes, more than %2")
                         .arg(n)
                         .arg(kIdBytes));
            return BLStatus::Fail;
        }
        uchar bytes[kIdBytes] = {};
        if (n > 0 && !ReadFrame(bytes, n))
            return BLStatus::Fail;
        std::memcpy(id, bytes, n);
    }
    return StepReply() == ACK ? BLStatus::Ok : BLStatus::Fail;
}

// ---- protection ----

uchar CAN_BLProtocol::BL_ReadoutUnprotect()
{
    const uchar zero = 0;
    if (!StartCommand(0x92, &zero, 1))
        return BLStatus::Fail;
    const uchar first = StepReply();
    if (first == NACK)
        return Refused;
    if (first != ACK)
        return BLStatus::Fail;
    return StepReply() == ACK ? BLStatus::Ok : BLStatus::Fail;
}

uchar CAN_BLProtocol::BL_ReadoutProtect()
{
    const uchar zero = 0;
    if (!StartCommand(0x82, &zero, 1) || StepReply() != ACK)
        return BLStatus::Fail;
    return StepReply() == ACK ? BLStatus::Ok : BLStatus::Fail;
}

uchar CAN_BLProtocol::BL_WriteUnprotect()
{
    const uchar zero = 0;
    if (!StartCommand(0x73, &zero, 1) || StepReply() != ACK)
        return BLStatus::Fail;
    return StepReply() == ACK ? BLStatus::Ok : BLStatus::Fail;
}

// ---- erase ----

uchar CAN_BLProtocol::ExtendedErase(quint16 code, const quint16* pages)
{
    const bool special = code >= 0xFFFD;
    if (!special && !pages)
        return BLStatus::Fail;
    const uchar frame[2] = {static_cast<uchar>(code >> 8), static_cast<uchar>(code)};
    if (!StartCommand(0x44, frame, 2))
        return BLStatus::Fail;
    int acks = 0;
    if (!special) {
        const uchar answer = StepReply();
        if (answer == NACK)
            return Refused;
        if (answer == ACK) {
            acks = 1;
            for (int i = 0; i <= code; ++i) {
                const uchar page[2] = {static_cast<uchar>(pages[i] >> 8), static_cast<uchar>(pages[i])};
                if (!Send(0x44, page, 2))
                    return BLStatus::Fail;
            }
        }
    }
    return FinalAnswers(acks);
}

uchar CAN_BLProtocol::BL_MassErase(int) { return ExtendedErase(0xFFFF, nullptr); }

uchar CAN_BLProtocol::BL_ErasePage(uint, int page, int)
{
    quint16 p = 0;
    if (!ErasePageNumber(page, false, "CAN_BLProtocol", &p))
        return BLStatus::Fail;
    return ExtendedErase(0, &p);
}

// ---- memory ----

uchar CAN_BLProtocol::BL_READ(uint address, int len, uchar* buf)
{
    if (len < 1 || len > kMaxTransfer || !buf || !transport)
        return BLStatus::Fail;
    uchar frame[5];
    putAddress(frame, address);
    frame[4] = static_cast<uchar>(len - 1);
    const QString command = QStringLiteral("Read Memory");
    if (!StartCommand(0x11, frame, 5)) {
        NoteReadFault(QStringLiteral("the link: Read Memory could not be sent"));
        return BLStatus::Fail;
    }
    uchar answer = 0;
    const bool came = ReadAnswer(&answer);
    const bool acked = StepAnswer(came, answer);
    if (came && answer == NACK)
        return Refused;
    if (!acked) {
        NoteReadFault(command, came, answer);
        return BLStatus::Fail;
    }
    int done = 0;
    for (; len - done >= 8; done += 8) {
        if (!ReadFrame(buf + done, 8)) {
            NoteReadFault(QStringLiteral("fewer than the %1 data bytes of Read Memory").arg(len));
            return BLStatus::Fail;
        }
    }
    if (done < len && !ReadFrame(buf + done, len - done)) {
        NoteReadFault(QStringLiteral("fewer than the %1 data bytes of Read Memory").arg(len));
        return BLStatus::Fail;
    }
    uchar last = 0;
    const bool closed = ReadAnswer(&last);
    if (StepAnswer(closed, last))
        return BLStatus::Ok;
    NoteReadFault(QStringLiteral("the data of Read Memory"), closed, last);
    return closed && last == NACK ? RefusedAfterData : BLStatus::Fail;
}

uchar CAN_BLProtocol::BL_WRITE(uint address, int len, const uchar* data, int)
{
    if (len < 1 || len > kMaxTransfer || !data || !transport)
        return BLStatus::Fail;
    const int last = (len % 4 == 0) ? len - 1 : (len / 4) * 4 + 3;
    std::vector<uchar> block(static_cast<size_t>(last) + 1, 0xFF);
    std::memcpy(block.data(), data, static_cast<size_t>(len));
    uchar x = static_cast<uchar>(last);
    for (uchar b : block)
        x ^= b;
    block.push_back(x);

    uchar frame[5];
    putAddress(frame, address);
    frame[4] = static_cast<uchar>(last);
    if (!StartCommand(0x31, frame, 5))
        return BLStatus::Fail;
    // A loader that took the address waits for the block: after a line fault
    // it gets one whose checksum fails, so that it refuses the write.
    std::vector<uchar> refused(block.size() - 1, 0xFF);
    refused.push_back(static_cast<uchar>(~last));
    const uchar answer = StepReply(refused);
    if (answer == NACK)
        return Refused;
    if (answer != ACK)
        return BLStatus::Fail;
    if (!Send(0x04, block.data(), static_cast<int>(block.size()))) {
        NoteLineFault();
        return BLStatus::Fail;
    }
    return FinalAnswers(1);
}

uchar CAN_BLProtocol::BL_CheckReadable() { return CheckReadableByRead(); }

TrialRead CAN_BLProtocol::BL_TrialRead(QString* what) { return TrialReadInStep(what); }

uchar CAN_BLProtocol::BL_Resynchronise()
{
    QzUSBAdapter2CAN_Interface* can = Can();
    if (!can)
        return BLStatus::Fail;
    // A loader the fault left waiting for the rest of a write takes whole
    // frames of a block it refuses; then the answer frames still on their
    // way are dropped, and the connect's empty 0x79 frame, which a loader
    // answers 0x79 at any time between commands, shows it in step. The bit
    // rate stays as it is.
    const int t = can->timeoutMs;
    can->SetTimeOut(t / 30);
    if (!m_filler.empty()) {
        Send(0x04, m_filler.data(), static_cast<int>(m_filler.size()));
        m_filler.clear();
    }
    uchar b = 0;
    for (int n = 0; n < kMaxLateAnswers && ReadAnswer(&b); ++n)
        LogInfo(QStringLiteral("[CAN_BLProtocol]:Dropped a late answer 0x%1").arg(Hex2(b)));
    bool synced = false;
    for (int attempt = 0; attempt < kConnectAttempts && !synced; ++attempt)
        synced = Send(ACK, nullptr, 0) && ReadAnswer(&b) && b == ACK;
    can->SetTimeOut(t);
    if (synced) {
        NoteInStep();
        return BLStatus::Ok;
    }
    NoteReadFault(QStringLiteral("no answer to the synchronisation frame 0x79"));
    return BLStatus::Fail;
}

uchar CAN_BLProtocol::BL_WriteBlock(uint address, int len, const uchar* data)
{
    return WriteBlockAtDefaultRate(address, len, data);
}

uchar CAN_BLProtocol::BL_ReadBlock(uint address, int len, uchar* buf) { return ReadBlockByRead(address, len, buf); }

uchar CAN_BLProtocol::BL_JumpToRun(uint address)
{
    uchar frame[4];
    putAddress(frame, address);
    if (!StartCommand(0x21, frame, 4))
        return BLStatus::Fail;
    return StepReply() == ACK ? BLStatus::Ok : BLStatus::Fail;
}
