// The single-device page with the "I2C" boot loader on the COM interface,
// against a simulated serial-to-I2C bridge with a chip behind it: the real
// service, serial executor, I2C protocol and bridge link, driven through the
// page's own controls. The "Old IIC protocol" box picks the bridge's frame form.
#include "SimParts.h"
#include "TestSupport.h"
#include "chip/VexaMCU.h"
#include "operations/AppPaths.h"
#include "operations/StatusGlobals.h"
#include "platform/Sleep.h"
#include "protocol/ProtocolGlobals.h"
#include "tools/simchip/SimI2CBridge.h"
#include "tools/simchip/SimTarget.h"
#include "ui/COM_Tab.h"
#include "ui/Marrow_TabDlg.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>

namespace {

using testsupport::ScopedPrompts;
using testsupport::waitFor;

// The parameter goes to the bridge in SetUp and to the page's box in the test, so both ends agree
// on the frame form in either run: false for two-byte lengths, true for single-byte ones.
class SingleI2C : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        AppPaths::setOverrides(dir.path(), dir.filePath("cfg"));
        // An empty hook takes the place of the real wait, so pauses that go through Sleep cost the
        // test no time.
        Sleep::setHook([](int) {});
        SimChipConfig cfg = testsupport::b103Config();
        cfg.bootLoaderVersion = 0x31;
        chip = std::make_unique<SimTarget>(cfg);
        bridge = std::make_unique<SimI2CBridge>(*chip);
        bridge->setSingleByteLength(GetParam());
        std::string error;
        ASSERT_TRUE(bridge->start(&error)) << error;
        page = std::make_unique<Marrow_TabDlg>();
    }
    void TearDown() override
    {
        // The order matters: the page may still hold the bridge's port open, and the bridge was
        // built on a reference to the chip, so each user goes before what it uses.
        page.reset();
        bridge.reset();
        chip.reset();
        Sleep::setHook({});
        AppPaths::setOverrides(QString(), QString());
        // These globals outlive the fixture. Left as they are, the next test would start with an
        // operation marked as running or with the I2C link type.
        g_OperationRunning = 0;
        g_LinkType = LinkType::UART;
    }

    template <typename T = QWidget>
    T* child(const char* name) const
    {
        return testsupport::namedChild<T>(page.get(), name);
    }
    QString text(const char* name) const { return testsupport::shownText(page.get(), name); }

    QTemporaryDir dir;
    ScopedPrompts prompts;
    std::unique_ptr<SimTarget> chip;
    std::unique_ptr<SimI2CBridge> bridge;
    std::unique_ptr<Marrow_TabDlg> page;
};

} // namespace

TEST_P(SingleI2C, ConnectAndDownloadWithVerify)
{
    auto* bootLoader = child<QComboBox>("ComboBox_BootLoader");
    ASSERT_GE(bootLoader->findText("I2C"), 0) << "the COM interface offers the I2C boot loader";
    bootLoader->setCurrentText("I2C");
    COM_Tab* com = page->comPage();
    testsupport::chooseSerialPort(com, QString::fromStdString(bridge->slavePath()), "3");
    com->findChild<QCheckBox*>("checkBox_OldIIC")->setChecked(GetParam());

    child<QAbstractButton>("Btn_Connect")->click();
    // A message box ends the wait as well, so a failed connect is reported at once with its text
    // instead of running into the timeout.
    ASSERT_TRUE(waitFor([&] { return !page->isRunning() && (page->isConnected() || !prompts.messages.empty()); }));
    ASSERT_TRUE(prompts.messages.empty()) << prompts.texts().join('|').toStdString();
    EXPECT_EQ(g_LinkType.load(), int(LinkType::I2C));
    EXPECT_EQ(text("Btn_Connect"), QStringLiteral("Disconnect"));
    EXPECT_EQ(text("Label_FlashSize"), QStringLiteral("64 KB"));
    EXPECT_EQ(child<QComboBox>("ComboBox_MCUPartNo")->currentText(), QStringLiteral("VexaB103C8T6"));

    // Byte i is the low byte of i * 13 + 5, so the image starts 5, 18, 31. The pattern repeats
    // after 256 bytes, and 1500 is no multiple of that, which leaves a last piece of 220.
    QByteArray image(1500, '\0');
    for (int i = 0; i < image.size(); ++i)
        image[i] = char((i * 13 + 5) & 0xFF);
    image[image.size() - 1] = 0x12;
    const QString path = dir.filePath("app.bin");
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(image);
    f.close();
    // The file dialog is answered from this list, so it has to be filled before Browse is clicked.
    prompts.files = QStringList{path};
    child<QAbstractButton>("Btn_DownloadBrowse")->click();
    // The field takes bare hex digits. 08001000 lies 0x1000 past 0x08000000, so data written to
    // the start of the flash instead would not match below.
    child<QLineEdit>("Edit_DLStartAddr")->setText(QStringLiteral("08001000"));
    child<QAbstractButton>("CheckBox_Verify")->setChecked(true);
    child<QAbstractButton>("Btn_Download")->click();
    // OnTimer also writes the progress label, so the test waits for the timer to stop before it
    // reads the final text.
    ASSERT_TRUE(waitFor([&] { return !page->isRunning() && !page->progressTimerActive(); }));
    EXPECT_TRUE(prompts.messages.empty()) << prompts.texts().join('|').toStdString();
    EXPECT_EQ(text("label_Progress"), QStringLiteral("Finish"));
    // Reading the simulated chip's memory directly keeps the check independent of the protocol
    // that the download and its verify went through.
    const std::vector<uint8_t> written = chip->peek(0x08001000u, size_t(image.size()));
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(written.data()), int(written.size())), image);
    // A finished download alone could hide frames that were refused and sent again; the bridge's
    // count shows whether the two ends agreed on the frame form throughout.
    EXPECT_EQ(bridge->badFrames(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Bridge, SingleI2C, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("OldOneByteLengths") : std::string("TwoByteLengths");
                         });
