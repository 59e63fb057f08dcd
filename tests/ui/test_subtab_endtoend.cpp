// The SRAM and external-flash sub-tabs against a simulated chip on a
// pseudo-terminal: connected through the single-device page with the "OSPI"
// boot loader, driven through the sub-tabs' own buttons, checked against what
// the simulated chip and its external flash hold.
#include "TestSupport.h"
#include "tests/common/WithoutRoot.h"
#include "SerialChipPageFixture.h"
#include "chip/VexaMCU.h"
#include "operations/AppPaths.h"
#include "operations/HexFile.h"
#include "operations/StatusGlobals.h"
#include "platform/Sleep.h"
#include "tools/simchip/SimSerialBootloader.h"
#include "tools/simchip/SimTarget.h"
#include "ui/COM_Tab.h"
#include "ui/DlgTab_ExProgrammer.h"
#include "ui/LogWidget.h"
#include "ui/Marrow_TabDlg.h"
#include "ui/SRAM_TabDlg.h"
#include "ui/CMDCheck_TabDlg.h"
#include "ui/editors/EditOptionBytesDlg.h"
#include "operations/CommunicationService.h"
#include "platform/DataPath.h"
#include "regmodel/RegisterInfo.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QSettings>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QPushButton>
#include <QThread>
#include <QDir>
#include <QFileInfo>
#include <gtest/gtest.h>
#include <memory>
#include <cstring>
#include <functional>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

using testsupport::ScopedPrompts;
using testsupport::waitFor;

// Connects the single-device page to a simulated chip over a pseudo-terminal, operates the SRAM
// and external-flash sub-tabs through their own widgets and compares the result with the memory
// the simulation holds. A typical test calls connectOspi(), answers the file dialogs through
// prompts.files, fills in addresses and uses run() to click and wait for the job. Results are then
// read from the simulated chip, the files, the collected messages and the log panes. The page and
// both sub-tabs share one guard against parallel operations, so waiting means waiting for all
// three. Further tests cover refused accesses, files that cannot be saved and a line that drops
// during a transfer.
QByteArray pattern(int n, int seed)
{
    QByteArray b(n, '\0');
    // The i >> 8 term makes each 256-byte block differ from the one before: with seed 5, byte 0 is
    // 5 and byte 256 is 6. A swapped or repeated block therefore shows up in a comparison. n must
    // be at least 1, as the last byte is set afterwards.
    for (int i = 0; i < n; ++i)
        b[i] = char((i * 13 + seed + (i >> 8)) & 0xFF);
    b[n - 1] = 0x5A; // not 0xFF: nothing is trimmed
    return b;
}

// A short write counts as a failure too, since the number of bytes written is compared.
bool writeBytes(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// A file that cannot be opened gives the same empty result as an empty file, so the callers
// compare with contents that are not empty.
QByteArray readBytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Copies the bytes, so the result may outlive the vector passed in.
QByteArray asBytes(const std::vector<uint8_t>& v)
{
    return QByteArray(reinterpret_cast<const char*>(v.data()), int(v.size()));
}

// Adds the two sub-tabs and the helpers for their widgets to the base fixture, which supplies the
// page, the simulated boot loader, the temporary folder and the prompts.
class SubTabEndToEnd : public testsupport::SerialChipPage {
protected:
    void SetUp() override
    {
        // The base comes first, because the chip and the page used below belong to it.
        SerialChipPage::SetUp();
        startChip(externalFlashChip());
        sram = page->sramTab();
        ext = page->extTab();
        ASSERT_TRUE(sram && ext);
    }

    // Reports a missing widget by name and still returns null. EXPECT is used because ASSERT
    // cannot stand in a function that returns a value.
    template <typename T = QWidget>
    T* in(QWidget* tab, const char* name) const
    {
        T* w = tab->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    void setText(QWidget* tab, const char* name, const QString& text) { in<QLineEdit>(tab, name)->setText(text); }
    void click(QWidget* tab, const char* name) { in<QAbstractButton>(tab, name)->click(); }
    // The page is included because a sub-tab's transfer holds the page's guard as well.
    bool idle() const { return !sram->isBusy() && !ext->isBusy() && !page->isRunning(); }
    // Clicks a sub-tab's button and waits until its job has ended.
    bool run(QWidget* tab, const char* name)
    {
        // A click that is refused leaves everything idle, and the wait then succeeds at once. A
        // true result therefore means that nothing is running, not that the job succeeded; callers
        // check messages and data for that.
        click(tab, name);
        return waitFor([&] { return idle(); });
    }
    // One "title: text" entry per message in the order of appearance, so a test can compare the
    // whole sequence.
    QStringList tipsAndErrors() const
    {
        QStringList out;
        for (const auto& m : prompts.messages)
            out << m.title + QStringLiteral(": ") + m.text;
        return out;
    }

    // Two pins through the combos, bus "8 line" and divider 4 on OSPI0.
    void chooseTwoPinsOn8Lines()
    {
        // setCurrentText() on a list that cannot be edited leaves the selection alone when no
        // entry matches, so the texts must be exactly those of the combo boxes.
        auto pick = [&](const char* combo, const QString& item) { in<QComboBox>(ext, combo)->setCurrentText(item); };
        pick("comboBox_Index", "OSPIM_P0_NCS");
        pick("comboBox_Port", "GPIOB");
        pick("comboBox_Pin", "GPIO_PIN_2");
        pick("comboBox_Af", "GPIO_AF_9");
        pick("comboBox_Speed", "GPIO_OSPEED_100_220MHZ");
        click(ext, "pushButton_Add");
        pick("comboBox_Index", "OSPIM_P0_CLK");
        // Only signal and pin change; port, alternate function and speed carry over from the first
        // pin.
        pick("comboBox_Pin", "GPIO_PIN_10");
        click(ext, "pushButton_Add");
        pick("comboBox_Bus", "8 line");
        pick("comboBox_FreDiv", "4 division frequency");
    }
    void connectOspi()
    {
        page->findChild<QComboBox*>("ComboBox_BootLoader")->setCurrentText("OSPI");
        COM_Tab* com = page->comPage();
        // The pseudo-terminal's path is typed in, since it need not be among the listed ports.
        com->findChild<QComboBox*>("ComboBox_PortName")->setEditText(QString::fromStdString(bootLoader->slavePath()));
        com->findChild<QComboBox*>("ComboBox_BaudRate")->setCurrentText("115200");
        com->findChild<QComboBox*>("ComboBox_Timeout")->setCurrentText("1");
        page->findChild<QAbstractButton*>("Btn_Connect")->click();
        // A message also ends the wait, so a failed connect is reported by the next line at once
        // instead of by a time-out.
        ASSERT_TRUE(waitFor([&] { return !page->isRunning() && (page->isConnected() || !prompts.messages.empty()); }));
        ASSERT_TRUE(prompts.messages.empty()) << tipsAndErrors().join('|').toStdString();
        // The SRAM size arrives queued.
        ASSERT_TRUE(waitFor([&] { return sram->sramSizeKB() == 20; }));
    }

    // Both pointers refer to children of the page and are stale once it is replaced, so they have
    // to be fetched again then.
    SRAM_TabDlg* sram = nullptr;
    DlgTab_ExProgrammer* ext = nullptr;
};

TEST_F(SubTabEndToEnd, SramWrittenFromAFileReadsBackEqual)
{
    connectOspi();
    // 20 KB from 0x20000000 end at 0x20000000 + 0x5000 - 1 = 0x20004FFF.
    EXPECT_EQ(in<QLineEdit>(sram, "Edit_SRAMDLEndAddr")->text(), QStringLiteral("20004FFF"));
    EXPECT_EQ(page->findChild<QTabWidget*>("tabWidget")->currentWidget(), ext) << "OSPI selects the Ext sub-tab";

    // An image with 0x100 erased bytes at its end: they are not written.
    QByteArray image = pattern(3000, 5);
    const QString in_ = dir.filePath("sram.bin");
    ASSERT_TRUE(writeBytes(in_, image + QByteArray(0x100, '\xFF')));
    // Marks the memory behind the image with 0x11; without this it could not be told whether the
    // trailing 0xFF bytes were written.
    ASSERT_TRUE(chip->poke(0x20000400u + 3000u, std::vector<uint8_t>(0x100, 0x11)));
    // Sets the answer for the file dialog that the next Browse click opens.
    prompts.files = QStringList{in_};
    click(sram, "Btn_SRAMDownloadBrowse");
    setText(sram, "Edit_SRAMDLStartAddr", "20000400");
    // Verification is switched on so that its line can be looked for in the log at the end.
    in<QCheckBox>(sram, "CheckBox_SRAMVerify")->setChecked(true);
    ASSERT_TRUE(run(sram, "Btn_SRAMDownload"));
    EXPECT_TRUE(prompts.messages.empty()) << tipsAndErrors().join('|').toStdString();
    EXPECT_EQ(in<QLabel>(sram, "label_Progress")->text(), QStringLiteral("Download Finish"));
    EXPECT_EQ(in<QProgressBar>(sram, "progressBar")->value(), 100);
    EXPECT_EQ(asBytes(chip->peek(0x20000400u, size_t(image.size()))), image);
    EXPECT_EQ(chip->peek(0x20000400u + 3000u, 0x100), std::vector<uint8_t>(0x100, 0x11)) << "trailing 0xFF not written";

    // Read the same range back into a file.
    const QString out = dir.filePath("sram-upload.bin");
    prompts.files = QStringList{out};
    click(sram, "Btn_SRAMUploadBrowse");
    setText(sram, "Edit_SRAMDLStartAddr_2", "20000400");
    // The end address is inclusive: 3000 is 0xBB8, so the range ends at 0x20000FB7, and one more
    // or less would change the size of the file.
    setText(sram, "Edit_SRAMDLEndAddr", QString::number(0x20000400u + 3000u - 1u, 16));
    ASSERT_TRUE(run(sram, "Btn_SRAMUpload"));
    EXPECT_TRUE(prompts.messages.empty()) << tipsAndErrors().join('|').toStdString();
    EXPECT_EQ(in<QLabel>(sram, "label_Progress")->text(), QStringLiteral("succeed"));
    EXPECT_EQ(readBytes(out), image);
    // The transfers' lines reach the log pane inside the SRAM sub-tab.
    ASSERT_TRUE(waitFor([&] {
        return page->logWidget()->textPane()->toPlainText().contains(QLatin1String("Upload Successful"));
    }));
    EXPECT_TRUE(page->logWidget()->textPane()->toPlainText().contains(QLatin1String("Verifying Succeed.")));
    // The guard's count must be back at 0, or later operations would be refused.
    EXPECT_EQ(g_OperationRunning.load(), 0);
}

TEST_F(SubTabEndToEnd, ExternalFlashConfiguredErasedDownloadedAndUploadedEqual)
{
    connectOspi();
    EXPECT_TRUE(in<QWidget>(ext, "pushButton_ExConfig")->isEnabled());

    chooseTwoPinsOn8Lines();
    ASSERT_TRUE(run(ext, "pushButton_ExConfig"));
    EXPECT_TRUE(prompts.messages.empty()) << tipsAndErrors().join('|').toStdString();
    EXPECT_EQ(bootLoader->ospi().configRecord(0), (std::vector<uint8_t>{1, 1, 0}));
    // The third number of a row is the pin and the fourth the alternate function. CLK on pin 10
    // comes first although NCS on pin 2 was added first, so the order is not that of adding.
    EXPECT_EQ(bootLoader->ospi().pins(), (std::vector<std::vector<uint8_t>>{{0, 1, 10, 9, 3}, {1, 1, 2, 9, 3}}));
    ASSERT_TRUE(waitFor([&] {
        return in<QPlainTextEdit>(ext, "plainTextEdit_Log")->toPlainText().contains("Config OSPIx successful");
    }));
    QSettings ini(dir.filePath("ConfigInfo.ini"), QSettings::IniFormat);
    EXPECT_EQ(ini.value("OSPIX_PIN_CONFIG/PinCount").toString(), QStringLiteral("2"));
    // The saved list, in contrast, begins with NCS, the pin that was added first.
    EXPECT_EQ(ini.value("OSPIX_PIN_CONFIG/Pin_0").toString(),
              QStringLiteral("1 OSPIM_P0_NCS GPIOB GPIO_PIN_2 GPIO_AF_9 GPIO_OSPEED_100_220MHZ"));

    // Old contents in sectors 0 to 4; the image covers sectors 1 to 3 only.
    bootLoader->ospi().poke(0, 0, std::vector<uint8_t>(5 * 4096, 0x00));
    const QByteArray image = pattern(9000, 77);
    const QString in_ = dir.filePath("ospi.bin");
    ASSERT_TRUE(writeBytes(in_, image));
    prompts.files = QStringList{in_};
    click(ext, "pushButton_ExFileSel");
    EXPECT_EQ(in<QLineEdit>(ext, "lineEdit_ExFile")->text(), in_);
    setText(ext, "lineEdit_DownloadAddress", "90001100");
    ASSERT_TRUE(run(ext, "pushButton_ExDown"));
    EXPECT_TRUE(prompts.messages.empty()) << tipsAndErrors().join('|').toStdString();
    // The 9000 bytes from offset 0x1100 end at 0x3427, so they touch the 4096-byte sectors 1, 2
    // and 3 and no others.
    EXPECT_EQ(bootLoader->ospi().sectorsErased(), 3);
    // Erased flash reads 0xFF, so zeros that are still there prove that the neighbouring sector
    // was not erased.
    EXPECT_EQ(bootLoader->ospi().peek(0, 0, 16), std::vector<uint8_t>(16, 0x00)) << "sector 0 untouched";
    EXPECT_EQ(bootLoader->ospi().peek(0, 0x4000, 16), std::vector<uint8_t>(16, 0x00)) << "sector 4 untouched";
    // The window begins at 0x90000000, so the address 0x90001100 is offset 0x1100 in the flash.
    EXPECT_EQ(asBytes(bootLoader->ospi().peek(0, 0x1100, size_t(image.size()))), image);
    EXPECT_EQ(in<QProgressBar>(ext, "progressBar")->value(), 100);
    EXPECT_TRUE(in<QProgressBar>(ext, "progressBar")->format().startsWith("Current Stage:Downloading,  Current Progress : 100.0%"))
        << in<QProgressBar>(ext, "progressBar")->format().toStdString();

    const QString out = dir.filePath("ospi-upload.bin");
    prompts.files = QStringList{out};
    click(ext, "pushButton_ExFileSel_upload");
    setText(ext, "lineEdit_UploadStartAddress", "90001100");
    // The inclusive end is 0x90003427, the last byte of the image.
    setText(ext, "lineEdit_UploadEndAddress", QString::number(0x90001100u + uint32_t(image.size()) - 1u, 16));
    ASSERT_TRUE(run(ext, "pushButton_ExUpload"));
    EXPECT_TRUE(prompts.messages.empty()) << tipsAndErrors().join('|').toStdString();
    EXPECT_EQ(readBytes(out), image);
    ASSERT_TRUE(waitFor([&] {
        const QString log = in<QPlainTextEdit>(ext, "plainTextEdit_Log")->toPlainText();
        return log.contains("Erase successful") && log.contains("Download successful")
               && log.contains("Upload successful");
    }));

    // An upload from the window that was never configured: the chip refuses
    // the read, the old file stays, and the failure is shown, not a success.
    setText(ext, "lineEdit_UploadStartAddress", "70000000");
    setText(ext, "lineEdit_UploadEndAddress", "700000FF");
    // The wait succeeds although the upload fails, because run() only waits for the job to end.
    ASSERT_TRUE(run(ext, "pushButton_ExUpload"));
    ASSERT_TRUE(waitFor([&] { return !prompts.messages.empty(); }));
    EXPECT_EQ(prompts.messages.back().title, QStringLiteral("Error"));
    EXPECT_TRUE(prompts.messages.back().text.startsWith("Read data failed")) << prompts.messages.back().text.toStdString();
    // The refused upload was aimed at the same file as the good one, so the file must still hold
    // the earlier image.
    EXPECT_EQ(readBytes(out), image);
}

// Every value of the external-flash settings group, written by a configure,
// comes back after the page is built again.
TEST_F(SubTabEndToEnd, ExternalFlashSettingsComeBackAfterRestart)
{
    connectOspi();
    // Reads the widgets through ext at the time of the call, so the same lambda serves the old
    // page and, once ext is fetched again, the new one. Each control's name is part of its entry,
    // which makes a mismatch readable.
    auto snapshot = [this] {
        QStringList values;
        for (const char* name : {"comboBox_OSPIx", "comboBox_Bus", "comboBox_FreDiv"})
            values << QStringLiteral("%1=%2").arg(name).arg(in<QComboBox>(ext, name)->currentIndex());
        values << QStringLiteral("default=%1").arg(in<QCheckBox>(ext, "checkBox_DefaultPins")->isChecked());
        for (const char* name : {"lineEdit_DownloadAddress", "lineEdit_UploadStartAddress", "lineEdit_UploadEndAddress"})
            values << QStringLiteral("%1=%2").arg(name, in<QLineEdit>(ext, name)->text());
        auto* pins = in<QListWidget>(ext, "listWidget_pins");
        // The pins are taken in list order, so a restore that shuffles them fails.
        for (int i = 0; i < pins->count(); ++i)
            values << pins->item(i)->text();
        return values;
    };
    chooseTwoPinsOn8Lines();
    setText(ext, "lineEdit_DownloadAddress", "90002000");
    setText(ext, "lineEdit_UploadStartAddress", "90003000");
    setText(ext, "lineEdit_UploadEndAddress", "90003FFF");
    // The configure is what writes the settings group, so all fields have to be filled in before
    // it.
    ASSERT_TRUE(run(ext, "pushButton_ExConfig"));
    EXPECT_TRUE(prompts.messages.empty()) << tipsAndErrors().join('|').toStdString();
    const QStringList saved = snapshot();

    // Without this separate reset the assignment below would construct the new page while the old
    // one is still alive.
    page.reset();
    page = std::make_unique<Marrow_TabDlg>();
    sram = page->sramTab();
    ext = page->extTab();
    ASSERT_TRUE(ext);
    EXPECT_EQ(snapshot(), saved);
}

// Starts an SRAM upload and, while it runs, tries the page, the other sub-tab, the same sub-tab
// and the part list. The transfer's data must come out whole, and the page must work again
// afterwards.
TEST_F(SubTabEndToEnd, NothingElseReachesTheChipWhileASubTabTransferRuns)
{
    connectOspi();
    const QString out = dir.filePath("whole-sram.bin");
    prompts.files = QStringList{out};
    click(sram, "Btn_SRAMUploadBrowse");
    const QString pageUpload = dir.filePath("page-upload.bin");
    // The previous answer has been used by the SRAM tab's dialog. Both files are chosen now, so
    // that during the transfer only the action buttons are clicked.
    prompts.files = QStringList{pageUpload};
    page->findChild<QAbstractButton*>("Btn_UploadBrowse")->click();

    // The guard is given back only on this thread once the transfer's end has
    // been seen, so every click below meets it still running.
    click(sram, "Btn_SRAMUpload");
    // Stops here if the transfer did not start, since every check below depends on its running.
    ASSERT_TRUE(sram->isBusy());
    EXPECT_TRUE(page->isRunning()) << "the SRAM transfer holds the page's guard";
    EXPECT_EQ(g_OperationRunning.load(), 1);
    page->findChild<QAbstractButton*>("Btn_Upload")->click();
    page->findChild<QAbstractButton*>("Btn_Connect")->click();
    // The page is connected, so a click that was let through would have disconnected it and
    // changed this text.
    EXPECT_EQ(page->findChild<QAbstractButton*>("Btn_Connect")->text(), QStringLiteral("Disconnect"));
    in<QCheckBox>(ext, "checkBox_DefaultPins")->setChecked(true);
    click(ext, "pushButton_ExConfig");
    click(sram, "Btn_SRAMDownload");
    auto* part = page->findChild<QComboBox*>("ComboBox_MCUPartNo");
    const QString chipPart = part->currentText();
    // Picks an index that surely differs from the current one; setting the same index again would
    // raise no change at all.
    part->setCurrentIndex(part->currentIndex() == 0 ? 1 : 0);
    EXPECT_EQ(part->currentText(), chipPart) << "the chip's part number stays shown";
    EXPECT_FALSE(ext->isBusy());

    ASSERT_TRUE(waitFor([&] { return idle(); }));
    const QStringList shown = tipsAndErrors();
    // Five attempts were made (page upload, connect button, Ext config, SRAM download, part
    // change) but three tips are expected, so two of them end without a message.
    EXPECT_EQ(shown, QStringList({"Tips: Another operation is running, please wait until it has finished!",
                                  "Tips: Another operation is running, please wait until it has finished!",
                                  "Tips: Another operation is running, please wait until it has finished!"}))
        << shown.join('|').toStdString();
    // The address boxes were left as the connect filled them, so the file covers the whole 20 KB
    // of SRAM.
    EXPECT_EQ(readBytes(out), asBytes(chip->peek(0x20000000u, 20 * 1024)));
    EXPECT_FALSE(QFile::exists(pageUpload)) << "the page's upload was never started";
    EXPECT_EQ(page->findChild<QAbstractButton*>("Btn_Connect")->text(), QStringLiteral("Disconnect"));
    EXPECT_EQ(g_OperationRunning.load(), 0);

    // Free again: the page's own operations go on.
    page->findChild<QAbstractButton*>("Btn_Upload")->click();
    // Also waits for the progress timer, which the page may keep running after the operation
    // itself has ended.
    ASSERT_TRUE(waitFor([&] { return !page->isRunning() && !page->progressTimerActive(); }));
    EXPECT_EQ(readBytes(pageUpload), asBytes(chip->peek(0x08000000u, 64 * 1024)));
}

} // namespace

// ---------------------------------------------------------------------------
// Every save path against targets that cannot take the file

namespace {

// The process's file-size limit lowered for the scope, SIGXFSZ ignored so a
// write past it fails with EFBIG, as writes to a full disk fail.
class FileSizeLimit {
public:
    // The limit applies to the whole process, not just to the file under test, so an object of
    // this class should live only as long as the save itself.
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &m_old);
        // The default action of SIGXFSZ ends the process, so the signal is ignored before the
        // limit goes down.
        m_oldHandler = ::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = m_old;
        // Only the soft limit is lowered. It may be raised again up to the untouched hard limit
        // without privileges, which the destructor relies on.
        lowered.rlim_cur = bytes;
        m_ok = ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
    }
    // Undone in reverse order: the limit is lifted before the signal handler returns, so no write
    // can meet the low limit with the default action in force.
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_old);
        ::signal(SIGXFSZ, m_oldHandler);
    }
    // Callers check this, because without the lowered limit a save would simply succeed and the
    // case would prove nothing.
    bool ok() const { return m_ok; }

private:
    rlimit m_old{};
    sighandler_t m_oldHandler = SIG_DFL;
    bool m_ok = false;
};

// What the save finds at its path: nothing, an existing file with too little room, a device, a
// pipe nobody reads, or a folder without write permission.
enum class Target { NewFile, FullFileSystem, DeviceNode, Fifo, ReadOnlyFolder };

// With exists false the mode stays 0, so two absent paths compare as equal.
struct Lstat {
    bool exists = false;
    mode_t mode = 0;
};

Lstat lstatOf(const QString& path)
{
    struct stat st {};
    Lstat out;
    // lstat() describes the entry itself and does not follow a link. That matters where the device
    // case uses a link: a link replaced by an ordinary file would show as a change.
    if (::lstat(QFile::encodeName(path).constData(), &st) == 0) {
        out.exists = true;
        out.mode = st.st_mode;
    }
    return out;
}

// Hidden includes temporary files whose names start with a dot, and System includes pipes and
// devices, which a plain listing would leave out.
QStringList entries(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

} // namespace

// Runs six ways of saving against five targets, thirty cases in all. A failed save has to name its
// cause, show no success, keep the type of the target and leave no other file in the folder.
TEST_F(SubTabEndToEnd, EverySavePathFailsWithItsCauseAndKeepsWhatWasThere)
{
    connectOspi();
    ASSERT_TRUE(chip->poke(0x08000000u, std::vector<uint8_t>(64 * 1024, 0x3C)));
    // The external flash is configured once, for the Ext uploads.
    in<QCheckBox>(ext, "checkBox_DefaultPins")->setChecked(true);
    ASSERT_TRUE(run(ext, "pushButton_ExConfig"));
    // The first 4096 bytes are what the Ext upload below reads.
    bootLoader->ospi().poke(0, 0, std::vector<uint8_t>(4096, 0x6A));

    // An Efuse chip for the option-byte editor's save, and the command-test page.
    const QString pinned = DataPath::pinnedRoot();
    DataPath::setRoot(QStringLiteral(VEXA_TEST_FIXTURE_DIR "/opbedit"));
    auto efuseChip = std::make_shared<VexaMCU>();
    efuseChip->params.series = 21;
    efuseChip->params.partNo = QStringLiteral("TestPart");
    efuseChip->registerInfo = std::make_unique<RegisterInfo>(efuseChip->params);
    const int loaded = efuseChip->registerInfo->loadXml();
    // Put back before the result is asserted, so a failed load cannot leave the other root in
    // force for later tests.
    DataPath::setRoot(pinned);
    ASSERT_EQ(loaded, 1) << efuseChip->registerInfo->lastError().toStdString();
    for (const MemoryBlockInfo& b : efuseChip->registerInfo->memoryBlocks()) {
        OPBytesRawBlock raw;
        // Each memory block of the description gets raw contents filed under its base address, so
        // that decodeOptionBytes() has data for all of them.
        raw.address = b.baseAddress;
        raw.length = b.length;
        memset(raw.data, 0x5A, sizeof raw.data);
        efuseChip->optionBytes->insert(b.baseAddress, raw);
    }
    efuseChip->registerInfo->decodeOptionBytes(*efuseChip->optionBytes);
    CMDCheck_TabDlg cmdPage;
    // 8000 characters, the size given for the export in the table of writers.
    cmdPage.findChild<QTextEdit*>()->setPlainText(QString(8000, QLatin1Char('x')));

    struct Writer {
        const char* name;
        const char* suffix;
        // Serves twice: as the least size of a good file and, halved, as the size limit for the
        // full file system.
        qint64 bytes;         // what a successful save writes
        const char* success;  // what a successful save says (the page's upload shows nothing)
        std::function<void(const QString&)> save;
    };
    // Shared by the .bin and .hex rows, where the suffix of the path is the only difference.
    auto pageUpload = [&](const QString& path) {
        prompts.files = QStringList{path};
        page->findChild<QAbstractButton*>("Btn_UploadBrowse")->click();
        page->findChild<QAbstractButton*>("Btn_Upload")->click();
        ASSERT_TRUE(waitFor([&] { return idle(); }));
    };
    const std::vector<Writer> writers = {
        {"flash upload .bin", "bin", 64 * 1024, nullptr, pageUpload},
        {"flash upload .hex", "hex", 64 * 1024, nullptr, pageUpload},
        {"SRAM upload", "bin", 4096, "Upload Successful",
         [&](const QString& path) {
             prompts.files = QStringList{path};
             click(sram, "Btn_SRAMUploadBrowse");
             // 0x20000000 to 0x20000FFF inclusive are the 4096 bytes named in this row.
             setText(sram, "Edit_SRAMDLStartAddr_2", "20000000");
             setText(sram, "Edit_SRAMDLEndAddr", "20000FFF");
             ASSERT_TRUE(run(sram, "Btn_SRAMUpload"));
         }},
        {"Ext upload", "bin", 4096, "Upload successful",
         [&](const QString& path) {
             prompts.files = QStringList{path};
             click(ext, "pushButton_ExFileSel_upload");
             setText(ext, "lineEdit_UploadStartAddress", "90000000");
             setText(ext, "lineEdit_UploadEndAddress", "90000FFF");
             ASSERT_TRUE(run(ext, "pushButton_ExUpload"));
         }},
        {"Efuse save", "bin", 24, "Save Bin file Succeed!",
         [&](const QString& path) {
             // The editor works on the current chip, so the Efuse chip takes that place for one
             // save. The connected chip is kept and put back, as the other writers need it.
             const std::shared_ptr<VexaMCU> connected = g_CurrentMcu.get();
             setCurrentMcu(efuseChip);
             {
                 // The inner scope destroys the dialog, and after it the service it points to,
                 // before the current chip is switched back.
                 CommunicationService service;
                 EditOptionBytesDlg dialog(nullptr, &service);
                 prompts.files = QStringList{path};
                 dialog.findChild<QPushButton*>("Btn_Save")->click();
             }
             setCurrentMcu(connected);
         }},
        {"CMDTest export", "txt", 8000, "File exported successfully!",
         [&](const QString& path) {
             prompts.files = QStringList{path};
             cmdPage.findChild<QAbstractButton*>("btnOutput")->click();
         }},
    };
    struct TargetCase {
        Target target;
        // Text the user must be shown for this target; null marks the case that is expected to
        // succeed.
        const char* cause;
    };
    const TargetCase targets[] = {
        {Target::NewFile, nullptr},
        {Target::FullFileSystem, "no room for the file"},
        {Target::DeviceNode, "no space left on the device"},
        {Target::Fifo, "no program reads from this pipe"},
        {Target::ReadOnlyFolder, "permission denied"},
    };
    // The folders stay reachable when the test drops root for a case.
    QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                          QFileDevice::ReadOther | QFileDevice::ExeOther | QFileDevice::ReadGroup |
                                          QFileDevice::ExeGroup);
    // Gives every case a folder of its own, so the listing at the end shows only what that case
    // left.
    int n = 0;
    for (const Writer& w : writers) {
        for (const TargetCase& t : targets) {
            const QString folder = dir.filePath(QStringLiteral("case%1").arg(++n));
            ASSERT_TRUE(QDir().mkpath(folder));
            SCOPED_TRACE(std::string(w.name) + " into " + folder.toStdString());
            QString path = QStringLiteral("%1/out.%2").arg(folder, QString::fromLatin1(w.suffix));
            switch (t.target) {
            case Target::NewFile:
                break;
            case Target::FullFileSystem: {
                QFile old(path);
                // The three bytes are looked for again after the failed save.
                ASSERT_TRUE(old.open(QIODevice::WriteOnly) && old.write("old") == 3);
                break;
            }
            case Target::DeviceNode:
                // A node of its own (root) or a link to /dev/full: either is
                // written in place and reports a full device.
                if (::mknod(QFile::encodeName(path).constData(), S_IFCHR | 0666, makedev(1, 7)) != 0) {
                    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/full"), path));
                }
                break;
            case Target::Fifo:
                // Nothing opens the reading end, so a save that simply opened the pipe for writing
                // would block.
                ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0666), 0);
                break;
            case Target::ReadOnlyFolder:
                ASSERT_TRUE(QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner |
                                                              QFileDevice::ReadOther | QFileDevice::ExeOther));
                break;
            }
            // Taken once the target is prepared and before the save, as the reference for the
            // comparison at the end.
            const Lstat before = lstatOf(path);
            prompts.messages.clear();
            // The panes keep a bounded number of lines: each case starts with empty ones.
            QCoreApplication::processEvents();
            // Cleared after the pending events have run, so late lines of the previous case cannot
            // be taken for this one's outcome.
            page->logWidget()->textPane()->clear();
            in<QPlainTextEdit>(ext, "plainTextEdit_Log")->clear();
            {
                // Both restrictions are held by pointers, so a case creates only the one it needs,
                // and both end with this block before the results are read.
                std::unique_ptr<FileSizeLimit> limit;
                std::unique_ptr<WithoutRoot> user;
                if (t.target == Target::FullFileSystem) {
                    // Half the file fits, for example 32768 of 65536 bytes or 12 of 24, so the
                    // save fails part way through and not at its start.
                    limit = std::make_unique<FileSizeLimit>(rlim_t(w.bytes / 2));
                    ASSERT_TRUE(limit->ok());
                }
                // Permission bits do not hold root back, so this case has to run without it.
                if (t.target == Target::ReadOnlyFolder)
                    user = std::make_unique<WithoutRoot>();
                w.save(path);
            }
            // The writers report in different places, so messages and both log panes are searched
            // as one text.
            const auto outcomeNow = [&] {
                return tipsAndErrors().join('\n') + '\n' + page->logWidget()->textPane()->toPlainText() + '\n' +
                       in<QPlainTextEdit>(ext, "plainTextEdit_Log")->toPlainText();
            };
            // Log lines of a pool thread reach the pane queued: wait (a
            // guard against a hang only) for the verdict to show.
            const QString expected = QLatin1String(t.cause ? t.cause : w.success ? w.success : "");
            // The result is not checked here; the assertions below fail with the full text if the
            // verdict did not come.
            waitFor([&] { return outcomeNow().contains(expected); }, 5000);
            const QString outcome = outcomeNow();
            if (!t.cause) {
                EXPECT_TRUE(outcome.contains(expected)) << outcome.toStdString();
                // At least this size and not exactly, because the .hex form spells out each byte
                // as two digits and is larger than the 64 KB it describes.
                EXPECT_GE(QFileInfo(path).size(), w.bytes);
                // A good save leaves just the file itself, with no temporary file beside it.
                EXPECT_EQ(entries(folder), QStringList{QFileInfo(path).fileName()});
                continue;
            }
            if (w.success) {
                EXPECT_FALSE(outcome.contains(QLatin1String(w.success))) << outcome.toStdString();
            }
            EXPECT_TRUE(outcome.contains(QLatin1String(t.cause))) << outcome.toStdString();
            // What was there is there as it was; nothing beside it.
            const Lstat after = lstatOf(path);
            EXPECT_EQ(after.exists, before.exists);
            // S_IFMT keeps only the file type, so a pipe or device replaced by a regular file is
            // caught while changed permission bits are not compared.
            EXPECT_EQ(after.mode & S_IFMT, before.mode & S_IFMT) << "the target was replaced";
            if (t.target == Target::FullFileSystem) {
                EXPECT_EQ(readBytes(path), QByteArray("old"));
            }
            const QStringList left = entries(folder);
            // Where nothing existed before, as in the read-only folder, nothing may be there
            // afterwards.
            EXPECT_EQ(left, before.exists ? QStringList{QFileInfo(path).fileName()} : QStringList()) << left.join(' ').toStdString();
            // Gives back the write permission, so the temporary folder can be cleared at the end.
            QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        }
    }
}

// An image larger than the flash behind the window is refused before a
// sector is erased: the old contents stay.
TEST_F(SubTabEndToEnd, ExternalImageLargerThanTheFlashIsRefusedBeforeErasing)
{
    connectOspi();
    in<QCheckBox>(ext, "checkBox_DefaultPins")->setChecked(true);
    // Configured first, so the refusal below can only be due to the size of the image.
    ASSERT_TRUE(run(ext, "pushButton_ExConfig"));
    bootLoader->ospi().poke(0, 0, std::vector<uint8_t>(4096, 0x6A));
    const QString image = dir.filePath("two-mb.bin");
    ASSERT_TRUE(writeBytes(image, pattern(2 * 1024 * 1024, 3)));  // the simulated flash holds 1 MB
    prompts.files = QStringList{image};
    click(ext, "pushButton_ExFileSel");
    setText(ext, "lineEdit_DownloadAddress", "90000000");
    // Drops earlier messages, so the last one read below belongs to this download.
    prompts.messages.clear();
    ASSERT_TRUE(run(ext, "pushButton_ExDown"));
    ASSERT_TRUE(waitFor([&] { return !prompts.messages.empty(); }));
    EXPECT_TRUE(prompts.messages.back().text.contains("reaches past the external flash"))
        << prompts.messages.back().text.toStdString();
    // 2 MB from 0x90000000 end at 0x901FFFFF, the last address the image would need.
    EXPECT_TRUE(prompts.messages.back().text.contains("0x901FFFFF")) << prompts.messages.back().text.toStdString();
    EXPECT_EQ(bootLoader->ospi().sectorsErased(), 0);
    // Checks the contents besides the erase counter, so a write without an erase would show as
    // well.
    EXPECT_EQ(bootLoader->ospi().peek(0, 0, 4096), std::vector<uint8_t>(4096, 0x6A));
    EXPECT_FALSE(in<QPlainTextEdit>(ext, "plainTextEdit_Log")->toPlainText().contains("Erase successful"));
}

// The chip's line dies in the middle of a sub-tab's transfer: the job fails,
// and the page ends its connection as for its own requests (one message
// ending "The serial port was closed.", the page reset), not a sub-tab that
// still looks connected over a dead port.
TEST_F(SubTabEndToEnd, LineThatDiesUnderASubTabJobEndsTheConnection)
{
    struct Case {
        const char* what;
        bool onExt;
        const char* button;
        uint8_t command;  // the transfer's command whose reply never comes
    };
    // Both sub-tabs use the same commands, 0x31 to write and 0x11 to read, so the two directions
    // of each tab are covered.
    const Case cases[] = {
        {"SRAM download", false, "Btn_SRAMDownload", 0x31},
        {"SRAM upload", false, "Btn_SRAMUpload", 0x11},
        {"Ext download", true, "pushButton_ExDown", 0x31},
        {"Ext upload", true, "pushButton_ExUpload", 0x11},
    };
    // Per sub-tab: its two browse buttons, then its address boxes and texts
    // (3000 bytes each way).
    struct Form {
        const char* downloadBrowse;
        const char* uploadBrowse;
        std::pair<const char*, const char*> addresses[3];
    };
    // The end addresses are inclusive: 0x20000400 + 0xBB8 - 1 = 0x20000FB7 here, and 0x90000BB7
    // for the external flash.
    const Form sramForm{"Btn_SRAMDownloadBrowse", "Btn_SRAMUploadBrowse",
                        {{"Edit_SRAMDLStartAddr", "20000400"}, {"Edit_SRAMDLStartAddr_2", "20000400"},
                         {"Edit_SRAMDLEndAddr", "20000FB7"}}};
    const Form extForm{"pushButton_ExFileSel", "pushButton_ExFileSel_upload",
                       {{"lineEdit_DownloadAddress", "90000000"}, {"lineEdit_UploadStartAddress", "90000000"},
                        {"lineEdit_UploadEndAddress", "90000BB7"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts over, since the one before ended with a dead line.
        restart();
        connectOspi();
        const QString image = dir.filePath("image.bin");
        ASSERT_TRUE(writeBytes(image, pattern(3000, 9)));
        const QString out = dir.filePath("out.bin");
        // Either sub-tab is handled through the common base from here on, so one sequence of
        // clicks serves all four cases.
        QWidget* tab = c.onExt ? static_cast<QWidget*>(ext) : static_cast<QWidget*>(sram);
        const Form& form = c.onExt ? extForm : sramForm;
        if (c.onExt) {
            in<QCheckBox>(ext, "checkBox_DefaultPins")->setChecked(true);
            ASSERT_TRUE(run(ext, "pushButton_ExConfig"));
            // Must be empty now, because exactly one message is expected after the drop.
            ASSERT_TRUE(prompts.messages.empty()) << tipsAndErrors().join('|').toStdString();
        }
        prompts.files = QStringList{image};
        click(tab, form.downloadBrowse);
        prompts.files = QStringList{out};
        click(tab, form.uploadBrowse);
        // All three boxes are filled whichever direction runs, so the cases differ only in the
        // button and the command.
        for (const auto& [box, address] : form.addresses)
            setText(tab, box, QString::fromLatin1(address));
        // The second transfer command: the job has begun when the line goes.
        SimFault drop;
        drop.action = SimFaultAction::DropLine;
        drop.step = SimStep::AfterCommand;
        drop.commandCode = c.command;
        // The 3000 bytes must take at least two such commands for the fault to strike;
        // lineDropped() below confirms that it did.
        drop.nth = 2;
        bootLoader->addFault(drop);
        ASSERT_TRUE(run(tab, c.button));
        ASSERT_TRUE(waitFor([&] { return !prompts.messages.empty(); }));
        EXPECT_TRUE(bootLoader->lineDropped());
        // The sub-tab and the page both learn of the failure, yet the user may be told only once.
        ASSERT_EQ(prompts.messages.size(), 1u) << tipsAndErrors().join('|').toStdString();
        EXPECT_TRUE(prompts.messages[0].text.endsWith(QLatin1String("\nThe serial port was closed.")))
            << prompts.messages[0].text.toStdString();
        EXPECT_EQ(page->findChild<QPushButton*>("Btn_Connect")->text(), QStringLiteral("Connect"));
        EXPECT_FALSE(page->isConnected());
        EXPECT_TRUE(page->findChild<QLabel*>("Label_FlashSize")->text().isEmpty());
        EXPECT_EQ(sram->connected(), 0);
        EXPECT_EQ(ext->connected(), 0);
        EXPECT_TRUE(idle()) << "the guard is given back";
        EXPECT_EQ(g_OperationRunning.load(), 0);
        // The port is closed some time after the page is reset, so this is waited for. Either
        // there is no current chip any more or its link is no longer open.
        ASSERT_TRUE(waitFor([&] {
            const auto mcu = currentMcu();
            return !mcu || !mcu->linkOpened;
        })) << "the dead port is closed";
    }
}

namespace {

// A transfer of the Ext sub-tab before Config: the chip refuses the access,
// and the message names both causes it can have, nothing erased or written.
TEST_F(SubTabEndToEnd, ExternalTransferBeforeConfigNamesBothCauses)
{
    struct Row {
        const char* button;
        const char* address;  // the refused access the message names
    };
    // The download covers 8192 bytes, so the address it names is the last one, 0x90000000 + 0x2000
    // - 1 = 0x90001FFF. The upload names the first address it reads.
    const Row rows[] = {
        {"pushButton_ExDown", "0x90001FFF"},
        {"pushButton_ExUpload", "0x90000000"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.button);
        restart();
        // The restart may have replaced the page, so both sub-tab pointers are taken from it
        // again.
        sram = page->sramTab();
        ext = page->extTab();
        connectOspi();
        const QString image = dir.filePath("ospi.bin");
        ASSERT_TRUE(writeBytes(image, pattern(8192, 5)));
        const QString out = dir.filePath("ospi-up.bin");
        // Two answers at once: the first Browse click takes the image and the second the upload
        // file, so the clicks must keep this order.
        prompts.files = QStringList{image, out};
        click(ext, "pushButton_ExFileSel");
        click(ext, "pushButton_ExFileSel_upload");
        setText(ext, "lineEdit_DownloadAddress", "90000000");
        setText(ext, "lineEdit_UploadStartAddress", "90000000");
        setText(ext, "lineEdit_UploadEndAddress", "90000FFF");
        ASSERT_TRUE(run(ext, row.button));
        ASSERT_TRUE(waitFor([&] { return !prompts.messages.empty(); }));
        ASSERT_EQ(prompts.messages.size(), 1u) << tipsAndErrors().join('|').toStdString();
        const QString text = prompts.messages.front().text;
        // The refusal alone does not tell which cause applies, so the message must contain both
        // possible causes together with the refused address.
        for (const QString& part : {QStringLiteral("refused"), QString::fromLatin1(row.address),
                                    QStringLiteral("the external flash is not configured yet (press Config)"),
                                    QStringLiteral("reaches past the external flash")})
            EXPECT_TRUE(text.contains(part)) << text.toStdString() << " lacks " << part.toStdString();
        EXPECT_EQ(bootLoader->ospi().sectorsErased(), 0);
        // A refused upload must not leave an empty or partial file behind.
        EXPECT_FALSE(QFile::exists(out));
    }
}

} // namespace
