// The single-device page's saved choices, written by the page's own actions
// (a connect, a download), come back after a restart as they were.
#include "SinglePageFixture.h"
#include "ui/COM_Tab.h"

#include <QCheckBox>
#include <QFile>
#include <QRadioButton>

namespace {

using testsupport::SinglePageTest;

class SettingsRoundTrip : public SinglePageTest {
protected:
    QComboBox* comCombo(const char* name) const { return page->comPage()->findChild<QComboBox*>(name); }
    // What the page would save, as it shows it now.
    QStringList snapshot() const
    {
        QStringList values = savedChoicesShown();
        values << page->comPage()->getSettingsList();
        return values;
    }
};

// For each serial boot loader: the link settings, the interface and boot
// loader of the last connect and the download choices, then a restart.
TEST_F(SettingsRoundTrip, EverySavedValueComesBackAfterRestart)
{
    QFile portFile(dir.filePath("ttyFAKE0"));  // a typed port path that exists
    ASSERT_TRUE(portFile.open(QIODevice::WriteOnly));
    portFile.close();
    QFile image(dir.filePath("app.bin"));
    ASSERT_TRUE(image.open(QIODevice::WriteOnly));
    image.write(QByteArray(64, '\x5A'));
    image.close();

    // A first connect over another link with other settings: the restart
    // must bring back the last one's.
    child<QComboBox>("ComboBox_BootLoader")->setCurrentText("UART");
    comCombo("ComboBox_BaudRate")->setCurrentText("9600");
    connectChip();
    click("Btn_Connect");
    page->On0perationComplete(2, 2, true, QString());

    for (const char* bootLoader : {"I2C", "OSPI", "UART"}) {
        SCOPED_TRACE(bootLoader);
        child<QComboBox>("ComboBox_BootLoader")->setCurrentText(bootLoader);
        comCombo("ComboBox_PortName")->setEditText(portFile.fileName());
        comCombo("ComboBox_BaudRate")->setCurrentText("38400");
        comCombo("ComboBox_Parity")->setCurrentText("ODD");
        comCombo("ComboBox_StopBits")->setCurrentText("2");
        comCombo("ComboBox_Timeout")->setCurrentText("3");
        page->comPage()->findChild<QCheckBox*>("checkBox_OldIIC")->setChecked(QByteArray(bootLoader) == "I2C");
        connectChip(4, 64, 20, 1);
        ASSERT_EQ(text("Btn_Connect"), QStringLiteral("Disconnect"));

        prompts.files = QStringList{image.fileName()};
        click("Btn_DownloadBrowse");
        child<QAbstractButton>("RB_NoErase")->setChecked(true);
        child<QAbstractButton>("CheckBox_JumpToRun")->setChecked(true);
        child<QAbstractButton>("CheckBox_Verify")->setChecked(false);
        child<QLineEdit>("Edit_DLStartAddr")->setText("08004000");
        click("Btn_Download");
        ASSERT_EQ(count("download"), 1) << prompts.texts().join('|').toStdString();
        const QStringList saved = snapshot();

        page.reset();
        page = std::make_unique<Marrow_TabDlg>();
        EXPECT_EQ(snapshot(), saved);

        // The next round starts on a fresh page that sends nothing.
        page.reset();
        requests.clear();
        SetUp();
    }
}

} // namespace
