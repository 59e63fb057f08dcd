// Download, erase and upload: the base operations every flash executor shares.
#include "operations/CommunicationExecutor.h"

#include "chip/VexaMCU.h"
#include "chip/families/VexaMCU_Zephyr.h"
#include "operations/AESEncrypt.h"
#include "operations/AppPaths.h"
#include "operations/HexFile.h"
#include "operations/ImageFile.h"
#include "operations/OperationCodes.h"
#include "operations/StatusGlobals.h"
#include "platform/Log.h"

#include <QFile>

#include <openssl/crypto.h>

#include <cstring>
#include <new>
#include <vector>

namespace {

QString key(const char* k) { return QString::fromUtf8(k); }
QString text(const char* t) { return QString::fromUtf8(t); }

// Key material that is wiped when the operation ends.
struct Secret {
    uchar bytes[16] = {};
    ~Secret() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

enum class SecretRead { Ok, Missing, WrongSize };

// Reads a key or IV file that must hold exactly size bytes.
SecretRead readSecret(const QString& path, int size, uchar* out)
{
    if (path.isEmpty())
        return SecretRead::Missing;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return SecretRead::Missing;
    if (f.size() != size)
        return SecretRead::WrongSize;
    QByteArray bytes = f.read(size + 1);
    if (bytes.size() != size) {
        OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
        return SecretRead::WrongSize;
    }
    std::memcpy(out, bytes.constData(), size_t(size));
    OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
    return SecretRead::Ok;
}

std::vector<HexSegment> segmentsOf(const QMap<int, FlashPage>& pages)
{
    std::vector<HexSegment> segs;
    for (const FlashPage& p : pages)
        segs.push_back(HexSegment{p.start, p.size});
    return segs;
}

} // namespace

// ---------------------------------------------------------------------------
// Download

namespace {

// Why a download step stopped: the report's step and text, and the stage text.
struct DownloadFailure {
    const char* message = Msg::WriteFailed;
    int step = Step::DownloadFailed;
    const char* stage = Stage::Failed;
    QString cause;  // shown on the line under the message, when known
};

// What a download request asks for, and the image as it goes through the steps.
struct DownloadJob {
    explicit DownloadJob(const CommunicationParams& p)
        : path(p.filePath),
          address(uint32_t(p.getValue(key(ParamKey::DownloadAddress), 0UL))),
          eraseMode(p.getValue(key(ParamKey::EraseMode), QString::fromUtf8(ParamValue::NecessaryErase))),
          verify(p.getValue(key(ParamKey::Verify), 0) != 0),
          jump(p.getValue(key(ParamKey::JumpToRun), 0) != 0),
          encrypt(p.getValue(key(ParamKey::Encrypt), 0) != 0),
          enableAes(p.getValue(key(ParamKey::EnableAES), 0) != 0),
          outEncryptFile(p.getValue(key(ParamKey::IfOutEncryptFile), 0) != 0),
          keyPath(p.getValue(key(ParamKey::KeyPath), QString())),
          ivPath(p.getValue(key(ParamKey::IvPath), QString()))
    {
    }
    bool fullErase() const { return eraseMode == QLatin1String(ParamValue::FullErase); }

    const QString path;
    const uint32_t address;
    const QString eraseMode;
    const bool verify, jump, encrypt, enableAes, outEncryptFile;
    const QString keyPath, ivPath;
    Secret keyBytes, ivBytes;
    QByteArray image;  // the bytes to write (encrypted in place)
    QByteArray plain;  // the image before encryption, when encrypted
    qint64 length = 0;   // the file's bytes, with encryption padding
    qint64 written = 0;  // without trailing 0xFF bytes, with padding
};

bool fails(DownloadFailure* f, const char* message, int step = Step::DownloadFailed,
           const char* stage = Stage::Failed)
{
    *f = DownloadFailure{message, step, stage, QString()};
    return false;
}

// The request itself, key and IV included, is checked before anything on the chip changes.
bool checkRequest(DownloadJob& job, const VexaMCU& mcu, DownloadFailure* f)
{
    if (job.path.isEmpty()) {
        Log::error(QStringLiteral("Download file path is empty."));
        return fails(f, Msg::DownloadPathEmpty);
    }
    if (job.enableAes && !job.encrypt)
        return fails(f, Msg::EnableAesNeedsEncrypt);
    // Only the Zephyr and Ashlar families (series 24 and 45) take the key and
    // IV; when the chip object could not store them (another class, or option
    // bytes without the key and IV blocks) the download is refused before
    // anything changes. Other series skip it.
    const bool aesTarget = mcu.params.series == 24 || mcu.params.series == 45;
    const auto* aes = dynamic_cast<const VexaMCU_Zephyr*>(&mcu);
    if (job.enableAes && aesTarget && (!aes || !aes->CanStoreAESKey()))
        return fails(f, Msg::AesKeyFailed);
    if (!job.encrypt)
        return true;
    if (readSecret(job.keyPath, AESEncrypt::kKeySize, job.keyBytes.bytes) != SecretRead::Ok)
        return fails(f, Msg::KeySizeError, Step::Final);
    if (readSecret(job.ivPath, AESEncrypt::kNonceSize, job.ivBytes.bytes) != SecretRead::Ok)
        return fails(f, Msg::IvSizeError, Step::Final);
    return true;
}

// Reads the binary or Intel HEX file, drops trailing erased bytes and pads an
// image to be encrypted to whole AES blocks.
bool loadImage(DownloadJob& job, DownloadFailure* f)
{
    QByteArray raw;
    if (!readImageFile(job.path, &raw))
        return fails(f, Msg::OpenFileFailed);
    if (isHexPath(job.path)) {
        HexImage hex;
        QString why;
        if (readHexFile(raw, &hex, &why) != 0) {
            Log::error(QStringLiteral("Parse hex failed: %1: %2").arg(job.path, why));
            fails(f, Msg::ParseHexFailed);
            f->cause = why;
            return false;
        }
        job.image = hex.bytes();
    } else {
        job.image = std::move(raw);
    }

    qint64 n = job.image.size();
    qint64 w = lengthWithoutErasedTail(job.image);
    if (w == 0)
        return fails(f, Msg::FileEmpty);
    if (job.encrypt && w % 16 != 0) {
        const qint64 pad = 16 - w % 16;
        job.image.resize(int(qMax(n, w + pad)));
        std::memset(job.image.data() + w, 0xFF, size_t(pad));
        w += pad;
        n += pad;
    }
    job.length = n;
    job.written = w;
    return true;
}

// The image must fit where it goes, and no page it covers may be write
// protected (with a full erase, no page at all): checked before any erase.
bool checkTargetPages(const DownloadJob& job, const VexaMCU& mcu, DownloadFailure* f)
{
    const FlashPageMap* map = mcu.pageMap.get();
    if (!map)
        return fails(f, Msg::SpanRegions);
    // A full erase checks the bytes that will be written: the write would
    // refuse them afterwards, with the chip's contents already gone.
    const qint64 span = job.fullErase() ? job.written : job.length;
    uint16_t first = 0, last = 0;
    if (span > 0xFFFFFFFFLL || !map->PageOfAddress(job.address, &first) ||
        !map->LastPageOfRange(job.address, uint32_t(span), &last) || last < first)
        return fails(f, Msg::SpanRegions);
    bool writable = true;
    if (job.fullErase()) {
        for (const FlashPage& page : map->pages)
            writable = writable && page.writable;
    } else {
        for (int i = first; i <= last; ++i) {
            const auto it = map->pages.constFind(i);
            if (it != map->pages.constEnd() && !it->writable)
                writable = false;
        }
    }
    if (!writable) {
        Log::error(QStringLiteral("Some pages are write protected!"));
        return fails(f, Msg::WriteProtected);
    }
    return true;
}

bool eraseForImage(const DownloadJob& job, VexaMCU& mcu, DownloadFailure* f)
{
    if (job.fullErase()) {
        g_StatusText = text(Stage::Erasing);
        if (!mcu.Qz_BL_FullErase()) {
            Log::error(QStringLiteral("Failed to perform full chip erase."));
            return fails(f, Msg::FullEraseFailed);
        }
    } else if (job.eraseMode == QLatin1String(ParamValue::NecessaryErase)) {
        g_StatusText = text(Stage::Erasing);
        if (!mcu.Qz_BL_EraseRange(job.address, uint32_t(job.length))) {
            Log::error(QStringLiteral("Failed to perform necessary erase."));
            return fails(f, Msg::NecessaryEraseFailed);
        }
    }
    return true;
}

bool encryptImage(DownloadJob& job, DownloadFailure* f)
{
    if (!job.encrypt)
        return true;
    // A deep copy: the plain image must not share the buffer that is encrypted in place.
    job.plain = QByteArray(job.image.constData(), int(job.written));
    g_StatusText = text(Stage::Encrypting);
    uchar* buffer = reinterpret_cast<uchar*>(job.image.data());
    AESEncrypt aes;
    if (aes.encrypt(buffer, int(job.written), job.keyBytes.bytes, job.ivBytes.bytes, job.address, buffer) != int(job.written))
        return fails(f, Msg::EncryptFailed);
    if (job.outEncryptFile) {
        const QString out = AppPaths::filePath(QStringLiteral("EncryptData.bin"));
        QString why;
        if (!writeFile(out, job.image.constData(), int(job.written), &why))
            Log::error(why);
    }
    return true;
}

bool writeImage(const DownloadJob& job, VexaMCU& mcu, DownloadFailure* f)
{
    g_StatusText = text(Stage::Downloading);
    if (!mcu.Qz_BL_Download(reinterpret_cast<const uint8_t*>(job.image.constData()), int(job.written), job.address,
                            1)) {
        Log::error(QStringLiteral("Failed to write data to the chip."));
        return fails(f, Msg::WriteFailed);
    }
    return true;
}

// One verify pass; false with *readFailed set when the chip could not be read back.
bool verifiesAs(VexaMCU& mcu, const QByteArray& expected, const DownloadJob& job, bool* readFailed)
{
    mcu.verifyFailure = VexaMCU::VerifyFailure::None;
    if (mcu.Qz_BL_VerifyData(reinterpret_cast<const uint8_t*>(expected.constData()), uint32_t(job.written),
                             job.address) != 0)
        return true;
    *readFailed = mcu.verifyFailure == VexaMCU::VerifyFailure::ReadFailed;
    return false;
}

bool verifyImage(const DownloadJob& job, VexaMCU& mcu, DownloadFailure* f)
{
    if (!job.verify)
        return true;
    g_StatusText = text(Stage::Verifying);
    // The chip holds what was written; a chip that decrypts on read shows
    // the plain image instead. Either is correct, nothing else is.
    bool readFailed = false;
    bool same = verifiesAs(mcu, job.image, job, &readFailed);
    if (!same && !readFailed && job.encrypt && !mcu.stopRequested)
        same = verifiesAs(mcu, job.plain, job, &readFailed);
    if (same)
        return true;
    if (readFailed) {
        // Nothing is known about the flash: not a mismatch.
        Log::error(QStringLiteral("Verification could not read the chip back."));
        return fails(f, Msg::VerifyReadFailed, Step::DownloadFailed, Stage::VerifyingFailed);
    }
    Log::error(QStringLiteral("Verification failed."));
    return fails(f, Msg::VerifyFailed, Step::DownloadFailed, Stage::VerifyingFailed);
}

// Stores the key and IV the image was encrypted with in the chips that
// decrypt with them; other series have nothing to store.
bool storeAesKey(const DownloadJob& job, VexaMCU& mcu, DownloadFailure* f)
{
    if (!job.enableAes)
        return true;
    g_StatusText = text(Stage::SettingAES);
    if (mcu.params.series != 24 && mcu.params.series != 45)
        return true;
    auto* aes = dynamic_cast<VexaMCU_Zephyr*>(&mcu);
    if (!aes || !aes->Qz_BL_WriteAESKey(job.keyBytes.bytes, AESEncrypt::kKeySize))
        return fails(f, Msg::AesKeyFailed);
    if (!aes->Qz_BL_WriteAESIV(job.ivBytes.bytes, AESEncrypt::kNonceSize))
        return fails(f, Msg::AesIvFailed);
    return true;
}

bool jumpToImage(const DownloadJob& job, VexaMCU& mcu, DownloadFailure* f)
{
    if (!job.jump)
        return true;
    g_StatusText = text(Stage::Jumping);
    if (!mcu.Qz_BL_JumpToRun(job.address)) {
        Log::error(QStringLiteral("Failed to jump to application."));
        return fails(f, Msg::JumpFailed);
    }
    return true;
}

} // namespace

void CommunicationExecutor::download(const CommunicationParams& p)
{
    g_OperationRunning = 1;
    std::shared_ptr<VexaMCU> mcu = chip();
    VexaMCU* m = mcu.get();
    if (!requireConnected(m, Task::Download, Step::DownloadFailed, true))
        return;
    forgetFailureCause(m);
    DownloadJob job(p);
    DownloadFailure failure;
    // Each step stops the download with its own report; none runs after a failure.
    const bool done = checkRequest(job, *m, &failure) && loadImage(job, &failure) &&
                      checkTargetPages(job, *m, &failure) && eraseForImage(job, *m, &failure) &&
                      encryptImage(job, &failure) && writeImage(job, *m, &failure) &&
                      verifyImage(job, *m, &failure) && storeAesKey(job, *m, &failure) &&
                      jumpToImage(job, *m, &failure);
    if (!done) {
        // A step's own cause first, else the protocol's reason.
        if (failure.cause.isEmpty())
            failure.cause = failureCause(m);
        failOperation(m, Task::Download, failure.step, withCause(failure.message, failure.cause), true,
                      text(failure.stage));
        return;
    }
    reportDownloadDone();
}

void CommunicationExecutor::reportDownloadDone()
{
    g_StatusText = text(Stage::Finish);
    g_OperationRunning = 0;
    report(Task::Download, Step::Final, true, text(Msg::DownloadOk));
    Log::info(QStringLiteral("Download completed successfully."));
}

void CommunicationExecutor::verifyJumpAndFinish(VexaMCU* m, int step, const uint8_t* data, uint32_t length,
                                                uint32_t address, bool verify, bool jump)
{
    if (verify) {
        g_StatusText = text(Stage::Verifying);
        m->verifyFailure = VexaMCU::VerifyFailure::None;
        if (!m->Qz_BL_VerifyData(data, length, address)) {
            // A chip that could not be read back says nothing about its flash:
            // where the link can tell why, that is what the user reads.
            const bool unread =
                m->verifyFailure == VexaMCU::VerifyFailure::ReadFailed && !failureCause(m).isEmpty();
            Log::error(unread ? QStringLiteral("Verification could not read the chip back.")
                              : QStringLiteral("Verification failed."));
            failOperation(m, Task::Download, step,
                          unread ? withCause(Msg::VerifyReadFailed, failureCause(m)) : text(Msg::VerifyFailed), true,
                          text(Stage::VerifyingFailed));
            return;
        }
    }
    if (jump) {
        g_StatusText = text(Stage::Jumping);
        if (!m->Qz_BL_JumpToRun(address)) {
            Log::error(QStringLiteral("Failed to jump to application."));
            failOperation(m, Task::Download, step, withCause(Msg::JumpFailed, failureCause(m)), true, text(Stage::Failed));
            return;
        }
    }
    reportDownloadDone();
}

// ---------------------------------------------------------------------------
// Erase

std::shared_ptr<VexaMCU> CommunicationExecutor::beginErase()
{
    g_OperationRunning = 1;
    std::shared_ptr<VexaMCU> mcu = chip();
    if (mcu)
        mcu->errorFlag = 0;
    if (!requireConnected(mcu.get(), Task::Erase, Step::Final))
        return nullptr;
    forgetFailureCause(mcu.get());
    g_StatusText = text(Stage::Erasing);
    return mcu;
}

void CommunicationExecutor::erase(const CommunicationParams& p)
{
    const std::shared_ptr<VexaMCU> mcu = beginErase();
    if (!mcu)
        return;
    VexaMCU* m = mcu.get();
    const QString mode = p.getValue(key(ParamKey::EraseMode), QString());

    struct Row {
        const char* mode;
        int (VexaMCU::*op)();
        const char* debug;
        const char* message;
    };
    static const Row rows[] = {
        {ParamValue::FullErase, &VexaMCU::Qz_BL_FullErase, "Failed to perform full chip erase.", Msg::FullEraseFailed},
        {ParamValue::FullRRAMErase, &VexaMCU::Qz_BL_FullRRAMErase, "Failed to perform full RRAM erase.",
         Msg::FullRRAMEraseFailed},
        {ParamValue::AllFlashErase, &VexaMCU::Qz_BL_AllFlashErase, "Failed to perform all flash erase.",
         Msg::AllFlashEraseFailed},
        {ParamValue::Bank0Erase, &VexaMCU::Qz_BL_Bank0Erase, "Failed to perform bank 0 erase.", Msg::Bank0EraseFailed},
        {ParamValue::Bank1Erase, &VexaMCU::Qz_BL_Bank1Erase, "Failed to perform bank 1 erase.", Msg::Bank1EraseFailed},
        {ParamValue::DFlashErase, &VexaMCU::Qz_BL_DFlashErase, "Failed to perform DFlash erase.",
         Msg::DFlashEraseFailed},
    };
    const Row* chosen = nullptr;
    for (const Row& r : rows)
        if (mode == QLatin1String(r.mode))
            chosen = &r;

    bool ok = false;
    const char* debug = "Failed to perform necessary erase.";
    const char* message = Msg::NecessaryEraseFailed;
    if (chosen) {
        ok = (m->*(chosen->op))() != 0;
        debug = chosen->debug;
        message = chosen->message;
    } else {
        FlashPageMap selected(m->params);
        selected.pages = m->selectedPages;
        ok = m->Qz_BL_ErasePages(selected) != 0;
    }
    if (!ok) {
        Log::error(QString::fromUtf8(debug));
        failOperation(m, Task::Erase, Step::Final, withCause(message, failureCause(m)));
        return;
    }
    reportEraseDone(m);
}

void CommunicationExecutor::reportEraseDone(VexaMCU* m)
{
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

void CommunicationExecutor::upload(const CommunicationParams& p)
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
    // The target is checked (and its temporary file made) before a single
    // page is read: a folder that cannot be written fails at once, not after
    // minutes of reading. The old file stays untouched until every byte has
    // been read and written.
    OutputFile out;
    QString why;
    if (!out.open(path, &why)) {
        Log::error(why);
        failOperation(m, Task::Upload, Step::Final, withCause(Msg::UploadWriteFailed, why));
        return;
    }
    g_StatusText = text(Stage::Uploading);

    const QString mode = p.getValue(key(ParamKey::UploadMode), QString());
    FlashPageMap pages(m->params);
    QString filter;
    const char* failure = Msg::ReadDataFailed;
    if (mode == QLatin1String(ParamValue::FullChipUpload) && m->pageMap) {
        pages = *m->pageMap;
        failure = Msg::ReadAllPagesFailed;
    } else if (mode == QLatin1String(ParamValue::SelectedPagesUpload)) {
        pages.pages = m->selectedPages;
        failure = Msg::ReadSelectedPagesFailed;
    } else if (mode == QLatin1String(ParamValue::CNVMUpload) && m->pageMap) {
        pages = *m->pageMap;
        filter = QStringLiteral("CNVM");
        failure = Msg::ReadRRAMPagesFailed;
    } else if (mode == QLatin1String(ParamValue::FlashUpload) && m->pageMap) {
        pages = *m->pageMap;
        filter = QStringLiteral("Flash");
        failure = Msg::ReadFlashPagesFailed;
    } else {
        failOperation(m, Task::Upload, Step::Final, text(Msg::ReadDataFailed));
        return;
    }
    const FlashPageMap chosen = filter.isEmpty() ? pages : m->Qz_BL_SelectPages(pages, filter);
    qint64 total = 0;
    for (const FlashPage& page : chosen.pages)
        total += page.size;
    std::vector<uint8_t> buffer;
    bool allocated = total <= kMaxUpload;
    if (allocated) {
        try {
            buffer.resize(size_t(total));
        } catch (const std::bad_alloc&) {
            allocated = false;
        }
    }
    if (!allocated) {
        failOperation(m, Task::Upload, Step::Final, text(failure));
        return;
    }
    if (!m->Qz_BL_UploadPages(pages, buffer.data(), filter)) {
        failOperation(m, Task::Upload, Step::Final, withCause(failure, failureCause(m)));
        return;
    }

    bool written = false;
    if (isHexPath(path)) {
        const std::vector<HexSegment> segs = segmentsOf(chosen.pages);
        const QByteArray hex = hexText(buffer.data(), int64_t(buffer.size()), QList<HexSegment>(segs.begin(), segs.end()));
        if (hex.isEmpty())
            why = QStringLiteral("The pages do not fit the data or the address space.");
        else
            written = out.write(hex.constData(), hex.size(), &why) && out.commit(&why);
    } else {
        written = out.write(reinterpret_cast<const char*>(buffer.data()), qint64(buffer.size()), &why) &&
                  out.commit(&why);
    }
    if (!written) {
        Log::error(why);
        failOperation(m, Task::Upload, Step::Final, withCause(Msg::UploadWriteFailed, why));
        return;
    }
    g_StatusText = text(Stage::Finish);
    g_OperationRunning = 0;
    report(Task::Upload, Step::Final, true, text(Msg::UploadOk));
}
