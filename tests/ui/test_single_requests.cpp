// The single-device page: the guard, the connect record, completions.
#include "SinglePageFixture.h"
#include "operations/OperationCodes.h"
#include "tests/common/ReportTable.h"
#include "protocol/ProtocolGlobals.h"
#include "ui/COM_Tab.h"

#include <QCheckBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QTabWidget>

namespace {

using testsupport::SinglePageTest;

// Requests are only recorded here and nothing answers them, so the page stays in the middle of an
// operation until the test delivers the report by hand.
TEST_F(SinglePageTest, TwoQuickClicksOnConnectSendOneConnect)
{
    click("Btn_Connect");
    click("Btn_Connect");
    EXPECT_EQ(count("connect"), 1);
    EXPECT_TRUE(page->isRunning());
    // The connect shows it runs, and what it was built from cannot change under it.
    EXPECT_EQ(text("Btn_Connect"), QStringLiteral("Connecting..."));
    for (const char* name : {"Tab_Configuration", "ComboBox_Interface", "ComboBox_BootLoader"})
        EXPECT_FALSE(child<QWidget>(name)->isEnabled()) << name;

    // The report of the finished connect releases the guard; Disconnect then goes through.
    CommunicationParams result;
    // The sizes travel with the connect's final report (task 1, step 11).
    result.setValue(QStringLiteral("FlashSize"), 64);
    result.setValue(QStringLiteral("SRAMSize"), 20);
    page->On0perationComplete(1, 11, true, "Init Flash Architecture successful", result);
    EXPECT_FALSE(page->isRunning());
    EXPECT_EQ(text("Btn_Connect"), QStringLiteral("Disconnect"));
    // The same button now disconnects. The first click takes the guard, so the second one is
    // dropped and a single request goes out.
    click("Btn_Connect");
    click("Btn_Connect");
    EXPECT_EQ(count("disconnect"), 1);
    // A disconnect ends with step 2, not 11; this report releases the guard and resets the button.
    page->On0perationComplete(2, 2, true, "");
    EXPECT_EQ(text("Btn_Connect"), QStringLiteral("Connect"));
    EXPECT_FALSE(page->isConnected());
    EXPECT_FALSE(page->isRunning());
    EXPECT_TRUE(prompts.messages.empty());
}

// The address is checked only when the record is built. The refusal has to undo what the click had
// begun, or the corrected attempt further down would be blocked.
TEST_F(SinglePageTest, DownloadRecordThatCannotBeBuiltReleasesTheGuard)
{
    const QString file = dir.filePath("image.bin");
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(64, '\x5A'));
    f.close();
    connectChip();
    prompts.files << file;
    click("Btn_DownloadBrowse");
    // The first two characters are hex digits and z is not, so the whole text must be refused
    // rather than read as 08.
    child<QLineEdit>("Edit_DLStartAddr")->setText("08zz");
    click("Btn_Download");
    EXPECT_EQ(prompts.texts(), QStringList({"The Start Address must be a hexadecimal number of at most 8 digits!"}));
    EXPECT_EQ(count("download"), 0);
    EXPECT_FALSE(page->isRunning());
    // The global flag is separate from the page's own guard, so both are checked, and the progress
    // timer as well.
    EXPECT_EQ(g_OperationRunning.load(), 0);
    EXPECT_FALSE(page->progressTimerActive());

    child<QLineEdit>("Edit_DLStartAddr")->setText("08000000");
    click("Btn_Download");
    click("Btn_Download");
    EXPECT_EQ(count("download"), 1) << "the guard lets one download through";
}

// One page builds the records for three boot loaders in a row. The common serial settings are made
// once, and each row changes only what belongs to its boot loader.
TEST_F(SinglePageTest, ConnectRecordForTheSerialLink)
{
    COM_Tab* com = page->comPage();
    com->onNewPortList({"ttyS0"});
    // The typed path is not in the port list just given, so the record must take the edited text
    // and not a list entry.
    com->findChild<QComboBox*>("ComboBox_PortName")->setEditText("/dev/pts/9");
    com->findChild<QComboBox*>("ComboBox_BaudRate")->setCurrentText("115200");
    com->findChild<QComboBox*>("ComboBox_Parity")->setCurrentText("ODD");
    com->findChild<QComboBox*>("ComboBox_StopBits")->setCurrentText("1.5");
    // The box counts in seconds and the record in milliseconds, so 2 becomes 2000.
    com->findChild<QComboBox*>("ComboBox_Timeout")->setCurrentText("2");
    com->findChild<QComboBox*>("ComboBox_BootOption")->setCurrentIndex(3);

    const QByteArray send("\x7F\x01", 2);
    // Both halves matter: a key with a wrong type or value fails the row, and so does a key that
    // another boot loader's record carries.
    struct Case {
        const char* bootLoader;
        int protocol;
        bool extend;
        bool oldIIC;
        std::map<QString, QVariant> expected; // key -> value (type checked too)
        QStringList absent;
    };
    const std::vector<Case> cases = {
        {"UART", 0, false, false,
         {{"portname", QString("/dev/pts/9")}, {"BaudRate", QVariant::fromValue(115200L)}, {"DataBits", 8},
          {"parity", 1}, {"nbStopBit", 1.5}, {"timeout", QVariant::fromValue(2000UL)},
          {"DownloadSize", QVariant::fromValue(16L)}, {"UploadSize", QVariant::fromValue(16L)}, {"BootOption", 3}},
         {"SingleByteLen", "IfExtendConfig", "SendData", "receiveDataList"}},
        {"I2C", 1, false, true, {{"SingleByteLen", 1}, {"BootOption", 3}}, {"IfExtendConfig"}},
        {"OSPI", 8, true, false,
         {{"IfExtendConfig", 1}, {"SendData", send}, {"SendLength", 2},
          {"ReceiveLength", QVariant::fromValue(2L)}, {"WaitTime", QVariant::fromValue(0UL)}, {"BootOption", 3}},
         {"SingleByteLen"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bootLoader);
        child<QComboBox>("ComboBox_BootLoader")->setCurrentText(c.bootLoader);
        // The boxes keep their state between rows, so both are set each time. Without this the I2C
        // row's old-frame choice would still be on for OSPI.
        com->findChild<QCheckBox*>("checkBox_OldIIC")->setChecked(c.oldIIC);
        com->findChild<QCheckBox*>("checkBox_ExtendConfig")->setChecked(c.extend);
        // A comma parts the replies and a space the bytes within one: "79, 1F 79" gives two
        // replies, one byte and two bytes long. The bytes to send, "7F 01", give a SendLength of
        // 2.
        com->GetConfigData("7F 01", "79, 1F 79");
        CommunicationParams record;
        ASSERT_TRUE(page->BuildConnectParams(record));
        EXPECT_EQ(record.protocol, c.protocol);
        EXPECT_EQ(record.interfaceType, 0);
        EXPECT_TRUE(record.filePath.isEmpty());
        // Building the record also sets the global link type, before a connect has been sent.
        EXPECT_EQ(g_LinkType.load(), c.protocol);
        for (const auto& [key, value] : c.expected) {
            ASSERT_TRUE(record.params.contains(key)) << key.toStdString();
            const QVariant got = record.params.value(key);
            // Types are compared first because QVariant treats equal numbers of different types as
            // equal: an int 16 would pass for the long 16 of DownloadSize.
            EXPECT_EQ(got.userType(), value.userType()) << key.toStdString();
            EXPECT_EQ(got, value) << key.toStdString();
        }
        // The record is new for each row, so a key found here was put in by this very build.
        for (const QString& key : c.absent)
            EXPECT_FALSE(record.params.contains(key)) << key.toStdString();
        if (c.extend) {
            const RecDataList replies = record.getValue(QStringLiteral("receiveDataList"), RecDataList());
            ASSERT_EQ(replies.size(), 2);
            EXPECT_EQ(replies.at(0).data, QByteArray("\x79", 1));
            EXPECT_EQ(replies.at(1).data, QByteArray("\x1F\x79", 2));
        }
    }
    // The serial page's choices went into their group of the settings file.
    QSettings ini(dir.filePath("ConfigInfo.ini"), QSettings::IniFormat);
    // Group names join interface and boot loader, so each of the three rows wrote to its own group
    // and the later ones left COM-UART as it was.
    EXPECT_EQ(ini.value("COM-UART/BaudRate").toString(), QStringLiteral("115200"));
    EXPECT_EQ(ini.value("COM-UART/PortName").toString(), QStringLiteral("/dev/pts/9"));
    EXPECT_EQ(ini.value("COM-I2C/OldIIC").toString(), QStringLiteral("1"));
    EXPECT_EQ(ini.value("COM-OSPI/Parity").toString(), QStringLiteral("ODD")) << "OSPI keeps its own group";
}

// The extend-configuration wait time comes from the dialog; set it the way the dialog does.
TEST_F(SinglePageTest, ExtendConfigurationWaitTimeTravelsWithTheRecord)
{
    COM_Tab* com = page->comPage();
    testsupport::ScopedPrompts local;
    // The handler plays the user: it fills in the fields and presses OK, and the dialog's own
    // result goes back to the page as if the dialog had run.
    local.onDialog([](QDialog* d) {
        d->findChild<QLineEdit*>("lEdit_SendData")->setText("7F 01");
        d->findChild<QPlainTextEdit*>("lEdit_ReceiveData")->setPlainText("79, 1F 79");
        d->findChild<QLineEdit*>("lEdit_WaitTime")->setText("40");
        d->findChild<QPushButton*>("Btn_OK")->click();
        return d->result();
    });
    // A click emits clicked, which setChecked does not; that is why this opens the dialog while
    // the table test above could set the box without one.
    com->findChild<QCheckBox*>("checkBox_ExtendConfig")->click();
    CommunicationParams record;
    ASSERT_TRUE(page->BuildConnectParams(record));
    // The typed 40 arrives as an unsigned long. With no time entered, as in the table above, the
    // entry is there with 0.
    EXPECT_EQ(record.params.value("WaitTime"), QVariant::fromValue(40UL));
    EXPECT_EQ(record.params.value("SendData").toByteArray(), QByteArray("\x7F\x01", 2));
}

// One report in the order On0perationComplete takes its arguments; the sizes of a successful final
// report are added by the loop that sends it.
struct Completion {
    int task, step;
    bool ok;
    const char* message;
};

// Completion handling: (task, step, ok) -> what the page shows afterwards.
TEST_F(SinglePageTest, CompletionsAsOneTable)
{
    // The first fields set up the page, reports are then delivered in order, and the rest is the
    // state expected after the last one. Nothing is checked between two reports.
    struct Case {
        const char* name;
        bool connectFirst;          // start from a connected page
        bool partSelected;          // a part number chosen before
        int series;                 // of the chip
        std::vector<Completion> reports;
        QStringList messages;       // boxes shown
        const char* button;         // Btn_Connect's text afterwards
        bool connected;
        bool running;               // guard still taken
        // Counts only what the reports caused, since the record of requests is emptied after the
        // setup. The row that disconnects by a click therefore expects 0.
        int disconnects;            // disconnect requests sent
        bool removeProtectionShown;
        // Step 15 with ok true turns the file groups off. They stay off if the connect then gets
        // no answer, but are on again at the end of the row where steps 4 and 5 follow.
        bool fileGroupsEnabled;
        int partRequests;
    };
    // A failed connect goes one of three ways. Steps 1, 2, 5, 7, 9 and 13 send one disconnect and
    // end unconnected; 4 and 6 leave the page connected, so that a part can be chosen or the
    // protection removed; 15 is no failure. For "link failed", the click sends a connect, the
    // report shows its box, one disconnect goes out and the button reads Connect again.
    const std::vector<Case> cases = {
        {"connected", false, false, 4, {{1, 11, true, "Init Flash Architecture successful"}},
         {}, "Disconnect", true, false, 0, false, true, 0},
        {"link failed", false, false, 4, {{1, 1, false, "Connect Failed, Please check your interface"}},
         {"Connect Failed, Please check your interface"}, "Connect", false, false, 1, false, true, 0},
        {"no answer", false, false, 4,
         {{1, 15, true, ""},
          {1, 2, false, "No response from device, please check your device config and connect again"}},
         {"No response from device, please check your device config and connect again"}, "Connect", false, false, 1,
         false, false, 0},
        {"reply mismatch", false, false, 4,
         {{1, 13, true, "Received: 55 "}, {1, 13, false, "Received data doesn't match expected data!"}},
         {"Received data doesn't match expected data!"}, "Connect", false, false, 1, false, true, 0},
        {"reply ok, still connecting", false, false, 4, {{1, 13, true, "Received: 79 "}},
         {}, "Connecting...", false, true, 0, false, true, 0},
        // The part shown may be remembered from another chip: it is used when the user says so.
        {"unknown chip, part chosen", false, true, 4, {{1, 4, false, "Please choose the device type manually!"}},
         {"The chip did not identify itself by its ID. Connect it as VexaA010K6T6?\n"
          "Choose No to pick its part number from the list."},
         "Disconnect", true, false, 0, false, true, 1},
        {"unknown chip, no part", false, false, 4, {{1, 4, false, "Please choose the device type manually!"}},
         {"Please choose the device type manually!"}, "Disconnect", true, false, 0, false, true, 0},
        {"read-protected", false, false, 4,
         {{1, 6, false, "Device may be read-protected, try removing read protection first."}},
         {"Device may be read-protected, try removing read protection first."}, "Disconnect", true, false, 0, true,
         true, 0},
        // Late failures: the chip answered, but the page cannot work with it;
        // it ends as before the connect, with the link closed.
        {"option bytes unreadable", false, false, 4, {{1, 7, false, "Get Option Bytes failed"}},
         {"Get Option Bytes failed"}, "Connect", false, false, 1, false, true, 0},
        {"description file missing", false, false, 4,
         {{1, 15, true, ""}, {1, 4, true, ""}, {1, 5, false, "Parse OptionBytes XML failed!\nVexaMerlin.xml: no such file"}},
         {"Parse OptionBytes XML failed!\nVexaMerlin.xml: no such file"}, "Connect", false, false, 1, false, true, 0},
        {"layout unreadable", false, false, 4,
         {{1, 4, true, ""}, {1, 5, false, "Init Flash Architecture failed!\nVexaB103.xml: region 0 has page size 0"}},
         {"Init Flash Architecture failed!\nVexaB103.xml: region 0 has page size 0"}, "Connect", false, false, 1, false,
         true, 0},
        {"family object cannot reopen", false, false, 4,
         {{1, 9, false, "Connect Failed, Please check your interface"}},
         {"Connect Failed, Please check your interface"}, "Connect", false, false, 1, false, true, 0},
        {"no erase command", false, false, 4, {{1, 15, true, ""}}, {}, "Connecting...", false, true, 0, false, false, 0},
        // Step 15 with ok false only says the loader has an erase command: the connect goes on.
        {"erase command listed", false, false, 4, {{1, 15, false, ""}}, {}, "Connecting...", false, true, 0, false, true, 0},
        {"disconnected", true, false, 4, {{2, 2, true, ""}}, {}, "Connect", false, false, 0, false, true, 0},
        // No open link to close: the page is not connected either.
        {"disconnect without link", true, false, 4, {{2, 2, false, ""}}, {}, "Connect", false, false, 0, false,
         true, 0},
        {"download failed", true, false, 4, {{5, 5, false, "Failed to write data to the chip!"}},
         {"Failed to write data to the chip!"}, "Disconnect", true, false, 0, false, true, 0},
        {"download ok", true, false, 4, {{5, 11, true, "Successfully to download!"}}, {}, "Disconnect", true, false,
         0, false, true, 0},
        {"erase failed", true, false, 4, {{6, 11, false, "Failed to perform full chip erase!"}},
         {"Failed to perform full chip erase!"}, "Disconnect", true, false, 0, false, true, 0},
        {"upload failed", true, false, 4, {{7, 11, false, "Failed to read all pages data!"}},
         {"Failed to read all pages data!"}, "Disconnect", true, false, 0, false, true, 0},
        {"protection removed", true, false, 4,
         {{8, 10, true, "Read protection removed successfully"}, {8, 11, true, ""}},
         {"Read protection removed successfully"}, "Disconnect", true, false, 0, false, true, 0},
        {"part changed, read-protected", true, false, 4,
         {{9, 6, false, "Device may be read-protected, try removing read protection first."}},
         {"Device may be read-protected, try removing read protection first."}, "Disconnect", true, false, 0, true,
         true, 0},
        // A part that does not fit the chip: as a late connect failure, not half connected.
        {"part changed, option bytes unreadable", true, false, 4, {{9, 7, false, "Get Option Bytes failed"}},
         {"Get Option Bytes failed"}, "Connect", false, false, 1, false, true, 0},
        {"editor's own report ignored", true, false, 4, {{10, 11, false, "Option Bytes set failed!"}}, {},
         "Disconnect", true, false, 0, false, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets a fresh page by ending and starting the fixture by hand. The framework's
        // own SetUp came before the first row and its TearDown follows the last, so the calls stay
        // paired.
        TearDown();
        SetUp();
        prompts.messages.clear();
        // The part must be chosen before the connect. Index 2 is the VexaA010K6T6 named in the
        // expected question, and the yes to it sends the one part-number request.
        if (c.partSelected)
            child<QComboBox>("ComboBox_MCUPartNo")->setCurrentIndex(2);
        if (c.connectFirst) {
            connectChip(c.series);
            // Take the guard as the operation under test would; the part-number
            // change and the editors' requests take none.
            const int task = c.reports.front().task;
            if (task == 2) {
                // The connected page's button stands for Disconnect, so this sends the request
                // that the row's report answers.
                click("Btn_Connect");
            } else if (task >= 5 && task <= 8) {
                // The one slot serves download, erase, upload and protection removal alike: it
                // takes the guard they share without needing a file or an address.
                ASSERT_TRUE(QMetaObject::invokeMethod(page.get(), "OnBtnRemoveProtectionClicked"));
                prompts.messages.clear();  // its question
            }
        } else {
            click("Btn_Connect");
            // No worker fills in the chip here, so series and flash size are set by hand if the
            // click has already created one.
            if (auto mcu = currentMcu()) {
                mcu->params.series = c.series;
                mcu->params.flashSizeKB = 64;
            }
        }
        // Dropped only now, so that the connect or disconnect sent by the setup does not count
        // towards the row.
        requests.clear();
        for (const Completion& r : c.reports) {
            CommunicationParams result;
            if (r.step == 11 && r.ok) {
                result.setValue(QStringLiteral("FlashSize"), 64);
                result.setValue(QStringLiteral("SRAMSize"), 20);
            }
            page->On0perationComplete(r.task, r.step, r.ok, QString::fromLatin1(r.message), result);
        }
        // A message may go on with its cause on further lines (what a
        // connect tried); its first line is the executor's.
        ASSERT_EQ(prompts.texts().size(), c.messages.size()) << prompts.texts().join('|').toStdString();
        // The expected text decides how many lines are compared. Without a line break only the
        // first line counts; with one, as in the question about the part, sections 0 to 1 give two
        // lines. The size was asserted before, so the index stays in range.
        for (int i = 0; i < c.messages.size(); ++i)
            EXPECT_EQ(prompts.texts().at(i).section(QLatin1Char('\n'), 0, c.messages.at(i).count(QLatin1Char('\n'))),
                      c.messages.at(i));
        for (const auto& m : prompts.messages)
            EXPECT_EQ(m.title, QStringLiteral("Tips"));
        EXPECT_EQ(text("Btn_Connect"), QString::fromLatin1(c.button));
        EXPECT_EQ(page->isConnected(), c.connected);
        EXPECT_EQ(page->isRunning(), c.running);
        EXPECT_EQ(count("disconnect"), c.disconnects);
        // isHidden tells what the page set on the button itself; isVisible would also be false
        // whenever a parent is not on screen.
        EXPECT_EQ(!child<QWidget>("Btn_RemoveProtection")->isHidden(), c.removeProtectionShown);
        EXPECT_EQ(child<QWidget>("groupBox_Download")->isEnabled(), c.fileGroupsEnabled);
        EXPECT_EQ(count("partno"), c.partRequests);
        // Without a request there is no last one to look at, so the part number is compared only
        // where one is expected.
        if (c.partRequests) {
            EXPECT_EQ(last("partno")->params.params.value("MCUPartNo").toString(),
                      child<QComboBox>("ComboBox_MCUPartNo")->currentText());
        }
    }
}

// Every report an executor can send, as its report table lists it: a guarded
// operation's final or failed report releases the guard, an intermediate one
// keeps it, and the editors' reports leave it alone. A guard left taken would
// leave the user nothing to click until a restart.
TEST_F(SinglePageTest, EveryFinalOrFailedReportReleasesTheGuard)
{
    int rows = 0;
    // The table ends with a row whose task is 0.
    for (const ReportRow* row = kReportTable; row->task != 0; ++row) {
        for (const bool ok : {false, true}) {
            // A row with ok -1 stands for both outcomes and is run twice; 0 or 1 is run for that
            // outcome only.
            if (row->ok != -1 && (row->ok == 1) != ok)
                continue;
            SCOPED_TRACE(testing::Message() << "task " << row->task << " step " << row->step << " ok " << ok << " "
                                            << (row->message ? row->message : "(any)"));
            ++rows;
            // Earlier rows may have ended the connection, for example by a failed connect, so it
            // is made again when the button says so.
            if (text("Btn_Connect") == QLatin1String("Connect"))
                connectChip();
            // Checked before the guard is taken, so a guard left over from one row is not blamed
            // on the next.
            ASSERT_FALSE(page->isRunning());
            // Tasks that fall in neither range, such as the part-number change, run without the
            // guard, and the page must still be idle after their report.
            const bool guarded = row->task >= Task::Connect && row->task <= Task::RemoveProtection;
            const bool editorsOwn = row->task >= Task::ApplyOptionBytes;
            if (guarded || editorsOwn) {
                // Any guarded slot takes the same guard; its handler cannot tell which.
                ASSERT_TRUE(QMetaObject::invokeMethod(page.get(), "OnBtnRemoveProtectionClicked"));
                ASSERT_TRUE(page->isRunning());
            }
            // The expected state: an editor's report leaves the guard taken, a guarded operation's
            // releases it. Connect is the exception because it reports on its way: a success holds
            // until Final, and a failure releases except at CommandList, where false only says
            // that an erase command is listed.
            bool held = editorsOwn;
            if (row->task == Task::Connect)
                held = ok ? row->step != Step::Final : row->step == Step::CommandList;
            page->On0perationComplete(row->task, row->step, ok,
                                      QString::fromUtf8(row->message ? row->message : "chip's own text"));
            EXPECT_EQ(page->isRunning(), held);
            // Frees the guard for the next row. A download's final report will do for whichever
            // task is under test, since they share one guard.
            if (page->isRunning()) // what the operation's final report would do
                page->On0perationComplete(Task::Download, Step::Final, true, QString());
        }
    }
    // A lower bound on the reports sent, so that a table cut short or empty cannot pass with next
    // to nothing checked.
    EXPECT_GT(rows, 60);
}

// A part-number change that cannot reopen the link leaves no link open: the
// page ends disconnected at once (its disconnect then reports that there was
// no link), so that the user can connect again.
TEST_F(SinglePageTest, DisconnectAfterTheLinkWasLostEndsDisconnected)
{
    connectChip();
    // The page answers this failure by sending a disconnect itself; no click is involved.
    page->On0perationComplete(9, 9, false, "Connect Failed, Please check your interface");
    EXPECT_EQ(text("Btn_Connect"), QStringLiteral("Connect"));
    ASSERT_EQ(count("disconnect"), 1);
    // ok is false because there was no link to close. The page must treat that as disconnected
    // too, or its controls would stay locked.
    page->On0perationComplete(2, 2, false, "");
    EXPECT_EQ(text("Btn_Connect"), QStringLiteral("Connect"));
    EXPECT_FALSE(page->isConnected());
    EXPECT_FALSE(page->isRunning());
    EXPECT_TRUE(child<QWidget>("Tab_Configuration")->isEnabled());
    click("Btn_Connect");
    // The first of the two was sent by connectChip at the start.
    EXPECT_EQ(count("connect"), 2) << "a new connect goes out";
}

TEST_F(SinglePageTest, ConnectedChipShowsItsSizesAndSavesTheProtocol)
{
    // Chosen before the connect, because the configuration is locked once the chip is connected
    // and the boot loader in use is what gets saved.
    child<QComboBox>("ComboBox_BootLoader")->setCurrentText("OSPI");
    // The arguments are series 28, 512 KB of flash, 96 KB of SRAM and index 5 in the list of part
    // numbers.
    auto mcu = connectChip(28, 512, 96, 5);
    EXPECT_EQ(text("Label_FlashSize"), QStringLiteral("512 KB"));
    EXPECT_EQ(text("Label_SRAMSize"), QStringLiteral("96 KB"));
    // Selecting the chip's part in the box changes its index just as a user's pick does, so the
    // page has to tell the two apart; a request here would start a needless part change.
    EXPECT_EQ(child<QComboBox>("ComboBox_MCUPartNo")->currentText(), page->partNumbers().at(5));
    EXPECT_EQ(count("partno"), 0) << "showing the chip's part number is no request";
    EXPECT_FALSE(child<QWidget>("Tab_Configuration")->isEnabled());
    QSettings ini(dir.filePath("ConfigInfo.ini"), QSettings::IniFormat);
    EXPECT_EQ(ini.value("PROTOCOL/BootLoaderType").toString(), QStringLiteral("OSPI"));
    EXPECT_EQ(ini.value("PROTOCOL/InterfaceType").toString(), QStringLiteral("COM"));

    // Picking another part while connected asks for it, without the guard.
    child<QComboBox>("ComboBox_MCUPartNo")->setCurrentIndex(7);
    // The same kind of index change, made after the connect is complete, does count as the user's
    // wish.
    ASSERT_EQ(count("partno"), 1);
    EXPECT_EQ(last("partno")->params.params.value("MCUPartNo").toString(), page->partNumbers().at(7));
    // Series 28 shows its bank erases once the part is in place.
    page->On0perationComplete(9, 3, true, "");
    EXPECT_FALSE(child<QWidget>("RB_EraseBank1")->isHidden());
    EXPECT_TRUE(child<QWidget>("RB_EraseAllRRAM")->isHidden());

    // A disconnect hides them again and a hidden choice does not stay chosen.
    child<QAbstractButton>("RB_EraseBank1")->setChecked(true);
    click("Btn_Connect");
    page->On0perationComplete(2, 2, true, "");
    EXPECT_TRUE(child<QWidget>("RB_EraseBank1")->isHidden());
    // The choice falls back to the full erase. Otherwise the next erase would follow a bank choice
    // that the user can no longer see.
    EXPECT_TRUE(child<QAbstractButton>("RB_EEraseAll")->isChecked());
    EXPECT_TRUE(text("Label_FlashSize").isEmpty());
    EXPECT_TRUE(child<QWidget>("Tab_Configuration")->isEnabled());
}

// Without a chip there is nothing to reopen for the new part, so the choice only stays in the box.
TEST_F(SinglePageTest, PartNumberWhileDisconnectedSendsNothing)
{
    child<QComboBox>("ComboBox_MCUPartNo")->setCurrentIndex(3);
    EXPECT_EQ(count("partno"), 0);
}

TEST_F(SinglePageTest, ExternalStorageChipNeedsItsFlashSize)
{
    const QString file = dir.filePath("image.bin");
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(16, '\x01'));
    f.close();
    // A flash size of 0 is what makes the page ask for one, in the label and by enabling the field
    // and its button.
    auto mcu = connectChip(21, 0, 64);
    // An empty page map, so that the pages counted at the end can only come from setting the size.
    mcu->pageMap = std::make_unique<FlashPageMap>();
    EXPECT_EQ(text("Label_FlashSize"), QStringLiteral("Please set the external Falsh size."));
    EXPECT_TRUE(child<QWidget>("lineEdit_ExternalFlash")->isEnabled());
    EXPECT_TRUE(child<QWidget>("btnSetFlash")->isEnabled());
    prompts.files << file;
    click("Btn_DownloadBrowse");
    // The download is refused while the size is unknown, even though a file has been chosen.
    click("Btn_Download");
    EXPECT_EQ(prompts.texts(), QStringList({"Please set the external Flash size!"}));

    // The accepted value comes last because the checks after the loop read the state it leaves.
    // The long row of nines is past the 64-bit range, so it must fail to convert and not wrap
    // around. 4194304 KB is exactly 2^32 bytes, more than fits above 0x08000000 in 32 bits.
    const struct {
        const char* typed;
        const char* message; // empty: accepted
    } table[] = {
        {"", "Please set the external Flash size."},
        {"12a", "Fail to set External Flash size."},
        {"-4", "Fail to set External Flash size."},
        {"0", "Fail to set External Flash size."},
        {"99999999999999999999", "Fail to set External Flash size."},
        {"4194304", "Fail to set External Flash size."}, // 4 GB: past the address space
        {"1024", ""},
    };
    for (const auto& t : table) {
        prompts.messages.clear();
        child<QLineEdit>("lineEdit_ExternalFlash")->setText(t.typed);
        click("btnSetFlash");
        if (*t.message)
            EXPECT_EQ(prompts.texts(), QStringList({QString::fromLatin1(t.message)})) << t.typed;
        else
            EXPECT_TRUE(prompts.messages.empty()) << t.typed;
    }
    EXPECT_EQ(text("Label_FlashSize"), QStringLiteral("external 1024 KB"));
    EXPECT_TRUE(page->flashSizeKnown());
    EXPECT_EQ(mcu->params.flashSizeKB, 1024);
    // The end address is inclusive: 1024 KB is 0x100000 bytes, so the last byte is at 0x080FFFFF.
    EXPECT_EQ(mcu->flashEnd, 0x08000000u + 1024u * 1024u - 1u);
    // 1024 pages for 1024 KB make pages of 1 KB each, and the last must end exactly at the end of
    // the flash.
    ASSERT_EQ(mcu->pageMap->pages.size(), 1024);
    EXPECT_EQ(mcu->pageMap->pages.last().end, mcu->flashEnd);

    // A chip whose page size is unknown cannot take a size.
    mcu->params.pageSize = 0;
    prompts.messages.clear();
    child<QLineEdit>("lineEdit_ExternalFlash")->setText("64");
    click("btnSetFlash");
    ASSERT_EQ(prompts.messages.size(), 1u);
    EXPECT_TRUE(prompts.texts().first().startsWith("Fail to set External Flash size"));
    // The refused 64 leaves the earlier size in place, so the chip's data is not half changed.
    EXPECT_EQ(mcu->params.flashSizeKB, 1024);
}

TEST_F(SinglePageTest, ElapsedTimeFormat)
{
    // Parts of a second are cut off, so 999 ms is still zero. 3725 s is 1 h, 2 min and 5 s. The
    // hours start again after a day: 86405 s shows as 5 s.
    const struct {
        qint64 ms;
        const char* shown;
    } table[] = {{0, "00:00:00"}, {999, "00:00:00"}, {3725 * 1000, "01:02:05"}, {(86400 + 5) * 1000LL, "00:00:05"}};
    for (const auto& t : table)
        EXPECT_EQ(Marrow_TabDlg::FormatElapsed(t.ms), QString::fromLatin1(t.shown)) << t.ms;
}

TEST_F(SinglePageTest, ProgressTimerOnlyReadsTheChip)
{
    auto mcu = connectChip();
    mcu->bytesDone = 10;
    mcu->bytesTotal = 100;
    mcu->percent = 10;
    // Marks an operation as running, as the tick expects while a worker is busy. It is global and
    // is set back at the end for the tests that follow.
    g_OperationRunning = 1;
    setStatusText("Downloading");
    page->OnTimer();
    auto* bar = child<QProgressBar>("progressBar");
    EXPECT_EQ(bar->value(), 10);
    EXPECT_EQ(text("label_Progress"), QStringLiteral("Downloading"));
    // The flag alone turns the bar to its failure colour; the text beside it comes from the status
    // text, which is why both are set.
    mcu->errorFlag = 1;
    setStatusText("Failed");
    page->OnTimer();
    // The counters belong to the worker, which may be writing them during a tick; a write from the
    // timer could undo its progress.
    EXPECT_EQ(mcu->bytesDone.load(), 10) << "the timer never writes the counters";
    EXPECT_TRUE(bar->styleSheet().contains("165, 4, 20"));
    EXPECT_EQ(text("label_Progress"), QStringLiteral("Failed"));
    // Two thirds through: the bar shows 66, never 67 (100 only when done).
    mcu->errorFlag = 0;
    // With a total of 3 and 2 done, 200 / 3 is 66.67, and the fraction is dropped.
    mcu->ResetProgress(3);
    mcu->bytesDone = 2;
    mcu->UpdateProgress();
    page->OnTimer();
    EXPECT_EQ(bar->value(), 66);
    g_OperationRunning = 0;
}

// A failed operation leaves the chip's error flag set; the next operation's
// first tick, before the worker has reset the counters, must not take that
// for its own failure.
TEST_F(SinglePageTest, ErrorOfThePreviousOperationDoesNotStopTheNext)
{
    auto mcu = connectChip();
    ASSERT_TRUE(mcu);
    // Leaves the chip and the bar as a failed operation would, with the tick below turning the
    // failure into what the page shows.
    mcu->errorFlag = 1;
    setStatusText("Failed");
    page->OnTimer();
    auto* bar = child<QProgressBar>("progressBar");
    // The request is recorded but not carried out, so no worker resets the counters. Whatever
    // keeps the old error from showing must happen on the page's side of the click.
    click("Btn_Erase");
    ASSERT_EQ(count("erase"), 1);
    setStatusText("Erasing");
    page->OnTimer();
    // An error taken for the erase's own would have stopped the timer here, and the bar would no
    // longer follow the operation.
    EXPECT_TRUE(page->progressTimerActive());
    EXPECT_FALSE(bar->styleSheet().contains("165, 4, 20"));
    EXPECT_EQ(text("label_Progress"), QStringLiteral("Erasing"));
    page->On0perationComplete(6, 11, true, "Successfully perform erase!");
    // Done by hand in place of the worker. With the report delivered and the flag at 0, the timer
    // must have stopped by the end of the next tick.
    g_OperationRunning = 0;
    page->OnTimer();
    EXPECT_FALSE(page->progressTimerActive());
}

} // namespace
