// The single-device page: construction and the restore of saved choices.
#include "TestSupport.h"
#include "operations/AppPaths.h"
#include "ui/COM_Tab.h"
#include "ui/Marrow_TabDlg.h"
#include "operations/CommunicationParams.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLineEdit>
#include <QRadioButton>
#include <QSettings>
#include <QTabWidget>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <map>
#include <memory>

namespace {

using testsupport::ScopedPrompts;

// Points both application folders at a temporary directory, leaves a hand-made "ConfigInfo.ini"
// there and checks what the single-device page shows after construction. The order matters: the
// ini is written first and build() comes second, because the saved choices are expected to be in
// the widgets as soon as the page exists. Widgets are found by object name, and the serial fields
// are read through the page's settings list. The table-driven tests remove the ini, write their
// own, build, check and destroy the page on every pass, so no case inherits keys from the one
// before. One test goes the other way and reads back what the page saved.
class SingleSettingsTest : public ::testing::Test {
protected:
    // The overrides must be in place before a page is built, or it would look for its settings
    // outside the temporary folder. A failed ASSERT here keeps the test body from running.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        AppPaths::setOverrides(dir.path(), dir.path());
    }
    void TearDown() override
    {
        // The page goes first, so whatever it does with the application paths while being
        // destroyed still meets the temporary folder.
        page.reset();
        AppPaths::setOverrides(QString(), QString());
    }

    // Writes "ConfigInfo.ini" as a user (or an older run) left it.
    void writeIni(const std::map<QString, QString>& values)
    {
        // The part of a key before the slash becomes the ini section, so "DOWNLOAD/Jump" is stored
        // as Jump under [DOWNLOAD].
        QSettings ini(dir.filePath("ConfigInfo.ini"), QSettings::IniFormat);
        for (const auto& [key, value] : values)
            ini.setValue(key, value);
        // The values have to be on disk before build() is called.
        ini.sync();
    }

    // The assignment constructs the new page before it destroys an old one. Callers that build
    // repeatedly therefore reset page themselves, so that two pages do not share the ini.
    Marrow_TabDlg& build()
    {
        page = std::make_unique<Marrow_TabDlg>();
        return *page;
    }

    // Gives null when the page has no child of that name and type. combo() and checked()
    // dereference the result directly, so a name passed to them must exist.
    template <typename T>
    T* child(const char* name) const
    {
        return page->findChild<T*>(QString::fromLatin1(name));
    }
    QString combo(const char* name) const { return child<QComboBox>(name)->currentText(); }
    // Looking the widget up as QAbstractButton lets the same helper serve radio buttons and check
    // boxes.
    bool checked(const char* name) const { return child<QAbstractButton>(name)->isChecked(); }

    // Declared before page, so the folder is removed after the page is gone.
    QTemporaryDir dir;
    std::unique_ptr<Marrow_TabDlg> page;
    // Constructed with the fixture and therefore in place before build(), which lets a test see
    // messages raised by the page's constructor.
    ScopedPrompts prompts;
};

// No ini is written, so the values come from the page itself. The page is not shown either, which
// is why hidden widgets are told by isHidden(): isVisible() would be false for every child of an
// unshown page.
TEST_F(SingleSettingsTest, FreshStartShowsTheDefaults)
{
    build();
    EXPECT_TRUE(prompts.messages.empty()) << prompts.texts().join('|').toStdString();
    EXPECT_EQ(combo("ComboBox_Interface"), QStringLiteral("COM"));
    EXPECT_EQ(combo("ComboBox_BootLoader"), QStringLiteral("UART"));
    auto* tabs = child<QTabWidget>("tabWidget");
    EXPECT_EQ(tabs->tabText(0), QStringLiteral("Flash"));
    EXPECT_EQ(tabs->currentIndex(), 0);
    EXPECT_EQ(child<QLineEdit>("Edit_DLStartAddr")->text(), QStringLiteral("08000000"));
    EXPECT_TRUE(checked("RB_EEraseAll"));
    EXPECT_TRUE(checked("RB_NecessaryErase"));
    EXPECT_TRUE(checked("RB_UploadFull"));
    // Index -1 means that no part is selected, even though the list itself may be filled.
    EXPECT_EQ(child<QComboBox>("ComboBox_MCUPartNo")->currentIndex(), -1);
    // Only baud rate, data bits, old IIC and parity are compared; the next entry is the port,
    // which depends on the machine.
    EXPECT_EQ(page->comPage()->getSettingsList().mid(0, 4), QStringList({"57600", "8", "0", "EVEN"}));
    // Hidden until a chip says otherwise.
    for (const char* name : {"Btn_RemoveProtection", "BtnLeaveIAP", "Btn_EditOptionBytes", "Btn_EditOTP",
                             "Btn_Reset", "RB_EraseBank0", "RB_UploadFullFlash", "CheckBox_EnableAES"})
        EXPECT_TRUE(child<QWidget>(name)->isHidden()) << name;
    EXPECT_FALSE(child<QWidget>("CheckBox_Encrypt")->isEnabled());
    EXPECT_FALSE(child<QWidget>("btnSetFlash")->isEnabled());
}

// The list is compared with a sorted, duplicate-free copy of itself: B, A, A would give the copy
// A, B and fail, both for the order and for the repeat.
TEST_F(SingleSettingsTest, PartListIsSortedWithoutDuplicates)
{
    build();
    const QStringList parts = page->partNumbers();
    // An empty list would pass the comparisons below without proving anything, so the test stops
    // here.
    ASSERT_FALSE(parts.isEmpty()) << "chip database not found beside the test";
    QStringList sorted = parts;
    std::sort(sorted.begin(), sorted.end());
    // std::unique only drops neighbours that are equal, so it relies on the sort above; erase then
    // cuts off the leftover tail.
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    EXPECT_EQ(parts, sorted);
    auto* box = child<QComboBox>("ComboBox_MCUPartNo");
    // The loop below runs over parts only, so surplus entries in the box would go unnoticed
    // without this count.
    ASSERT_EQ(box->count(), parts.size());
    for (int i = 0; i < parts.size(); ++i)
        EXPECT_EQ(box->itemText(i), parts.at(i));
}

// Each case pairs ini contents with the complete state expected on the page, so a value that slips
// into a neighbouring field is caught as well.
TEST_F(SingleSettingsTest, SavedChoicesAreRestored)
{
    Marrow_TabDlg probe; // only to learn a part number of the database
    // Index 3 is read next, so at least four parts are needed.
    ASSERT_GT(probe.partNumbers().size(), 3);
    const QString part = probe.partNumbers().at(3);

    struct Case {
        const char* name;
        std::map<QString, QString> ini;
        // Expected texts of the two combo boxes, which can differ from the saved ones when the
        // page falls back.
        QString interface, bootLoader;
        const char* downloadErase; // checked radio button of the erase before download
        bool jump, verify;
        // An empty part number stands for no selection.
        QString partNo, startAddr;
    };
    // EraseNum 0 selects the full erase and 2 no erase, while an absent value, 7 or -1 leaves the
    // necessary erase. With the unknown interface the saved DFU is lost too, because the fallback
    // COM offers UART, I2C and OSPI. A start address is shown as saved, lower case or short, but
    // "zz12" (not hexadecimal) and "0800000000" (ten digits) give way to the default.
    const std::vector<Case> cases = {
        {"uart", {{"PROTOCOL/BootLoaderType", "UART"}, {"PROTOCOL/InterfaceType", "COM"}},
         "COM", "UART", "RB_NecessaryErase", false, false, "", "08000000"},
        {"i2c", {{"PROTOCOL/BootLoaderType", "I2C"}, {"PROTOCOL/InterfaceType", "COM"}},
         "COM", "I2C", "RB_NecessaryErase", false, false, "", "08000000"},
        {"ospi", {{"PROTOCOL/BootLoaderType", "OSPI"}, {"PROTOCOL/InterfaceType", "COM"}},
         "COM", "OSPI", "RB_NecessaryErase", false, false, "", "08000000"},
        {"usb", {{"PROTOCOL/BootLoaderType", "DFU"}, {"PROTOCOL/InterfaceType", "USB"}},
         "USB", "DFU", "RB_NecessaryErase", false, false, "", "08000000"},
        {"adapter", {{"PROTOCOL/BootLoaderType", "SPI"}, {"PROTOCOL/InterfaceType", "Qz ISP Bridge"}},
         "Qz ISP Bridge", "SPI", "RB_NecessaryErase", false, false, "", "08000000"},
        // An interface the program does not know falls back to the serial port.
        {"unknown interface", {{"PROTOCOL/BootLoaderType", "DFU"}, {"PROTOCOL/InterfaceType", "Bluetooth"}},
         "COM", "UART", "RB_NecessaryErase", false, false, "", "08000000"},
        {"download", {{"DOWNLOAD/EraseNum", "2"}, {"DOWNLOAD/Jump", "1"}, {"DOWNLOAD/PartNo", part},
                      {"DOWNLOAD/StartAddr", "0800abcd"}, {"DOWNLOAD/Verify", "1"}},
         "COM", "UART", "RB_NoErase", true, true, part, "0800abcd"},
        {"full erase", {{"DOWNLOAD/EraseNum", "0"}, {"DOWNLOAD/Jump", "0"}, {"DOWNLOAD/PartNo", "no such part"},
                        {"DOWNLOAD/StartAddr", "1000"}, {"DOWNLOAD/Verify", "0"}},
         "COM", "UART", "RB_EraseAll", false, false, "", "1000"},
        // Short sections: a missing key never shifts the values behind it.
        {"short download", {{"DOWNLOAD/EraseNum", "2"}, {"DOWNLOAD/PartNo", part}},
         "COM", "UART", "RB_NoErase", false, false, part, "08000000"},
        {"short protocol", {{"PROTOCOL/InterfaceType", "COM"}},
         "COM", "UART", "RB_NecessaryErase", false, false, "", "08000000"},
        {"protocol boot loader only", {{"PROTOCOL/BootLoaderType", "OSPI"}},
         "COM", "OSPI", "RB_NecessaryErase", false, false, "", "08000000"},
        // Values that are none of the page's own keep its defaults.
        {"bad download values", {{"DOWNLOAD/EraseNum", "7"}, {"DOWNLOAD/StartAddr", "zz12"}},
         "COM", "UART", "RB_NecessaryErase", false, false, "", "08000000"},
        {"address too long", {{"DOWNLOAD/EraseNum", "-1"}, {"DOWNLOAD/StartAddr", "0800000000"}},
         "COM", "UART", "RB_NecessaryErase", false, false, "", "08000000"},
        {"unknown protocol", {{"PROTOCOL/BootLoaderType", "XMODEM"}, {"PROTOCOL/InterfaceType", "COM"}},
         "COM", "UART", "RB_NecessaryErase", false, false, "", "08000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // writeIni() adds keys to an existing file, so without the removal the keys of the
        // previous case would still be there.
        QFile::remove(dir.filePath("ConfigInfo.ini"));
        writeIni(c.ini);
        build();
        EXPECT_EQ(combo("ComboBox_Interface"), c.interface);
        EXPECT_EQ(combo("ComboBox_BootLoader"), c.bootLoader);
        EXPECT_TRUE(checked(c.downloadErase));
        EXPECT_EQ(checked("CheckBox_JumpToRun"), c.jump);
        EXPECT_EQ(checked("CheckBox_Verify"), c.verify);
        EXPECT_EQ(combo("ComboBox_MCUPartNo"), c.partNo);
        EXPECT_EQ(child<QLineEdit>("Edit_DLStartAddr")->text(), c.startAddr);
        EXPECT_EQ(page->linkType(), 0) << "the link type is set by a connect, not by the restore";
        // Destroyed before the next pass touches the ini, so nothing this page may still write can
        // end up in the next case.
        page.reset();
    }
}

// Every case checks the whole list, so a default that replaces one bad field must leave the good
// ones alone: baud rate 0 with time-out 3 gives 57600 but keeps the 3.
TEST_F(SingleSettingsTest, SerialSettingsComeBackFromTheirGroup)
{
    // Settings list order: baud, data bits, old IIC, parity, port, stop bits, time-out.
    const struct {
        const char* name;
        std::map<QString, QString> ini;
        QStringList expected; // without the port name (no port is listed yet)
    } cases[] = {
        {"whole group",
         {{"COM-UART/BaudRate", "115200"}, {"COM-UART/DataBits", "8"}, {"COM-UART/OldIIC", "1"},
          {"COM-UART/Parity", "NONE"}, {"COM-UART/PortName", "ttyUSB0"}, {"COM-UART/StopBits", "2"},
          {"COM-UART/TimeOut", "10"}},
         {"115200", "8", "1", "NONE", "2", "10"}},
        // Keys missing from a hand-edited group keep the defaults: no baud rate
        // 0, no old-IIC box ticked by an absent value.
        {"group without baud rate and old IIC",
         {{"COM-UART/DataBits", "8"}, {"COM-UART/Parity", "ODD"}, {"COM-UART/StopBits", "1.5"},
          {"COM-UART/TimeOut", "2"}},
         {"57600", "8", "0", "ODD", "1.5", "2"}},
        {"port name only", {{"COM-UART/PortName", "ttyUSB0"}}, {"57600", "8", "0", "EVEN", "1", "5"}},
        {"blank values", {{"COM-UART/BaudRate", " "}, {"COM-UART/OldIIC", ""}, {"COM-UART/TimeOut", "3"}},
         {"57600", "8", "0", "EVEN", "1", "3"}},
        // Bad values from a hand-edited file fall back to the page's defaults.
        {"baud rate 0", {{"COM-UART/BaudRate", "0"}, {"COM-UART/TimeOut", "3"}}, {"57600", "8", "0", "EVEN", "1", "3"}},
        {"negative baud rate", {{"COM-UART/BaudRate", "-115200"}}, {"57600", "8", "0", "EVEN", "1", "5"}},
        {"baud rate out of range", {{"COM-UART/BaudRate", "99999999999"}}, {"57600", "8", "0", "EVEN", "1", "5"}},
        {"baud rate not a number", {{"COM-UART/BaudRate", "fast"}}, {"57600", "8", "0", "EVEN", "1", "5"}},
        {"other fields out of their lists",
         {{"COM-UART/DataBits", "9"}, {"COM-UART/OldIIC", "7"}, {"COM-UART/Parity", "MARK"},
          {"COM-UART/StopBits", "3"}, {"COM-UART/TimeOut", "-5"}},
         {"57600", "8", "0", "EVEN", "1", "5"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(dir.filePath("ConfigInfo.ini"));
        writeIni(c.ini);
        build();
        QStringList restored = page->comPage()->getSettingsList();
        // Guards the fixed positions used below; a list of another length would make removeAt(4)
        // drop the wrong field.
        ASSERT_EQ(restored.size(), 7);
        // Takes out the port name, which varies with the machine. Stop bits and time-out move up
        // to positions 4 and 5, as in the expected lists.
        restored.removeAt(4);
        EXPECT_EQ(restored, c.expected);
        // Old IIC sits at position 2, ahead of the removed entry, so its index still holds. The
        // accessor must agree with the list.
        EXPECT_EQ(page->comPage()->oldIIC(), c.expected.at(2) == QLatin1String("1") ? 1 : 0);
        page.reset();
    }
}

TEST_F(SingleSettingsTest, InterfaceChoiceRefillsTheBootLoaders)
{
    build();
    auto* boot = child<QComboBox>("ComboBox_BootLoader");
    // Moves away from the first entry, so the return to UART below can only come from the refill.
    boot->setCurrentText("OSPI");
    // Called directly, so the handler runs whether or not the combo box's own index would change.
    page->InterfaceChanged(0);
    EXPECT_EQ(boot->currentText(), QStringLiteral("UART"));
    QStringList items;
    for (int i = 0; i < boot->count(); ++i)
        items << boot->itemText(i);
    // The exact list shows that the refill replaces the entries instead of appending to them.
    EXPECT_EQ(items, QStringList({"UART", "I2C", "OSPI"}));
    page->InterfaceChanged(7); // no such interface: nothing changes
    EXPECT_EQ(boot->count(), 3);
}

// A bad baud rate is neither used nor written back: the connect record and
// the saved group carry the page's default.
TEST_F(SingleSettingsTest, BadBaudRateIsNeitherUsedNorSaved)
{
    writeIni({{"COM-UART/BaudRate", "0"}, {"COM-UART/PortName", "ttyUSB9"}});
    build();
    CommunicationParams params;
    ASSERT_TRUE(page->BuildConnectParams(params));
    // The fallback 0 differs from 57600, so a record that lacks the key fails too.
    EXPECT_EQ(params.getValue(QStringLiteral("BaudRate"), 0L), 57600L);
    // The page is gone before the file is read, so what it saves up to and including its
    // destruction is covered.
    page.reset();
    QSettings ini(dir.filePath("ConfigInfo.ini"), QSettings::IniFormat);
    EXPECT_EQ(ini.value("COM-UART/BaudRate").toString(), QStringLiteral("57600"));
}

// A device path the user typed comes back at the next start while it exists;
// one that has gone does not.
TEST_F(SingleSettingsTest, TypedPortPathComesBackWhileItExists)
{
    // An ordinary empty file stands in for the device, so the restore has to go by the existence
    // of the path, not by its being a serial port.
    const QString present = dir.filePath("ttyFAKE0");
    {
        // The inner scope closes the file before a page is built.
        QFile f(present);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    const struct {
        const char* name;
        QString saved;
        bool restored;
    } cases[] = {
        {"existing path", present, true},
        {"path that has gone", dir.filePath("ttyGONE0"), false},
        {"relative name not listed", QStringLiteral("ttyNOTLISTED"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(dir.filePath("ConfigInfo.ini"));
        writeIni({{"COM-UART/PortName", c.saved}});
        build();
        // Position 4 of the settings list is the port name.
        const QString shown = page->comPage()->getSettingsList().at(4);
        // Compares two truth values: for the cases that are not restored, any other text passes,
        // since the machine decides which port is shown instead.
        EXPECT_EQ(shown == c.saved, c.restored) << shown.toStdString();
        page.reset();
    }
}

} // namespace
