// Series 24 end to end as the Zephyr family, on a simulated VexaQ743ZIT6: an
// encrypted download that stores its key and IV in the chip, once; the flash
// holds what openssl's AES-128-CTR gives; eFuse bits and the IV slot are
// programmed once through the option-byte requests.
#include "FamilyEndToEnd.h"
#include "chip/families/VexaMCU_Zephyr.h"

#include <QStringList>

#include <mutex>

using namespace family_e2e;

namespace {

constexpr uint32_t kFlash = 0x08000000u;
constexpr uint32_t kEfuse = 0x40022814u;
constexpr uint32_t kIv = 0x52002068u;

class ZephyrEndToEnd : public FamilyEndToEnd {
protected:
    QString file(const QString& name, const QByteArray& bytes)
    {
        const QString path = dir.filePath(name);
        EXPECT_TRUE(TestTools::writeAll(path, bytes));
        return path;
    }
    std::vector<Report> download(const QString& path, const QString& keyPath, const QString& ivPath)
    {
        CommunicationParams p;
        p.filePath = path;
        p.setValue("DownloadAddress", 0x08000000UL);
        p.setValue("EraseMode", QString("NecessaryErase"));
        p.setValue("Verify", 1);
        p.setValue("Encrypt", 1);
        p.setValue("EnableAES", 1);
        p.setValue("KeyPath", keyPath);
        p.setValue("IvPath", ivPath);
        return run([&](CommunicationService& s) { s.requestDownload(p); });
    }
    std::vector<Report> applyEfuse(const OPBMap& image)
    {
        OPBMap copy = image;
        CommunicationParams apply;
        apply.setValue("optionBytesMap", &copy);
        apply.setValue("ApplyRange", 2);
        return run([&](CommunicationService& s) { emit s.startApplyOptionBytes(apply); });
    }
    std::vector<Report> applyAesIv(const OPBMap& image)
    {
        OPBMap copy = image;
        CommunicationParams apply;
        apply.setValue("optionBytesMap", &copy);
        return run([&](CommunicationService& s) { s.requestApplyAESIV(apply); });
    }
    Bytes hostRead(uint32_t address, size_t n)
    {
        Bytes out(n, 0xEE);
        EXPECT_EQ(chip->hostRead(address, out.data(), n), SimAccess::Ok);
        return out;
    }
};

Bytes bytesOf(const QByteArray& a) { return Bytes(a.begin(), a.end()); }

} // namespace

TEST_F(ZephyrEndToEnd, EncryptedDownloadStoresKeyAndIvOnce)
{
    ASSERT_NO_FATAL_FAILURE(startChip("VexaQ743ZIT6"));
    ASSERT_NO_FATAL_FAILURE(expectReports(
        connect(), {{1, 15, false, ""}, {1, 4, true, ""}, {1, 11, true, "Init Flash Architecture successful"}},
        "connect"));
    std::shared_ptr<VexaMCU> m = g_CurrentMcu.get();
    ASSERT_NE(dynamic_cast<VexaMCU_Zephyr*>(m.get()), nullptr) << "series 24 makes a VexaMCU_Zephyr";
    EXPECT_EQ(m->readProtected, 0);

    QByteArray plain = TestTools::randomBytes(3000, 24u);
    plain[plain.size() - 1] = '\x00';
    const QByteArray key = TestTools::randomBytes(16, 7u);
    const QByteArray iv = TestTools::randomBytes(12, 8u);
    const QString image = file("fw.bin", plain);
    const QString keyPath = file("aes.key", key);
    const QString ivPath = file("aes.iv", iv);

    // The key store pauses after each block it writes: the stage text then
    // is the one the progress displays show while the key goes in.
    std::mutex stagesMutex;
    QStringList pauseStages;
    Sleep::setHook([&](int ms) {
        std::lock_guard<std::mutex> lock(stagesMutex);
        if (ms == 1500)
            pauseStages << statusText();
    });
    expectReports(download(image, keyPath, ivPath), {{5, 11, true, "Successfully to download!"}}, "first download");
    Sleep::setHook([](int) {});
    EXPECT_FALSE(pauseStages.isEmpty());
    EXPECT_EQ(pauseStages.filter("Setting AES parameters").size(), pauseStages.size())
        << pauseStages.join(", ").toStdString();
    EXPECT_EQ(chip->secretSlot(kEfuse), bytesOf(key));
    EXPECT_EQ(chip->secretSlot(kIv), bytesOf(iv));
    // Neither comes back through the boot loader.
    EXPECT_EQ(hostRead(kEfuse + 16, 16), Bytes(16, 0x00));
    EXPECT_EQ(hostRead(kIv + 12, 12), Bytes(12, 0x00));
    // Nor does the program keep them in its image of the blocks.
    const OPBytesRawBlock& efuse = (*m->optionBytes)[kEfuse];
    EXPECT_EQ(Bytes(efuse.data + 16, efuse.data + 32), Bytes(16, 0x00));

    // The flash holds the cipher text, as openssl computes it, of the image
    // padded with 0xFF to whole AES blocks.
    const QByteArray padded = plain + QByteArray(8, '\xFF');
    const Bytes flash = chip->peek(kFlash, size_t(padded.size()));
    EXPECT_NE(Bytes(flash.begin(), flash.begin() + 16), Bytes(plain.begin(), plain.begin() + 16));
    const QString openssl = TestTools::tool("openssl");
    if (!openssl.isEmpty()) {
        QByteArray expected;
        QString error;
        ASSERT_TRUE(TestTools::opensslImage(openssl, dir.path(), padded, kFlash, key, iv, &expected, &error))
            << error.toStdString();
        EXPECT_EQ(flash, bytesOf(expected));
    } else {
        ADD_FAILURE() << "openssl is not installed: the cipher text was not cross-checked";
    }

    // A second download cannot store another key: the chip refuses it.
    const QByteArray otherKey = TestTools::randomBytes(16, 9u);
    expectReports(download(image, file("other.key", otherKey), ivPath),
                  {{5, 5, false, "Failed to set the AES key parameters!"}}, "second download");
    EXPECT_EQ(statusText(), QString("Failed"));
    EXPECT_EQ(chip->secretSlot(kEfuse), bytesOf(key));
    EXPECT_EQ(g_OperationRunning.load(), 0);
}

TEST_F(ZephyrEndToEnd, EfuseBitsAndTheIvSlotAreProgrammedOnce)
{
    ASSERT_NO_FATAL_FAILURE(startChip("VexaQ743ZIT6"));
    ASSERT_NO_FATAL_FAILURE(expectReports(
        connect(), {{1, 15, false, ""}, {1, 4, true, ""}, {1, 11, true, "Init Flash Architecture successful"}},
        "connect"));
    std::shared_ptr<VexaMCU> m = g_CurrentMcu.get();

    // SCR_EFUSE goes on for good.
    OPBMap image = *m->optionBytes;
    image[kEfuse].data[4] = 0x01;
    expectReports(applyEfuse(image), {{10, 11, true, "Efuse set succeed!"}}, "set an eFuse bit");
    EXPECT_EQ(chip->optionBytes(kEfuse).at(4), 0x01);
    image[kEfuse].data[4] = 0x00;
    expectReports(applyEfuse(image), {{10, 11, false, "Efuse set failed!"}}, "clear it again");
    EXPECT_EQ(chip->optionBytes(kEfuse).at(4), 0x01) << "eFuse bits never return";

    // The IV block: the editor's image writes the IV once; other bytes stay editable.
    image = *m->optionBytes;
    const Bytes iv{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    std::copy(iv.begin(), iv.end(), image[kIv].data + 12);
    expectReports(applyAesIv(image), {{11, 11, true, "AESIV data set succeed"}}, "first IV");
    EXPECT_EQ(chip->secretSlot(kIv), iv);
    image[kIv].data[12] = 0x55;
    expectReports(applyAesIv(image), {{11, 11, false, "AESIV data set Failed"}}, "second IV");
    EXPECT_EQ(chip->secretSlot(kIv), iv);
    image = *m->optionBytes;  // as read back: IV bytes 0
    image[kIv].data[0] = 0x01;
    expectReports(applyAesIv(image), {{11, 11, true, "AESIV data set succeed"}}, "AES control bit");
    EXPECT_EQ(chip->optionBytes(kIv).at(0), 0x01);
}
