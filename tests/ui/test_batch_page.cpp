// The batch page's form, settings and the checks made at Start.
#include "BatchFixture.h"
#include "chip/VexaMCU.h"
#include "link/COMInterface.h"
#include "platform/DataPath.h"

#include <QHeaderView>
#include <QSettings>
#include <QTableWidget>
#include <QGroupBox>

namespace {

using namespace batchtest;

// An Intel HEX text of one data record of 4 bytes at base + offset.
QByteArray hexText(uint16_t upper, uint16_t offset)
{
    // Builds one line from its length, address, type and data, keeping a running byte sum for the
    // checksum at its end.
    auto record = [](uint8_t n, uint16_t address, uint8_t type, std::vector<uint8_t> data) {
        QByteArray line = ":";
        uint8_t sum = uint8_t(n + (address >> 8) + (address & 0xFF) + type);
        line += QByteArray::number(n, 16).rightJustified(2, '0');
        line += QByteArray::number(address, 16).rightJustified(4, '0');
        line += QByteArray::number(type, 16).rightJustified(2, '0');
        for (uint8_t b : data) {
            line += QByteArray::number(b, 16).rightJustified(2, '0');
            sum = uint8_t(sum + b);
        }
        // The checksum brings the sum of all bytes in the line to zero modulo 256. For upper
        // 0x0800 the first record sums to 2 + 4 + 8 = 0x0E, giving 0xF2. A sum of 0 gives 0x100,
        // which the cast cuts to 0 so that the field stays two digits wide.
        line += QByteArray::number(uint8_t(0x100 - sum) & 0xFF, 16).rightJustified(2, '0');
        return line.toUpper() + "\r\n";
    };
    // The type 4 record supplies the upper 16 address bits, so 0x0800 and offset 0x4000 place the
    // data at 0x08004000. It has to come before the data record it applies to; the type 1 record
    // ends the file.
    return record(2, 0, 4, {uint8_t(upper >> 8), uint8_t(upper & 0xFF)}) +
           record(4, offset, 0, {0x11, 0x22, 0x33, 0x44}) + record(0, 0, 1, {});
}

// These are the values with no settings saved yet. The entry counts are literal, so adding a baud
// rate or a boot option to the form means changing them here.
TEST_F(BatchFixture, FormDefaults)
{
    EXPECT_EQ(page->objectName(), QStringLiteral("Skylark_TabDlg"));
    EXPECT_EQ(child<QLineEdit>("EditAddress")->text(), QStringLiteral("08000000"));
    EXPECT_EQ(child<QLineEdit>("EditLength")->text(), QStringLiteral("00"));
    EXPECT_EQ(child<QComboBox>("ComboBox_BaudRate")->currentText(), QStringLiteral("57600"));
    EXPECT_EQ(child<QComboBox>("ComboBox_Parity")->currentText(), QStringLiteral("EVEN"));
    EXPECT_EQ(child<QComboBox>("ComboBox_BaudRate_Xmodem")->currentText(), QStringLiteral("921600"));
    EXPECT_EQ(child<QComboBox>("ComboBox_BaudRate_Xmodem")->count(), 20);
    EXPECT_EQ(child<QComboBox>("coBoxBootOption")->count(), 13);
    EXPECT_TRUE(child<QRadioButton>("rbNecessaryErase")->isChecked());
    EXPECT_FALSE(child<QGroupBox>("gBoxDAPLinkConfig")->isEnabled());
    // Index -1 means nothing is chosen, although the list does have an empty entry at 0.
    EXPECT_EQ(child<QComboBox>("coBoxPartNum")->currentIndex(), -1);
    EXPECT_EQ(child<QComboBox>("coBoxPartNum")->itemText(0), QString());
    EXPECT_EQ(buttonText(), QStringLiteral("Skylark"));
    auto* table = child<QTableWidget>("tableWidget");
    EXPECT_EQ(table->columnCount(), 4);
    EXPECT_EQ(table->horizontalHeaderItem(3)->text(), QStringLiteral("Remarks"));
    EXPECT_EQ(page->passCount(), 0);
}

TEST_F(BatchFixture, LoaderNamesOfTheFolderAndItsSubfolders)
{
    QDir(dir.path()).mkpath("xm/sub");
    writeText("x", "xm/b.bin");
    writeText("x", "xm/A.bin");
    writeText("x", "xm/sub/c.v2.bin");
    writeText("x", "xm/.hidden.bin");
    // Names come back sorted and without their folder, and only the final ".bin" is cut off, so
    // "sub/c.v2.bin" becomes "c.v2".
    EXPECT_EQ(Skylark_TabDlg::loaderNames(dir.filePath("xm")),
              (QStringList{".hidden", "A", "b", "c.v2"}));
    // A folder that does not exist gives an empty list, not an error.
    EXPECT_EQ(Skylark_TabDlg::loaderNames(dir.filePath("none")), QStringList());
}

TEST_F(BatchFixture, StartRefusesBadInputWithItsNotice)
{
    const QString bin = writeImage(randomImage(64, 1));
    const QString badHex = writeText(":10000000ZZ\r\n", "bad.hex");
    struct Case {
        const char* what;
        QString file;
        QString address;
        bool xmodem;
        QString length;
        QString expected;
    };
    // Each row spoils one input and keeps the ones checked before it valid, so the notice can only
    // come from that input. The unaligned address 0x08000800 lies 2 KB past a 4 KB boundary, while
    // the length row uses 0x08001000 to get past that check.
    const std::vector<Case> cases = {
        {"no file", "", "08000000", false, "00", "Please select download file!"},
        {"missing file", dir.filePath("nothing.bin"), "08000000", false, "00", "File does not exist!"},
        {"no address", bin, "", false, "00", "Please fill in the code start address!"},
        {"address not hexadecimal", bin, "08G00000", false, "00",
         "The code start address must be a hexadecimal number of at most 8 digits!"},
        {"unreadable HEX file", badHex, "08000000", false, "00", "The HEX file cannot be read"},
        {"xmodem unaligned", bin, "08000800", true, "00", "Address MUST be 4KB aligned!"},
        {"xmodem length not digits", bin, "08001000", true, "1A", "Length must be num!"},
    };
    for (const Case& c : cases) {
        // Cleared for each case so that the count below covers this click alone.
        prompts.messages.clear();
        setFile(c.file);
        child<QLineEdit>("EditAddress")->setText(c.address);
        check("ckBoxEnableDAPLinkConfig", c.xmodem);
        // Every field is set in each round, including those the case does not care about, so
        // nothing carries over from the case before.
        child<QLineEdit>("EditLength")->setText(c.length);
        clickStart();
        // Exactly one box: the checks stop at the first problem instead of listing them all.
        ASSERT_EQ(prompts.messages.size(), 1u) << c.what;
        // Only the beginning is compared, because the notice for a HEX file may go on to say what
        // is wrong with it.
        EXPECT_TRUE(prompts.messages[0].text.startsWith(c.expected)) << c.what << ": " << prompts.messages[0].text.toStdString();
        EXPECT_EQ(prompts.messages[0].title, QStringLiteral("Tips"));
        EXPECT_EQ(buttonText(), QStringLiteral("Skylark")) << c.what;
        EXPECT_FALSE(page->isRunning()) << c.what;
    }
}

TEST_F(BatchFixture, AddressesFromTheTopHalfAreKeptAndLengthIsHexadecimal)
{
    setFile(writeImage(randomImage(64, 1)));
    // Above 0x7FFFFFFF, so a conversion through a signed 32-bit number would lose it. It is also a
    // multiple of 0x1000, as the xmodem option requires.
    child<QLineEdit>("EditAddress")->setText("90001000");
    check("ckBoxEnableDAPLinkConfig", true);
    // Only decimal digits are accepted in this field, yet they are read as hexadecimal: "10" means
    // 16 bytes.
    child<QLineEdit>("EditLength")->setText("10");
    clickStart();
    ASSERT_EQ(buttonText(), QStringLiteral("Stop")) << prompts.texts().join("|").toStdString();
    EXPECT_EQ(page->startAddress(), 0x90001000u);
    EXPECT_EQ(page->xmodemLength(), 16u);
    EXPECT_TRUE(page->loaderPath().endsWith(".bin"));
    clickStart();
}

TEST_F(BatchFixture, LoaderFileMissingEmptyOrTooLargeIsRefused)
{
    // The page's loader folder is the data root's "xmodem".
    QTemporaryDir root;
    QDir(root.path()).mkpath("xmodem");
    auto put = [&](const char* name, qint64 size) {
        QFile f(root.filePath(QStringLiteral("xmodem/%1.bin").arg(name)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(int(size), char(0x5A)));
    };
    put("empty", 0);
    // One byte over the limit, the smallest size that must be refused.
    put("huge", Skylark_TabDlg::kMaxLoaderBytes + 1);
    put("fine", 1024);
    // The page reads the chip database from there too, and fails to: the
    // guard reads the shipped one again.
    const testdata::DataRoot data(root.path());
    // The fixture's own page was built with the earlier data root, so a new one is needed to list
    // the three files made here.
    page = std::make_unique<Skylark_TabDlg>();
    setFile(writeImage(randomImage(64, 1)));
    check("ckBoxEnableDAPLinkConfig", true);
    auto* loaders = child<QComboBox>("coBoxUartBL");
    ASSERT_EQ(loaders->count(), 3);
    const std::vector<std::pair<QString, QString>> cases = {
        {"empty", "Xmodem File is empty!"},
        {"huge", "Xmodem File is too large for the chip's SRAM!"},
    };
    // The same page serves both cases: a refused Start leaves it stopped, so the next click is a
    // start again and not a stop.
    for (const auto& c : cases) {
        prompts.messages.clear();
        loaders->setCurrentText(c.first);
        clickStart();
        ASSERT_EQ(prompts.texts(), QStringList{c.second}) << c.first.toStdString();
        EXPECT_FALSE(page->isRunning());
    }
    // Deleted after the list was filled, so the name can still be chosen and the missing file is
    // only noticed at Start.
    QFile::remove(root.filePath("xmodem/fine.bin"));
    prompts.messages.clear();
    loaders->setCurrentText("fine");
    clickStart();
    EXPECT_EQ(prompts.texts(), QStringList{"Xmodem File does not exist!"});
    EXPECT_FALSE(page->isRunning());
}

TEST_F(BatchFixture, HexFileAddressQuestionAndTheAddressUsed)
{
    // Data 0x4000 above the field's address.
    const QString hex = writeText(hexText(0x0800, 0x4000), "app.hex");
    for (bool yes : {true, false}) {
        // Takes the message and file handlers over from the fixture's prompts, so this round's
        // boxes are recorded in the local object.
        testsupport::ScopedPrompts answers(yes);
        QFile::remove(dir.filePath("ConfigInfo.ini"));  // the last Start saved the address
        // Each answer needs a fresh page, because a Yes leaves the address field changed and
        // locked.
        page = std::make_unique<Skylark_TabDlg>();
        answers.files << hex;
        child<QAbstractButton>("btnBrowse")->click();
        ASSERT_EQ(answers.texts(),
                  QStringList{"Start address conflict, whether to use the start address in the hex file?"});
        auto* address = child<QLineEdit>("EditAddress");
        // The file's data starts at 0x08004000. Yes puts that into the field, while No keeps the
        // default 08000000.
        EXPECT_EQ(address->text(), yes ? QStringLiteral("08004000") : QStringLiteral("08000000"));
        // After Yes the address belongs to the file and cannot be edited; after No it remains the
        // user's.
        EXPECT_EQ(address->isEnabled(), !yes);
        clickStart();
        ASSERT_EQ(buttonText(), QStringLiteral("Stop"));
        // The address the box shows is the one used.
        EXPECT_EQ(page->startAddress(), yes ? 0x08004000u : 0x08000000u) << "answer " << yes;
        // Stops the run before the next round replaces the page.
        clickStart();
    }
    // A .bin file chosen afterwards frees the field again.
    testsupport::ScopedPrompts answers(true);
    answers.files << writeImage(randomImage(16, 1));
    child<QAbstractButton>("btnBrowse")->click();
    EXPECT_TRUE(child<QLineEdit>("EditAddress")->isEnabled());
}

TEST_F(BatchFixture, SettingsWrittenAtStartAndReadBack)
{
    {
        // The inner block ends this object's life before the page is built, which makes sure the
        // values are in the file by then.
        QSettings ini(dir.filePath("ConfigInfo.ini"), QSettings::IniFormat);
        ini.beginGroup("SUPERBATCH");
        // The erase choice is stored as a number: "2" selects no erase here, and "0" is what erase
        // all is saved as further down.
        ini.setValue("EraseNum", "2");
        ini.setValue("EnableDAPLink", "1");
        ini.setValue("BaudRate", "115200");
        ini.setValue("StartAddr", "08002000");
        ini.setValue("Verify", "1");
    }
    page = std::make_unique<Skylark_TabDlg>();
    EXPECT_TRUE(child<QRadioButton>("rbNoErase")->isChecked());
    EXPECT_TRUE(child<QCheckBox>("ckBoxEnableDAPLinkConfig")->isChecked());
    EXPECT_TRUE(child<QGroupBox>("gBoxDAPLinkConfig")->isEnabled());
    // The two groups exclude each other: with the xmodem option on, the ordinary port settings are
    // greyed out.
    EXPECT_FALSE(child<QGroupBox>("gBoxPortSettings")->isEnabled());
    EXPECT_EQ(child<QComboBox>("ComboBox_BaudRate")->currentText(), QStringLiteral("115200"));
    EXPECT_EQ(child<QLineEdit>("EditAddress")->text(), QStringLiteral("08002000"));
    EXPECT_TRUE(page->options().verify);
    EXPECT_EQ(page->options().erase, EraseChoice::Skip);

    // The second half goes the other way: the form is changed by hand, Start saves it, and the
    // file is read directly.
    check("ckBoxEnableDAPLinkConfig", false);
    check("rbEraseAll", true);
    check("ckBoxJumpToRun", true);
    setFile(writeImage(randomImage(16, 1)));
    clickStart();
    ASSERT_EQ(buttonText(), QStringLiteral("Stop")) << prompts.texts().join("|").toStdString();
    clickStart();
    QSettings ini(dir.filePath("ConfigInfo.ini"), QSettings::IniFormat);
    ini.beginGroup("SUPERBATCH");
    EXPECT_EQ(ini.value("EraseNum").toString(), QStringLiteral("0"));
    EXPECT_EQ(ini.value("EnableDAPLink").toString(), QStringLiteral("0"));
    EXPECT_EQ(ini.value("Jump").toString(), QStringLiteral("1"));
    // Not touched since it was loaded, so this shows that Start writes back loaded values
    // unchanged too.
    EXPECT_EQ(ini.value("StartAddr").toString(), QStringLiteral("08002000"));
    EXPECT_EQ(ini.value("BaudRate").toString(), QStringLiteral("115200"));
    EXPECT_EQ(ini.value("FilePath").toString(), dir.filePath("image.bin"));
}

// Every value of the settings section, set away from its default, comes
// back after a restart as it was when Start wrote it.
TEST_F(BatchFixture, EverySavedValueComesBackAfterRestart)
{
    // Looks the widgets up through the current page at each call, so the same helper reads the old
    // page and its successor. The names in the strings tell which value differs when a comparison
    // fails.
    auto snapshot = [this] {
        QStringList values;
        for (const char* name : {"ComboBox_BaudRate", "ComboBox_BaudRate_Xmodem", "ComboBox_DataBits",
                                 "ComboBox_Parity", "coBoxBootOption", "ComboBox_StopBits", "coBoxUartBL"})
            values << QStringLiteral("%1=%2").arg(name, child<QComboBox>(name)->currentText());
        for (const char* name : {"EditFilePath", "EditLength", "EditAddress"})
            values << QStringLiteral("%1=%2").arg(name, child<QLineEdit>(name)->text());
        for (const char* name : {"ckBoxDAPLink", "ckBoxEnableDAPLinkConfig", "ckBoxJumpToRun", "ckBoxReadProtection",
                                 "ckBoxSecureBoot", "ckBoxVerify", "ckBoxVerify_Xmodem", "rbEraseAll",
                                 "rbNecessaryErase", "rbNoErase"})
            values << QStringLiteral("%1=%2").arg(name).arg(child<QAbstractButton>(name)->isChecked());
        return values;
    };
    const QStringList defaults = snapshot();
    child<QComboBox>("ComboBox_BaudRate")->setCurrentText("9600");
    child<QComboBox>("ComboBox_BaudRate_Xmodem")->setCurrentText("115200");
    child<QComboBox>("ComboBox_Parity")->setCurrentText("ODD");
    child<QComboBox>("coBoxBootOption")->setCurrentIndex(5);
    child<QComboBox>("ComboBox_StopBits")->setCurrentText("2");
    auto* loaders = child<QComboBox>("coBoxUartBL");
    ASSERT_GT(loaders->count(), 1);
    // The last entry of at least two, so it cannot be the first one in the list.
    loaders->setCurrentIndex(loaders->count() - 1);
    // Xmodem is switched on below, so Start checks these two as well: 1000 has digits only, and
    // 0x08004000 is a multiple of 0x1000.
    child<QLineEdit>("EditLength")->setText("1000");
    child<QLineEdit>("EditAddress")->setText("08004000");
    setFile(writeImage(randomImage(64, 3)));
    check("ckBoxJumpToRun", true);
    check("ckBoxReadProtection", true);
    check("ckBoxSecureBoot", true);
    check("ckBoxVerify", true);
    check("ckBoxVerify_Xmodem", true);
    check("rbNoErase", true);
    // Switched on after the port settings were changed, since it disables their group.
    check("ckBoxEnableDAPLinkConfig", true);
    clickStart();
    ASSERT_EQ(buttonText(), QStringLiteral("Stop")) << prompts.texts().join("|").toStdString();
    clickStart();
    const QStringList saved = snapshot();
    // Guards the comparison below, which would also hold for a form left at its defaults.
    ASSERT_NE(saved, defaults);

    // The new page is built before the assignment deletes the old one, so it can only read what
    // Start saved, not something written on closing.
    page = std::make_unique<Skylark_TabDlg>();
    EXPECT_EQ(snapshot(), saved);
}

// Read protection locks every chip of the run: Start asks first, and No
// starts nothing.
TEST_F(BatchFixture, ReadProtectionIsConfirmedBeforeStart)
{
    setFile(writeImage(randomImage(16, 1)));
    check("ckBoxReadProtection", true);
    // No has to come first: it leaves the batch stopped, so the next click is a start. After a Yes
    // the next click would be Stop, and no question would be asked.
    for (bool yes : {false, true}) {
        prompts.messages.clear();
        prompts.answer(yes);
        clickStart();
        ASSERT_EQ(prompts.messages.size(), 1u) << prompts.texts().join("|").toStdString();
        EXPECT_EQ(prompts.messages.front().kind, UiPrompts::MessageKind::Question);
        EXPECT_TRUE(prompts.texts().first().contains(QLatin1String("read-protected")));
        EXPECT_EQ(buttonText(), yes ? QStringLiteral("Stop") : QStringLiteral("Skylark"));
    }
    // Ends the run that the Yes started, so the click further down is a start.
    clickStart();
    // Without read protection nothing is asked.
    check("ckBoxReadProtection", false);
    prompts.messages.clear();
    clickStart();
    EXPECT_TRUE(prompts.messages.empty());
    EXPECT_EQ(buttonText(), QStringLiteral("Stop"));
    clickStart();
}

TEST_F(BatchFixture, PortsFollowTheWatcherAndKeepTheirOwnLinkSettings)
{
    // The order given is the order kept: tty10 stays ahead of tty2. None of these files exist, as
    // the paths reported by the watcher are not checked.
    const QStringList ports = {dir.filePath("tty10"), dir.filePath("tty2"), dir.filePath("tty3")};
    page->onNewPortList(ports);
    EXPECT_EQ(page->knownPorts(), ports);
    // Changed after the ports were added, so the ports already listed must pick up the new rate
    // and not only later ones.
    child<QComboBox>("ComboBox_BaudRate")->setCurrentText("115200");
    for (const QString& name : ports) {
        auto* com = dynamic_cast<COMInterface*>(page->port(name)->getMcu()->blProtocol->transport);
        // The cast gives null for any other kind of transport, so this has to stop the test before
        // the pointer is used.
        ASSERT_NE(com, nullptr);
        EXPECT_EQ(com->portName(), name);
        EXPECT_EQ(com->baudRate(), 115200);
    }
    // One vanishes and comes back: its row goes to the end.
    page->onNewPortList({ports[0]});
    // The same call again has the opposite effect: the first removed the known port, and this one
    // adds it as new, behind the other two.
    page->onNewPortList({ports[0]});
    EXPECT_EQ(page->knownPorts(), (QStringList{ports[1], ports[2], ports[0]}));
    EXPECT_EQ(page->findRow(ports[0]), 2);
    EXPECT_EQ(page->findRow(ports[1].toUpper()), 0) << "rows are found ignoring case";
    // A typed path must exist.
    prompts.messages.clear();
    // Unlike the watcher's list, a path entered by hand is checked, and a refusal leaves one
    // notice.
    EXPECT_FALSE(page->addPortPath(dir.filePath("no-such-tty")));
    EXPECT_EQ(prompts.texts(), QStringList{"Port does not exist!"});
}

TEST_F(BatchFixture, UnopenablePortIsRetriedAndTellsWhy)
{
    // A regular file stands in for a port that cannot be opened as one.
    const QString fake = writeText("not a tty", "ttyFAKE");
    // Entering a path only requires that it exists, so a regular file is accepted here and fails
    // later, when it is opened.
    ASSERT_TRUE(page->addPortPath(fake));
    setFile(writeImage(randomImage(16, 1)));
    page->setHandshakePeriodMs(kRetryPeriodMs);  // every attempt fails: no need to pace them
    clickStart();
    ASSERT_TRUE(waitRemark(fake, "BootLoader Initialization fail!", 30000)) << page->remark(fake).toStdString();
    // A port that failed the handshake is free again and so can be retried, whereas one that
    // finished its download stays busy until Stop.
    EXPECT_FALSE(page->port(fake)->isBusy());
    clickStart();
}

} // namespace
