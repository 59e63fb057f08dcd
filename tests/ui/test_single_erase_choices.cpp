// The single-device page offers a series' special erases only over links
// that carry them: a choice the link would refuse is not shown at all.
#include "SinglePageFixture.h"

#include <QComboBox>

namespace {

using testsupport::SinglePageTest;

} // namespace

TEST_F(SinglePageTest, SpecialEraseChoicesFollowTheLink)
{
    struct Row {
        const char* interface;
        const char* bootLoader;
        int series;
        const char* choice;
        bool shown;
    };
    const std::vector<Row> rows = {
        {"COM", "UART", 28, "RB_EraseBank1", true},
        {"COM", "I2C", 28, "RB_EraseBank1", true},
        {"Qz ISP Bridge", "CAN", 28, "RB_EraseBank1", false},
        {"Qz ISP Bridge", "LIN", 28, "RB_EraseBank0", false},
        {"Qz ISP Bridge", "SPI", 28, "RB_EraseBank1", true},
        {"COM", "I2C", 38, "RB_EraseAllRRAM", false},
        {"USB", "DFU", 38, "RB_EraseAllRRAM", true},
        {"USB", "HID IAP", 38, "RB_EraseAllFlash", false},
        {"USB", "DFU", 41, "RB_EraseAllDFlash", false},
        {"COM", "UART", 41, "RB_EraseAllDFlash", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.bootLoader) + " " + row.choice);
        child<QComboBox>("ComboBox_Interface")->setCurrentText(row.interface);
        child<QComboBox>("ComboBox_BootLoader")->setCurrentText(row.bootLoader);
        ASSERT_EQ(child<QComboBox>("ComboBox_BootLoader")->currentText(), QString(row.bootLoader));
        connectChip(row.series);
        page->On0perationComplete(9, 3, true, "");  // the part is in place
        EXPECT_EQ(!child<QWidget>(row.choice)->isHidden(), row.shown);
        click("Btn_Connect");
        page->On0perationComplete(2, 2, true, "");
    }
}

namespace {

// The erase, download-erase, upload and jump choices as the page shows them.
QStringList choicesShown(const Marrow_TabDlg& page)
{
    return testsupport::checkedButtons(&page, {"RB_EEraseAll", "RB_EraseSelected", "RB_EraseAll", "RB_NecessaryErase",
                                               "RB_NoErase", "RB_UploadFull", "RB_UploadSelected",
                                               "CheckBox_JumpToRun"});
}

} // namespace

// A link whose layout forces its own choices (HID IAP: selected pages;
// DFU IAP Ex: selected upload, no jump) does not leave them behind: the link
// returned to shows the choices the user had on it, a link not yet visited
// the user's last free ones, and the upload goes out as shown.
TEST_F(SinglePageTest, LeavingALinkGivesBackTheChoicesOfTheLinkReturnedTo)
{
    const auto choose = [this](const char* interface, const char* bootLoader) {
        child<QComboBox>("ComboBox_Interface")->setCurrentText(QString::fromLatin1(interface));
        child<QComboBox>("ComboBox_BootLoader")->setCurrentText(QString::fromLatin1(bootLoader));
        ASSERT_EQ(child<QComboBox>("ComboBox_BootLoader")->currentText(), QString::fromLatin1(bootLoader));
    };
    choose("COM", "UART");
    child<QAbstractButton>("RB_NoErase")->setChecked(true);
    child<QAbstractButton>("CheckBox_JumpToRun")->setChecked(true);
    const QStringList uart{"RB_EEraseAll", "RB_NoErase", "RB_UploadFull", "CheckBox_JumpToRun"};
    ASSERT_EQ(choicesShown(*page), uart);

    struct Visit {
        const char* interface;
        const char* bootLoader;
        QStringList shown;  // while there
    };
    const Visit visits[] = {
        {"USB", "HID IAP", {"RB_EraseSelected", "RB_NoErase", "RB_UploadSelected", "CheckBox_JumpToRun"}},
        {"USB", "DFU IAP Ex", {"RB_EEraseAll", "RB_NoErase", "RB_UploadSelected"}},
        {"Qz ISP Bridge", "CAN", uart},
    };
    for (const Visit& v : visits) {
        SCOPED_TRACE(v.bootLoader);
        choose(v.interface, v.bootLoader);
        EXPECT_EQ(choicesShown(*page), v.shown);
        choose("COM", "UART");
        EXPECT_EQ(choicesShown(*page), uart);
    }

    // From HID IAP straight to a USB link not yet visited: the free choices.
    choose("USB", "HID IAP");
    child<QAbstractButton>("RB_NecessaryErase")->setChecked(true);  // HID IAP's own
    choose("USB", "DFU");
    EXPECT_EQ(choicesShown(*page), uart);
    choose("USB", "HID IAP");
    EXPECT_EQ(choicesShown(*page),
              QStringList({"RB_EraseSelected", "RB_NecessaryErase", "RB_UploadSelected", "CheckBox_JumpToRun"}));
    choose("COM", "UART");
    EXPECT_EQ(choicesShown(*page), uart);

    // The upload goes out as the full chip shown, without a word about pages.
    connectChip(4);
    prompts.messages.clear();
    prompts.files = QStringList{dir.filePath("upload.bin")};
    click("Btn_UploadBrowse");
    click("Btn_Upload");
    EXPECT_TRUE(prompts.messages.empty()) << prompts.texts().join('|').toStdString();
    ASSERT_EQ(count("upload"), 1);
    EXPECT_EQ(last("upload")->params.getValue(QStringLiteral("UploadMode"), QString()), QStringLiteral("FullChipUpload"));
}
