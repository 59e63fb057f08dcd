/*
 * Runs connect, download, erase and upload against a chip's HID loader, with the chip object from
 * chip() as the shared state. Connect builds the protocol and link from the parameters and sets
 * linkOpened; the other three begin with requireConnected and forget the previous failure cause. A
 * download checks image and pages before the first erase, then writes, verifies and jumps; an
 * upload reads into memory and creates its file last. Answers still on their way are settled
 * through answersSettled before success is reported, and failHid settles what remains after a
 * failure, or ends the connection when the device is gone.
 */
#include "operations/HIDIAPExecutor.h"

#include "chip/VexaMCU.h"
#include "link/InterfaceAbstract.h"
#include "operations/HexFile.h"
#include "operations/ImageFile.h"
#include "operations/OperationCodes.h"
#include "operations/StatusGlobals.h"
#include "platform/Log.h"
#include "protocol/FuntionProtocolAbstract.h"
#include "protocol/IAP_BLProtocol.h"
#include "protocol/ProtocolGlobals.h"

#include <QFile>
#include <QThread>

#include <cstdlib>
#include <new>
#include <vector>

namespace {

QString key(const char* k) { return QString::fromUtf8(k); }
QString text(const char* t) { return QString::fromUtf8(t); }

void logError(const QString& line) { Log::error(line); }

const char kNoProtectionAnswer[] = "The chip did not answer the protection query!";
const char kNoBoundaryAnswer[] = "The boot loader did not answer the boundary query";
const char kStrayAnswer[] = "The chip sent an answer to no request: what was read cannot be trusted";

// The link of a chip whose device has left the system under it.
bool deviceGone(const VexaMCU* m)
{
    // A chip without a link counts as not gone; only a link that reports its line lost does.
    const InterfaceAbstract* link = CommunicationExecutor::linkOf(m);
    return link && link->LineLost();
}

} // namespace

void HIDIAPExecutor::initInterface()
{
    std::shared_ptr<VexaMCU> mcu = chip();
    if (!mcu)
        return;
    // The protocol has to exist before the sizes below can be set on it. Either size falls back to
    // 16 bytes when the parameters hold none.
    mcu->CreateProtocol(params.protocol, params.interfaceType);
    if (mcu->blProtocol) {
        mcu->blProtocol->SetDownloadSize(int(params.getValue(key(ParamKey::DownloadSize), 16L)));
        mcu->blProtocol->SetUploadSize(int(params.getValue(key(ParamKey::UploadSize), 16L)));
    }
    mcu->Qz_BL_SetPacketSize(params.protocol);
    if (InterfaceAbstract* link = linkOf(mcu.get())) {
        const QByteArray path = params.getValue(key(ParamKey::DevicePath), QByteArray());
        link->SetDevicePath(path.constData());
    }
}

bool HIDIAPExecutor::chunkSizesUsable() const
{
    std::shared_ptr<VexaMCU> mcu = chip();
    // A chip without a protocol, or with one of another kind, fails the check, so connect does not
    // open its link.
    auto* iap = mcu ? dynamic_cast<IAP_BLProtocol*>(mcu->blProtocol.get()) : nullptr;
    if (!iap)
        return false;
    // A write report holds 6 bytes of header, a read answer 1 before its data.
    const int down = iap->downloadSize;
    const int up = iap->uploadSize;
    // With 64-byte reports both ways, for example, a download chunk may be 1 to 58 bytes and an
    // upload chunk 1 to 63. Zero and negative sizes are refused too.
    return down >= 1 && down <= iap->outputReportLength() - 6 && up >= 1 && up <= iap->inputReportLength() - 1;
}

// ---------------------------------------------------------------------------
// Connect

void HIDIAPExecutor::connect(const CommunicationParams& p)
{
    // The parameters go in first because initInterface reads them from there.
    setParams(p);
    initInterface();
    std::shared_ptr<VexaMCU> mcu = chip();
    InterfaceAbstract* link = linkOf(mcu.get());
    // Runs after initInterface has set the sizes and before the link is opened. A missing link
    // skips this block and is reported by the next check.
    if (link && !chunkSizesUsable()) {
        logError(QStringLiteral("HID reports of %1 bytes out, %2 bytes in leave no room for the chunk sizes asked for")
                     .arg(g_HidOutputReportLength.load())
                     .arg(g_HidInputReportLength.load()));
        report(Task::Connect, Step::LinkOpen, false, key(Msg::ConnectFailed));
        return;
    }
    if (!link || !link->Open()) {
        report(Task::Connect, Step::LinkOpen, false, key(Msg::ConnectFailed));
        return;
    }
    mcu->linkOpened = 1;
    // A false result is reported for this step but does not end the connect; identification
    // follows either way.
    report(Task::Connect, Step::CommandList, mcu->Qz_BL_NoEraseCommand() != 0, QString());

    if (identifyChip(*mcu) != Identified::Ok)
        return;
    // Identification may have put another object in place, so the pointer is fetched again; going
    // on with the old one would fill in the wrong chip.
    mcu = ownChip(); // the family object, when the series has one
    if (!mcu)
        return;
    rereadChip(*mcu, Task::Connect, true, key(Msg::InitFlashOk), false);
}

QString HIDIAPExecutor::readProtectionRefusal(VexaMCU& mcu, int* step)
{
    // An empty return means no refusal. step is written only when the query went unanswered; for a
    // protected chip the caller's value stays.
    if (!mcu.Qz_BL_IAPReadProtectionState())
        return QString();
    // A state that could not be read counts as protected, but the user is
    // told what happened: the loader gave no usable answer.
    auto* iap = dynamic_cast<IAP_BLProtocol*>(mcu.blProtocol.get());
    // This speaks of the latest request, so it must come right after the protection query, with no
    // other request in between.
    if (iap && !iap->lastRequestAnswered()) {
        *step = Step::Sync;
        return text(kNoProtectionAnswer);
    }
    return key(Msg::ReadProtected);
}

bool HIDIAPExecutor::completeChipResult(VexaMCU& mcu, CommunicationParams* result, QString* cause)
{
    uint32_t boundary = 0;
    // The result receives the boundary only after both checks pass; on failure it is left as it
    // was and cause says why.
    if (!bootBoundary(mcu, &boundary, cause))
        return false;
    // The connect's last answer is the boundary: it too must be the chip's own.
    if (!answersSettled(mcu)) {
        *cause = failureCause(&mcu);
        return false;
    }
    result->setValue(key(ParamKey::BootBoundaryAddress), static_cast<unsigned long>(boundary));
    return true;
}

bool HIDIAPExecutor::bootBoundary(VexaMCU& mcu, uint32_t* boundary, QString* cause)
{
    int value = 0;
    // Zero means success here, unlike Qz_BL_VerifyData, where a nonzero result is the good one.
    if (mcu.Qz_BL_GetBootBoundaryAddress(&value) != 0) {
        // Where the protocol knows why (the device is gone, a stray report), that.
        *cause = failureCause(&mcu);
        if (cause->isEmpty())
            *cause = text(kNoBoundaryAnswer);
        return false;
    }
    // Uploads and erases are kept above it by whole pages: it must start one.
    const uint32_t b = uint32_t(value);
    uint16_t page = 0;
    // An address inside a page is not enough. If a page starts at 0x08001000, a boundary of
    // 0x08001080 is found in it but refused, since that page would belong partly to the loader.
    // The message pads the address to eight digits, so 0x2000 shows as 0x00002000.
    if (!mcu.pageMap || !mcu.pageMap->PageOfAddress(b, &page) || mcu.pageMap->pages.value(page).start != b) {
        *cause = QStringLiteral("The boot loader reported its boundary at 0x%1, which is not the start of a flash page")
                     .arg(QString::number(b, 16).toUpper().rightJustified(8, QLatin1Char('0')));
        return false;
    }
    *boundary = b;
    return true;
}

bool HIDIAPExecutor::answersSettled(VexaMCU& mcu)
{
    auto* iap = dynamic_cast<IAP_BLProtocol*>(mcu.blProtocol.get());
    // Another kind of protocol has no answers to settle here and counts as settled.
    return !iap || iap->SettleAnswers();
}

void HIDIAPExecutor::failHid(VexaMCU* m, int task, int step, const char* message, QString cause,
                             const QString& stage)
{
    // m must not be null. The cause is taken before the settling below uses the protocol again, so
    // the message names the failure that led here.
    if (cause.isEmpty())
        cause = failureCause(m);
    auto* iap = dynamic_cast<IAP_BLProtocol*>(m->blProtocol.get());
    if (iap && !deviceGone(m))
        iap->SettleAfterFailure(); // what the loader still sends is not the next operation's
    // Asked a second time because the device can also vanish while the answers are being settled.
    if (deviceGone(m)) {
        // Nothing more can be done on this connection: end it, as a
        // disconnect would, so the next request asks for a new connect.
        if (InterfaceAbstract* link = linkOf(m))
            link->Close();
        m->linkOpened = 0;
        if (cause.isEmpty())
            cause = QStringLiteral("the device is gone");
    }
    failOperation(m, task, step, withCause(message, cause), true, stage);
}

void HIDIAPExecutor::finishDownload(VexaMCU* m, const uint8_t* data, uint32_t length, uint32_t address, bool verify,
                                    bool jump)
{
    if (verify) {
        g_StatusText = text(Stage::Verifying);
        // Cleared first, so that a ReadFailed left by an earlier verification is not taken for
        // this one's result.
        m->verifyFailure = VexaMCU::VerifyFailure::None;
        // Three outcomes follow: the data differ, the chip could not be read back reliably, or
        // they match. A match still fails when a stray answer turns up afterwards.
        const bool same = m->Qz_BL_VerifyData(data, length, address) != 0;
        // A read that could not be trusted says nothing about the flash,
        // whatever the comparison said: the last read is checked too.
        if (!same && m->verifyFailure != VexaMCU::VerifyFailure::ReadFailed) {
            Log::error(QStringLiteral("Verification failed."));
            failHid(m, Task::Download, Step::OptionBytesXml, Msg::VerifyFailed, QString(), text(Stage::VerifyingFailed));
            return;
        }
        if (!same || !answersSettled(*m)) {
            Log::error(QStringLiteral("Verification could not read the chip back."));
            // The read failure message is used only when there is a cause to show with it;
            // otherwise the general verification message stands.
            const bool known = !failureCause(m).isEmpty() || deviceGone(m);
            failHid(m, Task::Download, Step::OptionBytesXml, known ? Msg::VerifyReadFailed : Msg::VerifyFailed,
                    QString(), text(Stage::VerifyingFailed));
            return;
        }
    }
    if (jump) {
        g_StatusText = text(Stage::Jumping);
        // The jump goes to the address the image was written to. If it fails, the download is
        // reported as failed although the image is already in the flash.
        if (!m->Qz_BL_JumpToRun(address)) {
            Log::error(QStringLiteral("Failed to jump to application."));
            failHid(m, Task::Download, Step::OptionBytesXml, Msg::JumpFailed);
            return;
        }
    }
    reportDownloadDone();
}

// ---------------------------------------------------------------------------
// Download

void HIDIAPExecutor::download(const CommunicationParams& p)
{
    g_OperationRunning = 1;
    // The shared pointer keeps the chip object alive until the method returns; m is only a
    // shorthand for it.
    std::shared_ptr<VexaMCU> mcu = chip();
    VexaMCU* m = mcu.get();
    if (!requireConnected(m, Task::Download, Step::OptionBytesXml, true))
        return;
    // failHid falls back on the stored cause, so one left from an earlier operation would
    // otherwise be shown for this one.
    forgetFailureCause(m);
    const auto fail = [&](const char* message) { failHid(m, Task::Download, Step::OptionBytesXml, message); };
    if (p.filePath.isEmpty()) {
        Log::error(QStringLiteral("Download file path is empty."));
        fail(Msg::DownloadPathEmpty);
        return;
    }
    const uint32_t address = uint32_t(p.getValue(key(ParamKey::DownloadAddress), 0UL));
    const QString eraseMode = p.getValue(key(ParamKey::EraseMode), ParamValue::NecessaryErase);
    const bool verify = p.getValue(key(ParamKey::Verify), 0) != 0;
    const bool jump = p.getValue(key(ParamKey::JumpToRun), 0) != 0;

    QByteArray image;
    QString why;
    // Nothing has been sent to the loader yet, and why is already the full message, so this goes
    // straight to failOperation.
    if (!readDownloadImage(p.filePath, &image, &why)) {
        failOperation(m, Task::Download, Step::OptionBytesXml, why, true, text(Stage::Failed));
        return;
    }
    const qint64 n = image.size();
    // n is the whole image, w the part that needs writing. For 1000 bytes of which the last 200
    // are in the erased state, 1000 are checked and erased but 800 written and verified. w is 0
    // when nothing but erased bytes is left.
    const qint64 w = lengthWithoutErasedTail(image);
    if (w == 0) {
        fail(Msg::FileEmpty);
        return;
    }

    const FlashPageMap* map = m->pageMap.get();
    const auto writeProtected = [&] {
        Log::error(QStringLiteral("Some pages are write protected!"));
        fail(Msg::WriteProtected);
    };
    if (eraseMode == QLatin1String(ParamValue::FullErase)) {
        // The loader has no whole-chip erase; it would also erase itself.
        if (map) {
            // Full erase is refused in any case, but a write-protected page is named first as the
            // reason.
            for (const FlashPage& page : map->pages) {
                if (!page.writable) {
                    writeProtected();
                    return;
                }
            }
        }
        g_StatusText = text(Stage::Erasing);
        Log::error(QStringLiteral("Full chip erase not supported!"));
        fail(Msg::FullEraseNotSupported);
        return;
    }
    uint16_t first = 0, last = 0;
    // The size is tested before it is cast: 0x100000010 bytes would otherwise pass as 0x10. Both
    // ends of the range must lie in mapped pages.
    if (!map || n > 0xFFFFFFFFLL || !map->PageOfAddress(address, &first) ||
        !map->LastPageOfRange(address, uint32_t(n), &last) || last < first) {
        fail(Msg::SpanRegions);
        return;
    }
    // i is an int because a 16-bit counter would wrap and never end if last were 0xFFFF. Page
    // numbers absent from the map are passed over.
    for (int i = first; i <= last; ++i) {
        const auto it = map->pages.constFind(i);
        if (it != map->pages.constEnd() && !it->writable) {
            writeProtected();
            return;
        }
    }

    // Any other mode that gets this far writes without erasing first.
    if (eraseMode == QLatin1String(ParamValue::NecessaryErase)) {
        g_StatusText = text(Stage::Erasing);
        // Erases the full n bytes, so the tail that is not written still reads as the image has
        // it.
        if (!m->Qz_BL_IAPEraseRange(address, uint32_t(n))) {
            Log::error(QStringLiteral("Failed to perform necessary erase."));
            fail(Msg::NecessaryEraseFailed);
            return;
        }
    }

    const auto* data = reinterpret_cast<const uint8_t*>(image.constData());
    g_StatusText = text(Stage::Downloading);
    if (!m->Qz_BL_Write(data, uint32_t(w), address)) {
        Log::error(QStringLiteral("Failed to write data to the chip."));
        fail(Msg::WriteFailed);
        return;
    }
    // The write has settled its last answers (a refusal still on its way fails it).
    finishDownload(m, data, uint32_t(w), address, verify, jump);
}

// ---------------------------------------------------------------------------
// Erase

void HIDIAPExecutor::erase(const CommunicationParams& p)
{
    g_OperationRunning = 1;
    std::shared_ptr<VexaMCU> mcu = chip();
    VexaMCU* m = mcu.get();
    if (!requireConnected(m, Task::Erase, Step::Final))
        return;
    forgetFailureCause(m);
    g_StatusText = text(Stage::Erasing);
    const QString mode = p.getValue(key(ParamKey::EraseMode), QString());
    // A missing mode is refused here, whereas download takes necessary erase as its default. The
    // pages erased are those selected on the chip object.
    if (mode != QLatin1String(ParamValue::NecessaryErase)) {
        Log::error(QStringLiteral("The requested erase operation is not supported."));
        failOperation(m, Task::Erase, Step::Final, text(Msg::EraseNotSupported));
        return;
    }
    FlashPageMap selected(m->params);
    selected.pages = m->selectedPages;
    // Answers are settled only after a successful erase; after a failed one failHid does the
    // settling.
    if (!m->Qz_BL_IAPErasePages(selected) || !answersSettled(*m)) {
        Log::error(QStringLiteral("Failed to perform necessary erase."));
        failHid(m, Task::Erase, Step::Final, Msg::NecessaryEraseFailed);
        return;
    }
    // An erase that counted no bytes ends as 1 of 1 rather than 0 of 0.
    if (m->bytesTotal < 1)
        m->bytesTotal = 1;
    m->bytesDone = int(m->bytesTotal);
    m->UpdateProgress();
    g_StatusText = text(Stage::Finish);
    g_OperationRunning = 0;
    report(Task::Erase, Step::Final, true, text(Msg::EraseOk));
}

// ---------------------------------------------------------------------------
// Upload

void HIDIAPExecutor::upload(const CommunicationParams& p)
{
    g_OperationRunning = 1;
    std::shared_ptr<VexaMCU> mcu = chip();
    VexaMCU* m = mcu.get();
    if (!requireConnected(m, Task::Upload, Step::GetOptionBytes))
        return;
    forgetFailureCause(m);
    const QString path = p.getValue(key(ParamKey::UploadFilePath), QString());
    if (path.isEmpty()) {
        failOperation(m, Task::Upload, Step::GetOptionBytes, text(Msg::UploadPathEmpty));
        return;
    }
    g_StatusText = text(Stage::Uploading);

    // The old file stays untouched until every byte has been read and written.
    const QString mode = p.getValue(key(ParamKey::UploadMode), QString());
    FlashPageMap pages(m->params);
    QString filter;
    // Each mode below sets the message that a later failed allocation or read will show.
    const char* failure = Msg::ReadDataFailed;
    if (mode == QLatin1String(ParamValue::FullChipUpload) && m->pageMap) {
        // Nothing below the loader's boundary: the loader's own pages.
        uint32_t boundary = 0;
        QString why;
        // The loader is asked again instead of relying on the value stored at connect.
        if (!bootBoundary(*m, &boundary, &why)) {
            failHid(m, Task::Upload, Step::Final, Msg::ReadSelectedPagesFailed, why);
            return;
        }
        uint16_t firstOpen = 0;
        // A boundary on page 0 leaves no pages below it to keep out, so the upload is refused
        // rather than run over the whole map.
        if (!m->pageMap->PageOfAddress(boundary, &firstOpen) || firstOpen == 0) {
            failOperation(m, Task::Upload, Step::Final, text(Msg::UploadHasBootloader));
            return;
        }
        pages = *m->pageMap;
        // Works on a copy, so the chip's own map keeps its pages. erase returns the next entry,
        // which is why the iterator moves on only when a page stays: with firstOpen 4, pages 0 to
        // 3 go and the rest remain.
        for (auto it = pages.pages.begin(); it != pages.pages.end();)
            it = it.key() < firstOpen ? pages.pages.erase(it) : it + 1;
        failure = Msg::ReadSelectedPagesFailed;
    } else if (mode == QLatin1String(ParamValue::SelectedPagesUpload)) {
        pages.pages = m->selectedPages;
        failure = Msg::ReadSelectedPagesFailed;
    } else if (mode == QLatin1String(ParamValue::CNVMUpload) && m->pageMap) {
        filter = QStringLiteral("CNVM");
        pages = m->Qz_BL_SelectPages(*m->pageMap, filter);
        failure = Msg::ReadRRAMPagesFailed;
    } else if (mode == QLatin1String(ParamValue::FlashUpload) && m->pageMap) {
        filter = QStringLiteral("Flash");
        pages = m->Qz_BL_SelectPages(*m->pageMap, filter);
        failure = Msg::ReadFlashPagesFailed;
    } else {
        failOperation(m, Task::Upload, Step::Final, text(Msg::ReadDataFailed));
        return;
    }

    // Summed in 64 bits so that 32-bit page sizes cannot wrap before the limit is checked.
    qint64 total = 0;
    for (const FlashPage& page : pages.pages)
        total += page.size;
    std::vector<uint8_t> buffer;
    try {
        // A total over the limit takes the same exit as a failed allocation, before any page is
        // read.
        if (total > kMaxUpload)
            throw std::bad_alloc();
        buffer.resize(size_t(total));
    } catch (const std::bad_alloc&) {
        failOperation(m, Task::Upload, Step::Final, text(failure));
        return;
    }
    // The buffer holds exactly the summed sizes, so the page set must not change between the sum
    // and this call.
    if (!m->Qz_BL_UploadPages(pages, buffer.data(), filter)) {
        failHid(m, Task::Upload, Step::Final, failure);
        return;
    }
    // The last answer too must be the chip's own before the file is written.
    if (!answersSettled(*m)) {
        // The fixed text is passed only when the protocol has no reason of its own; an empty cause
        // makes failHid use the protocol's.
        failHid(m, Task::Upload, Step::Final, failure, failureCause(m).isEmpty() ? text(kStrayAnswer) : QString());
        return;
    }
    QString why;
    bool written = false;
    if (isHexPath(path)) {
        QList<HexSegment> segs;
        // One segment per page, in the order of the map: writeHexFile cuts the buffer up by
        // running through the segments, so both must follow the same order.
        for (const FlashPage& page : pages.pages)
            segs.append(HexSegment{page.start, page.size});
        written = writeHexFile(buffer.data(), int64_t(buffer.size()), path, segs, &why);
    } else {
        // writeFile takes an int length, so a larger total fails before the cast can change it.
        written = total <= INT32_MAX && writeFile(path, reinterpret_cast<const char*>(buffer.data()), int(total), &why);
    }
    if (!written) {
        Log::error(why);
        logError(why);
        // The chip's answers are already settled and the fault is on the file side, so the
        // connection is left alone.
        failOperation(m, Task::Upload, Step::Final, text(Msg::UploadWriteFailed));
        return;
    }
    g_StatusText = text(Stage::Finish);
    // Cleared before the report, so whoever acts on the report finds no operation running.
    g_OperationRunning = 0;
    report(Task::Upload, Step::Final, true, text(Msg::UploadOk));
}
