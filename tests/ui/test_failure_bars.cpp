// What the progress bars of the single-device page and of its SRAM and Ext
// sub-tabs show for an operation that failed or was refused: the failure, in
// red, while its message is up and afterwards; never "succeed", "Finish" or a
// green 100% left from the operation before. Real service, executor, protocol
// and termios port against a simulated chip on a pseudo-terminal.
#include "SerialChipPageFixture.h"
#include "ui/DlgTab_ExProgrammer.h"
#include "ui/LogWidget.h"
#include "ui/SRAM_TabDlg.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <functional>

namespace {

using testsupport::waitFor;

enum class Page { Main, Sram, Ext };

// A bar as the user reads it: its text (the label beside it, or its own
// format on the Ext sub-tab), its value and whether its chunk is red.
struct Bar {
    QString text;
    int value = 0;
    bool red = false;
};

std::string describe(const Bar& b)
{
    return "\"" + b.text.toStdString() + "\" " + std::to_string(b.value) + "%" + (b.red ? " red" : " green");
}

// What no failed or refused operation may leave on a bar.
bool claimsSuccess(const Bar& b)
{
    return b.text.contains(QLatin1String("succeed"), Qt::CaseInsensitive) || b.text.contains(QLatin1String("Finish")) ||
           (b.value == 100 && !b.red);
}

class FailureBars : public testsupport::SerialChipPage {
protected:
    void SetUp() override
    {
        SerialChipPage::SetUp();
        startChip(externalFlashChip());
        // Each message box is recorded with the bar of the page under test
        // as it stands while the box is up.
        UiPrompts::setMessageHandler([this](const UiPrompts::Message& m) {
            prompts.messages.push_back(m);
            barsAtMessages.push_back(bar(underTest));
            return true;
        });
    }

    template <typename T = QWidget>
    T* in(QWidget* tab, const char* name) const
    {
        return tab->findChild<T*>(QString::fromLatin1(name));
    }
    Bar bar(Page p) const
    {
        QWidget* root = p == Page::Main ? static_cast<QWidget*>(page.get())
                        : p == Page::Sram ? static_cast<QWidget*>(page->sramTab())
                                          : static_cast<QWidget*>(page->extTab());
        auto* progress = in<QProgressBar>(root, "progressBar");
        Bar b;
        b.value = progress->value();
        b.red = progress->styleSheet().contains(QLatin1String("165, 4, 20"));
        b.text = p == Page::Ext ? progress->format() : in<QLabel>(root, "label_Progress")->text();
        return b;
    }
    bool idle() { return !page->sramTab()->isBusy() && !page->extTab()->isBusy() && !page->isRunning(); }
    // Clicks a button of the page or a sub-tab and waits until all is idle.
    bool run(QWidget* root, const char* button)
    {
        in<QAbstractButton>(root, button)->click();
        return waitFor([&] { return idle() && !page->progressTimerActive(); });
    }
    bool connectWith(const char* bootLoader)
    {
        child<QComboBox>("ComboBox_BootLoader")->setCurrentText(QString::fromLatin1(bootLoader));
        if (!connectChip())
            return false;
        // The SRAM size arrives queued.
        return waitFor([&] { return page->sramTab()->sramSizeKB() == 20; });
    }
    QString file(const char* name, int size)
    {
        const QString path = dir.filePath(QString::fromLatin1(name));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(size, '\x42'));
        return path;
    }
    void setText(QWidget* root, const char* name, const QString& text) { in<QLineEdit>(root, name)->setText(text); }
    void fault(SimFaultAction action, uint8_t command, int nth)
    {
        SimFault f;
        f.action = action;
        f.step = SimStep::AfterCommand;
        f.commandCode = command;
        f.nth = nth;
        bootLoader->addFault(f);
    }

    Page underTest = Page::Main;
    std::vector<Bar> barsAtMessages;
};

TEST_F(FailureBars, NoBarClaimsSuccessForAFailedOrRefusedOperation)
{
    struct Row {
        const char* name;
        Page page;
        const char* bootLoader;
        std::function<void()> before;  // a success first, or a fault
        std::function<void()> act;      // the failing or refused request
        bool endsConnection;                        // the line dies: the page is reset after the message
        bool message = true;                        // a box tells of it (the SRAM sub-tab logs its failures)
    };
    const std::vector<Row> rows = {
        {"main: download whose line dies a third of the way", Page::Main, "UART",
         [this] {
             prompts.files = QStringList{file("app.bin", 3000)};
             child<QAbstractButton>("Btn_DownloadBrowse")->click();
             fault(SimFaultAction::DropLine, 0x31, 5);
         },
         [this] { run(page.get(), "Btn_Download"); }, true},
        {"main: download the chip refuses halfway", Page::Main, "UART",
         [this] {
             prompts.files = QStringList{file("app.bin", 3000)};
             child<QAbstractButton>("Btn_DownloadBrowse")->click();
             fault(SimFaultAction::Nack, 0x31, 6);
         },
         [this] { run(page.get(), "Btn_Download"); }, false},
        {"main: download refused after a finished erase", Page::Main, "UART",
         [this] {
             run(page.get(), "Btn_Erase");
             EXPECT_EQ(bar(Page::Main).text, QStringLiteral("Finish"));
         },
         [this] { run(page.get(), "Btn_Download"); }, false},
        {"main: upload refused after a finished erase", Page::Main, "UART",
         [this] { run(page.get(), "Btn_Erase"); },
         [this] { run(page.get(), "Btn_Upload"); }, false},
        {"SRAM: upload refused after a successful one", Page::Sram, "UART",
         [this] {
             SRAM_TabDlg* sram = page->sramTab();
             prompts.files = QStringList{dir.filePath("sram.bin")};
             in<QAbstractButton>(sram, "Btn_SRAMUploadBrowse")->click();
             setText(sram, "Edit_SRAMDLStartAddr_2", "20000000");
             setText(sram, "Edit_SRAMDLEndAddr", "200000FF");
             run(sram, "Btn_SRAMUpload");
             EXPECT_EQ(bar(Page::Sram).text, QStringLiteral("succeed"));
             setText(sram, "Edit_SRAMDLEndAddr", "1FFFFFFF");  // below the start
         },
         [this] { run(page->sramTab(), "Btn_SRAMUpload"); }, false},
        {"SRAM: download the chip refuses", Page::Sram, "UART",
         [this] {
             SRAM_TabDlg* sram = page->sramTab();
             prompts.files = QStringList{file("sram.bin", 2000)};
             in<QAbstractButton>(sram, "Btn_SRAMDownloadBrowse")->click();
             fault(SimFaultAction::Nack, 0x31, 3);
         },
         [this] { run(page->sramTab(), "Btn_SRAMDownload"); }, false, false},
        {"Ext: download before Config, after an SRAM upload succeeded", Page::Ext, "OSPI",
         [this] {
             SRAM_TabDlg* sram = page->sramTab();
             prompts.files = QStringList{dir.filePath("sram.bin")};
             in<QAbstractButton>(sram, "Btn_SRAMUploadBrowse")->click();
             run(sram, "Btn_SRAMUpload");
             DlgTab_ExProgrammer* ext = page->extTab();
             prompts.files = QStringList{file("ospi.bin", 3000)};
             in<QAbstractButton>(ext, "pushButton_ExFileSel")->click();
         },
         [this] { run(page->extTab(), "pushButton_ExDown"); }, false},
        {"Ext: Config the chip refuses", Page::Ext, "OSPI",
         [this] {
             in<QCheckBox>(page->extTab(), "checkBox_DefaultPins")->setChecked(true);
             fault(SimFaultAction::Nack, 0x08, 1);
         },
         [this] { run(page->extTab(), "pushButton_ExConfig"); }, false},
        {"Ext: upload refused after a successful one", Page::Ext, "OSPI",
         [this] {
             DlgTab_ExProgrammer* ext = page->extTab();
             in<QCheckBox>(ext, "checkBox_DefaultPins")->setChecked(true);
             run(ext, "pushButton_ExConfig");
             prompts.files = QStringList{dir.filePath("ospi-up.bin")};
             in<QAbstractButton>(ext, "pushButton_ExFileSel_upload")->click();
             setText(ext, "lineEdit_UploadStartAddress", "90000000");
             setText(ext, "lineEdit_UploadEndAddress", "900000FF");
             run(ext, "pushButton_ExUpload");
             EXPECT_EQ(bar(Page::Ext).value, 100);
             setText(ext, "lineEdit_UploadEndAddress", "8FFFFFFF");  // below the start
         },
         [this] { run(page->extTab(), "pushButton_ExUpload"); }, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        restart();
        barsAtMessages.clear();
        underTest = row.page;
        ASSERT_TRUE(connectWith(row.bootLoader)) << prompts.texts().join('|').toStdString();
        row.before();
        ASSERT_TRUE(prompts.messages.empty()) << "the set-up ran clean: " << prompts.texts().join('|').toStdString();
        row.act();
        ASSERT_TRUE(waitFor([&] { return idle() && (!row.message || !prompts.messages.empty()); }));
        ASSERT_EQ(prompts.messages.size(), row.message ? 1u : 0u) << prompts.texts().join('|').toStdString();
        const Bar shown = row.message ? barsAtMessages.front() : bar(row.page);
        EXPECT_TRUE(shown.red) << describe(shown);
        EXPECT_FALSE(claimsSuccess(shown)) << describe(shown);
        EXPECT_TRUE(shown.text.contains(QLatin1String("Fail"))) << describe(shown);
        if (!row.endsConnection) {
            const Bar after = bar(row.page);
            EXPECT_FALSE(claimsSuccess(after)) << describe(after);
            EXPECT_TRUE(after.red) << describe(after);
            continue;
        }
        // The line died: the failure showed the percent reached; the page is
        // reset with the failure still on its bar, and the log pane's last
        // line states the failure.
        EXPECT_GT(shown.value, 0) << describe(shown);
        EXPECT_LT(shown.value, 100) << describe(shown);
        EXPECT_TRUE(prompts.texts().first().endsWith(QLatin1String("The serial port was closed.")));
        ASSERT_TRUE(waitFor([&] {
            const auto mcu = currentMcu();
            return !page->isConnected() && (!mcu || !mcu->linkOpened);
        })) << "the dead port is closed";
        const Bar after = bar(Page::Main);
        EXPECT_EQ(describe(after), describe(shown));
        QPlainTextEdit* log = page->logWidget()->textPane();
        EXPECT_TRUE(waitFor([&] { return log->toPlainText().contains(QLatin1String("The serial port was closed.")); }));
        QCoreApplication::processEvents();
        const QString last = log->toPlainText().trimmed().section(QLatin1Char('\n'), -1);
        EXPECT_TRUE(last.endsWith(QLatin1String("The serial port was closed."))) << last.toStdString();
    }
}

// A download, erase or upload whose line dies: once its message is
// dismissed the page is reset, and its bar goes on showing the failure (red,
// "Failed", the percent reached) until the next connect, never the idle green
// 100% that reads as success.
TEST_F(FailureBars, FailureThatEndsTheConnectionStaysOnTheBarUntilTheNextConnect)
{
    struct Row {
        const char* button;
        uint8_t command;  // the operation's command whose reply never comes
        int nth;
        bool progressed;  // the bar had moved when the line died
    };
    const Row rows[] = {
        {"Btn_Download", 0x31, 5, true},
        {"Btn_Erase", 0x43, 1, false},
        {"Btn_Upload", 0x11, 100, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.button);
        restart();
        barsAtMessages.clear();
        ASSERT_TRUE(connectWith("UART")) << prompts.texts().join('|').toStdString();
        prompts.files = QStringList{dir.filePath("upload.bin"), file("app.bin", 3000)};
        child<QAbstractButton>("Btn_UploadBrowse")->click();
        child<QAbstractButton>("Btn_DownloadBrowse")->click();
        ASSERT_TRUE(prompts.messages.empty()) << prompts.texts().join('|').toStdString();
        SimFault drop;
        drop.action = SimFaultAction::DropLine;
        drop.commandCode = row.command;
        drop.nth = row.nth;
        bootLoader->addFault(drop);
        child<QAbstractButton>(row.button)->click();
        ASSERT_TRUE(waitFor([&] { return idle() && !prompts.messages.empty(); }));
        ASSERT_TRUE(waitFor([&] {
            const auto mcu = currentMcu();
            return !page->isConnected() && (!mcu || !mcu->linkOpened);
        })) << "the dead port is closed";
        QCoreApplication::processEvents();
        ASSERT_EQ(prompts.messages.size(), 1u) << prompts.texts().join('|').toStdString();
        const Bar shown = barsAtMessages.front();
        EXPECT_TRUE(shown.red && shown.text == QLatin1String("Failed")) << describe(shown);
        EXPECT_LT(shown.value, 100) << describe(shown);
        if (row.progressed) {
            EXPECT_GT(shown.value, 0) << describe(shown);
        }
        // The message was dismissed and the page reset.
        EXPECT_EQ(text("Btn_Connect"), QStringLiteral("Connect"));
        EXPECT_EQ(describe(bar(Page::Main)), describe(shown));

        // The next connect starts from the idle bar.
        startChip(externalFlashChip());
        ASSERT_TRUE(connectWith("UART")) << prompts.texts().join('|').toStdString();
        const Bar next = bar(Page::Main);
        EXPECT_EQ(next.text, QStringLiteral("Process"));
        EXPECT_FALSE(next.red) << describe(next);
    }
}

} // namespace
