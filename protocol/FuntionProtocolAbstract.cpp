/*
 * Supplies the behaviour a boot-loader protocol has until it overrides it, and the helpers such
 * protocols share. Most operations succeed without doing anything, while the erases named by an
 * EraseKind fail with a logged reason. The class owns its transport. It also tracks whether host
 * and device are in step: a line fault is noted, EnsureInStep repairs it through BL_Resynchronise,
 * and TrialReadInStep uses both to tell a refused read from a broken line.
 */
#include "protocol/FuntionProtocolAbstract.h"

#include "platform/Log.h"
#include "protocol/LinkErases.h"

FuntionProtocolAbstract::~FuntionProtocolAbstract()
{
    delete transport;
    transport = nullptr;
}

// Takes ownership of the new link and destroys the old one, so pointers to the old link die here.
// Passing the present link must do nothing, or it would be deleted and kept.
void FuntionProtocolAbstract::ReplaceTransport(InterfaceAbstract* link)
{
    if (link == transport)
        return;
    delete transport;
    transport = link;
}

uchar FuntionProtocolAbstract::BL_Connect() { return BLStatus::Ok; }
uchar FuntionProtocolAbstract::BL_GetCommand() { return BLStatus::Ok; }
uchar FuntionProtocolAbstract::BL_CheckEraseCommand() { return 1; }
uchar FuntionProtocolAbstract::BL_GetID(uchar*) { return BLStatus::Ok; }
// 0 means readable, so a protocol without its own check counts as readable in BL_TrialRead.
uchar FuntionProtocolAbstract::BL_CheckReadable() { return 0; }
uchar FuntionProtocolAbstract::BL_ReadoutUnprotect() { return BLStatus::Ok; }
uchar FuntionProtocolAbstract::BL_ReadoutProtect() { return BLStatus::Ok; }
uchar FuntionProtocolAbstract::BL_WriteUnprotect() { return BLStatus::Ok; }
uchar FuntionProtocolAbstract::BL_WriteUnprotectCNVM() { return BLStatus::Ok; }
uchar FuntionProtocolAbstract::BL_WriteProtect(int, const uchar*) { return BLStatus::Ok; }
uchar FuntionProtocolAbstract::BL_WriteProtectCNVM(int, const uchar*) { return BLStatus::Ok; }
// An erase that did nothing yet reported Ok would let a caller program memory that is not erased,
// so the defaults down to BL_ErasePage report failure.
uchar FuntionProtocolAbstract::BL_MassErase(int) { return Unavailable(EraseKindName(EraseKind::Full)); }
uchar FuntionProtocolAbstract::BL_EraseFullRRAM(int) { return Unavailable(EraseKindName(EraseKind::FullRRAM)); }
uchar FuntionProtocolAbstract::BL_EraseAllFlash(int) { return Unavailable(EraseKindName(EraseKind::AllFlash)); }
uchar FuntionProtocolAbstract::BL_EraseBank0(int) { return Unavailable(EraseKindName(EraseKind::Bank0)); }
uchar FuntionProtocolAbstract::BL_EraseBank1(int) { return Unavailable(EraseKindName(EraseKind::Bank1)); }
uchar FuntionProtocolAbstract::BL_EraseDFlash(int) { return Unavailable(EraseKindName(EraseKind::DFlash)); }
uchar FuntionProtocolAbstract::BL_ErasePage(uint, int, int) { return Unavailable(EraseKindName(EraseKind::Page)); }
uchar FuntionProtocolAbstract::BL_GetBootBoundary(int*) { return BLStatus::Ok; }
uchar FuntionProtocolAbstract::BL_IapReserved19(int, int, int) { return BLStatus::Ok; }
uchar FuntionProtocolAbstract::BL_EraseRange(uint, uint) { return BLStatus::Ok; }
uchar FuntionProtocolAbstract::BL_GetProtectionState() { return BLStatus::Ok; }
uchar FuntionProtocolAbstract::BL_IapReserved22(int, int, int) { return BLStatus::Ok; }
uchar FuntionProtocolAbstract::BL_IapReserved23(int) { return BLStatus::Ok; }
uchar FuntionProtocolAbstract::BL_IapReserved24() { return BLStatus::Ok; }
uchar FuntionProtocolAbstract::BL_READ(uint, int, uchar*) { return BLStatus::Ok; }
uchar FuntionProtocolAbstract::BL_WRITE(uint, int, const uchar*, int) { return BLStatus::Ok; }
uchar FuntionProtocolAbstract::BL_WriteBlock(uint, int, const uchar*) { return BLStatus::Ok; }
uchar FuntionProtocolAbstract::BL_ReadBlock(uint, int, uchar*) { return BLStatus::Ok; }
uchar FuntionProtocolAbstract::BL_JumpToRun(uint) { return BLStatus::Ok; }
void FuntionProtocolAbstract::SetDownloadSize(int) {}
void FuntionProtocolAbstract::SetUploadSize(int) {}
uchar FuntionProtocolAbstract::BL_SetBaudRate(int) { return BLStatus::Ok; }
uchar FuntionProtocolAbstract::BL_Reset() { return BLStatus::Ok; }

// This default knows two outcomes only: it cannot tell a line fault from a refusal, and it leaves
// the text argument alone.
TrialRead FuntionProtocolAbstract::BL_TrialRead(QString*)
{
    return BL_CheckReadable() == 0 ? TrialRead::Readable : TrialRead::Refused;
}

// Without an override, a protocol that has fallen out of step stays so, and EnsureInStep keeps
// returning false.
uchar FuntionProtocolAbstract::BL_Resynchronise() { return BLStatus::Fail; }

// Gets in step, then reads 4 bytes at 0x08000000 and throws them away. Only ReadRefused counts as
// a refusal; other failures are line faults, with their text in what when it is given.
TrialRead FuntionProtocolAbstract::TrialReadInStep(QString* what)
{
    const auto fault = [what](const QString& text) {
        if (what)
            *what = text;
        return TrialRead::LineFault;
    };
    m_readFault.clear();
    if (!EnsureInStep())
        return fault(m_readFault.isEmpty() ? QStringLiteral("no answer to the synchronisation") : m_readFault);
    // Cleared a second time so that a fault noted during synchronisation is not blamed on the
    // read.
    m_readFault.clear();
    uchar probe[4];
    const uchar r = BL_READ(0x08000000u, 4, probe);
    if (r == BLStatus::Ok)
        return TrialRead::Readable;
    if (r == BLStatus::ReadRefused)
        return TrialRead::Refused;
    // Whatever the read left on the line must not answer the next trial.
    NoteLineFault();
    return fault(m_readFault.isEmpty() ? QStringLiteral("no usable answer to Read Memory") : m_readFault);
}

// A NACK returns false without noting a fault, since the device did answer in step. Silence or any
// other byte notes one and keeps the filler; with came false the byte is ignored, even if it is
// 0x79.
bool FuntionProtocolAbstract::StepAnswer(bool came, uchar byte, const std::vector<uchar>& filler)
{
    constexpr uchar kAck = 0x79;
    constexpr uchar kNack = 0x1F;
    if (came && (byte == kAck || byte == kNack))
        return byte == kAck;
    NoteLineFault();
    m_filler = filler;
    return false;
}

bool FuntionProtocolAbstract::EnsureInStep()
{
    // BL_Resynchronise may use steps that call this method again; m_resyncing lets them through
    // instead of recursing.
    if (!m_outOfStep || m_resyncing)
        return true;
    m_resyncing = true;
    const bool inStep = BL_Resynchronise() == BLStatus::Ok;
    m_resyncing = false;
    // The mark is cleared on success only, so the next call tries again after a failure.
    if (inStep)
        m_outOfStep = false;
    return inStep;
}

// Keeps the text that TrialReadInStep reports, for example "unexpected answer 0x0A to" and the
// step's name.
void FuntionProtocolAbstract::NoteReadFault(const QString& step, bool came, uchar byte)
{
    m_readFault = came ? QStringLiteral("unexpected answer 0x%1 to %2").arg(Hex2(byte), step)
                       : QStringLiteral("no answer to %1").arg(step);
}

// Turns the result round: 0 for a successful read, 1 for any failure, a line fault included.
uchar FuntionProtocolAbstract::CheckReadableByRead()
{
    uchar probe[4];
    return BL_READ(0x08000000u, 4, probe) == BLStatus::Ok ? 0 : 1;
}

uchar FuntionProtocolAbstract::WriteBlockByWrite(uint address, int len, const uchar* data)
{
    return BL_WRITE(address, len, data, 0);
}

uchar FuntionProtocolAbstract::ReadBlockByRead(uint address, int len, uchar* buf)
{
    return BL_READ(address, len, buf);
}

// The mark is set on the transport before the write and is not taken back here.
uchar FuntionProtocolAbstract::WriteBlockAtDefaultRate(uint address, int len, const uchar* data)
{
    if (transport)
        transport->useDefaultRate = 1;
    return BL_WRITE(address, len, data, 0);
}

QString FuntionProtocolAbstract::linkName() const
{
    return m_linkName.isEmpty() ? QStringLiteral("this link") : m_linkName;
}

// Returns Fail so that an operation can log, record its reason and return in one statement.
uchar FuntionProtocolAbstract::Unavailable(const QString& operation)
{
    m_failureReason = QStringLiteral("%1 is not available over %2").arg(operation, linkName());
    LogError(m_failureReason);
    return BLStatus::Fail;
}

void FuntionProtocolAbstract::LogInfo(const QString& line) { Log::info(line); }
void FuntionProtocolAbstract::LogError(const QString& line) { Log::error(line); }

QString FuntionProtocolAbstract::Hex2(uchar byte)
{
    return QStringLiteral("%1").arg(byte, 2, 16, QLatin1Char('0')).toUpper();
}

// The legacy command has one byte for the page, the other form two: page 300 is refused as legacy
// and otherwise stored as 0x012C. On refusal out stays untouched.
bool FuntionProtocolAbstract::ErasePageNumber(int page, bool legacy, const char* protocol, quint16* out)
{
    if (legacy && (page < 0 || page > 0xFF)) {
        LogError(QStringLiteral("[%1::BL_ErasePage]:Page %2 cannot be erased with the Erase "
                                "command, which carries page numbers up to 255")
                     .arg(QLatin1String(protocol))
                     .arg(page));
        return false;
    }
    if (page < 0 || page > 0xFFFF) {
        LogError(QStringLiteral("[%1::BL_ErasePage]:Page %2 is outside 0..65535").arg(QLatin1String(protocol)).arg(page));
        return false;
    }
    *out = static_cast<quint16>(page);
    return true;
}
