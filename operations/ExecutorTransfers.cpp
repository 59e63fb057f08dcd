// Download, erase and upload: the base operations every flash executor shares.
#include "operations/CommunicationExecutor.h"

#include "chip/VexaMCU.h"
#include "operations/AESEncrypt.h"
#include "operations/AppPaths.h"
#include "operations/HexFile.h"
#include "operations/OperationCodes.h"
#include "operations/StatusGlobals.h"
#include "platform/Log.h"

#include <QDebug>
#include <QFile>
#include <QThread>

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace {

QString key(const char* k) { return QString::fromUtf8(k); }
QString text(const char* t) { return QString::fromUtf8(t); }

void logError(const QString& line) { Logging(nullptr, 0, nullptr).error() << line; }

// Largest image file a download reads.
constexpr qint64 kMaxImageFile = 512LL * 1024 * 1024;
// Largest upload buffer.
constexpr qint64 kMaxUpload = 512LL * 1024 * 1024;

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

void CommunicationExecutor::download(const CommunicationParams& p)
{
    g_OperationRunning = 1;
    std::shared_ptr<VexaMCU> mcu = chip();
    VexaMCU* m = mcu.get();
    if (!requireConnected(m, Task::Download, Step::OptionBytesXml, true))
        return;
    const auto fail = [&](const char* message, int step = 5, const char* stage = Stage::Failed) {
        failOperation(m, Task::Download, step, text(message), true, text(stage));
    };
    if (p.filePath.isEmpty()) {
        qDebug() << "Download file path is empty.";
        fail(Msg::DownloadPathEmpty);
        return;
    }

    const uint32_t address = uint32_t(p.getValue(key(ParamKey::DownloadAddress), 0UL));
    const QString eraseMode = p.getValue(key(ParamKey::EraseMode), ParamValue::NecessaryErase);
    const bool verify = p.getValue(key(ParamKey::Verify), 0) != 0;
    const bool jump = p.getValue(key(ParamKey::JumpToRun), 0) != 0;
    const bool encrypt = p.getValue(key(ParamKey::Encrypt), 0) != 0;
    const bool enableAes = p.getValue(key(ParamKey::EnableAES), 0) != 0;
    const bool outEncryptFile = p.getValue(key(ParamKey::IfOutEncryptFile), 0) != 0;

    // Key and IV are checked before anything on the chip changes.
    Secret keyBytes, ivBytes;
    if (enableAes && !encrypt) {
        fail(Msg::EnableAesNeedsEncrypt);
        return;
    }
    // Only the Zephyr and Ashlar families (series 24 and 45) take the key and
    // IV; until their classes are part of the build such a chip cannot, and
    // the download is refused before anything changes. Other series skip it.
    const bool aesTarget = m->params.series == 24 || m->params.series == 45;
    if (enableAes && aesTarget) {
        fail(Msg::AesKeyFailed);
        return;
    }
    if (encrypt) {
        if (readSecret(p.getValue(key(ParamKey::KeyPath), QString()), AESEncrypt::kKeySize, keyBytes.bytes) !=
            SecretRead::Ok) {
            fail(Msg::KeySizeError, Step::Final);
            return;
        }
        if (readSecret(p.getValue(key(ParamKey::IvPath), QString()), AESEncrypt::kNonceSize, ivBytes.bytes) !=
            SecretRead::Ok) {
            fail(Msg::IvSizeError, Step::Final);
            return;
        }
    }

    QFile file(p.filePath);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxImageFile) {
        qDebug().noquote() << "Failed to open the file: " + p.filePath;
        fail(Msg::OpenFileFailed);
        return;
    }
    QByteArray raw = file.readAll();
    file.close();

    QByteArray image;
    if (isHexPath(p.filePath)) {
        HexImage hex;
        QString why;
        if (readHexFile(raw, &hex, &why) != 0) {
            qDebug().noquote() << "Parse hex failed: " + why;
            logError(QStringLiteral("%1: %2").arg(p.filePath, why));
            failOperation(m, Task::Download, 5, text(Msg::ParseHexFailed) + QLatin1Char('\n') + why);
            return;
        }
        image = QByteArray(reinterpret_cast<const char*>(hex.data), hex.length);
        std::free(hex.data);
    } else {
        image = raw;
    }
    raw.clear();

    qint64 n = image.size();
    qint64 w = n;
    while (w > 0 && uchar(image.at(int(w - 1))) == 0xFF)
        --w;
    if (w == 0) {
        fail(Msg::FileEmpty);
        return;
    }
    if (encrypt && w % 16 != 0) {
        const qint64 pad = 16 - w % 16;
        image.resize(int(qMax(n, w + pad)));
        std::memset(image.data() + w, 0xFF, size_t(pad));
        w += pad;
        n += pad;
    }

    // Write protection and the regions the image covers.
    const FlashPageMap* map = m->pageMap.get();
    if (!map) {
        fail(Msg::SpanRegions);
        return;
    }
    bool writable = true;
    if (eraseMode == QLatin1String(ParamValue::FullErase)) {
        // The bytes that will be written must fit where they go before the
        // whole chip is erased: the write would refuse them afterwards, with
        // the chip's contents already gone.
        uint16_t first = 0, last = 0;
        if (!map->PageOfAddress(address, &first) || !map->LastPageOfRange(address, uint32_t(w), &last) ||
            last < first) {
            fail(Msg::SpanRegions);
            return;
        }
        for (const FlashPage& page : map->pages)
            writable = writable && page.writable;
    } else {
        uint16_t first = 0, last = 0;
        if (n > 0xFFFFFFFFLL || !map->PageOfAddress(address, &first) ||
            !map->LastPageOfRange(address, uint32_t(n), &last) || last < first) {
            fail(Msg::SpanRegions);
            return;
        }
        for (int i = first; i <= last; ++i) {
            const auto it = map->pages.constFind(i);
            if (it != map->pages.constEnd() && !it->writable)
                writable = false;
        }
    }
    if (!writable) {
        qDebug() << " Some pages are write protected!" << QThread::currentThreadId();
        fail(Msg::WriteProtected);
        return;
    }

    if (eraseMode == QLatin1String(ParamValue::FullErase)) {
        g_StatusText = text(Stage::Erasing);
        if (!m->Qz_BL_FullErase()) {
            qDebug() << "Failed to perform full chip erase.";
            fail(Msg::FullEraseFailed);
            return;
        }
    } else if (eraseMode == QLatin1String(ParamValue::NecessaryErase)) {
        g_StatusText = text(Stage::Erasing);
        if (!m->Qz_BL_EraseRange(address, uint32_t(n))) {
            qDebug() << "Failed to perform necessary erase.";
            fail(Msg::NecessaryEraseFailed);
            return;
        }
    }

    // A deep copy: the plain image must not share the buffer that is encrypted in place.
    const QByteArray plain = encrypt ? QByteArray(image.constData(), int(w)) : QByteArray();
    uchar* buffer = reinterpret_cast<uchar*>(image.data());
    if (encrypt) {
        g_StatusText = text(Stage::Encrypting);
        AESEncrypt aes;
        if (aes.encrypt(buffer, int(w), keyBytes.bytes, ivBytes.bytes, address, buffer) != int(w)) {
            fail(Msg::EncryptFailed);
            return;
        }
        if (outEncryptFile) {
            const QString out = AppPaths::filePath(QStringLiteral("EncryptData.bin"));
            QString why;
            if (!writeFile(out, image.constData(), int(w), &why)) {
                qDebug().noquote() << why;
                logError(why);
            }
        }
    }

    g_StatusText = text(Stage::Downloading);
    if (!m->Qz_BL_Download(buffer, int(w), address, 1)) {
        qDebug() << "Failed to write data to the chip.";
        fail(Msg::WriteFailed);
        return;
    }

    if (verify) {
        g_StatusText = text(Stage::Verifying);
        // The chip holds what was written; a chip that decrypts on read shows
        // the plain image instead. Either is correct, nothing else is.
        bool same = m->Qz_BL_VerifyData(buffer, uint32_t(w), address) != 0;
        if (!same && encrypt && !m->stopRequested)
            same = m->Qz_BL_VerifyData(reinterpret_cast<const uint8_t*>(plain.constData()), uint32_t(w), address) != 0;
        if (!same) {
            qDebug() << "Verification failed.";
            fail(Msg::VerifyFailed, 5, Stage::VerifyingFailed);
            return;
        }
    }

    if (enableAes)
        g_StatusText = text(Stage::SettingAES);  // nothing to write on this series

    if (jump) {
        g_StatusText = text(Stage::Jumping);
        if (!m->Qz_BL_JumpToRun(address)) {
            qDebug() << "Failed to jump to application.";
            fail(Msg::JumpFailed);
            return;
        }
    }

    g_StatusText = text(Stage::Finish);
    g_OperationRunning = 0;
    report(Task::Download, Step::Final, true, text(Msg::DownloadOk));
    qDebug() << "Download completed successfully.";
}

// ---------------------------------------------------------------------------
// Erase

void CommunicationExecutor::erase(const CommunicationParams& p)
{
    g_OperationRunning = 1;
    std::shared_ptr<VexaMCU> mcu = chip();
    VexaMCU* m = mcu.get();
    if (m)
        m->errorFlag = 0;
    if (!requireConnected(m, Task::Erase, Step::Final))
        return;
    g_StatusText = text(Stage::Erasing);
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
        qDebug() << debug;
        failOperation(m, Task::Erase, Step::Final, text(message));
        return;
    }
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
        qDebug().noquote() << why;
        logError(why);
        failOperation(m, Task::Upload, Step::Final, text(Msg::UploadWriteFailed) + QLatin1Char('\n') + why);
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
    try {
        if (total > kMaxUpload)
            throw std::bad_alloc();
        buffer.resize(size_t(total));
    } catch (const std::bad_alloc&) {
        failOperation(m, Task::Upload, Step::Final, text(failure));
        return;
    }
    if (!m->Qz_BL_UploadPages(pages, buffer.data(), filter)) {
        failOperation(m, Task::Upload, Step::Final, text(failure));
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
        qDebug().noquote() << why;
        logError(why);
        failOperation(m, Task::Upload, Step::Final, text(Msg::UploadWriteFailed) + QLatin1Char('\n') + why);
        return;
    }
    g_StatusText = text(Stage::Finish);
    g_OperationRunning = 0;
    report(Task::Upload, Step::Final, true, text(Msg::UploadOk));
}
