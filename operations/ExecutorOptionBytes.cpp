// Option bytes, OTP, read-protection removal and the part-number change.
#include "operations/CommunicationExecutor.h"

#include "chip/VexaMCU.h"
#include "chip/families/VexaMCU_Zephyr.h"
#include "platform/Log.h"
#include "platform/Sleep.h"
#include "operations/OperationCodes.h"
#include "operations/StatusGlobals.h"
#include "protocol/FuntionProtocolAbstract.h"
#include "regmodel/RegisterInfo.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <vector>

namespace {

QString key(const char* k) { return QString::fromUtf8(k); }
QString text(const char* t) { return QString::fromUtf8(t); }

// The line under an apply's verdict when the chip is gone after the write.
constexpr char kNoAnswerAfterWrite[] = "The chip did not answer after the write; what it kept is unknown.";

// Largest OTP download file.
constexpr qint64 kMaxOtpFile = 16LL * 1024 * 1024;

} // namespace

void CommunicationExecutor::getOptionBytes(const CommunicationParams& p)
{
    g_StatusText = text(Stage::LoadingOptionBytes);
    g_OperationRunning = 1;
    std::shared_ptr<VexaMCU> mcu = chip();
    // A false return ends the method with nothing more to do here, as in the other operations that
    // begin with this test.
    if (!requireConnected(mcu.get(), Task::GetOptionBytes, 3))
        return;
    if (!mcu->Qz_BL_GetOptionBytes(0)) {
        failOperation(mcu.get(), Task::GetOptionBytes, 3, text(Msg::GetOptionBytesFailed), false);
        return;
    }
    // Run after each successful read of the option bytes, so that the page protection matches what
    // was just read.
    mcu->Qz_BL_UpdatePageProtection();
    CommunicationParams result;
    // The report carries 1 when the request came from the main dialog and 0 otherwise, so its
    // receiver can tell whether to open the dialog.
    result.setValue(key(ParamKey::OpenDialog),
                    p.getValue(key(ParamKey::DialogName), QString()) == QLatin1String(ParamValue::DialogMain) ? 1 : 0);
    g_StatusText = text(Stage::Finish);
    g_OperationRunning = 0;
    report(Task::GetOptionBytes, Step::Final, true, text(Msg::GetOptionBytesOk), result);
}

void CommunicationExecutor::getOTP()
{
    g_StatusText = text(Stage::LoadingOTP);
    g_OperationRunning = 1;
    std::shared_ptr<VexaMCU> mcu = chip();
    if (!requireConnected(mcu.get(), Task::GetOTP, 4))
        return;
    // The chip object fills in this text, and it serves as the message for the failure and for the
    // success alike.
    QString message;
    if (!mcu->Qz_BL_GetOTPData(&message)) {
        failOperation(mcu.get(), Task::GetOTP, 4, message, false);
        return;
    }
    g_StatusText = text(Stage::Finish);
    g_OperationRunning = 0;
    report(Task::GetOTP, Step::Final, true, message);
}

void CommunicationExecutor::removeProtection()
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
    // The removal is reported as done before the chip is contacted again. Whatever fails after
    // this point comes as a further report of the same task, under the step that failed.
    report(Task::RemoveProtection, Step::Unprotect, true, text(Msg::UnprotectOk));
    m->readProtected = 0;
    Sleep::pause(1500);

    // Zero means success here, while the chip's other calls in this method return nonzero for it.
    if (m->Connect() != 0) {
        failOperation(m, Task::RemoveProtection, Step::Sync, text(Msg::DeviceInitFailedUnprotect));
        return;
    }
    // The chip is identified anew before the reread, which works on the object set up here.
    if (!m->InitByMcuId()) {
        failOperation(m, Task::RemoveProtection, Step::Identify, unidentifiedChipText(Msg::GetDeviceFailed));
        return;
    }
    rereadChip(*m, Task::RemoveProtection, false, QString(), true);
}

void CommunicationExecutor::editMCUPartNoChanged(const CommunicationParams& p)
{
    g_StatusText = QString();
    g_OperationRunning = 1;
    std::shared_ptr<VexaMCU> mcu = chip();
    if (!requireConnected(mcu.get(), Task::PartNoChanged, Step::PartNo))
        return;
    // Kept in a named array because both calls below take a pointer into it.
    const QByteArray partNo = p.getValue(key(ParamKey::MCUPartNo), QString()).toUtf8();
    // This sets up the present chip object for the new part number; the series it leaves in params
    // then decides which chip object is created next. The two calls cannot change places.
    if (!mcu->InitByPartNo(partNo.constData())) {
        failOperation(mcu.get(), Task::PartNoChanged, Step::PartNo, text(Msg::InitMcuParaFailed), false);
        return;
    }
    if (!createChipBySeries(mcu->params.series, partNo.constData())) {
        // The status and the running flag are reset by hand, since this path reports directly and
        // does not go through failOperation().
        g_StatusText = text(Stage::Failed);
        g_OperationRunning = 0;
        report(Task::PartNoChanged, Step::Reopen, false, text(Msg::ConnectFailed));
        return;
    }
    report(Task::PartNoChanged, Step::PartNo, true, QString());
    // Until here mcu holds the chip from before the change; the reread must work on the one just
    // created.
    mcu = ownChip();
    if (!mcu) {
        g_OperationRunning = 0;
        return;
    }
    rereadChip(*mcu, Task::PartNoChanged, true, text(Msg::InitFlashOk), true);
}

namespace {

// The block types an apply range writes; empty: every block.
QString regTypeOfRange(int code)
{
    // Code 0 and unknown codes give an empty type, which firstUnkeptByte() takes as no filter.
    switch (code) {
    case 1: return QStringLiteral("OptionBytes");
    case 2: return QStringLiteral("Efuse");
    case 3: return QStringLiteral("OTP");
    default: return QString();
    }
}

// Marks the bytes of a block that the chip must keep as written: those of
// registers that can be read and written. Bytes the chip sets itself stay
// unmarked: complement halves (it may form them itself), read-only factory
// bytes, write-only slots (they read back as something else) and bytes no
// register describes. A block the description gives no registers for is
// compared whole.
std::vector<bool> bytesKeptAsWritten(const RegisterInfo* regs, quint32 base, quint32 length)
{
    // The mask starts with every byte marked, and both early returns hand it out like that, so a
    // block without register details is compared in full.
    std::vector<bool> mask(length, true);
    if (!regs)
        return mask;
    const auto group = regs->groups().constFind(base);
    if (group == regs->groups().constEnd() || group->registers.isEmpty())
        return mask;
    std::fill(mask.begin(), mask.end(), false);
    for (const RegisterItem& reg : group->registers) {
        // Both words must occur, in upper or lower case: "ReadWrite" passes, "Read" alone does
        // not.
        const QString access = reg.access.toUpper();
        if (reg.complementFlag || !access.contains(QLatin1String("READ")) || !access.contains(QLatin1String("WRITE")))
            continue;
        const quint32 offset = RegNumber::hexU32(reg.addressOffset);
        const quint32 bits = RegNumber::hexU32(reg.size);
        // Sizes are in bits and round up to whole bytes: 16 bits at offset 4 mark bytes 4 and 5,
        // and 12 bits also take two bytes. The 64-bit sum cannot wrap, so a register reaching past
        // the block never writes outside the mask.
        for (quint32 i = 0; i < (bits + 7) / 8 && quint64(offset) + i < length; ++i)
            mask[offset + i] = true;
    }
    return mask;
}

} // namespace

QString CommunicationExecutor::missingRegisterText(const RegisterInfo& regs, int series)
{
    // Only the first missing register is named, even when several are.
    const QStringList missing = regs.missingRegisters();
    return missing.isEmpty() ? QString() : lackingRegisterText(regs, series, missing.first());
}

QString CommunicationExecutor::lackingRegisterText(const RegisterInfo& regs, int series, const QString& name)
{
    // The message shows the file name without its directory.
    const QString file = QFileInfo(regs.descriptionFilePath(series)).fileName();
    // SPC is a field and not a register name, so it gets its own sentence. In the other one both
    // texts go into a single arg() call, which keeps a percent sign in the file name from being
    // taken for a placeholder.
    return name == QLatin1String("SPC")
               ? QStringLiteral("The option-byte description %1 has no register with the read-protection field SPC, "
                                "which this chip needs.")
                     .arg(file)
               : QStringLiteral("The option-byte description %1 has no register \"%2\", which this chip needs.")
                     .arg(file, name);
}

QString CommunicationExecutor::firstUnkeptByte(const OPBMap& written, const OPBMap& readBack, const RegisterInfo* regs,
                                               int rangeCode)
{
    const QString type = regTypeOfRange(rangeCode);
    const QMap<quint32, MemoryBlockInfo> blocks = regs ? regs->memoryBlocks() : QMap<quint32, MemoryBlockInfo>();
    // Walks the blocks by rising address and stops at the first fault, so the text names the
    // lowest address that differs.
    for (auto it = written.constBegin(); it != written.constEnd(); ++it) {
        // A block of another type was not part of this apply, and a difference in it would say
        // nothing about the write. A block the description does not list is still compared.
        if (!type.isEmpty() && blocks.contains(it.key()) && blocks.value(it.key()).RegType != type)
            continue;
        const auto back = readBack.constFind(it.key());
        if (back == readBack.constEnd())
            return QStringLiteral("The block at 0x%1 could not be read back.")
                .arg(QString::number(it.key(), 16).toUpper().rightJustified(8, QLatin1Char('0')));
        // The comparison goes no further than the shorter of the two blocks and the fixed block
        // size, so neither array is read past its end.
        const quint32 length = qMin<quint32>(qMin(it->length, back->length), quint32(kOptionBlockBytes));
        const std::vector<bool> mask = bytesKeptAsWritten(regs, it.key(), length);
        for (quint32 i = 0; i < length; ++i) {
            // For a block at 0x1FFFF800 whose byte 2 was sent as 0xA5 and came back as 0x00, the
            // text names 0x1FFFF802, 0xA5 and 0x00.
            if (mask[i] && it->data[i] != back->data[i])
                return QStringLiteral("The chip did not keep the byte at 0x%1: 0x%2 was written, 0x%3 read back.")
                    .arg(QString::number(it.key() + i, 16).toUpper().rightJustified(8, QLatin1Char('0')))
                    .arg(QString::number(it->data[i], 16).toUpper().rightJustified(2, QLatin1Char('0')))
                    .arg(QString::number(back->data[i], 16).toUpper().rightJustified(2, QLatin1Char('0')));
        }
    }
    return QString();
}

void CommunicationExecutor::applyOptionBytes(const CommunicationParams& p)
{
    struct Range {
        int code;
        const char* empty;
        const char* ok;
        const char* failed;
    };
    // Each entry's index equals its code, and the lookup below depends on that. Entries 0 and 1
    // share their texts but pass different codes to the write and the comparison.
    static const Range ranges[] = {
        {0, Msg::OptionBytesMapEmpty, Msg::OptionBytesSetOk, Msg::OptionBytesSetFailed},
        {1, Msg::OptionBytesMapEmpty, Msg::OptionBytesSetOk, Msg::OptionBytesSetFailed},
        {2, Msg::EfuseMapEmpty, Msg::EfuseSetOk, Msg::EfuseSetFailed},
        {3, Msg::OtpMapEmpty, Msg::OtpSetOk, Msg::OtpSetFailed},
    };
    const int asked = p.getValue(key(ParamKey::ApplyRange), 0);
    // A range outside 1 to 3, such as 7 or -1, falls back to entry 0, which stands for every
    // block.
    const Range& r = ranges[(asked >= 1 && asked <= 3) ? asked : 0];
    OPBMap* image = p.getValue(key(ParamKey::OptionBytesMap), static_cast<OPBMap*>(nullptr));
    std::shared_ptr<VexaMCU> mcu = chip();
    if (!image) {
        report(Task::ApplyOptionBytes, Step::Final, false, text(r.empty));
        return;
    }
    // A request that does not say whether the chip disconnects counts as one where it stays.
    const bool stays = p.getValue(key(ParamKey::IfDisconnect), 0) == 0;
    // What was sent, kept apart: the image is often the chip object's own,
    // which the read-back replaces.
    const OPBMap written = *image;
    // Cleared before the write, so that a register found missing afterwards was noted by this
    // write and not by an earlier one.
    if (mcu && mcu->registerInfo)
        mcu->registerInfo->clearMissingRegisters();
    const bool ok = mcu && mcu->Qz_BL_SetOptionBytes(image, r.code) != 0;
    if (!ok) {
        QString cause;
        // Looked up before the refresh below, while the chip and the description used for the
        // write are still at hand.
        if (mcu && mcu->registerInfo && !mcu->registerInfo->missingRegisters().isEmpty())
            cause = missingRegisterText(*mcu->registerInfo, mcu->params.series);
        // One report for the apply: a chip that is then gone is said on its lines.
        if (stays && !refreshAfterWrite(Task::ApplyOptionBytes, false))
            cause += (cause.isEmpty() ? QString() : QStringLiteral("\n")) + QString::fromUtf8(kNoAnswerAfterWrite);
        report(Task::ApplyOptionBytes, Step::Final, false, withCause(r.failed, cause));
        return;
    }
    if (!stays) {
        // The chip leaves the boot loader after this write: nothing can be
        // read back, the acknowledged write is all there is to report.
        report(Task::ApplyOptionBytes, Step::Final, true, text(r.ok));
        return;
    }
    // The write took the security code of the option block it sent: whether
    // the image asks for a read-protected chip.
    const bool asksProtection = mcu->readProtected != 0;
    // Only what the chip kept counts: the blocks are read back (after the
    // chip's reset) and compared with what was written before success is said.
    if (!refreshAfterWrite(Task::ApplyOptionBytes, false)) {
        report(Task::ApplyOptionBytes, Step::Final, false,
               text(r.failed) + QLatin1Char('\n') + QString::fromUtf8(kNoAnswerAfterWrite));
        return;
    }
    // Fetched again because the refresh may have put another chip object in place of the one that
    // did the write.
    std::shared_ptr<VexaMCU> now = ownChip();
    if (now && !now->optionBytesValid) {
        // A chip the write has just read-protected refuses the read-back
        // itself; only the chip's own refusal says so, not a faulty line.
        int step = Step::ReadProtected;
        // The step is tested as well as the text: the DFU executor also returns a text when no
        // memory of the device holds the option bytes, but changes the step, and such a chip goes
        // on to the read-back failure below.
        if (!readProtectionRefusal(*now, &step).isEmpty() && step == Step::ReadProtected) {
            now->readProtected = 1;
            now->Qz_BL_UpdatePageProtection();
            Log::info(QString::fromUtf8(asksProtection ? Msg::NowReadProtected : Msg::ProtectedUnasked));
            // The same chip state gives opposite verdicts: protection the image asked for is a
            // success, protection it did not ask for is a failure.
            if (asksProtection)
                report(Task::ApplyOptionBytes, Step::Final, true,
                       text(r.ok) + QLatin1Char('\n') + QString::fromUtf8(Msg::NowReadProtected));
            else
                report(Task::ApplyOptionBytes, Step::Final, false,
                       text(r.failed) + QLatin1Char('\n') + QString::fromUtf8(Msg::ProtectedUnasked));
            return;
        }
    }
    // The comparison needs valid bytes from the chip; without them a fixed text takes the place of
    // the difference, so the apply still ends as failed.
    const QString difference =
        now && now->optionBytesValid
            ? firstUnkeptByte(written, *now->optionBytes, now->registerInfo.get(), r.code)
            : QStringLiteral("The option bytes could not be read back after the write.");
    if (!difference.isEmpty()) {
        Log::error(difference);
        report(Task::ApplyOptionBytes, Step::Final, false, text(r.failed) + QLatin1Char('\n') + difference);
        return;
    }
    report(Task::ApplyOptionBytes, Step::Final, true, text(r.ok));
}

void CommunicationExecutor::applyAESIV(const CommunicationParams& p)
{
    std::shared_ptr<VexaMCU> mcu = chip();
    // Without a chip the series is 0, which leads to the failure report in the last branch.
    const int series = mcu ? mcu->params.series : 0;
    if (series == 24 || series == 45) {
        OPBMap* image = p.getValue(key(ParamKey::OptionBytesMap), static_cast<OPBMap*>(nullptr));
        if (!image) {
            report(Task::ApplyAESIV, Step::Final, false, text(Msg::AesIvMapEmpty));
            return;
        }
        // The key and IV block is written by the Zephyr and Ashlar families only.
        auto* aes = dynamic_cast<VexaMCU_Zephyr*>(mcu.get());
        // A chip object of another class makes the cast null, and that is reported like a failed
        // write.
        const bool ok = aes && aes->Qz_BL_ApplyAESIV(image) != 0;
        report(Task::ApplyAESIV, Step::Final, ok, text(ok ? Msg::AesIvOk : Msg::AesIvFailedMsg));
    } else {
        report(Task::ApplyAESIV, Step::Final, false, text(Msg::AesIvFailedMsg));
    }
    // The chip is reread after a failed write and for other series too; only a request without an
    // image returns before this.
    refreshAfterWrite(Task::ApplyAESIV);
}

void CommunicationExecutor::applyOTP(const CommunicationParams& p)
{
    std::shared_ptr<VexaMCU> mcu = chip();
    FuntionProtocolAbstract* protocol = mcu ? mcu->blProtocol.get() : nullptr;
    // Stops at the first entry that fails, and entries already written stay in the chip. BL_WRITE
    // returns 0 on success. A missing protocol or an entry without bytes counts as a failure.
    const auto writeAll = [&](const OtpDataMap& map) {
        for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
            const QByteArray& bytes = it.value();
            if (!protocol || bytes.isEmpty() ||
                protocol->BL_WRITE(uint(it.key()), bytes.size(), reinterpret_cast<const uchar*>(bytes.constData()),
                                   0) != 0)
                return false;
        }
        return true;
    };
    const OtpDataMap data = p.getValue(key(ParamKey::OtpDataMapKey), OtpDataMap());
    const OtpDataMap locks = p.getValue(key(ParamKey::OtpLockMapKey), OtpDataMap());
    if (!data.isEmpty()) {
        if (!writeAll(data)) {
            // Locking data that did not go in would seal the wrong contents.
            report(Task::ApplyOTP, Step::Final, false, text(Msg::WriteOtpDataFailed));
            return;
        }
        // A failed reread does not change the report below, which speaks only of the OTP data
        // already written.
        if (mcu && mcu->Qz_BL_GetOptionBytes(0))
            mcu->Qz_BL_UpdatePageProtection();
        report(Task::ApplyOTP, Step::Final, true, text(Msg::WriteOtpDataOk));
    }
    // Reached when the data went in or when the request had none, so locks can also be written
    // alone. Data and locks each get their own report.
    if (!locks.isEmpty()) {
        const bool ok = writeAll(locks);
        report(Task::ApplyOTP, Step::Final, ok, text(ok ? Msg::WriteOtpLockOk : Msg::WriteOtpLockFailed));
    }
}

void CommunicationExecutor::downloadOTP(const CommunicationParams& p)
{
    std::shared_ptr<VexaMCU> mcu = chip();
    const QString path = p.getValue(key(ParamKey::OtpFilePath), QString());
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        report(Task::DownloadOTP, Step::Final, false,
               text(Msg::OtpFileOpenFailed) + QStringLiteral("\n%1: %2").arg(path, file.errorString()));
        return;
    }
    const uint32_t address = uint32_t(p.getValue(key(ParamKey::OtpDownloadAddress), 0UL));
    // Never more than the file holds; only those bytes are read, whatever
    // the file's size.
    const long asked = p.getValue(key(ParamKey::OptimizeFileLength), 0L);
    // For a file of 100 bytes, a request for 256 gives 100 and one for -1 gives 0. Zero reads
    // nothing and ends in the download failure below.
    const qint64 wanted = qBound<qint64>(0, qint64(asked), file.size());
    // The bytes must fit the OTP block they start in.
    const QMap<quint32, OTPBlockInfo> blocks =
        mcu && mcu->registerInfo ? mcu->registerInfo->otpBlocks() : QMap<quint32, OTPBlockInfo>();
    // Points into the local map above, which must therefore stay unchanged while the pointer is in
    // use. The first block holding the address is taken, its end address included.
    const OTPBlockInfo* block = nullptr;
    for (const OTPBlockInfo& b : blocks)
        if (!block && b.baseAddress <= address && address <= b.endAddress)
            block = &b;
    // The end address belongs to the block, hence the added 1: from 0x1FFF7100 in a block ending
    // at 0x1FFF73FF there is room for 768 bytes. Outside any known block, the general file limit
    // applies.
    const qint64 room = block ? qint64(block->endAddress) - qint64(address) + 1 : kMaxOtpFile;
    if (wanted > room || wanted > kMaxOtpFile) {
        report(Task::DownloadOTP, Step::Final, false,
               text(Msg::OtpDownloadFailed) +
                   (block ? QStringLiteral("\n%1 bytes are too large for the OTP block %2 (%3 bytes from 0x%4).")
                                .arg(wanted)
                                .arg(block->name)
                                .arg(room)
                                .arg(QString::number(address, 16).toUpper().rightJustified(8, QLatin1Char('0')))
                          : QStringLiteral("\n%1 bytes are too large for an OTP download (at most %2).")
                                .arg(wanted)
                                .arg(kMaxOtpFile)));
        return;
    }
    const QByteArray bytes = file.read(wanted);
    file.close();
    // Taken from the bytes actually read, which may be fewer than wanted if the read fell short.
    const uint32_t length = uint32_t(bytes.size());
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.constData());
    // A missing chip, an empty read and a failed write share this report. The length is tested
    // before the write, so the chip is never asked to write zero bytes.
    if (!mcu || length == 0 || !mcu->Qz_BL_Write(data, length, address)) {
        report(Task::DownloadOTP, Step::Final, false, text(Msg::OtpDownloadFailed));
        return;
    }
    // Success is said as soon as the write is done. A verify or jump that fails afterwards adds a
    // second, failing report for the same task.
    report(Task::DownloadOTP, Step::Final, true, text(Msg::OtpDownloadOk));
    if (p.getValue(key(ParamKey::IsVerify), false) && !mcu->Qz_BL_VerifyData(data, length, address)) {
        report(Task::DownloadOTP, Step::Final, false, text(Msg::OtpVerifyFailed));
        return;
    }
    // Reached only when the verify passed or was not asked for, so a failed verify keeps the chip
    // from jumping. The jump goes to the address the bytes were written to.
    if (p.getValue(key(ParamKey::IsJump), false) && !mcu->Qz_BL_JumpToRun(address))
        report(Task::DownloadOTP, Step::Final, false, text(Msg::OtpJumpFailed));
}
