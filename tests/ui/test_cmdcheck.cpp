// The command-test page: traffic formatting, the settings line, and whole
// runs against a simulated chip on a pseudo-terminal.
#include "SimParts.h"
#include "TestSupport.h"
#include "operations/OperationCodes.h"
#include "operations/StatusGlobals.h"
#include "platform/Sleep.h"
#include "protocol/ProtocolGlobals.h"
#include "tests/common/DataCopy.h"
#include "tools/simchip/SimSerialBootloader.h"
#include "tools/simchip/SimTarget.h"
#include "ui/CMDCheck_TabDlg.h"
#include "ui/COM_Tab.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QFile>
#include <QFileInfo>
#include <QTabWidget>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>

namespace {

using testsupport::ScopedPrompts;

// The first byte of a record is its direction, 0 for sent and 1 for received, and is not printed.
// Neighbouring records with the same direction share a line: {1, 0x79} followed by {1, 0x0B, 0x31}
// gives "Re: 79 0B 31". A line break stands between lines but not after the last one.
TEST(CmdCheckFormat, TrafficLinesByDirection)
{
    struct Case {
        const char* what;
        std::vector<TrafficRecord> records;
        QString expected;
    };
    const std::vector<Case> cases = {
        {"nothing recorded", {}, QString()},
        {"the example exchange",
         {{0, 0x7F}, {1, 0x79}, {0, 0x00, 0xFF}, {1, 0x79}, {1, 0x0B, 0x31}},
         "Se: 7F\r\nRe: 79\r\nSe: 00 FF\r\nRe: 79 0B 31"},
        {"two sends share one line", {{0, 0x11, 0xEE}, {0, 0x08}}, "Se: 11 EE 08"},
        {"a reply first", {{1, 0x1F}, {0, 0xab}}, "Re: 1F\r\nSe: AB"},
    };
    for (const Case& c : cases) {
        // The records are global, so leftovers from an earlier test would otherwise show up in the
        // first case.
        g_TrafficRecords.clear();
        for (const TrafficRecord& r : c.records)
            g_TrafficRecords.append(r);
        EXPECT_EQ(CMDCheck_TabDlg::formatTraffic(), c.expected) << c.what;
        // Formatting empties the list, so a later call shows just the traffic recorded since.
        EXPECT_EQ(g_TrafficRecords.size(), 0u) << c.what << ": the records are consumed";
    }
}

// A whole number of stop bits loses its decimals (1.0 gives "1") while 1.5 keeps them. "ODD "
// carries a trailing space so that the parity names are all four characters wide and the columns
// line up.
TEST(CmdCheckFormat, SettingsLine)
{
    EXPECT_EQ(CMDCheck_TabDlg::settingsLine("COM3", 2, 115200, 8, 1.0, 240, 1000),
              QStringLiteral("PortName: COM3    Parity: EVEN        BaudRate: 115200    DataBits: 8\r\n"
                             "StopBits: 1       DownloadSize: 240   Timeout: 1000ms"));
    EXPECT_EQ(CMDCheck_TabDlg::portName("COM12"), QStringLiteral("COM12"));
    EXPECT_EQ(CMDCheck_TabDlg::portName("/dev/ttyUSB0"), QStringLiteral("/dev/ttyUSB0"));
    EXPECT_EQ(CMDCheck_TabDlg::parityName(0), QStringLiteral("NONE"));
    EXPECT_EQ(CMDCheck_TabDlg::parityName(1), QStringLiteral("ODD "));
    // A value outside the usual 0 to 2 gives EVEN too, the same as 2 in the settings line above.
    EXPECT_EQ(CMDCheck_TabDlg::parityName(7), QStringLiteral("EVEN"));
    EXPECT_TRUE(CMDCheck_TabDlg::settingsLine("COM1", 0, 9600, 8, 1.5, 240, 2000).contains("StopBits: 1.5 "));
}

// Gives each test a fresh simulated chip, a page and clean globals. Tests that loop over cases
// call TearDown and SetUp themselves between cases, so the pair has to stay repeatable on one
// fixture object: whatever SetUp changes, TearDown must put back.
class CmdCheckRun : public ::testing::Test {
public: // the fault table's steps reach in
    void SetUp() override
    {
        // An empty hook, so that waits made through Sleep do not slow the run. It outlives the
        // fixture unless TearDown clears it.
        Sleep::setHook([](int) {});
        g_RecordTraffic = 0;
        g_TrafficRecords.clear();
        g_LinkType = LinkType::UART;
        g_OperationRunning = 0;
        // The helper returns an error text, and an empty one means that it worked. It has to come
        // before usePort, because the terminal's path is known once the boot loader is running.
        ASSERT_EQ(testsupport::startSerialPart(testsupport::b103Config(), chip, bootLoader), "");
        page = std::make_unique<CMDCheck_TabDlg>();
        usePort(QString::fromStdString(bootLoader->slavePath()));
    }
    void TearDown() override
    {
        // The page goes first, while the simulated part it may still be connected to exists.
        page.reset();
        testsupport::stopSerialPart(chip, bootLoader);
        Sleep::setHook({});
        g_RecordTraffic = 0;
        g_TrafficRecords.clear();
        g_OperationRunning = 0;
    }
    void usePort(const QString& path) { testsupport::chooseSerialPort(page->comTab(), path); }
    // Reads the log straight after the click, which relies on the click returning when the whole
    // run is over. The confirmation is answered by the ScopedPrompts in force, so no user is
    // needed.
    QString run()
    {
        page->findChild<QAbstractButton*>("btnConnect")->click();
        return page->logText();
    }
    // The stage titles and result lines of the log, in order, without traffic.
    QStringList outline(const QString& log) const
    {
        QStringList out;
        for (const QString& line : log.split('\n')) {
            // Result lines must match exactly, so extra characters such as a trailing carriage
            // return would drop them from the outline. Titles and "***Parse" lines are matched by
            // their beginning.
            if (line.startsWith('[') || line == "Success!" || line == "***Fail***" ||
                line.startsWith("***Parse"))
                out << line;
        }
        return out;
    }

    // Declared first and therefore destroyed last, after the page that may put up prompts.
    ScopedPrompts prompts;
    std::unique_ptr<SimTarget> chip;
    std::unique_ptr<SimSerialBootloader> bootLoader;
    std::unique_ptr<CMDCheck_TabDlg> page;
};

TEST_F(CmdCheckRun, EveryStagePassesAndTheFirstKilobyteHoldsTheTestData)
{
    const QString log = run();
    const QStringList expected = {
        "[bootloader initialization]", "Success!",
        "[*chip initialization]", "Success!",
        "[*judgment read protection]", "Success!",
        "[*serial port initialization]", "Success!",
        "[*chip connection]", "Success!",
        "[check get command]", "Success!",
        "[check erase data command]", "Success!",
        "[check write data command]", "Success!",
        "[check read data command]", "Success!",
        "[close the serial port]", "Success!",
    };
    EXPECT_EQ(outline(log), expected) << log.toStdString();
    // The sync byte and its acknowledge, formatted under their stage.
    EXPECT_TRUE(log.contains("[bootloader initialization]\nSe: 7F\nRe: 79\nSuccess!")) << log.toStdString();
    // 0x11 is the read command, and 0xEE is its complement (0x11 ^ 0xFF), which the boot loader
    // protocol sends as a check byte.
    EXPECT_TRUE(log.contains("Se: 11 EE")) << "the read command of the read check";
    EXPECT_TRUE(log.contains("DownloadSize: 240")) << log.toStdString();
    // The run really overwrites the start of flash: the write check leaves 0x0F in all 1024 bytes
    // from 0x08000000.
    EXPECT_EQ(chip->peek(0x08000000, 1024), std::vector<uint8_t>(1024, 0x0F));
    // The page must be back in its idle state after a run: recording off, no chip held, flag at 0
    // and the settings tabs usable again.
    EXPECT_EQ(g_RecordTraffic.load(), 0);
    EXPECT_FALSE(page->hasChip());
    EXPECT_EQ(page->connectedFlag(), 0);
    EXPECT_TRUE(page->findChild<QTabWidget*>("TabConfig")->isEnabled());
    ASSERT_EQ(prompts.messages.size(), 1u) << "only the confirmation";
    EXPECT_EQ(prompts.messages[0].kind, UiPrompts::MessageKind::Question);
}

TEST_F(CmdCheckRun, DecliningTheConfirmationTouchesNothing)
{
    // Takes the place of the fixture's prompts while it lives and answers the confirmation with
    // no.
    ScopedPrompts no(false);
    const std::vector<uint8_t> before = chip->peek(0x08000000, 1024);
    EXPECT_TRUE(run().isEmpty());
    // Unchanged flash alone would not show that the line stayed quiet; a count of zero shows that
    // no command reached the boot loader.
    EXPECT_EQ(bootLoader->commandCount(), 0u);
    EXPECT_EQ(chip->peek(0x08000000, 1024), before);
}

TEST_F(CmdCheckRun, FaultsEndAtTheirStage)
{
    struct Case {
        const char* what;
        // Runs after a fresh SetUp and before the click, so it can alter the chip, the boot loader
        // or the chosen port for this case alone.
        std::function<void(CmdCheckRun&)> arrange;
        QStringList outline;
        QString message; // a box besides the confirmation; empty: none
    };
    // The stages passed by a run that gets as far as the erase check. A fault that strikes later
    // appends its own lines to these.
    const QStringList connected = {"[bootloader initialization]", "Success!", "[*chip initialization]", "Success!",
                                   "[*judgment read protection]", "Success!", "[*serial port initialization]",
                                   "Success!", "[*chip connection]", "Success!", "[check get command]", "Success!"};
    // Where a run breaks off decides how its log ends. If the chip connection fails, that is the
    // last stage. Once connected, a failed check is still followed by closing the port, which
    // reports success. The read-protected chip gets no result line under the protection check, but
    // a message box; the run goes on and fails at the erase.
    const std::vector<Case> cases = {
        {"no such port",
         [](CmdCheckRun& t) { t.usePort("/nonexistent/port"); },
         {"[serial port initialization]", "[*chip connection]", "***Fail***"},
         "Connect Failed, Please check your interface"},
        {"silent chip",
         [](CmdCheckRun& t) { t.bootLoader->fallSilentFromCommand(1); },
         {"[bootloader initialization]", "***Fail***", "[*chip connection]", "***Fail***"},
         "No response from device, please check your device config and connect again"},
        {"write refused",
         [](CmdCheckRun& t) {
             SimFault f;
             f.commandCode = 0x31;
             // The fault strikes after the data has been sent, so the erase check before it still
             // passes.
             f.step = SimStep::AfterData;
             t.bootLoader->addFault(f);
         },
         connected + QStringList{"[check erase data command]", "Success!", "[check write data command]",
                                 "***Fail***", "[close the serial port]", "Success!"},
         QString()},
        {"read-protected chip",
         [](CmdCheckRun& t) { t.chip->readoutProtect(); },
         {"[bootloader initialization]", "Success!", "[*chip initialization]", "Success!",
          "[*judgment read protection]", "[*chip connection]", "Success!", "[check get command]", "Success!",
          "[check erase data command]", "***Fail***", "[close the serial port]", "Success!"},
         "Device is read protected"},
        {"line that garbles every read of the protection check",
         [](CmdCheckRun& t) {
             SimFault f;
             f.action = SimFaultAction::Garbage;
             f.commandCode = 0x11;
             // With nth at 0 the fault hits every read rather than a single one, as the case's
             // name says.
             f.nth = 0;
             t.bootLoader->addFault(f);
         },
         {"[bootloader initialization]", "Success!", "[*chip initialization]", "Success!",
          "[*judgment read protection]", "***Fail***", "[*chip connection]", "***Fail***"},
         "The read-protection check got unexpected answer 0xA5 to Read Memory"},
    };
    for (const Case& c : cases) {
        // The framework has already called SetUp once, so the case starts by taking that part
        // down. Without a new part, faults and read protection from the case before would carry
        // over.
        TearDown();
        SetUp();
        // A recorder for this case, so that boxes from earlier cases do not count.
        ScopedPrompts local;
        c.arrange(*this);
        // Has to follow SetUp, which clears the flag. The run therefore starts with it raised.
        g_OperationRunning = 1;
        const QString log = run();
        EXPECT_EQ(outline(log), c.outline) << c.what << "\n" << log.toStdString();
        QStringList boxes = local.texts();
        // Must stop the test here, because removeFirst needs a list that is not empty.
        ASSERT_FALSE(boxes.isEmpty()) << c.what;
        boxes.removeFirst(); // the confirmation
        // Where a message is expected just the start of the box is compared, since details may
        // follow it. Where none is expected, a second box of any kind is a failure.
        if (c.message.isEmpty())
            EXPECT_TRUE(boxes.isEmpty()) << c.what << ": " << boxes.join('|').toStdString();
        else
            EXPECT_TRUE(!boxes.isEmpty() && boxes.first().startsWith(c.message))
                << c.what << ": " << boxes.join('|').toStdString();
        // No answer: the box names what was tried.
        if (c.message.startsWith(QLatin1String("No response")) && !boxes.isEmpty()) {
            EXPECT_TRUE(boxes.first().contains(QStringLiteral("No answer from the \"UART\" boot loader on serial port ") +
                                               QString::fromStdString(bootLoader->slavePath())))
                << boxes.first().toStdString();
        }
        EXPECT_FALSE(page->hasChip()) << c.what;
        EXPECT_EQ(g_RecordTraffic.load(), 0) << c.what;
        EXPECT_TRUE(page->findChild<QTabWidget*>("TabConfig")->isEnabled()) << c.what;
    }
    g_OperationRunning = 0;
}

// A chip database that cannot be read knows no chip: the page says so and
// why, rather than that the chip is not supported.
TEST_F(CmdCheckRun, UnreadableChipDatabaseIsNamed)
{
    SimChipConfig cfg = testsupport::b103Config();
    cfg.id = {0x56, 0x03, 0x04, 0x7E, 0x08, 0x30, 0x00, 0x11};  // unknown even to a table read earlier
    // Replaces the part that SetUp started. The page still has the old terminal selected, so the
    // port is chosen again on the next line.
    ASSERT_EQ(testsupport::startSerialPart(cfg, chip, bootLoader), "");
    usePort(QString::fromStdString(bootLoader->slavePath()));
    // Needs a name: the database is missing for as long as this object lives, and that must cover
    // the run. An unnamed temporary would be gone before the click.
    const testdata::MissingChipDatabase database;
    ASSERT_TRUE(database.ok());
    const std::vector<uint8_t> before = chip->peek(0x08000000, 1024);

    const QString log = run();
    EXPECT_EQ(outline(log), QStringList({"[bootloader initialization]", "Success!", "[*chip initialization]",
                                         "***Fail***", "[*chip connection]", "***Fail***"}))
        << log.toStdString();
    const QStringList boxes = prompts.texts();
    ASSERT_EQ(boxes.size(), 2) << boxes.join('|').toStdString();  // the confirmation, then why
    // The first line of the box says what went wrong; the lines after it carry the reason, here
    // the missing file.
    EXPECT_EQ(boxes[1].section(QLatin1Char('\n'), 0, 0), QString::fromUtf8(Msg::ChipDatabaseUnreadable));
    EXPECT_TRUE(boxes[1].contains(QLatin1String("VexaMCUDatabase.xml: no such file"))) << boxes[1].toStdString();
    // The run ends at identification, before the erase and write checks, so the flash keeps its
    // content.
    EXPECT_EQ(chip->peek(0x08000000, 1024), before);
    EXPECT_FALSE(page->hasChip());
}

// The chip's line dies during the run: the page says the port was closed
// rather than a failure of the chip or of its settings.
TEST_F(CmdCheckRun, LineThatDiesSaysThePortWasClosed)
{
    struct Case {
        const char* what;
        uint8_t command;  // its reply never comes: the line goes instead
        // Just the end of the outline is compared, as the stages before the drop are covered by
        // the other tests.
        QStringList lastLines;
    };
    const std::vector<Case> cases = {
        {"while identifying the chip", 0x06, {"[*chip connection]", "***Fail***"}},
        {"during the write check", 0x31,
         {"[check write data command]", "***Fail***", "[close the serial port]", "Success!"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        ScopedPrompts local;
        SimFault drop;
        drop.action = SimFaultAction::DropLine;
        drop.commandCode = c.command;
        bootLoader->addFault(drop);
        const QStringList lines = outline(run());
        // Proves that the fault was reached; otherwise a run that failed for another reason could
        // look right.
        EXPECT_TRUE(bootLoader->lineDropped());
        // Guards the subtraction below against a negative start. If the write-check run logs 18
        // lines like the refused write above, mid(18 - 4) takes the last four.
        ASSERT_GE(lines.size(), c.lastLines.size());
        EXPECT_EQ(lines.mid(lines.size() - c.lastLines.size()), c.lastLines) << lines.join('|').toStdString();
        const QStringList boxes = local.texts();
        // Everything after the confirmation must be this one box, so an additional message about
        // the chip or its settings fails the case.
        EXPECT_EQ(boxes.mid(1), QStringList{QStringLiteral("The serial port was closed.")})
            << boxes.join('|').toStdString();
        EXPECT_FALSE(page->hasChip());
        EXPECT_EQ(page->connectedFlag(), 0);
        EXPECT_TRUE(page->findChild<QTabWidget*>("TabConfig")->isEnabled());
    }
}

TEST_F(CmdCheckRun, ExportWritesTheLog)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    run();
    const QString path = dir.filePath("report.txt");
    // Queues the answer to the next file dialog. Each export uses up one entry, so a click with
    // nothing queued acts as a cancelled dialog.
    prompts.files << path;
    page->findChild<QAbstractButton*>("btnOutput")->click();
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly | QIODevice::Text));
    // Opening in text mode turns "\r\n" into "\n" on reading, so the comparison holds whichever
    // line ending the platform writes.
    EXPECT_EQ(QString::fromUtf8(file.readAll()), page->logText());
    EXPECT_EQ(prompts.texts().last(), QStringLiteral("File exported successfully!"));
    // Checked before the second export, while there has been one request.
    ASSERT_EQ(prompts.fileRequests.size(), 1u);
    EXPECT_EQ(prompts.fileRequests[0].caption, QStringLiteral("Save txt"));
    EXPECT_EQ(prompts.fileRequests[0].filter, QStringLiteral("txt (*.txt)"));

    // A name typed without a suffix gets ".txt".
    prompts.files << dir.filePath("plain");
    page->findChild<QAbstractButton*>("btnOutput")->click();
    EXPECT_TRUE(QFileInfo::exists(dir.filePath("plain.txt")));
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("plain")));

    // Cancelled: nothing written, no message.
    const int before = int(prompts.messages.size());
    page->findChild<QAbstractButton*>("btnOutput")->click();
    EXPECT_EQ(int(prompts.messages.size()), before);
}

} // namespace
