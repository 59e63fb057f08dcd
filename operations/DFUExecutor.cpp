/*
 * Runs connect, erase, download, upload and protection removal over a USB DFU link, on top of the
 * shared executor's operations. A connect stores the request, builds the protocol, opens the link
 * and takes over the device's block size; the later operations work on the chip object it leaves
 * behind. Operations that move blocks are wrapped so that the failure cause is cleared before them
 * and the block stream ended after them. The second executor takes its pages from the memories the
 * device describes, and a request's memory name sets both the chip's page map and the protocol's
 * selection, which must agree.
 */
#include "operations/DFUExecutor.h"

#include "platform/Log.h"
#include "chip/VexaMCU.h"
#include "link/InterfaceAbstract.h"
#include "operations/ConfigInfo.h"
#include "operations/HexFile.h"
#include "operations/ImageFile.h"
#include "operations/OperationCodes.h"
#include "operations/StatusGlobals.h"
#include "platform/Sleep.h"
#include "link/DFU_Interface.h"
#include "protocol/DFU_BLProtocol.h"
#include "regmodel/RegisterInfo.h"

#include <QFile>

#include <cstdlib>
#include <functional>

namespace {

QString key(const char* k) { return QString::fromUtf8(k); }
QString text(const char* t) { return QString::fromUtf8(t); }

QString hexAddress(uint32_t a)
{
    // Pads to eight lower-case digits, so 0x8000 becomes "0x00008000".
    return QStringLiteral("0x%1").arg(a, 8, 16, QLatin1Char('0'));
}

// The pages of the map that [address, address + length) covers, which must
// be there and follow one another.
bool coveredPages(const FlashPageMap* map, uint32_t address, qint64 length, uint16_t* first, uint16_t* last)
{
    // The length is held to 32 bits before the cast below, which would otherwise cut it and find
    // the last page of a shorter range.
    if (!map || length <= 0 || length > 0xFFFFFFFFLL || !map->PageOfAddress(address, first)
        || !map->LastPageOfRange(address, uint32_t(length), last) || *last < *first)
        return false;
    // A page ending at 0x08003FFF must be followed by one starting at 0x08004000. The sum is taken
    // in 64 bits, so an end of 0xFFFFFFFF gives 0x100000000 and cannot match a page starting at 0.
    // A range within one page skips the loop.
    for (int i = *first; i < *last; ++i) {
        const auto cur = map->pages.constFind(i);
        const auto next = map->pages.constFind(i + 1);
        if (cur == map->pages.constEnd() || next == map->pages.constEnd() || uint64_t(cur->end) + 1 != next->start)
            return false;
    }
    return true;
}

// Makes the chip's transfers as large as the device takes in one block.
void useTransferSize(VexaMCU* mcu)
{
    auto* dfu = mcu ? dynamic_cast<DFU_BLProtocol*>(mcu->blProtocol.get()) : nullptr;
    const int size = dfu && dfu->dfuLink() ? dfu->dfuLink()->TransferSize() : 0;
    // Without a DFU protocol, a link or a known size, the chip keeps the chunk sizes it had.
    if (size <= 0)
        return;
    dfu->SetDownloadSize(size);
    dfu->SetUploadSize(size);
    mcu->writeChunk = size;
    mcu->readChunk = size;
}

} // namespace

// ---------------------------------------------------------------------------
// DFUExecutor

void DFUExecutor::initInterface()
{
    std::shared_ptr<VexaMCU> mcu = chip();
    if (!mcu)
        return;
    // The protocol comes first because the cast below looks at the object this call leaves in
    // blProtocol.
    mcu->CreateProtocol(params.protocol, params.interfaceType);
    mcu->Qz_BL_SetPacketSize(params.protocol);
    // The reader builds a new ConfigInfo at each call, so a changed JumpSleep counts from the next
    // call on, without a new connect.
    if (auto* dfu = dynamic_cast<DFU_BLProtocol*>(mcu->blProtocol.get()))
        dfu->setJumpPauseReader([] { return ConfigInfo().value(QStringLiteral("CONFIG"), QStringLiteral("JumpSleep")); });
    if (InterfaceAbstract* link = linkOf(mcu.get())) {
        // The link gets a pointer into this local array, so the array needs a name and must
        // outlive the call.
        const QByteArray path = params.getValue(key(ParamKey::DevicePath), QByteArray());
        link->SetDevicePath(path.constData());
    }
}

bool DFUExecutor::openAndCheck(const CommunicationParams& p)
{
    // The parameters must be stored before initInterface(), which reads the protocol, interface
    // type and device path from them.
    setParams(p);
    initInterface();
    std::shared_ptr<VexaMCU> mcu = chip();
    // A connect starts with no failure cause: none from before may be shown as its own.
    forgetFailureCause(mcu.get());
    InterfaceAbstract* link = linkOf(mcu.get());
    // A missing link and one that does not open share one report. Both connect() methods return
    // silently on false, because the report is already out.
    if (!link || !link->Open()) {
        report(Task::Connect, Step::LinkOpen, false, text(Msg::ConnectFailed));
        return false;
    }
    mcu->linkOpened = 1;
    useTransferSize(mcu.get());
    // The answer only goes into the report; the connect carries on whichever way it turns out.
    report(Task::Connect, Step::CommandList, mcu->Qz_BL_NoEraseCommand() != 0, QString());
    return true;
}

DFU_BLProtocol* DFUExecutor::dfuOf(VexaMCU* mcu)
{
    return mcu ? dynamic_cast<DFU_BLProtocol*>(mcu->blProtocol.get()) : nullptr;
}

void DFUExecutor::endStream(VexaMCU* mcu)
{
    if (DFU_BLProtocol* dfu = dfuOf(mcu))
        dfu->EndStream();
}

void DFUExecutor::runAndEndStream(const std::function<void()>& operation)
{
    // The shared pointer keeps this chip alive through the operation, and the stream is ended on
    // it even when the operation failed and returned early.
    std::shared_ptr<VexaMCU> mcu = chip();
    forgetFailureCause(mcu.get());
    operation();
    endStream(mcu.get());
}

void DFUExecutor::download(const CommunicationParams& p)
{
    // Naming the base class runs its version directly; a plain download(p) would dispatch to the
    // override and come back here without end.
    runAndEndStream([&] { CommunicationExecutor::download(p); });
}

void DFUExecutor::erase(const CommunicationParams& p)
{
    runAndEndStream([&] { CommunicationExecutor::erase(p); });
}

void DFUExecutor::upload(const CommunicationParams& p)
{
    runAndEndStream([&] { CommunicationExecutor::upload(p); });
}

void DFUExecutor::connect(const CommunicationParams& p)
{
    if (!openAndCheck(p))
        return;
    std::shared_ptr<VexaMCU> mcu = chip();
    if (identifyChip(*mcu) != Identified::Ok)
        return;
    // The chip is fetched again after the identification and given the transfer size once more:
    // openAndCheck() set it on the object held then, and a chip put in its place would lack it.
    mcu = ownChip();
    if (!mcu)
        return;
    useTransferSize(mcu.get());
    // The memories the device describes, each on its alternate setting: the
    // option bytes may lie on another setting than the flash. A device that
    // describes none is used as it is.
    mcu->LoadDfuMemoryMaps();
    rereadChip(*mcu, Task::Connect, true, text(Msg::InitFlashOk), false);
    // This connect does not go through runAndEndStream(), so it ends the stream itself;
    // openAndCheck() has already cleared the old cause.
    endStream(mcu.get());
}

QString DFUExecutor::readProtectionRefusal(VexaMCU& mcu, int* step)
{
    // The base's verdict stands unless it is a refusal, the option bytes are invalid, the protocol
    // is DFU and a register description is there to check the addresses against.
    const QString refusal = CommunicationExecutor::readProtectionRefusal(mcu, step);
    const DFU_BLProtocol* dfu = dfuOf(&mcu);
    if (refusal.isEmpty() || mcu.optionBytesValid || !dfu || !mcu.registerInfo)
        return refusal;
    // One block outside the device's memories is enough to replace the refusal. Changing the step
    // matters as much as the text: applyOptionBytes() takes a chip for read-protected only while
    // the step is still ReadProtected.
    for (const MemoryBlockInfo& block : mcu.registerInfo->memoryBlocks()) {
        if (!dfu->HoldsAddress(block.baseAddress, block.length)) {
            mcu.readProtected = 0;
            *step = Step::GetOptionBytes;
            return withCause(Msg::GetOptionBytesFailedConnect,
                             QStringLiteral("no memory of the device holds the address 0x%1")
                                 .arg(QStringLiteral("%1").arg(block.baseAddress, 8, 16, QLatin1Char('0')).toUpper()));
        }
    }
    return refusal;
}

void DFUExecutor::removeProtection()
{
    g_StatusText = text(Stage::RemovingProtection);
    g_OperationRunning = 1;
    std::shared_ptr<VexaMCU> mcu = chip();
    VexaMCU* m = mcu.get();
    if (!requireConnected(m, Task::RemoveProtection, Step::Unprotect))
        return;
    // Unlike the base version, this one ends after the unprotect and the pause: it neither
    // connects again nor rereads the chip.
    if (!m->Qz_BL_ReadoutUnprotect()) {
        failOperation(m, Task::RemoveProtection, Step::Unprotect, text(Msg::UnprotectFailed));
        return;
    }
    g_StatusText = text(Stage::ProtectionRemoved);
    g_OperationRunning = 0;
    report(Task::RemoveProtection, Step::Unprotect, true, text(Msg::UnprotectOk));
    m->readProtected = 0;
    Sleep::pause(1500);
}

// ---------------------------------------------------------------------------
// DFUIAPExecutor

void DFUIAPExecutor::connect(const CommunicationParams& p)
{
    if (!openAndCheck(p))
        return;
    std::shared_ptr<VexaMCU> mcu = chip();
    // The flash layout comes from these maps alone, so a device that gives none cannot be
    // connected this way.
    if (!mcu->LoadDfuMemoryMaps()) {
        report(Task::Connect, Step::Identify, false, text(Msg::FlashDetailFailed));
        return;
    }
    const QByteArray partNo = mcu->params.partNo.toUtf8();
    if (!createChipBySeries(mcu->params.series, partNo.constData())) {
        report(Task::Connect, Step::Reopen, false, text(Msg::ConnectFailed));
        return;
    }
    // A family object is a new chip: it reads the device's memories again.
    std::shared_ptr<VexaMCU> now = ownChip();
    // Comparing the pointers tells whether the chip was replaced. mcu still holds the old object,
    // so a new one cannot have the same address by chance.
    if (now && now != mcu && !now->LoadDfuMemoryMaps()) {
        report(Task::Connect, Step::Identify, false, text(Msg::FlashDetailFailed));
        return;
    }
    report(Task::Connect, Step::Identify, true, QString());
    report(Task::Connect, Step::Final, true, text(Msg::InitFlashOk));
}

void DFUIAPExecutor::download(const CommunicationParams& p)
{
    g_OperationRunning = 1;
    std::shared_ptr<VexaMCU> mcu = chip();
    VexaMCU* m = mcu.get();
    if (!requireConnected(m, Task::Download, Step::OptionBytesXml, true))
        return;
    // The base download is not used here. The wrapper lets downloadImage() return early at any
    // check and still have its stream ended.
    runAndEndStream([&] { downloadImage(m, p); });
}

bool DFUIAPExecutor::useNamedMemory(VexaMCU* m, const QString& memory)
{
    const auto named = m->dfuMemoryMaps.find(memory);
    // A name that is listed without a map counts as unknown. The chip then keeps its present page
    // map, while the protocol's selection is cleared.
    const bool known = named != m->dfuMemoryMaps.end() && named->second;
    // The chip works on its own copy; the named map stays where it is.
    if (known)
        m->pageMap = std::make_unique<FlashPageMap>(*named->second);
    // The named memory's alternate setting for every erase, write and read
    // that follows; without a name, the setting that holds each address.
    if (DFU_BLProtocol* dfu = dfuOf(m))
        dfu->SelectMemory(known ? memory : QString());
    return known;
}

bool DFUIAPExecutor::eraseWritablePages(VexaMCU* m, QString* cause)
{
    // Writing over flash that was not erased would leave wrong bytes: an
    // erase that finds nothing to erase is no success. Read-only pages are
    // the device's own and stay as they are.
    FlashPageMap writable(m->pageMap ? m->pageMap->params : m->params);
    // Emptied so that it holds the pages picked below and no others; the chip's own map stays
    // untouched.
    writable.pages.clear();
    if (m->pageMap) {
        // Pages keep their numbers: with pages 0 and 1 read-only and 2 to 7 writable, the keys are
        // 2 to 7.
        for (auto it = m->pageMap->pages.constBegin(); it != m->pageMap->pages.constEnd(); ++it)
            if (it->writable)
                writable.pages.insert(it.key(), it.value());
    }
    if (writable.pages.isEmpty()) {
        const bool chosen = m->pageMap && !m->pageMap->pages.isEmpty();
        *cause = chosen ? QStringLiteral("the memory has no page that can be written")
                        : QStringLiteral("no memory of the device is chosen: choose one in the memory table");
        return false;
    }
    if (!m->Qz_BL_ErasePages(writable)) {
        *cause = failureCause(m);
        return false;
    }
    return true;
}

void DFUIAPExecutor::useRequestedMemory(const CommunicationParams& p)
{
    const QString memory = p.getValue(key(ParamKey::FlashType), QString());
    std::shared_ptr<VexaMCU> mcu = chip();
    // Without a name or a connection nothing is called, so the memory selected before stays in
    // force.
    if (!memory.isEmpty() && isConnected(mcu.get()))
        useNamedMemory(mcu.get(), memory);
}

void DFUIAPExecutor::upload(const CommunicationParams& p)
{
    useRequestedMemory(p);
    DFUExecutor::upload(p);
}

void DFUIAPExecutor::erase(const CommunicationParams& p)
{
    // The memory is selected before the base erase starts, since the base knows nothing of the
    // name in the request.
    if (p.getValue(key(ParamKey::EraseMode), QString()) != QLatin1String(ParamValue::FullErase)) {
        useRequestedMemory(p);
        DFUExecutor::erase(p);
        return;
    }
    const std::shared_ptr<VexaMCU> mcu = beginErase();
    if (!mcu)
        return;
    VexaMCU* m = mcu.get();
    runAndEndStream([&] {
        useNamedMemory(m, p.getValue(key(ParamKey::FlashType), QString()));
        QString cause;
        if (!eraseWritablePages(m, &cause)) {
            Log::error(QStringLiteral("Failed to perform full chip erase."));
            failOperation(m, Task::Erase, Step::Final, withCause(Msg::FullEraseFailed, cause));
            return;
        }
        reportEraseDone(m);
    });
}

void DFUIAPExecutor::downloadImage(VexaMCU* m, const CommunicationParams& p)
{
    const auto fail = [&](const char* message, const QString& cause = QString()) {
        failOperation(m, Task::Download, Step::OptionBytesXml, withCause(message, cause), true, text(Stage::Failed));
    };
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
    if (!readDownloadImage(p.filePath, &image, &why)) {
        // The reader's text is already the whole message, so it goes out as it is and not as a
        // cause under another one.
        failOperation(m, Task::Download, Step::OptionBytesXml, why, true, text(Stage::Failed));
        return;
    }
    const qint64 length = image.size();
    // The two lengths serve different steps. If 4000 of 4096 bytes are left after the cut, the
    // range check and the necessary erase use 4096, while the write, its progress and the verify
    // use 4000.
    const qint64 written = lengthWithoutErasedTail(image);
    if (written == 0) {
        fail(Msg::FileEmpty);
        return;
    }

    const bool known = useNamedMemory(m, p.getValue(key(ParamKey::FlashType), QString()));
    if (known) {
        // Taken in 64 bits: address 0xFFFFFF00 with 0x200 bytes ends at 0x1000000FF and is
        // refused, where a 32-bit sum would wrap to 0xFF and pass.
        const uint64_t last = uint64_t(address) + uint64_t(length) - 1;
        const McuParams& range = m->pageMap->params;
        if (last > range.flashEnd) {
            fail(Msg::AddressPastFlashEnd);
            return;
        }
        if (range.flashBase > address) {
            fail(Msg::AddressBelowFlashBase);
            return;
        }
        if (range.flashEnd < address) {
            fail(Msg::AddressPastFlashEnd);
            return;
        }
    }
    const bool necessary = eraseMode == QLatin1String(ParamValue::NecessaryErase);
    const bool full = eraseMode == QLatin1String(ParamValue::FullErase);
    // No page that the erase or the write reaches may be read-only: found
    // before anything on the device changes.
    uint16_t first = 0, lastPage = 0;
    // A necessary erase reaches the pages under the whole image, the write only those up to its
    // last byte. With 2048-byte pages, a 5000-byte image of which 3000 are written covers pages 0
    // to 2 in the first case and 0 to 1 otherwise. A full erase leaves read-only pages out by
    // itself.
    if (coveredPages(m->pageMap.get(), address, necessary ? length : written, &first, &lastPage)) {
        for (int i = first; i <= lastPage; ++i) {
            const FlashPage page = m->pageMap->pages.value(i);
            if (!page.writable) {
                Log::error(QStringLiteral("Some pages are write protected!"));
                fail(Msg::WriteProtected, QStringLiteral("the page at %1 is read-only").arg(hexAddress(page.start)));
                return;
            }
        }
    }

    if (necessary) {
        g_StatusText = text(Stage::Erasing);
        if (!m->Qz_BL_EraseRange(address, uint32_t(length))) {
            Log::error(QStringLiteral("Failed to perform necessary erase."));
            fail(Msg::NecessaryEraseFailed, failureCause(m));
            return;
        }
    } else if (full) {
        g_StatusText = text(Stage::Erasing);
        QString cause;
        if (!eraseWritablePages(m, &cause)) {
            Log::error(QStringLiteral("Failed to perform full chip erase."));
            fail(Msg::FullEraseFailed, cause);
            return;
        }
    }

    const auto* bytes = reinterpret_cast<const uint8_t*>(image.constData());
    g_StatusText = text(Stage::Downloading);
    // The whole image in one run of blocks: it must lie in pages that follow
    // one another.
    if (!coveredPages(m->pageMap.get(), address, written, &first, &lastPage)) {
        Log::error(QStringLiteral("Failed to write data to the chip."));
        fail(Msg::WriteFailed, QStringLiteral("the image does not lie in one run of the memory's pages"));
        return;
    }
    m->ResetProgress(int(written));
    if (!m->Qz_BL_Write(bytes, uint32_t(written), address)) {
        Log::error(QStringLiteral("Failed to write data to the chip."));
        fail(Msg::WriteFailed, failureCause(m));
        return;
    }
    // The write's stream ends before the verify and the jump begin; the wrapper's own call follows
    // once they are done.
    endStream(m);
    verifyJumpAndFinish(m, Step::OptionBytesXml, bytes, uint32_t(written), address, verify, jump);
}
