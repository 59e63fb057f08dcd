// The download's decisions, on a chip whose flash and read-back the test
// controls: what is refused before anything changes, what is erased and
// written, and which read-back counts as verified.
#include "TestTools.h"
#include "chip/VexaMCU.h"
#include "operations/AppPaths.h"
#include "operations/COMExecutor.h"
#include "operations/CommunicationExecutor.h"
#include "protocol/UART_BLProtocol.h"
#include "operations/StatusGlobals.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace {

constexpr uint32_t kBase = 0x08000000u;
constexpr uint32_t kPage = 1024u;
constexpr int kPages = 16;

// A chip with 16 pages of 1 KB at 0x08000000 that records what the download
// does to it. readBack decides what a verify sees.
class FakeChip : public VexaMCU {
public:
    // Written shows the verify the flash as it stands, Plain shows the unencrypted buffer instead,
    // Other flips one bit of the flash content, and Unreadable fails the read without comparing
    // anything.
    enum class ReadBack { Written, Plain, Other, Unreadable };

    // The flash starts as 0x5A, which is neither erased nor image data, so an unexpected erase or
    // write shows up, and programming without an erase leaves wrong bytes behind.
    FakeChip() : flash(int(kPage) * kPages, char(0x5A))
    {
        linkOpened = 1;
        FlashRegion r;
        r.startIndex = 0;
        r.endIndex = kPages - 1;
        r.startAddress = kBase;
        // The end address is inclusive: 16 pages of 1024 bytes are 0x4000 bytes, so the last one
        // is 0x08003FFF.
        r.endAddress = kBase + kPage * kPages - 1;
        r.pageSize = int(kPage);
        r.type = QStringLiteral("Flash");
        pageMap->regionList = {r};
        // The protection cases index pageMap->pages directly, up to page 12, so the page entries
        // have to exist before a test touches them.
        pageMap->ExpandRegion(r);
    }

    int Qz_BL_FullErase() override
    {
        // The stage text is captured on entry, so it shows what the caller had set before it asked
        // for the operation, not what it sets afterwards.
        stages.push_back(statusText());
        ++erases;
        flash.fill(char(0xFF));
        return 1;
    }
    int Qz_BL_EraseRange(uint32_t address, uint32_t length) override
    {
        stages.push_back(statusText());
        ++erases;
        erasedLength = length;
        // Exactly the requested bytes become 0xFF, with no rounding to whole pages. The
        // replacement is as long as the range, so an in-range erase keeps the flash size
        // unchanged.
        flash.replace(int(address - kBase), int(length), QByteArray(int(length), char(0xFF)));
        return 1;
    }
    // The chip's own download (its trim of trailing 0xFF and its page split)
    // runs; only the page writes land in this flash.
    int Qz_BL_Download(const uint8_t* data, int length, uint32_t address, int trimFF) override
    {
        // Stage and count are recorded here and not in Qz_BL_Write, so a download that is split
        // into several page writes still counts as one write under one stage.
        stages.push_back(statusText());
        ++writes;
        // Qz_BL_Write adds up its chunks, so the sum has to restart here to stand for this
        // download alone.
        writtenLength = 0;
        return VexaMCU::Qz_BL_Download(data, length, address, trimFF);
    }
    int Qz_BL_Write(const uint8_t* data, uint32_t length, uint32_t address) override
    {
        // The unsigned difference wraps for an address below the flash and turns negative in the
        // cast: 0x07FFFF00 gives -256, which the next check refuses along with anything past the
        // end.
        const int at = int(address - kBase);
        if (at < 0 || at + int(length) > flash.size())
            return 0;
        writtenLength += int(length);
        // The AND makes a skipped erase visible: 0x21 written over 0xFF reads back as 0x21, but
        // over the initial 0x5A it becomes 0x00.
        for (int i = 0; i < int(length); ++i)
            flash[at + i] = char(uchar(flash[at + i]) & data[i]);  // programming only clears bits
        return 1;
    }
    int Qz_BL_VerifyData(const uint8_t* expected, uint32_t length, uint32_t address) override
    {
        stages.push_back(statusText());
        ++verifies;
        if (readBack == ReadBack::Unreadable) {
            // A mismatch also returns 0, so this field is what tells a failed read from wrong
            // data. The download then reports a different message and does not try a second
            // comparison.
            verifyFailure = VerifyFailure::ReadFailed;  // the line went quiet
            return 0;
        }
        QByteArray seen = flash.mid(int(address - kBase), int(length));
        // The plain buffer is taken from its start whatever the address is, so it has to begin
        // with the byte expected at the verified address and be at least as long as the compared
        // length.
        if (readBack == ReadBack::Plain)
            seen = plain.left(int(length));
        else if (readBack == ReadBack::Other)
            seen[0] = char(seen[0] ^ 0x01);
        return seen == QByteArray(reinterpret_cast<const char*>(expected), int(length)) ? 1 : 0;
    }
    int Qz_BL_JumpToRun(uint32_t) override
    {
        stages.push_back(statusText());
        return 1;
    }
    // The other requests only record their stage and fail at once.
    int Qz_BL_UploadPages(FlashPageMap, uint8_t*, QString) override
    {
        stages.push_back(statusText());
        return 0;
    }
    int Qz_BL_GetOptionBytes(int) override
    {
        stages.push_back(statusText());
        return 0;
    }
    int Qz_BL_GetOTPData(QString*) override
    {
        stages.push_back(statusText());
        return 0;
    }
    int Qz_BL_ReadoutUnprotect() override
    {
        stages.push_back(statusText());
        return 0;
    }
    int Qz_BL_SendRawCommand(const uint8_t*, int, uint8_t*, int*) override
    {
        stages.push_back(statusText());
        return 0;
    }

    QByteArray at(uint32_t address, int n) const { return flash.mid(int(address - kBase), n); }

    QByteArray flash;
    QByteArray plain;  // what a chip that decrypts on read shows
    ReadBack readBack = ReadBack::Written;
    int erases = 0;
    int writes = 0;
    int verifies = 0;
    // Set by a range erase alone; it stays 0 after a full erase.
    uint32_t erasedLength = 0;
    int writtenLength = 0;
    std::vector<QString> stages;  // the stage text each chip operation ran under
};

// Holds the four arguments of one operationComplete signal, in the order in which the signal
// carries them.
struct Outcome {
    int task = 0, step = 0;
    bool ok = false;
    QString message;
};

// The executor is never handed the chip: it reaches it through setCurrentMcu. A test that wants a
// fresh chip must therefore assign the chip member and call setCurrentMcu again, or the counters
// it checks belong to a different chip than the one being worked on.
class DownloadLogic : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        AppPaths::setOverrides(dir.path(), dir.filePath("cfg"));
        executor = std::make_unique<CommunicationExecutor>();
        chip = std::make_shared<FakeChip>();
        setCurrentMcu(chip);
    }
    void TearDown() override
    {
        executor.reset();
        // The path overrides and the busy flag are global and outlive the fixture, so both are put
        // back for whatever test runs next.
        AppPaths::setOverrides(QString(), QString());
        g_OperationRunning = 0;
    }

    // Writes the image to a file, runs the download and returns one Outcome per completion signal.
    // The signals are read as soon as the call returns, with no event loop in between, so the
    // download has to report before it returns.
    std::vector<Outcome> download(const QByteArray& image, const QVariantMap& values)
    {
        CommunicationParams p;
        p.filePath = dir.filePath("image.bin");
        EXPECT_TRUE(TestTools::writeAll(p.filePath, image));
        for (auto it = values.begin(); it != values.end(); ++it)
            p.params.insert(it.key(), it.value());
        // The spy has to be connected before the download starts, since it records just the
        // signals emitted after its construction.
        QSignalSpy spy(executor.get(), &CommunicationExecutor::operationComplete);
        // The flag is raised here, before the call, so that the check below proves the download
        // itself lowered it, on refusals as well as on success.
        g_OperationRunning = 1;
        executor->download(p);
        std::vector<Outcome> out;
        for (const QList<QVariant>& a : spy)
            out.push_back(Outcome{a[0].toInt(), a[1].toInt(), a[2].toBool(), a[3].toString()});
        EXPECT_EQ(g_OperationRunning.load(), 0) << "the busy flag is cleared on every path";
        return out;
    }

    QString file(const char* name, const QByteArray& bytes)
    {
        const QString path = dir.filePath(name);
        EXPECT_TRUE(TestTools::writeAll(path, bytes));
        return path;
    }

    QTemporaryDir dir;
    std::unique_ptr<CommunicationExecutor> executor;
    std::shared_ptr<FakeChip> chip;
};

// Guarantees a last byte other than 0xFF, so the trim of trailing 0xFF cannot shorten the image
// and lengths stay exactly n. n must be at least 1, because the last byte is accessed without a
// check.
QByteArray imageOf(int n, unsigned seed)
{
    QByteArray b = TestTools::randomBytes(n, seed);
    if (uchar(b[n - 1]) == 0xFF)
        b[n - 1] = 0x21;
    return b;
}

} // namespace

// Each case runs the same 200-byte image against a new chip and differs in encryption and in what
// the read-back shows. Success ends at step 11 and a failed verify at step 5.
TEST_F(DownloadLogic, VerifyAcceptsTheWrittenBytesOrThePlainImageOnly)
{
    struct Case {
        const char* what;
        bool encrypt;
        FakeChip::ReadBack readBack;
        bool ok;
        int step;
        const char* message;
        const char* stage;
    };
    const Case cases[] = {
        {"plain image read back as written", false, FakeChip::ReadBack::Written, true, 11,
         "Successfully to download!", "Finish"},
        {"plain image read back wrong", false, FakeChip::ReadBack::Other, false, 5, "Verification failed!",
         "Verifying Failed"},
        {"encrypted, the chip returns the cipher text", true, FakeChip::ReadBack::Written, true, 11,
         "Successfully to download!", "Finish"},
        {"encrypted, the chip decrypts on read", true, FakeChip::ReadBack::Plain, true, 11,
         "Successfully to download!", "Finish"},
        {"encrypted, the chip returns something else", true, FakeChip::ReadBack::Other, false, 5,
         "Verification failed!", "Verifying Failed"},
        {"plain image, the read-back fails", false, FakeChip::ReadBack::Unreadable, false, 5,
         "Verification could not read the chip back: it refused or did not answer within the time-out!",
         "Verifying Failed"},
        {"encrypted, the read-back fails: no second try as plain", true, FakeChip::ReadBack::Unreadable, false, 5,
         "Verification could not read the chip back: it refused or did not answer within the time-out!",
         "Verifying Failed"},
    };
    const QByteArray key = TestTools::randomBytes(16, 3), iv = TestTools::randomBytes(12, 4);
    const QByteArray plain = imageOf(200, 5);
    for (const Case& c : cases) {
        chip = std::make_shared<FakeChip>();
        setCurrentMcu(chip);
        chip->readBack = c.readBack;
        // Encryption works on 16-byte units here, so 200 bytes grow to 208. The comparison against
        // the plain image covers the padding too, which is why these 8 bytes must be 0xFF.
        chip->plain = plain + QByteArray(8, char(0xFF));  // padded to whole units
        QVariantMap v{{"DownloadAddress", QVariant::fromValue(0x08000400UL)}, {"Verify", true}};
        if (c.encrypt) {
            v.insert("Encrypt", true);
            v.insert("KeyPath", file("key.bin", key));
            v.insert("IvPath", file("iv.bin", iv));
        }
        const std::vector<Outcome> r = download(plain, v);
        ASSERT_EQ(r.size(), 1u) << c.what;
        EXPECT_EQ(r[0].task, 5) << c.what;
        EXPECT_EQ(r[0].step, c.step) << c.what;
        EXPECT_EQ(r[0].ok, c.ok) << c.what;
        EXPECT_EQ(r[0].message, QString(c.message)) << c.what;
        EXPECT_EQ(statusText(), QString(c.stage)) << c.what;
        if (!c.encrypt && c.ok) {
            EXPECT_EQ(chip->at(0x08000400u, plain.size()), plain) << c.what;
        }
        if (c.encrypt) {
            EXPECT_NE(chip->at(0x08000400u, plain.size()), plain) << c.what << ": the flash holds cipher text";
        }
        // The first comparison is against the written bytes. A second one, against the plain
        // image, follows only for an encrypted download whose first comparison found different
        // data: Plain then passes on the second try, Other fails both, and an unencrypted mismatch
        // ends after one.
        const bool secondTry = c.encrypt && c.readBack != FakeChip::ReadBack::Written &&
                               c.readBack != FakeChip::ReadBack::Unreadable;
        EXPECT_EQ(chip->verifies, secondTry ? 2 : 1) << c.what;
    }
}

// A full erase touches the whole chip, so a protected page anywhere blocks it, while the other
// modes look just at the pages under the image. 3000 bytes from page 1 cover offsets 1024 to 4023,
// which are pages 1 to 3, so protecting page 2 or 3 refuses the download and page 12 does not
// matter.
TEST_F(DownloadLogic, NothingIsErasedOrWrittenForAnImageThatCannotGoWhereItShould)
{
    struct Case {
        const char* what;
        int size;
        uint32_t address;
        const char* eraseMode;
        int protectedPage;  // -1: none
        const char* message;  // null: success
    };
    // One past the last byte, 0x08004000. 2048 bytes at end - 1024 overrun it by 1024, while at
    // end - 2048 they finish exactly on the last flash byte and are accepted.
    const uint32_t end = kBase + kPage * kPages;
    const Case cases[] = {
        {"full erase, image past the flash end", 2048, end - 1024, "FullErase", -1,
         "The file may span regions, Please confirm the Address and File size!"},
        {"full erase, image below the flash", 256, kBase - 0x100, "FullErase", -1,
         "The file may span regions, Please confirm the Address and File size!"},
        {"necessary erase, image past the flash end", 2048, end - 1024, "NecessaryErase", -1,
         "The file may span regions, Please confirm the Address and File size!"},
        {"full erase, a protected page anywhere", 256, kBase, "FullErase", 12, "Some pages are write protected!"},
        {"necessary erase, a protected page under the image", 3000, kBase + kPage, "NecessaryErase", 3,
         "Some pages are write protected!"},
        {"no erase still checks protection", 3000, kBase + kPage, "NoErase", 2, "Some pages are write protected!"},
        {"necessary erase, a protected page elsewhere", 3000, kBase + kPage, "NecessaryErase", 12, nullptr},
        {"full erase, image that fits", 2048, end - 2048, "FullErase", -1, nullptr},
    };
    for (const Case& c : cases) {
        chip = std::make_shared<FakeChip>();
        setCurrentMcu(chip);
        if (c.protectedPage >= 0)
            chip->pageMap->pages[c.protectedPage].writable = 0;
        // The cast to ulong gives the variant the same type as the UL literals in the other tests;
        // a bare uint32_t could be stored as a different type.
        const std::vector<Outcome> r = download(
            imageOf(c.size, 7), {{"DownloadAddress", QVariant::fromValue(ulong(c.address))}, {"EraseMode", c.eraseMode}});
        // Exactly one completion is expected, so a refusal that also went on to report a later
        // result would fail here.
        ASSERT_EQ(r.size(), 1u) << c.what;
        if (c.message) {
            EXPECT_EQ(r[0].step, 5) << c.what;
            EXPECT_FALSE(r[0].ok) << c.what;
            EXPECT_EQ(r[0].message, QString(c.message)) << c.what;
            EXPECT_EQ(statusText(), QString("Failed")) << c.what;
            EXPECT_EQ(chip->erases, 0) << c.what << ": nothing erased";
            EXPECT_EQ(chip->writes, 0) << c.what << ": nothing written";
            // Comparing the whole flash with its initial fill also catches a change that the two
            // counters would miss.
            EXPECT_EQ(chip->flash, QByteArray(int(kPage) * kPages, char(0x5A))) << c.what;
        } else {
            EXPECT_EQ(r[0].step, 11) << c.what;
            EXPECT_TRUE(r[0].ok) << c.what;
            EXPECT_EQ(chip->writes, 1) << c.what;
        }
    }
}

TEST_F(DownloadLogic, TrailingErasedBytesAndEncryptionPadding)
{
    // 100 bytes whose last 10 are 0xFF: 90 are written; encrypted, 96 are
    // written (padded to whole units) and the erase covers 106.
    QByteArray img = imageOf(90, 9) + QByteArray(10, char(0xFF));
    // No EraseMode is given, and the download then erases by range, which is what fills
    // erasedLength.
    std::vector<Outcome> r = download(img, {{"DownloadAddress", QVariant::fromValue(0x08000000UL)}});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(r[0].ok);
    EXPECT_EQ(chip->writtenLength, 90);
    EXPECT_EQ(chip->erasedLength, 100u);

    chip = std::make_shared<FakeChip>();
    setCurrentMcu(chip);
    r = download(img, {{"DownloadAddress", QVariant::fromValue(0x08000000UL)},
                       {"Encrypt", true},
                       {"KeyPath", file("k", QByteArray(16, '\x01'))},
                       {"IvPath", file("i", QByteArray(12, '\x02'))}});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(r[0].ok) << r[0].message.toStdString();
    EXPECT_EQ(chip->writtenLength, 96);
    // The erase length follows the untrimmed file: its 100 bytes plus the 6 that pad 90 up to 96.
    EXPECT_EQ(chip->erasedLength, 106u);

    // With a full erase only the bytes that get written need to fit: an image
    // padded with 0xFF past the flash end still goes in.
    chip = std::make_shared<FakeChip>();
    setCurrentMcu(chip);
    // The image is 5120 bytes long and starts at the last page, where 1024 bytes are left.
    // Trimming brings it down to exactly that room, whereas the 2048 bytes without trailing 0xFF
    // at the same address are refused in the test above.
    const QByteArray padded = imageOf(1024, 10) + QByteArray(4096, char(0xFF));
    r = download(padded, {{"DownloadAddress", QVariant::fromValue(ulong(kBase + kPage * (kPages - 1)))},
                          {"EraseMode", "FullErase"}});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(r[0].ok) << r[0].message.toStdString();
    EXPECT_EQ(chip->writtenLength, 1024);
    EXPECT_EQ(chip->at(kBase + kPage * (kPages - 1), 1024), padded.left(1024));
}

TEST_F(DownloadLogic, EachStepRunsUnderItsStageText)
{
    struct Case {
        const char* eraseMode;
        bool encrypt;
        std::vector<QString> stages;
    };
    const Case cases[] = {
        {"NecessaryErase", false, {"Erasing", "Downloading", "Verifying", "Jumping"}},
        {"FullErase", true, {"Erasing", "Downloading", "Verifying", "Jumping"}},
        {"NoErase", false, {"Downloading", "Verifying", "Jumping"}},
    };
    for (const Case& c : cases) {
        chip = std::make_shared<FakeChip>();
        setCurrentMcu(chip);
        QVariantMap v{{"DownloadAddress", QVariant::fromValue(0x08000000UL)},
                      {"EraseMode", c.eraseMode},
                      {"Verify", true},
                      {"JumpToRun", true},
                      {"EnableAES", c.encrypt ? 1 : 0}};
        if (c.encrypt) {
            chip->flash.fill(char(0xFF));
            v.insert("Encrypt", true);
            v.insert("KeyPath", file("k", QByteArray(16, '\x05')));
            v.insert("IvPath", file("i", QByteArray(12, '\x06')));
        } else if (QString(c.eraseMode) == "NoErase") {
            // With no erase step the flash must already be blank, because programming can only
            // clear bits: over the initial 0x5A the image would be damaged and the verify would
            // fail.
            chip->flash.fill(char(0xFF));
        }
        const std::vector<Outcome> r = download(imageOf(500, 12), v);
        ASSERT_EQ(r.size(), 1u) << c.eraseMode;
        EXPECT_TRUE(r[0].ok) << c.eraseMode << ": " << r[0].message.toStdString();
        // Comparing the whole list pins the order of the steps and also that no recorded operation
        // ran twice or in addition, such as an erase in NoErase mode.
        EXPECT_EQ(chip->stages, c.stages) << c.eraseMode;
        EXPECT_EQ(statusText(), QString("Finish")) << c.eraseMode;
    }
}

// The stage text the progress displays show while each request works on the
// chip, seen from inside the chip call.
TEST_F(DownloadLogic, EachRequestWorksUnderItsStageText)
{
    COMExecutor serial;
    struct Case {
        const char* what;
        // The chip is passed in because it is replaced for each case, so a request that needs
        // special chip setup has to do it at call time.
        std::function<void(FakeChip&)> request;
        const char* stage;
    };
    const Case cases[] = {
        {"upload",
         [&](FakeChip&) {
             CommunicationParams p;
             p.setValue("UploadFilePath", dir.filePath("up.bin"));
             p.setValue("UploadMode", QString("FullChipUpload"));
             executor->upload(p);
         },
         "Uploading"},
        {"option bytes", [&](FakeChip&) { executor->getOptionBytes(CommunicationParams()); }, "Loading Option Bytes"},
        {"OTP", [&](FakeChip&) { executor->getOTP(); }, "Loading OTP data"},
        {"read protection removal", [&](FakeChip&) { executor->removeProtection(); }, "Removing read protection"},
        {"extend configuration",
         [&](FakeChip& c) {
             // Set up inside the request, since the loop creates a new chip after this table has
             // been built.
             c.blProtocol = std::make_unique<UART_BLProtocol>(0);  // a serial link, never opened
             CommunicationParams p;
             p.setValue("SendData", QByteArray("\x01\x02", 2));
             p.setValue("SendLength", 2);
             p.setValue("ReceiveLength", 1L);
             serial.extendConfiguration(p);
         },
         "ExtendConfiguring"},
    };
    for (const Case& c : cases) {
        chip = std::make_shared<FakeChip>();
        setCurrentMcu(chip);
        // The previous case left "Failed" behind. Starting from another text makes sure the final
        // check sees a value set by this request.
        g_StatusText = QStringLiteral("Finish");
        c.request(*chip);
        // A list of exactly one entry means the request reached the chip once, under the right
        // text, and made no further recorded call after the refusal.
        EXPECT_EQ(chip->stages, std::vector<QString>{QString::fromLatin1(c.stage)}) << c.what;
        EXPECT_EQ(statusText(), QString("Failed")) << c.what << ": the refusal ends the stage";
        // These requests bypass the download helper and its flag handling, so the flag is lowered
        // by hand to keep one case from affecting the next.
        g_OperationRunning = 0;
    }
}
