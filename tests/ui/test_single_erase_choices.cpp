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
