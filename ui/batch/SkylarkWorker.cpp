/*
 * Carries out the steps of one port's batch run against the chip object held in the run's record.
 * The page queues a record to doWork, which checks that it belongs to this worker, runs the step
 * through perform, stores 1.0 or 0.0 and sends the record back. The steps share state through
 * members: handshake sets the address, the file steps load the image and its lengths, and the
 * erase, write and verify steps use them, so they must come in that order. Identification may put
 * a different chip object into the record, which later steps then use.
 */
#include "ui/batch/SkylarkWorker.h"

#include "chip/FlashPageMap.h"
#include "chip/VexaMCU.h"
#include "link/COMInterface.h"
#include "link/InterfaceAbstract.h"
#include "operations/COMExecutor.h"
#include "operations/CommunicationExecutor.h"
#include "operations/HexFile.h"
#include "platform/Log.h"
#include "platform/Sleep.h"
#include "protocol/FuntionProtocolAbstract.h"
#include "protocol/ProtocolGlobals.h"
#include "regmodel/RegisterInfo.h"
#include "ui/SubTabSupport.h"
#include "ui/batch/SkylarkSteps.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace {

// Series whose family class the batch page does not use: its chips are
// programmed with the plain chip object.
constexpr int kPlainOnBatchSeries = 49;
// No image or loader larger than this is read into memory.
constexpr qint64 kMaxFileBytes = qint64(256) * 1024 * 1024;

// May return null when the chip has no protocol or link yet, so callers test the result.
InterfaceAbstract* linkOf(const VexaMCU& mcu)
{
    return CommunicationExecutor::linkOf(&mcu);
}

// linkOpened is cleared even without a link object, because handshake relies on it to decide
// whether to open the port.
void closeLink(VexaMCU& mcu)
{
    if (InterfaceAbstract* link = linkOf(mcu))
        link->Close();
    mcu.linkOpened = 0;
}

// Returns false with the reason in why, which ends up in the port's remark. Only the file name is
// used there, not the whole path.
bool readWhole(const QString& path, QByteArray* out, QString* why)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *why = QStringLiteral("%1 cannot be opened").arg(QFileInfo(path).fileName());
        return false;
    }
    // Tested before reading, so an oversized file costs no memory. The limit is 268435456 bytes,
    // which also keeps a raw image within the int lengths that the chip calls take.
    if (file.size() > kMaxFileBytes) {
        *why = QStringLiteral("%1 is too large").arg(QFileInfo(path).fileName());
        return false;
    }
    *out = file.readAll();
    // readAll returns no error of its own; a read that fails at once shows up here as an empty
    // array.
    if (out->isEmpty()) {
        *why = QStringLiteral("%1 is empty").arg(QFileInfo(path).fileName());
        return false;
    }
    return true;
}

} // namespace

SkylarkWorker::SkylarkWorker(const QString& portName, QObject* parent) : QObject(parent), m_portName(portName)
{
    // The record type must be registered before a queued signal can carry it to another thread.
    registerBatchTypes();
}

SkylarkWorker::~SkylarkWorker() = default;

// The page also calls this on ports that are idle, so that a chip object has its protocol before
// any run. It stores settings but does not open the port.
void SkylarkWorker::configureLink(VexaMCU& mcu, const SkylarkLaunch& l)
{
    if (l.xmodem) {
        mcu.CreateProtocol(LinkType::Xmodem, InterfaceKind::Serial);
    } else {
        mcu.CreateProtocol(LinkType::UART, InterfaceKind::Serial);
    }
    // The transfer sizes belong to the protocol object, so they are set again each time
    // CreateProtocol is called.
    if (mcu.blProtocol) {
        mcu.blProtocol->SetDownloadSize(kTransferSize);
        mcu.blProtocol->SetUploadSize(kTransferSize);
    }
    InterfaceAbstract* link = linkOf(mcu);
    if (!link)
        return;
    if (l.xmodem) {
        // The boot loader's own line settings; the loader takes over at its rate later.
        link->SetSerialParams(l.portName, l.dapLinkMode ? 115200 : 57600, 8, l.dapLinkMode ? 0 : 2, 1.0f,
                              kLinkTimeoutMs);
    } else {
        // Parity uses the index of the page's list: 0 none, 1 odd, 2 even. The fixed Xmodem
        // settings above follow the same numbering.
        link->SetSerialParams(l.portName, l.baudRate, l.dataBits, l.parity, float(l.stopBits), kLinkTimeoutMs);
    }
}

// The page's operate signal reaches the workers of all ports at once, so each one filters by port
// name and by the record it was bound to.
void SkylarkWorker::doWork(PortParamPtr record)
{
    if (!record || record->getPortName() != m_portName || m_bound.lock() != record)
        return;  // another port's record, or another run's
    // This copy keeps the chip object alive for the whole step, even when identification replaces
    // it in the record.
    std::shared_ptr<VexaMCU> mcu = record->getMcu();
    if (!mcu)
        return;
    // The run was given up while the step was still queued: the link is closed and no result is
    // sent.
    if (record->isCancelled()) {
        closeLink(*mcu);
        return;
    }
    // Cleared first, so a failure without a cause of its own does not show the message of an
    // earlier step.
    record->setMessage(QString());
    const bool ok = perform(*record, *mcu);
    record->setResult(ok ? 1.0 : 0.0);
    if (!ok && !record->message().isEmpty())
        Log::error(QStringLiteral("[SuperBatch] %1: step %2: %3").arg(m_portName).arg(record->getStep()).arg(
            record->message()));
    // An abandoned run's link is closed here, on the thread that used it.
    if (record->isCancelled()) {
        // Asked from the record again, since identify may have swapped in the family object that
        // now holds the open link.
        if (std::shared_ptr<VexaMCU> current = record->getMcu())
            closeLink(*current);
    }
    emit resultReady(record);
}

// Returns whether the step succeeded. Most failing steps also raise the chip's errorFlag; a failed
// handshake or identification does not.
bool SkylarkWorker::perform(PortParam& record, VexaMCU& mcu)
{
    using namespace SkylarkStep;
    const int step = record.getStep();
    auto fail = [&mcu](bool setError = true) {
        if (setError)
            mcu.errorFlag = 1;
        return false;
    };
    switch (step) {
    case Handshake:
        return handshake(record, mcu);
    case Identify:
        return identify(record);
    case ImageFile:
        return imageFile(record, mcu) || fail();
    case FullErase:
        if (!mcu.Qz_BL_FullErase())
            return fail();
        Sleep::pause(100);
        return true;
    case NecessaryErase:
        // The range covers m_length, not the trimmed length: trailing 0xFF bytes are not written
        // later, so it is this erase that puts them into the flash.
        if (m_length > 0 && !mcu.Qz_BL_EraseRange(m_address, m_length))
            return fail();
        Sleep::pause(100);
        return true;
    case Program:
        if (m_effectiveLength == 0)
            return true;  // nothing but erased bytes: the erase wrote the image
        return mcu.Qz_BL_Download(m_image.data(), int(m_effectiveLength), m_address, m_launch.skipErase ? 0 : 1) ||
               fail();
    case Verify:
        if (m_effectiveLength == 0)
            return true;
        // Only the bytes that were written are compared; the trimmed 0xFF tail is left out.
        return mcu.Qz_BL_VerifyData(m_image.data(), m_effectiveLength, m_address) || fail();
    case ReadProtect:
        if (!mcu.Qz_BL_ReadoutProtect())
            return fail();
        Sleep::pause(1000);
        return true;
    case Jump:
        return mcu.Qz_BL_JumpToRun(m_address) || fail();
    case XmodemFiles:
        // Secure boot starts here: the port is opened, nothing more.
        if (!m_linkPrepared && !handshake(record, mcu))
            return fail();
        return xmodemFiles(record, mcu) || fail();
    case WriteLoader:
        return writeLoader(record, mcu) || fail();
    case RunLoader:
        return mcu.Qz_BL_JumpToRun(0) || fail();
    case DetectLoader:
        Sleep::pause(500);
        return mcu.Qz_BL_DAPLinkProbe() || fail();
    case XmodemErase:
        return mcu.Qz_BL_DAPLinkEraseRange(m_address, m_sendLength) || fail();
    case XmodemBaud:
        // The rate goes out over the line as it stands, and the port is reopened at it only after
        // that succeeded. The other order would leave the two ends at different rates.
        if (!mcu.Qz_BL_DAPLinkSendBaudRate(m_launch.xmodemBaud))
            return fail();
        mcu.Qz_BL_DAPLinkReopenAtBaud(m_launch.xmodemBaud);
        return true;
    case XmodemFrameSize:
        // The send call takes no size, so the size has to be set first.
        mcu.Qz_BL_DAPLinkSetFrameSize(kXmodemFrame);
        return mcu.Qz_BL_DAPLinkSendFrameSize() || fail();
    case XmodemSend:
        return mcu.Qz_BL_DAPLinkSendBlocks(m_xmodemImage.data(), int(m_sendLength), m_address) || fail();
    case XmodemEnd:
        return mcu.Qz_BL_DAPLinkSendEndOfTransfer() || fail();
    case XmodemDigest:
        return digest(record, mcu);
    default:
        break;
    }
    record.setMessage(QStringLiteral("unknown step"));
    return false;
}

// Serves two steps: as step 0 it opens the port and connects, and for the secure boot start at
// step 13 it stops after opening.
bool SkylarkWorker::handshake(PortParam& record, VexaMCU& mcu)
{
    // Opening the port and the reset-line holds run here, so a launch of many
    // ports never waits on the page's thread.
    if (!m_linkPrepared) {
        // Set before the attempt, so a worker whose port failed to open does not try a second
        // time.
        m_linkPrepared = true;
        m_address = m_launch.startAddress;
        // A link that is already open keeps its settings and gets no second reset.
        if (!mcu.linkOpened) {
            configureLink(mcu, m_launch);
            InterfaceAbstract* link = linkOf(mcu);
            if (!link || !link->Open()) {
                const QString cause = COMExecutor::openFailureCause(link);
                record.setMessage(cause.isEmpty() ? QStringLiteral("Serial port opening failed") : cause);
                return false;
            }
            mcu.linkOpened = 1;
            if (!m_launch.xmodem)
                COMExecutor::applyBootOption(dynamic_cast<COMInterface*>(link), m_launch.bootOption);
        }
    }
    if (record.getStep() != SkylarkStep::Handshake)
        return true;
    // Reached with a closed link when an earlier call by this worker could not open the port.
    if (!mcu.linkOpened)
        return false;
    // Connect reports success as 0, unlike the Init and Qz calls, where nonzero means success.
    return mcu.Connect() == 0;
}

// Tries the chip ID first and the page's part number second, then moves to the family object and
// reads protection and option bytes. The cause of a failure goes into the record's outcome, which
// decideStep turns into a remark.
bool SkylarkWorker::identify(PortParam& record)
{
    std::shared_ptr<VexaMCU> mcu = record.getMcu();
    auto failWith = [&record](IdentifyOutcome o) {
        record.setOutcome(o);
        return false;
    };
    record.setOutcome(IdentifyOutcome::Ok);
    QByteArray usedPart;
    if (!mcu->InitByMcuId()) {
        if (m_launch.partNumber.isEmpty() || !mcu->InitByPartNo(m_launch.partNumber.constData())) {
            // An unreadable database makes both lookups fail, so it is asked about before the chip
            // is called unknown.
            const QString dbFault = CommunicationExecutor::chipDatabaseFault();
            if (dbFault.isEmpty())
                return failWith(IdentifyOutcome::InitMcuFailed);
            record.setMessage(dbFault);
            return failWith(IdentifyOutcome::DatabaseUnreadable);
        }
        usedPart = m_launch.partNumber;
    }
    // The family class, opened and identified again on the same port. A chip
    // found through the part-number list is given that part number again, so
    // it is never sent back to a handshake that would find the same again.
    if (mcu->params.series != kPlainOnBatchSeries) {
        if (std::shared_ptr<VexaMCU> family = CommunicationExecutor::makeFamilyChip(mcu->params.series)) {
            // Both objects use the same port, so the plain one must let go before the family
            // object opens it.
            closeLink(*mcu);
            configureLink(*family, m_launch);
            // Stored before opening, so that a cancelled or failed run closes the object that
            // holds the link.
            record.setMcu(family);
            InterfaceAbstract* link = linkOf(*family);
            if (!link || !link->Open()) {
                record.setMessage(QStringLiteral("Serial port opening failed"));
                return failWith(IdentifyOutcome::CreateClassFailed);
            }
            family->linkOpened = 1;
            const bool known = usedPart.isEmpty() ? family->InitByMcuId() != 0
                                                  : family->InitByPartNo(usedPart.constData()) != 0;
            if (!known) {
                closeLink(*family);
                return failWith(IdentifyOutcome::CreateClassFailed);
            }
            mcu = family;
        }
    }
    if (mcu->registerInfo)
        mcu->registerInfo->loadXml();
    // Three results: a line fault, 0 for an unprotected chip, and anything else for a protected
    // one. Asking before the option bytes are read keeps protection apart from a failed read.
    const int protection = mcu->Qz_BL_ProbeReadProtection();
    if (protection == VexaMCU::kProbeLineFault) {
        record.setMessage(mcu->readProbeFault);
        return failWith(IdentifyOutcome::ProtectionUnknown);
    }
    if (protection != 0)
        return failWith(IdentifyOutcome::ReadProtected);
    if (!mcu->Qz_BL_GetOptionBytes(0)) {
        mcu->readProtected = 1;
        return failWith(IdentifyOutcome::OptionBytesFailed);
    }
    // Comes after the option bytes because the page map is built from them; without any, an empty
    // map is passed. The page protection update follows for the same reason.
    if (mcu->pageMap)
        mcu->pageMap->LoadFlashXml(mcu->params, mcu->optionBytes ? *mcu->optionBytes : OPBMap());
    mcu->Qz_BL_UpdatePageProtection();
    if (InterfaceAbstract* link = linkOf(*mcu))
        link->SetTimeOut(kLinkTimeoutMs);
    // No internal flash size means external storage, and fitsFlash then sets no limit.
    mcu->params.externalStorage = mcu->params.flashSizeKB == 0 ? 1 : 0;
    return true;
}

bool SkylarkWorker::readImage(PortParam& record, std::vector<uint8_t>* image)
{
    QByteArray bytes;
    QString why;
    if (!readWhole(m_launch.filePath, &bytes, &why)) {
        record.setMessage(why);
        return false;
    }
    if (!isHexPath(m_launch.filePath)) {
        image->assign(bytes.constBegin(), bytes.constEnd());
        return true;
    }
    HexImage hex;
    QString error;
    // A HEX file that decodes without error but holds no data is refused as well.
    if (readHexFile(bytes, &hex, &error) != 0 || hex.length <= 0) {
        record.setMessage(QStringLiteral("the HEX file cannot be read: %1").arg(error));
        return false;
    }
    image->assign(hex.data, hex.data + hex.length);
    return true;
}

// Example: with flash from 0x08000000 to 0x0800FFFF, 0x1000 bytes at 0x0800F000 end on the last
// byte and fit, while one byte more is refused. A start address outside the flash is not judged
// here.
bool SkylarkWorker::fitsFlash(PortParam& record, const VexaMCU& mcu, uint32_t length)
{
    if (mcu.params.externalStorage || mcu.params.flashSizeKB <= 0 || mcu.flashEnd <= mcu.flashBase)
        return true;  // nothing known about the flash: the chip itself refuses what it lacks
    if (m_address < mcu.flashBase || m_address > mcu.flashEnd)
        return true;
    // Summed in 64 bits: 0x2000 bytes at 0xFFFFF000 would wrap to 0xFFF in 32 bits and seem to
    // fit.
    const uint64_t last = uint64_t(m_address) + length - 1;
    if (length == 0 || last <= mcu.flashEnd)
        return true;
    record.setMessage(QStringLiteral("the image of %1 bytes at %2 runs past the end of flash at %3")
                          .arg(length)
                          .arg(subtab::hex8(m_address))
                          .arg(subtab::hex8(mcu.flashEnd)));
    return false;
}

bool SkylarkWorker::imageFile(PortParam& record, VexaMCU& mcu)
{
    if (!readImage(record, &m_image))
        return false;
    m_length = uint32_t(m_image.size());
    if (!fitsFlash(record, mcu, m_length))
        return false;
    // Sent only after the image has passed, so the port's clock starts with the real work and not
    // with the handshake.
    emit UpdateProgressUI(m_portName);
    // Trailing erased bytes need not be written once the flash is erased;
    // without an erase every byte of the image goes to the chip.
    uint32_t n = m_length;
    if (!m_launch.skipErase) {
        while (n > 0 && m_image[n - 1] == 0xFF)
            --n;
    }
    // For 1024 bytes ending in 24 bytes of 0xFF this is 1000, while m_length stays 1024 for the
    // erase. An image of nothing but 0xFF gives 0.
    m_effectiveLength = n;
    return true;
}

bool SkylarkWorker::xmodemFiles(PortParam& record, VexaMCU& mcu)
{
    QString why;
    // In DAPLink mode no loader is written, so none is read.
    if (!m_launch.dapLinkMode) {
        QByteArray loader;
        if (!readWhole(m_launch.loaderPath, &loader, &why)) {
            record.setMessage(QStringLiteral("loader: %1").arg(why));
            return false;
        }
        m_loader.assign(loader.constBegin(), loader.constEnd());
    }
    if (!readImage(record, &m_xmodemImage))
        return false;
    const uint32_t length = uint32_t(m_xmodemImage.size());
    // With an image of 0x3000 bytes, a limit of 0x1000 sends 0x1000, while 0 or 0x5000 sends all
    // 0x3000. A limit never makes the image longer.
    m_sendLength = (m_launch.lengthLimit != 0 && m_launch.lengthLimit <= length) ? m_launch.lengthLimit : length;
    if (!fitsFlash(record, mcu, m_sendLength))
        return false;
    emit UpdateProgressUI(m_portName);
    return true;
}

bool SkylarkWorker::writeLoader(PortParam& record, VexaMCU& mcu)
{
    if (m_loader.empty()) {
        record.setMessage(QStringLiteral("no loader image"));
        return false;
    }
    // The loader runs from SRAM at 0x20002000: one that does not fit the
    // chip's SRAM is never written.
    if (!mcu.SramImageFits(m_loader.size())) {
        record.setMessage(QStringLiteral("the loader of %1 bytes does not fit the chip's %2 KB of SRAM at %3")
                              .arg(m_loader.size())
                              .arg(mcu.params.sramSizeKB)
                              .arg(subtab::hex8(kLoaderAddress)));
        return false;
    }
    return mcu.Qz_BL_WriteSRAM(m_loader.data(), int(m_loader.size())) != 0;
}

// Compares the SHA-256 the loader returns with one computed here over the bytes that were sent.
bool SkylarkWorker::digest(PortParam& record, VexaMCU& mcu)
{
    uint8_t returned[32] = {};
    if (!mcu.Qz_BL_DAPLinkReadDigest(returned, 32, m_address, m_sendLength)) {
        mcu.errorFlag = 1;
        record.setMessage(QStringLiteral("no digest from the loader"));
        return false;
    }
    // Rounds up to whole 4-byte words: 4098 gives 4100, so two 0xFF bytes are added before
    // hashing.
    const uint32_t padded = (m_sendLength + 3u) & ~3u;
    QByteArray image(reinterpret_cast<const char*>(m_xmodemImage.data()), int(m_sendLength));
    image.append(QByteArray(int(padded - m_sendLength), char(0xFF)));
    const QByteArray want = QCryptographicHash::hash(image, QCryptographicHash::Sha256);
    const bool equal = want == QByteArray(reinterpret_cast<const char*>(returned), 32);
    // The loader is told the verdict either way, before the result goes to the page.
    mcu.Qz_BL_DAPLinkSendVerifyResult(equal ? 1 : 0);
    if (!equal)
        record.setMessage(QStringLiteral("the flash digest differs from the image's"));
    return equal;
}
