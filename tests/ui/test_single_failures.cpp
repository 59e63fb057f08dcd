// How the single-device page ends when something goes wrong late: lying data
// files, a port that cannot be had, a chip that dies, and a chip that left its
// boot loader. Real service, executor, protocol and termios port against a
// simulated chip on a pseudo-terminal.
#include "SerialChipPageFixture.h"
#include "tests/common/WithoutRoot.h"
#include "chip/VexaMCU.h"
#include "operations/AppPaths.h"
#include "operations/HexFile.h"
#include "operations/StatusGlobals.h"
#include "platform/DataPath.h"
#include "platform/SerialPort.h"
#include "platform/Sleep.h"
#include "tools/simchip/SimSerialBootloader.h"
#include "tools/simchip/SimTarget.h"
#include "ui/COM_Tab.h"
#include "ui/Marrow_TabDlg.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>
#include <unistd.h>

namespace {

using testdata::copyTree;
using testdata::DataRoot;
using testsupport::kFlash;
using testsupport::ScopedPrompts;
using testsupport::waitFor;

class SingleFailures : public testsupport::SerialChipPage {};

// One lying data file at a time: the message names the file and the fault,
// and the page ends disconnected with nothing written to the chip.
TEST_F(SingleFailures, LyingDataFilesEndTheConnectDisconnected)
{
    const QByteArray layout = [] {
        QFile f(QStringLiteral(VEXA_TEST_DATA_DIR "/VexaMCUFlashXML/VexaB103.xml"));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    ASSERT_FALSE(layout.isEmpty());
    const QByteArray region64 =
        R"(<Region startIndex="0" endIndex="63" startAddress="0x08000000" endAddress="0x0800FFFF" pageSize="1024")";
    ASSERT_TRUE(layout.contains(region64));
    auto edited = [&](const QByteArray& replacement) {
        return QByteArray(layout).replace(region64, replacement);
    };
    const struct Case {
        const char* name;
        const char* file;      // inside the data folder
        QByteArray content;    // empty: the file is missing
        const char* message;   // the first line the user sees
        const char* cause;     // what the next line must hold
    } cases[] = {
        {"option-byte description missing", "OptionBytesXML/VexaBittern.xml", {}, "Parse OptionBytes XML failed!",
         "VexaBittern.xml"},
        {"option-byte description not XML", "OptionBytesXML/VexaBittern.xml", "<OPBytes baseAddress=", "Parse OptionBytes XML failed!",
         "VexaBittern.xml"},
        {"layout missing", "VexaMCUFlashXML/VexaB103.xml", {}, "Init Flash Architecture failed!", "no such file"},
        {"layout truncated", "VexaMCUFlashXML/VexaB103.xml", layout.left(layout.indexOf("<Region") + 20),
         "Init Flash Architecture failed!", "VexaB103.xml: not well-formed XML"},
        {"layout not XML", "VexaMCUFlashXML/VexaB103.xml", "64 pages of 1 KB", "Init Flash Architecture failed!",
         "VexaB103.xml"},
        {"page size 0", "VexaMCUFlashXML/VexaB103.xml",
         edited(R"(<Region startIndex="0" endIndex="63" startAddress="0x08000000" endAddress="0x0800FFFF" pageSize="0")"),
         "Init Flash Architecture failed!", "page size 0"},
        {"indexes past the end", "VexaMCUFlashXML/VexaB103.xml",
         edited(R"(<Region startIndex="0" endIndex="64" startAddress="0x08000000" endAddress="0x080103FF" pageSize="1024")"),
         "Init Flash Architecture failed!", "past the layout's 64 pages"},
        {"reversed addresses", "VexaMCUFlashXML/VexaB103.xml",
         edited(R"(<Region startIndex="0" endIndex="63" startAddress="0x0800FFFF" endAddress="0x08000000" pageSize="1024")"),
         "Init Flash Architecture failed!", "ends (0x08000000) before it starts"},
        {"end address that disagrees with the pages", "VexaMCUFlashXML/VexaB103.xml",
         edited(R"(<Region startIndex="0" endIndex="63" startAddress="0x08000000" endAddress="0x0801FFFF" pageSize="1024")"),
         "Init Flash Architecture failed!", "do not end at 0x0801ffff"},
        {"no layout for the chip's size", "VexaMCUFlashXML/VexaB103.xml",
         QByteArray(layout).replace(R"(Size="64")", R"(Size="32")"), "Init Flash Architecture failed!",
         "has no layout for 64 KB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        QTemporaryDir data;
        ASSERT_TRUE(copyTree(QStringLiteral(VEXA_TEST_DATA_DIR), data.path()));
        const QString file = data.filePath(QString::fromLatin1(c.file));
        if (c.content.isEmpty()) {
            ASSERT_TRUE(QFile::remove(file));
        } else {
            QFile f(file);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(c.content);
        }
        DataRoot root(data.path());
        const std::vector<uint8_t> before = flash();

        EXPECT_FALSE(connectChip());
        ASSERT_TRUE(waitFor([&] { return !page->isRunning() && !SerialPort::isHeld(port()); }));
        ASSERT_EQ(prompts.messages.size(), 1u) << prompts.texts().join('|').toStdString();
        const QString shown = prompts.texts().first();
        EXPECT_EQ(shown.section(QLatin1Char('\n'), 0, 0), QString::fromLatin1(c.message));
        EXPECT_TRUE(shown.section(QLatin1Char('\n'), 1).contains(QString::fromLatin1(c.cause)))
            << shown.toStdString();
        expectDisconnected();
        EXPECT_TRUE(flash() == before) << "the chip was written";
    }
}

// A chip database that cannot be read is named with its fault when the page
// starts; the page starts disconnected.
TEST_F(SingleFailures, LyingChipDatabaseIsNamedAtStart)
{
    QTemporaryDir data;
    ASSERT_TRUE(copyTree(QStringLiteral(VEXA_TEST_DATA_DIR), data.path()));
    {
        QFile f(data.filePath("VexaMCUDatabase.xml"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("<VexaMCUDatabase version=\"1\">\n  <Series code=\"4\" name=\"x\">\n    <MCU PartNo=\"A\" ID=\"zz\"/>\n"
                "  </Series>\n</VexaMCUDatabase>\n");
    }
    page.reset();
    prompts.messages.clear();
    {
        DataRoot root(data.path());
        page = std::make_unique<Marrow_TabDlg>();
    }
    ASSERT_EQ(prompts.messages.size(), 1u);
    const QString shown = prompts.texts().first();
    EXPECT_EQ(shown.section(QLatin1Char('\n'), 0, 0), QStringLiteral("VexaMCU initial failed!"));
    EXPECT_TRUE(shown.contains(QStringLiteral("VexaMCUDatabase.xml"))) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QStringLiteral("line 3"))) << shown.toStdString();
    expectDisconnected();
}

// The port cannot be had: the message says why, and nothing stays locked.
TEST_F(SingleFailures, PortFailuresNameTheirCause)
{
    const struct Case {
        const char* name;
        bool holdPort;
        bool missing;
        const char* cause;
    } cases[] = {
        {"no such port", false, true, "no-such-port: no such port"},
        {"port in use by another program", true, false, ": the port is in use by another program"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prompts.messages.clear();
        SerialPort other;  // another program's hold on the port
        if (c.holdPort) {
            ASSERT_TRUE(other.open(port(), 115200, 8, 2, 1.0));
        }
        choosePort(c.missing ? dir.filePath("no-such-port") : port());
        child<QAbstractButton>("Btn_Connect")->click();
        ASSERT_TRUE(waitFor([&] { return !page->isRunning() && !prompts.messages.empty(); }));
        const QString shown = prompts.texts().first();
        EXPECT_EQ(shown.section(QLatin1Char('\n'), 0, 0), QStringLiteral("Connect Failed, Please check your interface"));
        EXPECT_TRUE(shown.section(QLatin1Char('\n'), 1).endsWith(QString::fromLatin1(c.cause))) << shown.toStdString();
        other.close();
        ASSERT_TRUE(waitFor([&] { return !page->isRunning(); }));
        expectDisconnected();
    }
}

TEST_F(SingleFailures, PortWithoutPermissionSaysSo)
{
    const QString fake = dir.filePath("locked-port");
    QFile f(fake);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    ASSERT_TRUE(QFile::setPermissions(fake, QFileDevice::Permissions()));
    // Root opens any file: the connect runs as another user, who must reach the folder.
    ASSERT_TRUE(QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                      QFileDevice::ExeOwner | QFileDevice::ExeOther));
    choosePort(fake);
    {
        WithoutRoot user;
        child<QAbstractButton>("Btn_Connect")->click();
        ASSERT_TRUE(waitFor([&] { return !page->isRunning() && !prompts.messages.empty(); }));
    }
    EXPECT_TRUE(prompts.texts().first().endsWith(QStringLiteral(": permission denied")))
        << prompts.texts().first().toStdString();
}

// The chip dies during an operation: the page ends on the failure's stage
// text and a red bar, never "Finish" or a stage that looks still running;
// an upload leaves the file that was there as it was.
TEST_F(SingleFailures, OperationOnADeadChipEndsFailed)
{
    const struct Case {
        const char* name;
        const char* button;
        const char* message;
    } cases[] = {
        {"upload", "Btn_Upload", "Failed to read all pages data!"},
        {"erase", "Btn_Erase", "Failed to perform full chip erase!"},
        {"download", "Btn_Download", "Failed to perform necessary erase!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        ASSERT_TRUE(connectChip()) << prompts.texts().join('|').toStdString();
        const QString target = dir.filePath("upload.bin");
        const QString image = dir.filePath("app.bin");
        {
            QFile old(target);
            ASSERT_TRUE(old.open(QIODevice::WriteOnly));
            old.write("old contents");
            QFile app(image);
            ASSERT_TRUE(app.open(QIODevice::WriteOnly));
            app.write(QByteArray(3000, '\x42'));
        }
        prompts.files = QStringList{target, image};
        child<QAbstractButton>("Btn_UploadBrowse")->click();
        child<QAbstractButton>("Btn_DownloadBrowse")->click();
        silenceChip();
        child<QAbstractButton>(c.button)->click();
        ASSERT_TRUE(waitFor([&] { return !page->isRunning() && !page->progressTimerActive(); }));
        ASSERT_EQ(prompts.messages.size(), 1u) << prompts.texts().join('|').toStdString();
        EXPECT_EQ(prompts.texts().first(), QString::fromLatin1(c.message));
        EXPECT_EQ(text("label_Progress"), QStringLiteral("Failed"));
        EXPECT_TRUE(child<QProgressBar>("progressBar")->styleSheet().contains("165, 4, 20"));
        QFile kept(target);
        ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
        EXPECT_EQ(kept.readAll(), QByteArray("old contents"));
    }
}

// A HEX file that cannot be read: the message names the line and the fault,
// both when it is chosen and when it is downloaded anyway, and the chip is
// left as it was.
TEST_F(SingleFailures, BadHexFileNamesLineAndFault)
{
    ASSERT_TRUE(connectChip()) << prompts.texts().join('|').toStdString();
    const QString hex = dir.filePath("bad.hex");
    {
        QFile f(hex);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(":020000040800F2\r\n:10000000000102030405060708090A0B0C0D0E0F00\r\n:00000001FF\r\n");
    }
    const std::vector<uint8_t> before = flash();
    child<QLineEdit>("Edit_DLStartAddr")->setText("08000400");
    prompts.files = QStringList{hex};
    child<QAbstractButton>("Btn_DownloadBrowse")->click();
    ASSERT_EQ(prompts.messages.size(), 1u);
    EXPECT_EQ(prompts.texts().at(0), QStringLiteral("Parse hex failed!\n%1: Line 2 has a wrong checksum.").arg(hex));
    EXPECT_EQ(child<QLineEdit>("Edit_DLStartAddr")->text(), QStringLiteral("08000400"));

    child<QAbstractButton>("Btn_Download")->click();
    ASSERT_TRUE(waitFor([&] { return !page->isRunning() && !page->progressTimerActive(); }));
    ASSERT_EQ(prompts.messages.size(), 2u);
    EXPECT_EQ(prompts.texts().at(1), QStringLiteral("Parse hex failed!\nLine 2 has a wrong checksum."));
    EXPECT_EQ(text("label_Progress"), QStringLiteral("Failed"));
    EXPECT_TRUE(flash() == before);
    EXPECT_TRUE(page->isConnected());
}

// A start address that is not hexadecimal cannot be typed.
TEST_F(SingleFailures, StartAddressTakesOnlyHexadecimal)
{
    auto* edit = child<QLineEdit>("Edit_DLStartAddr");
    edit->clear();
    QTest::keyClicks(edit, "08zx00g1F");
    EXPECT_EQ(edit->text(), QStringLiteral("08001F"));
    edit->clear();
    QTest::keyClicks(edit, "0x123456789");
    EXPECT_EQ(edit->text(), QStringLiteral("0x12345678"));
}

// After a download that jumped to the application the chip no longer answers
// its boot loader: the page shows it disconnected, with the download's end.
TEST_F(SingleFailures, DownloadThatJumpsEndsDisconnected)
{
    ASSERT_TRUE(connectChip()) << prompts.texts().join('|').toStdString();
    const QString image = dir.filePath("app.bin");
    {
        QFile f(image);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(1500, '\x42'));
    }
    prompts.files = QStringList{image};
    child<QAbstractButton>("Btn_DownloadBrowse")->click();
    child<QAbstractButton>("CheckBox_JumpToRun")->setChecked(true);
    child<QAbstractButton>("Btn_Download")->click();
    ASSERT_TRUE(waitFor([&] {
        return !page->isRunning() && text("Btn_Connect") == QLatin1String("Connect") && !SerialPort::isHeld(port());
    }));
    EXPECT_TRUE(prompts.messages.empty()) << prompts.texts().join('|').toStdString();
    EXPECT_TRUE(bootLoader->hasJumped());
    EXPECT_EQ(text("label_Progress"), QStringLiteral("Finish"));
    expectDisconnected();
    EXPECT_EQ(chip->peek(kFlash, 1500), std::vector<uint8_t>(1500, 0x42));

    // The next connect starts afresh; no operation waits for a time-out first.
    bootLoader->reset(true);
    prompts.messages.clear();
    EXPECT_TRUE(connectChip()) << prompts.texts().join('|').toStdString();
}

// Leaving IAP without a connection is refused; connected, the chip jumps to
// the address shown and the page is disconnected at once.
TEST_F(SingleFailures, LeaveIapJumpsAndDisconnects)
{
    ASSERT_TRUE(QMetaObject::invokeMethod(page.get(), "OnBtnLeaveIAPClicked"));
    EXPECT_EQ(prompts.texts(), QStringList({"Please Connect first."}));
    prompts.messages.clear();

    ASSERT_TRUE(connectChip()) << prompts.texts().join('|').toStdString();
    child<QLineEdit>("Edit_DLStartAddr")->setText("08000000");
    ASSERT_TRUE(QMetaObject::invokeMethod(page.get(), "OnBtnLeaveIAPClicked"));
    EXPECT_EQ(text("Btn_Connect"), QStringLiteral("Connect"));
    EXPECT_FALSE(page->isConnected());
    ASSERT_TRUE(waitFor([&] { return !SerialPort::isHeld(port()); }));
    EXPECT_TRUE(bootLoader->hasJumped());
    EXPECT_TRUE(prompts.messages.empty()) << prompts.texts().join('|').toStdString();
    expectDisconnected();
}

} // namespace
