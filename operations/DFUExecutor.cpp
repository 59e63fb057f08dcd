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
#include "protocol/DFU_BLProtocol.h"

#include <QFile>

#include <cstdlib>

namespace {

QString key(const char* k) { return QString::fromUtf8(k); }
QString text(const char* t) { return QString::fromUtf8(t); }

} // namespace

// ---------------------------------------------------------------------------
// DFUExecutor

void DFUExecutor::initInterface()
{
    std::shared_ptr<VexaMCU> mcu = chip();
    if (!mcu)
        return;
    mcu->CreateProtocol(params.protocol, params.interfaceType);
    mcu->Qz_BL_SetPacketSize(params.protocol);
    if (auto* dfu = dynamic_cast<DFU_BLProtocol*>(mcu->blProtocol.get()))
        dfu->setJumpPauseReader([] { return ConfigInfo().value(QStringLiteral("CONFIG"), QStringLiteral("JumpSleep")); });
    if (InterfaceAbstract* link = linkOf(mcu.get())) {
        const QByteArray path = params.getValue(key(ParamKey::DevicePath), QByteArray());
        link->SetDevicePath(path.constData());
    }
}

bool DFUExecutor::openAndCheck(const CommunicationParams& p)
{
    setParams(p);
    initInterface();
    std::shared_ptr<VexaMCU> mcu = chip();
    InterfaceAbstract* link = linkOf(mcu.get());
    if (!link || !link->Open()) {
        report(Task::Connect, Step::LinkOpen, false, text(Msg::ConnectFailed));
        return false;
    }
    mcu->linkOpened = 1;
    report(Task::Connect, Step::CommandList, mcu->Qz_BL_NoEraseCommand() != 0, QString());
    return true;
}

void DFUExecutor::connect(const CommunicationParams& p)
{
    if (!openAndCheck(p))
        return;
    std::shared_ptr<VexaMCU> mcu = chip();
    if (identifyChip(*mcu) != Identified::Ok)
        return;
    mcu = ownChip();
    if (!mcu)
        return;
    rereadChip(*mcu, Task::Connect, true, text(Msg::InitFlashOk), false);
}

void DFUExecutor::removeProtection()
{
    g_StatusText = text(Stage::RemovingProtection);
    g_OperationRunning = 1;
    std::shared_ptr<VexaMCU> mcu = chip();
    VexaMCU* m = mcu.get();
    if (!requireConnected(m, Task::RemoveProtection, Step::Unprotect))
        return;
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
    const auto fail = [&](const char* message, const char* stage = Stage::Failed) {
        failOperation(m, Task::Download, Step::OptionBytesXml, text(message), true, text(stage));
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
        failOperation(m, Task::Download, Step::OptionBytesXml, why, true, text(Stage::Failed));
        return;
    }
    const qint64 length = image.size();
    const qint64 written = lengthWithoutErasedTail(image);
    if (written == 0) {
        fail(Msg::FileEmpty);
        return;
    }

    const QString memory = p.getValue(key(ParamKey::FlashType), QString());
    const auto named = m->dfuMemoryMaps.find(memory);
    if (named != m->dfuMemoryMaps.end() && named->second) {
        // The chip works on its own copy; the named map stays where it is.
        m->pageMap = std::make_unique<FlashPageMap>(*named->second);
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

    if (eraseMode == QLatin1String(ParamValue::NecessaryErase)) {
        g_StatusText = text(Stage::Erasing);
        if (!m->Qz_BL_EraseRange(address, uint32_t(length))) {
            Log::error(QStringLiteral("Failed to perform necessary erase."));
            fail(Msg::NecessaryEraseFailed);
            return;
        }
    } else if (eraseMode == QLatin1String(ParamValue::FullErase)) {
        // Writing over flash that was not erased would leave wrong bytes: a
        // full erase that found nothing to erase stops here.
        g_StatusText = text(Stage::Erasing);
        if (!m->pageMap || m->pageMap->pages.isEmpty() || !m->Qz_BL_FullErase()) {
            Log::error(QStringLiteral("Failed to perform full chip erase."));
            fail(Msg::FullEraseFailed);
            return;
        }
    }

    const auto* bytes = reinterpret_cast<const uint8_t*>(image.constData());
    g_StatusText = text(Stage::Downloading);
    if (!m->Qz_BL_Download(bytes, int(written), address, 1)) {
        Log::error(QStringLiteral("Failed to write data to the chip."));
        fail(Msg::WriteFailed);
        return;
    }
    verifyJumpAndFinish(m, Step::OptionBytesXml, bytes, uint32_t(written), address, verify, jump);
}
