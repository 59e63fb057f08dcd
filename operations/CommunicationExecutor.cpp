/*
 * Carries the steps the executors share and settles who owns the current chip. The constructor
 * installs a plain chip in g_CurrentMcu; once a link is up, identifyChip() finds the series,
 * createChipBySeries() swaps in the family object and reopens the link on it, and rereadChip()
 * loads description, option bytes and page map in that order. Swaps and the abandoned flag share
 * one mutex. An executor has to be destroyed or abandoned before the next is made, or its
 * destructor would take the new one's chip away. Outcomes leave through operationComplete.
 */
#include "operations/CommunicationExecutor.h"

#include "platform/Log.h"
#include "chip/VexaMCU.h"
#include "chip/families/VexaMCU_Alvar.h"
#include "chip/families/VexaMCU_Ashlar.h"
#include "chip/families/VexaMCU_Brisk.h"
#include "chip/families/VexaMCU_Bracken.h"
#include "chip/families/VexaMCU_Corvid.h"
#include "chip/families/VexaMCU_Zephyr.h"
#include "chip/families/VexaMCU_Dunmore.h"
#include "chip/families/VexaMCU_Eskar.h"
#include "chip/families/VexaMCU_Fennel.h"
#include "chip/families/VexaMCU_Kestin.h"
#include "chip/families/VexaMCU_Lorcan.h"
#include "chip/families/VexaMCU_Ochre.h"
#include "chip/families/VexaMCU_Pellam.h"
#include "chip/families/VexaMCU_Rowan.h"
#include "chip/families/VexaMCU_Sorrel.h"
#include "chip/families/VexaMCU_Tamsin.h"
#include "chip/families/VexaMCU_Varrow.h"
#include "chip/families/VexaMCU_Wendel.h"
#include "chip/families/VexaMCU_Garnet.h"
#include "chip/families/VexaMCU_Hollin.h"
#include "chip/families/VexaMCU_Ivrel.h"
#include "chip/families/VexaMCU_Jaspen.h"
#include "chip/families/VexaMCU_Mavis.h"
#include "chip/families/VexaMCU_Nolwen.h"
#include "chip/families/VexaMCU_Orrin.h"
#include "chip/families/VexaMCU_Quarry.h"
#include "chip/families/VexaMCU_Yarrow.h"
#include "chip/families/VexaMCU_Calder.h"
#include "link/InterfaceAbstract.h"
#include "operations/COMExecutor.h"
#include "operations/DFUExecutor.h"
#include "operations/HIDIAPExecutor.h"
#include "operations/ISPBridgeExecutor.h"
#include "platform/Sleep.h"
#include "operations/OperationCodes.h"
#include "operations/StatusGlobals.h"
#include "platform/chipdb/ChipDatabase.h"
#include "protocol/FuntionProtocolAbstract.h"
#include "protocol/ProtocolGlobals.h"

#include <mutex>

namespace {

// Every replacement of g_CurrentMcu by an executor, and the service's giving
// up on one, happen under this lock: an executor that was given up on can
// never put its chip back over the next executor's.
std::mutex& swapMutex()
{
    // A local static is built at its first use, and C++ makes that safe between threads, so no
    // start-up order matters.
    static std::mutex m;
    return m;
}

// Gives each family class a maker of the same signature, returning the base pointer, so that the
// table can hold plain function pointers.
template <class Chip>
std::shared_ptr<VexaMCU> makeChip()
{
    return std::make_shared<Chip>();
}

struct SeriesFamily {
    int series;
    std::shared_ptr<VexaMCU> (*make)();
};

// Series code -> the chip family's class, one row per series. A family whose
// class is not part of the build yet makes a plain VexaMCU: when it lands,
// its row becomes makeChip<its class> (with its header included above).
const SeriesFamily kSeriesFamilies[] = {
    {7, makeChip<VexaMCU_Dunmore>},
    {12, makeChip<VexaMCU_Pellam>},
    {31, makeChip<VexaMCU_Pellam>},
    {13, makeChip<VexaMCU_Rowan>},
    {16, makeChip<VexaMCU_Sorrel>},
    {20, makeChip<VexaMCU_Ochre>},
    {21, makeChip<VexaMCU_Alvar>},
    {22, makeChip<VexaMCU_Fennel>},
    {23, makeChip<VexaMCU_Kestin>},
    {24, makeChip<VexaMCU_Zephyr>},
    {25, makeChip<VexaMCU_Corvid>},
    {26, makeChip<VexaMCU_Lorcan>},
    {27, makeChip<VexaMCU_Eskar>},
    {28, makeChip<VexaMCU_Calder>},
    {29, makeChip<VexaMCU_Wendel>},
    {30, makeChip<VexaMCU_Mavis>},
    {34, makeChip<VexaMCU_Hollin>},
    {35, makeChip<VexaMCU_Ivrel>},
    {36, makeChip<VexaMCU_Nolwen>},
    {37, makeChip<VexaMCU_Tamsin>},
    {44, makeChip<VexaMCU_Tamsin>},
    {38, makeChip<VexaMCU_Bracken>},
    {39, makeChip<VexaMCU_Jaspen>},
    {40, makeChip<VexaMCU_Brisk>},
    {41, makeChip<VexaMCU_Garnet>},
    {43, makeChip<VexaMCU_Varrow>},
    {45, makeChip<VexaMCU_Ashlar>},
    {46, makeChip<VexaMCU_Quarry>},
    {47, makeChip<VexaMCU_Yarrow>},
    {49, makeChip<VexaMCU_Orrin>},
};

// Two series may share a class, as 12 and 31 do. A series without a row gives null, which callers
// treat as a valid answer rather than an error.
const SeriesFamily* familyRow(int series)
{
    for (const SeriesFamily& row : kSeriesFamilies)
        if (row.series == series)
            return &row;
    return nullptr;
}

// Takes the chip's link through its protocol and clears linkOpened even when there is none, so
// isConnected() is false afterwards in either case.
void closeLink(VexaMCU& mcu)
{
    if (InterfaceAbstract* link = mcu.blProtocol ? mcu.blProtocol->transport : nullptr)
        link->Close();
    mcu.linkOpened = 0;
}

} // namespace

CommunicationExecutor::CommunicationExecutor(QObject* parent) : QObject(parent)
{
    registerCommunicationTypes();
    // Built before the lock is taken, and the old chip is released after it, so neither a
    // constructor nor a destructor of a chip runs while other threads wait for the swap.
    std::shared_ptr<VexaMCU> fresh = std::make_shared<VexaMCU>();
    std::shared_ptr<VexaMCU> previous;
    {
        std::lock_guard<std::mutex> lock(swapMutex());
        previous = g_CurrentMcu.exchange(std::move(fresh));
    }
    // The chip from before (the start-up chip) goes once its last reader lets go.
    previous.reset();
}

CommunicationExecutor::~CommunicationExecutor()
{
    std::shared_ptr<VexaMCU> mine;
    {
        std::lock_guard<std::mutex> lock(swapMutex());
        // The flag is read under the same lock as the exchange, so abandon() cannot slip in
        // between the test and the removal.
        if (m_abandoned)
            return;  // the current chip belongs to the executor that came after
        mine = g_CurrentMcu.exchange(nullptr);
    }
    // The link is closed after the lock is released; by then no new reader can get this chip from
    // g_CurrentMcu.
    if (mine && mine->linkOpened)
        closeLink(*mine);
}

void CommunicationExecutor::abandon()
{
    // Waits for a swap in progress to end. After this returns, createChipBySeries() refuses to
    // swap and ownChip() gives null.
    std::lock_guard<std::mutex> lock(swapMutex());
    m_abandoned = true;
}

// The cause goes on a second line. An empty cause adds no line break, so callers can pass whatever
// they found without testing it.
QString CommunicationExecutor::withCause(const char* message, const QString& cause)
{
    const QString text = QString::fromUtf8(message);
    return cause.isEmpty() ? text : text + QLatin1Char('\n') + cause;
}

QString CommunicationExecutor::failureCause(const VexaMCU* mcu)
{
    return mcu && mcu->blProtocol ? mcu->blProtocol->failureReason() : QString();
}

// Called ahead of an operation, so that failureCause() cannot return the reason of an earlier one.
void CommunicationExecutor::forgetFailureCause(VexaMCU* mcu)
{
    if (mcu && mcu->blProtocol)
        mcu->blProtocol->ClearFailureReason();
}

void CommunicationExecutor::setParams(const CommunicationParams& p)
{
    // Kept as a copy, because opening the link again during identification reads the settings long
    // after the request came in.
    params = p;
}

// Does nothing here. An override must work on the current chip, since createChipBySeries() relies
// on it to equip the family object just installed.
void CommunicationExecutor::initInterface() {}

bool CommunicationExecutor::openInterface(const char* partNo)
{
    initInterface();
    std::shared_ptr<VexaMCU> mcu = chip();
    InterfaceAbstract* link = linkOf(mcu.get());
    // A null chip gives a null link, so this test also protects the uses of mcu below.
    if (!link || !link->Open()) {
        report(Task::Connect, Step::LinkOpen, false,
               withCause(Msg::ConnectFailed, COMExecutor::openFailureCause(link)));
        return false;
    }
    mcu->linkOpened = 1;
    // After a swap the object is new and knows nothing of the identification done on the old one,
    // so the part number is selected again.
    mcu->InitByPartNo(partNo);
    return true;
}

QString CommunicationExecutor::chipDatabaseFault()
{
    // A load error comes with its own text. No error and no table means that nothing was loaded,
    // which needs a text of its own.
    const std::string error = chipdb::lastLoadError();
    if (!error.empty())
        return QString::fromStdString(error);
    return chipdb::loadedTable() ? QString() : QStringLiteral("no chip database has been loaded");
}

QString CommunicationExecutor::unidentifiedChipText(const char* otherwise)
{
    // Without a readable database no chip is known and none can be chosen:
    // name that cause rather than ask for a choice.
    const QString dbFault = chipDatabaseFault();
    return dbFault.isEmpty() ? QString::fromUtf8(otherwise) : withCause(Msg::ChipDatabaseUnreadable, dbFault);
}

// The caller must hold its own shared pointer to mcu, because the swap drops the one in
// g_CurrentMcu. After Ok the reference may name the replaced chip with its link closed, so the
// caller has to fetch the current chip again.
CommunicationExecutor::Identified CommunicationExecutor::identifyChip(VexaMCU& mcu)
{
    if (!mcu.InitByMcuId()) {
        report(Task::Connect, Step::Identify, false, unidentifiedChipText(Msg::ChooseDevice));
        return Identified::Unknown;
    }
    // Named, so that the bytes behind constData() live through the whole call.
    const QByteArray partNo = mcu.params.partNo.toUtf8();
    if (!createChipBySeries(mcu.params.series, partNo.constData())) {
        // When the open itself failed, openInterface() has already sent a LinkOpen report, and
        // this one follows it. An abandoned executor gets only this one.
        report(Task::Connect, Step::Reopen, false, QString::fromUtf8(Msg::ConnectFailed));
        return Identified::NotReopened;
    }
    report(Task::Connect, Step::Identify, true, QString());
    return Identified::Ok;
}

int CommunicationExecutor::createChipBySeries(int series, const char* partNo)
{
    const SeriesFamily* row = familyRow(series);
    if (!row)
        return 1;  // no family class: the plain chip stays
    std::shared_ptr<VexaMCU> previous;
    {
        // Test, close and exchange form one step under the lock; otherwise an executor given up on
        // halfway could replace its successor's chip.
        std::lock_guard<std::mutex> lock(swapMutex());
        if (m_abandoned)
            return 0;
        previous = g_CurrentMcu.get();
        // The old link closes before the new object opens one, as both are set up from the same
        // stored settings and so lead to the same port.
        if (previous)
            closeLink(*previous);
        g_CurrentMcu.exchange(row->make());
    }
    // The last reference held here goes outside the lock. The old chip itself lives on while a
    // caller, such as a running connect, still holds it.
    previous.reset();
    // Opening can take long, so it happens after the lock is released.
    return openInterface(partNo) ? 1 : 0;
}

// Only makes the object; it does not become the current chip and has no link opened.
std::shared_ptr<VexaMCU> CommunicationExecutor::makeFamilyChip(int series)
{
    const SeriesFamily* row = familyRow(series);
    return row ? row->make() : nullptr;
}

void CommunicationExecutor::requestStop()
{
    // The local pointer keeps the chip alive while the flag is set, even if another thread swaps
    // it at that moment.
    if (std::shared_ptr<VexaMCU> mcu = chip())
        mcu->stopRequested = 1;
}

std::shared_ptr<VexaMCU> CommunicationExecutor::chip()
{
    return g_CurrentMcu.get();
}

std::shared_ptr<VexaMCU> CommunicationExecutor::ownChip() const
{
    // Flag and chip are read under one lock, so the result cannot be a successor's chip. The
    // executor may still be abandoned right after the return.
    std::lock_guard<std::mutex> lock(swapMutex());
    return m_abandoned ? nullptr : g_CurrentMcu.get();
}

bool CommunicationExecutor::isConnected(const VexaMCU* mcu)
{
    return mcu && mcu->linkOpened;
}

// Accepts null at every stage, so callers can pass chip().get() untested and check only the
// result.
InterfaceAbstract* CommunicationExecutor::linkOf(const VexaMCU* mcu)
{
    return mcu && mcu->blProtocol ? mcu->blProtocol->transport : nullptr;
}

void CommunicationExecutor::report(int task, int step, bool ok, const QString& message,
                                   const CommunicationParams& result)
{
    emit operationComplete(task, step, ok, message, result);
}

void CommunicationExecutor::failOperation(VexaMCU* mcu, int task, int step, const QString& message, bool setError,
                                          const QString& stage)
{
    // Stage text, error flag and busy flag are set before the report, so a receiver of the signal
    // finds the operation already ended.
    g_StatusText = stage;
    if (mcu && setError)
        mcu->errorFlag = 1;
    g_OperationRunning = 0;
    report(task, step, false, message);
}

bool CommunicationExecutor::requireConnected(VexaMCU* mcu, int task, int step, bool setError)
{
    // A true result also proves that mcu is not null. On false the failure has been reported, and
    // the caller only has to return.
    if (isConnected(mcu))
        return true;
    Log::error(QStringLiteral("MCU Chip object is not initialized."));
    failOperation(mcu, task, step, QString::fromUtf8(Msg::ConnectFirst), setError);
    return false;
}

// ---------------------------------------------------------------------------
// Connect and disconnect

void CommunicationExecutor::connect(const CommunicationParams& p)
{
    setParams(p);
}

void CommunicationExecutor::disconnect()
{
    std::shared_ptr<VexaMCU> mcu = chip();
    if (mcu && mcu->linkOpened) {
        // The chip object stays current with its link closed; a second disconnect therefore
        // reports false.
        closeLink(*mcu);
        report(Task::Disconnect, Step::Sync, true, QString());
    } else {
        report(Task::Disconnect, Step::Sync, false, QString());
    }
}

// ---------------------------------------------------------------------------
// Shared sequences

bool CommunicationExecutor::rereadChip(VexaMCU& mcu, int task, bool refuseReadProtected, const QString& finalMessage,
                                       bool busyOperation)
{
    // The stage text and the busy flag change only for a busy operation, so a connect does not
    // disturb them. The false result lets each check below return this call directly.
    const auto fail = [&](int step, const char* message, const QString& cause = QString()) {
        if (busyOperation) {
            g_StatusText = QString::fromUtf8(Stage::Failed);
            g_OperationRunning = 0;
        }
        report(task, step, false, withCause(message, cause));
        return false;
    };
    if (!mcu.registerInfo)
        return fail(Step::OptionBytesXml, Msg::ParseXmlFailed);
    if (!mcu.registerInfo->loadXml()) {
        QString cause = mcu.registerInfo->lastError();
        if (cause.isEmpty())
            cause = QStringLiteral("Option-byte description \"%1\" could not be read")
                        .arg(mcu.registerInfo->descriptionFilePath(mcu.params.series));
        return fail(Step::OptionBytesXml, Msg::ParseXmlFailed, cause);
    }
    // Every chip's read protection is judged from the SPC field: a
    // description without it would make the chip look protected, or not.
    bool hasSecurityField = false;
    const QMap<QString, BitFieldItem> fields = mcu.registerInfo->bitFields();
    // Both parts must be in the same field, in either case: the name holding SPC and the brief
    // holding SECURITY. A name alone does not count.
    for (const BitFieldItem& f : fields)
        hasSecurityField = hasSecurityField || (f.name.toUpper().contains(QLatin1String("SPC")) &&
                                                f.brief.toUpper().contains(QLatin1String("SECURITY")));
    if (!hasSecurityField) {
        return fail(Step::OptionBytesXml, Msg::ParseXmlFailed,
                    lackingRegisterText(*mcu.registerInfo, mcu.params.series, QStringLiteral("SPC")));
    }
    // Empties the list before the protection check, so that a missing register found below was
    // asked for by that check.
    mcu.registerInfo->clearMissingRegisters();
    if (refuseReadProtected) {
        // readProtectionRefusal() changes the step only for a line fault, so the protected step
        // has to be preset.
        int step = Step::ReadProtected;
        const QString refusal = readProtectionRefusal(mcu, &step);
        if (!refusal.isEmpty()) {
            // A description without the registers the family reads makes
            // every chip look protected: say so rather than blame the chip.
            const QString missing =
                step == Step::ReadProtected ? missingRegisterText(*mcu.registerInfo, mcu.params.series) : QString();
            if (!missing.isEmpty())
                return fail(Step::OptionBytesXml, Msg::ParseXmlFailed, missing);
            const QByteArray message = refusal.toUtf8();
            return fail(step, message.constData());
        }
    }
    // Cleared first, so that a fault quoted after a failed read comes from that read.
    if (mcu.blProtocol)
        mcu.blProtocol->ClearReadFault();
    if (!mcu.Qz_BL_GetOptionBytes(0)) {
        // Say what came back, as the read-protection check does.
        const QString seen = mcu.blProtocol ? mcu.blProtocol->lastReadFault() : QString();
        // An answer that fits no known layout is the more exact cause and goes before a line
        // fault. With neither, the message stands alone.
        const QString cause = mcu.registerInfo->noLayoutMatched() ? mcu.registerInfo->lastError()
                              : seen.isEmpty() ? QString()
                                               : QStringLiteral("The option-byte read got %1.").arg(seen);
        return fail(Step::GetOptionBytes, Msg::GetOptionBytesFailedConnect, cause);
    }
    CommunicationParams result;
    result.setValue(QString::fromUtf8(ParamKey::FlashSize), mcu.params.flashSizeKB);
    result.setValue(QString::fromUtf8(ParamKey::SRAMSize), int(mcu.params.sramSizeKB));
    // Without its pages nothing can be erased, written or read: a layout that
    // cannot be read fails here, not at the first transfer.
    if (!mcu.pageMap)
        return fail(Step::OptionBytesXml, Msg::InitFlashFailed);
    // The page layout is loaded with the option bytes just read, which is why it follows them; a
    // chip without any is given an empty map.
    if (!mcu.pageMap->LoadFlashXml(mcu.params, mcu.optionBytes ? *mcu.optionBytes : OPBMap()))
        return fail(Step::OptionBytesXml, Msg::InitFlashFailed, mcu.pageMap->lastError());
    // Needs both the option bytes and the loaded pages, so it cannot move up.
    mcu.Qz_BL_UpdatePageProtection();
    if (InterfaceAbstract* link = linkOf(&mcu))
        link->SetTimeOut(params.getValue(QString::fromUtf8(ParamKey::Timeout), 1000));
    QString cause;
    // The executor's own check is the last that can fail, and it sees a chip whose pages are
    // already loaded.
    if (!completeChipResult(mcu, &result, &cause))
        return fail(Step::OptionBytesXml, Msg::InitFlashFailed, cause);
    // Cleared before the report, so that a receiver can start the next operation at once.
    if (busyOperation)
        g_OperationRunning = 0;
    report(task, Step::Final, true, finalMessage, result);
    return true;
}

QString CommunicationExecutor::readProtectionRefusal(VexaMCU& mcu, int* step)
{
    // Three outcomes: 0 lets the reread go on, kProbeLineFault is a failed line, and any other
    // value is a refusal by the chip.
    const int verdict = mcu.Qz_BL_CheckReadProtection();
    if (verdict == 0)
        return QString();
    if (verdict == VexaMCU::kProbeLineFault) {
        // Not the chip's refusal: the connect ends as the link failure it is,
        // and no removal of a protection nobody saw is offered.
        *step = Step::Reopen;
        return withCause(Msg::ConnectFailed, probeFaultText(mcu.readProbeFault));
    }
    return QString::fromUtf8(Msg::ReadProtected);
}

QString CommunicationExecutor::probeFaultText(const QString& fault)
{
    return QStringLiteral("The read-protection check got %1: the line failed, the chip's protection is unknown.")
        .arg(fault);
}

// The default adds nothing and accepts the chip; an override that returns false should fill in the
// cause, which becomes the second line of the failure.
bool CommunicationExecutor::completeChipResult(VexaMCU&, CommunicationParams*, QString*)
{
    return true;
}

bool CommunicationExecutor::refreshAfterWrite(int task, bool reportFailure)
{
    Sleep::pause(1000);
    // After the pause the service may have moved on to a new connection: its
    // chip is not ours to resynchronise.
    std::shared_ptr<VexaMCU> mcu = ownChip();
    // Null because of abandonment ends silently, since the result no longer concerns this
    // connection. Null for lack of a chip goes on to the reported failure.
    if (!mcu && m_abandoned)
        return false;
    // The pause comes before this, so the chip has a second to settle after the write before it is
    // asked to synchronise.
    if (!mcu || mcu->Connect() != 0) {
        if (reportFailure)
            report(task, Step::Final, false, QString::fromUtf8(Msg::DeviceInitFailed));
        return false;
    }
    mcu->Qz_BL_GetOptionBytes(0);
    // The option bytes are reread first, because the layout is loaded from them and the page
    // protection is then set on that layout.
    if (mcu->pageMap)
        mcu->pageMap->LoadFlashXml(mcu->params, mcu->optionBytes ? *mcu->optionBytes : OPBMap());
    mcu->Qz_BL_UpdatePageProtection();
    return true;
}

// ---------------------------------------------------------------------------
// Factory

CommunicationExecutor* CommunicationExecutorFactory::createExecutor(const CommunicationParams& params)
{
    // The caller owns the result, which has no parent. Making an executor at once replaces the
    // current chip, because the base constructor does so.
    Log::info(QStringLiteral("Creating executor for protocol: %1").arg(params.protocol));
    // The interface decides first; only for a USB device does the protocol choose further, and one
    // that fits none of the three gives null. An unknown interface gives the plain base executor
    // instead, so null is not the answer to every unsupported request.
    switch (params.interfaceType) {
    case InterfaceKind::Serial:
        return new COMExecutor();
    case InterfaceKind::UsbDevice:
        if (params.protocol == LinkType::DFU)
            return new DFUExecutor();
        if (params.protocol == LinkType::DFUIapEx)
            return new DFUIAPExecutor();
        if (params.protocol == LinkType::HIDIap)
            return new HIDIAPExecutor();
        return nullptr;
    case InterfaceKind::UsbAdapter:
        return new ISPBridgeExecutor();
    default:
        return new CommunicationExecutor();
    }
}
