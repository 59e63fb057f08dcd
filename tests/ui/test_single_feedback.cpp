// What the single-device page tells a user against a real serial line: a
// connect that runs and one that gets no answer, a chip that dies while
// connected, the progress a failed operation leaves, and the questions asked
// before protection changes. Real service, executor, protocol and termios
// port against a simulated chip on a pseudo-terminal.
#include "SerialChipPageFixture.h"
#include "operations/OperationCodes.h"
#include "protocol/ProtocolGlobals.h"
#include "platform/SerialPort.h"
#include "tools/simchip/SimI2CBridge.h"
#include "tools/simchip/SimSerialBootloader.h"

#include <QProgressBar>

namespace {

using testsupport::ScopedPrompts;
using testsupport::waitFor;

const char kRedChunk[] = "165, 4, 20";
const char kPortClosed[] = "The serial port was closed.";

class SingleFeedback : public testsupport::SerialChipPage {
protected:
    QProgressBar* bar() const { return child<QProgressBar>("progressBar"); }
    bool barRed() const { return bar()->styleSheet().contains(QLatin1String(kRedChunk)); }
    // Picks a file for both the download and the upload.
    void chooseFiles()
    {
        const QString image = dir.filePath("app.bin");
        QFile app(image);
        ASSERT_TRUE(app.open(QIODevice::WriteOnly));
        app.write(QByteArray(3000, '\x42'));
        app.close();
        prompts.files = QStringList{dir.filePath("upload.bin"), image};
        child<QAbstractButton>("Btn_UploadBrowse")->click();
        child<QAbstractButton>("Btn_DownloadBrowse")->click();
    }
    bool operationEnded()
    {
        return waitFor([&] { return !page->isRunning() && !page->progressTimerActive(); });
    }
    // The page is idle and disconnected, its bar as at start.
    void expectIdleBar()
    {
        EXPECT_EQ(text("label_Progress"), QStringLiteral("Process"));
        EXPECT_FALSE(barRed());
    }
};

// A serial chip with "I2C" chosen: while the connect runs the page says so and
// a second press does nothing; the failure names the boot loader, the port and
// the waits the trial reads really had (not the page's time-out), and gives
// the choices back.
TEST_F(SingleFeedback, WrongBootLoaderShowsTheConnectAndNamesWhatGotNoAnswer)
{
    choosePort(port());
    child<QComboBox>("ComboBox_BootLoader")->setCurrentText("I2C");
    child<QAbstractButton>("Btn_Connect")->click();
    EXPECT_EQ(text("Btn_Connect"), QStringLiteral("Connecting..."));
    for (const char* name : {"Tab_Configuration", "ComboBox_Interface", "ComboBox_BootLoader"})
        EXPECT_FALSE(child<QWidget>(name)->isEnabled()) << name;
    child<QAbstractButton>("Btn_Connect")->click();  // ignored while the connect runs
    ASSERT_TRUE(waitFor([&] { return !page->isRunning() && !prompts.messages.empty(); }, 120000));
    ASSERT_EQ(prompts.messages.size(), 1u) << prompts.texts().join('|').toStdString();
    EXPECT_EQ(prompts.texts().first(),
              QStringLiteral("%1\nNo answer from the \"I2C\" boot loader on serial port %2 at 115200 baud "
                             "(11 trial reads, each waiting up to 600 ms).")
                  .arg(QString::fromLatin1(Msg::NoResponse), port()));
    ASSERT_TRUE(waitFor([&] { return !SerialPort::isHeld(port()); }));
    expectDisconnected();
    for (const char* name : {"ComboBox_Interface", "ComboBox_BootLoader"})
        EXPECT_TRUE(child<QWidget>(name)->isEnabled()) << name;

    // The right boot loader then connects at once.
    prompts.messages.clear();
    child<QComboBox>("ComboBox_BootLoader")->setCurrentText("UART");
    EXPECT_TRUE(connectChip()) << prompts.texts().join('|').toStdString();
}

// The chip's port goes away while connected: the next operation's failure
// ends the connection with the cause, and the page is as before the connect
// (no "Disconnect", no sizes), the port released; the bar keeps the failure.
TEST_F(SingleFeedback, LineThatDiesEndsTheConnection)
{
    const struct Case {
        const char* name;
        const char* button;
    } cases[] = {{"erase", "Btn_Erase"}, {"upload", "Btn_Upload"}, {"download", "Btn_Download"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        ASSERT_TRUE(connectChip()) << prompts.texts().join('|').toStdString();
        chooseFiles();
        bootLoader->stop();  // the far end of the line closes
        child<QAbstractButton>(c.button)->click();
        ASSERT_TRUE(waitFor([&] { return !page->isRunning() && !prompts.messages.empty(); }));
        ASSERT_EQ(prompts.messages.size(), 1u) << prompts.texts().join('|').toStdString();
        EXPECT_TRUE(prompts.texts().first().endsWith(QLatin1String(kPortClosed))) << prompts.texts().first().toStdString();
        // The port is gone with the line: the link is closed, and the page shows it.
        ASSERT_TRUE(waitFor([&] {
            const auto mcu = currentMcu();
            return !mcu || !mcu->linkOpened;
        }));
        EXPECT_EQ(text("Btn_Connect"), QStringLiteral("Connect"));
        EXPECT_FALSE(page->isConnected());
        EXPECT_TRUE(child<QWidget>("Tab_Configuration")->isEnabled());
        EXPECT_TRUE(text("Label_FlashSize").isEmpty());
        EXPECT_TRUE(text("Label_SRAMSize").isEmpty());
        EXPECT_EQ(text("label_Progress"), QStringLiteral("Failed"));
        EXPECT_TRUE(barRed());
        EXPECT_LT(bar()->value(), 100);
    }
}

// A failed operation ends on its failure text, never 100%; a Disconnect
// afterwards shows the idle bar, not a red one.
TEST_F(SingleFeedback, FailedEraseKeepsItsFailureUntilDisconnect)
{
    ASSERT_TRUE(connectChip());
    silenceChip();
    child<QAbstractButton>("Btn_Erase")->click();
    ASSERT_TRUE(operationEnded());
    EXPECT_EQ(text("label_Progress"), QStringLiteral("Failed"));
    EXPECT_TRUE(barRed());
    EXPECT_LT(bar()->value(), 100);
    bootLoader->clearFaults();
    prompts.messages.clear();
    child<QAbstractButton>("Btn_Connect")->click();
    ASSERT_TRUE(waitFor([&] { return !page->isRunning() && !page->isConnected(); }));
    expectDisconnected();
    expectIdleBar();
    EXPECT_EQ(bar()->value(), 100);
}

// A read-protected chip: the upload is refused before anything runs and the
// bar does not claim finished work; Remove Protection asks first and does
// nothing on No.
TEST_F(SingleFeedback, ReadProtectedChipRefusesAndRemovalAsksFirst)
{
    SimChipConfig cfg = defaultChip();
    cfg.optionBytes[0] = 0x00;  // SPC other than A5: read-protected
    cfg.optionBytes[1] = 0xFF;
    startChip(cfg);
    choosePort(port());
    child<QAbstractButton>("Btn_Connect")->click();
    ASSERT_TRUE(waitFor([&] { return !page->isRunning() && !prompts.messages.empty(); }));
    ASSERT_TRUE(page->isConnected()) << prompts.texts().join('|').toStdString();
    auto* remove = child<QAbstractButton>("Btn_RemoveProtection");
    ASSERT_FALSE(remove->isHidden());
    chooseFiles();

    prompts.messages.clear();
    child<QAbstractButton>("Btn_Upload")->click();
    ASSERT_TRUE(operationEnded());
    ASSERT_EQ(prompts.messages.size(), 1u) << prompts.texts().join('|').toStdString();
    EXPECT_EQ(text("label_Progress"), QStringLiteral("Failed"));
    EXPECT_LT(bar()->value(), 100);
    EXPECT_TRUE(barRed());
    EXPECT_FALSE(QFile::exists(dir.filePath("upload.bin")));

    // No: nothing is asked of the chip.
    prompts.messages.clear();
    prompts.answer(false);
    remove->click();
    ASSERT_EQ(prompts.messages.size(), 1u);
    EXPECT_EQ(prompts.messages.front().kind, UiPrompts::MessageKind::Question);
    EXPECT_TRUE(prompts.texts().first().contains(QLatin1String("erases the whole flash")));
    EXPECT_FALSE(page->isRunning());
    EXPECT_TRUE(chip->isReadProtected());

    // Yes: the protection goes, with the flash.
    prompts.messages.clear();
    prompts.answer(true);
    remove->click();
    ASSERT_TRUE(waitFor([&] { return !page->isRunning() && prompts.messages.size() >= 2; }));
    EXPECT_FALSE(chip->isReadProtected());
}

// A line that puts a stray byte before an answer is no read protection: one
// stray byte before the first trial read's answer connects the chip; stray
// bytes before every one end the connect as the link failure it is, saying
// what came back, with no removal offered and the page disconnected.
TEST_F(SingleFeedback, StrayBytesBeforeTheTrialReadsAreNoReadProtection)
{
    SimFault stray;
    stray.action = SimFaultAction::StrayByte;
    stray.commandCode = 0x11;  // Read Memory
    stray.bytes = {0x42};
    bootLoader->addFault(stray);
    ASSERT_TRUE(connectChip()) << prompts.texts().join('|').toStdString();
    EXPECT_TRUE(child<QWidget>("Btn_RemoveProtection")->isHidden());

    restart();
    stray.nth = 0;  // every Read
    bootLoader->addFault(stray);
    choosePort(port());
    child<QAbstractButton>("Btn_Connect")->click();
    ASSERT_TRUE(waitFor([&] { return !page->isRunning() && !prompts.messages.empty(); }));
    ASSERT_EQ(prompts.messages.size(), 1u) << prompts.texts().join('|').toStdString();
    EXPECT_EQ(prompts.texts().first(),
              QStringLiteral("%1\nThe read-protection check got unexpected answer 0x42 to Read Memory: the line "
                             "failed, the chip's protection is unknown.")
                  .arg(QString::fromLatin1(Msg::ConnectFailed)));
    EXPECT_TRUE(child<QWidget>("Btn_RemoveProtection")->isHidden());
    ASSERT_TRUE(waitFor([&] { return !SerialPort::isHeld(port()); }));
    expectDisconnected();
    EXPECT_FALSE(chip->isReadProtected());
}

// A loader that answers Get ID with four bytes only (version 0x22 over the
// I2C bridge): the part number remembered from another chip is not used
// silently. No: the page asks for the part, and the chosen one connects.
TEST_F(SingleFeedback, ShortIdOverTheBridgeAsksForThePartNumber)
{
    SimChipConfig cfg = defaultChip();
    cfg.bootLoaderVersion = 0x22;
    SimTarget target(cfg);
    SimI2CBridge bridge(target);
    std::string error;
    ASSERT_TRUE(bridge.start(&error)) << error;
    auto* parts = child<QComboBox>("ComboBox_MCUPartNo");
    parts->setCurrentText("VexaA010C6T6");  // as restored from the settings: another chip
    child<QComboBox>("ComboBox_BootLoader")->setCurrentText("I2C");
    choosePort(QString::fromStdString(bridge.slavePath()));
    prompts.answer(false);
    child<QAbstractButton>("Btn_Connect")->click();
    ASSERT_TRUE(waitFor([&] { return !page->isRunning() && prompts.messages.size() >= 2; }));
    ASSERT_EQ(prompts.messages.size(), 2u) << prompts.texts().join('|').toStdString();
    EXPECT_EQ(prompts.messages[0].kind, UiPrompts::MessageKind::Question);
    EXPECT_TRUE(prompts.texts()[0].contains(QLatin1String("VexaA010C6T6")));
    EXPECT_EQ(prompts.texts()[1], QString::fromLatin1(Msg::ChooseDevice));
    EXPECT_EQ(parts->currentIndex(), -1);
    EXPECT_TRUE(text("Label_FlashSize").isEmpty());

    prompts.messages.clear();
    parts->setCurrentText("VexaB103C8T6");
    ASSERT_TRUE(waitFor([&] { return text("Label_FlashSize") == QLatin1String("64 KB") || !prompts.messages.empty(); }));
    EXPECT_TRUE(prompts.messages.empty()) << prompts.texts().join('|').toStdString();
    EXPECT_EQ(text("Btn_Connect"), QStringLiteral("Disconnect"));
    g_LinkType = LinkType::UART;
}

} // namespace

namespace {

// "Time Cost" and the elapsed time beside it never run together, on the page
// and on its SRAM sub-tab.
TEST(TimeCostLabels, CaptionAndTimeKeepASpace)
{
    ScopedPrompts prompts;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    AppPaths::setOverrides(dir.path(), dir.path());
    {
        Marrow_TabDlg page;
        const auto captions = page.findChildren<QLabel*>(QStringLiteral("label_Time"));
        ASSERT_EQ(captions.size(), 2) << "the page's and the SRAM sub-tab's";
        for (QLabel* caption : captions) {
            auto* time = caption->parentWidget()->findChild<QLabel*>(QStringLiteral("Label_TimeCost"));
            ASSERT_NE(time, nullptr);
            const int captionEnd = caption->x() + caption->fontMetrics().horizontalAdvance(caption->text());
            EXPECT_LE(captionEnd, caption->x() + caption->width()) << "the caption is cut";
            EXPECT_GE(time->x() - captionEnd, caption->fontMetrics().horizontalAdvance(QLatin1Char(' ')));
        }
    }
    AppPaths::setOverrides(QString(), QString());
}

} // namespace
