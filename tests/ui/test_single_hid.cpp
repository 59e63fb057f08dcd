// "HID IAP" from the single-device page against a simulated HID IAP loader:
// the real service, executor, protocol and HID link, driven through the
// page's own buttons.
#include "UsbPageFixture.h"
#include "chip/VexaMCU.h"
#include "operations/AppPaths.h"
#include "operations/CommunicationExecutor.h"
#include "operations/StatusGlobals.h"
#include "platform/Sleep.h"
#include "platform/UsbDeviceWatcher.h"
#include "protocol/ProtocolGlobals.h"
#include "tools/simchip/SimTarget.h"
#include "tools/simchip/hid_sim/SimHidDevice.h"
#include "ui/Marrow_TabDlg.h"
#include "SimParts.h"
#include "platform/DataPath.h"
#include "tools/simchip/SimI2CBridge.h"

#include <QAbstractButton>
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

class SingleHidEndToEnd : public testsupport::UsbPageFixture {
protected:
    void SetUp() override
    {
        UsbPageFixture::SetUp();
        lengths = {g_HidOutputReportLength.load(), g_HidInputReportLength.load()};
        chip = std::make_unique<SimTarget>(testsupport::b103Config());
        device = std::make_unique<SimHidDevice>(*chip);
        backend.addDevice(device.get());
        scope = std::make_unique<HidBackendScope>(&backend);
        page = std::make_unique<Marrow_TabDlg>();
    }
    void TearDown() override
    {
        page.reset();
        scope.reset();
        device.reset();
        chip.reset();
        UsbPageFixture::TearDown();
        g_HidOutputReportLength = lengths.first;
        g_HidInputReportLength = lengths.second;
    }

    std::pair<int, int> lengths;
    std::unique_ptr<SimTarget> chip;
    std::unique_ptr<SimHidDevice> device;
    SimHidBackend backend;
    std::unique_ptr<HidBackendScope> scope;
};

} // namespace

// The device is pulled out during a download: the message says the device
// is gone and the connection is closed, and the page is disconnected at
// once, its link closed, ready for a new connect.
TEST_F(SingleHidEndToEnd, DeviceGoneDuringDownloadEndsTheConnection)
{
    child<QComboBox>("ComboBox_Interface")->setCurrentText("USB");
    child<QComboBox>("ComboBox_BootLoader")->setCurrentText("HID IAP");
    child<QAbstractButton>("Btn_Connect")->click();
    ASSERT_TRUE(waitFor([&] { return !page->isRunning() && (page->isConnected() || !prompts.messages.empty()); }));
    ASSERT_TRUE(prompts.messages.empty()) << prompts.texts().join('|').toStdString();
    ASSERT_TRUE(page->isConnected());

    prompts.files = QStringList{file("app.bin", QByteArray(8000, '\x3C'))};
    child<QAbstractButton>("Btn_DownloadBrowse")->click();
    child<QLineEdit>("Edit_DLStartAddr")->setText("08002000");
    device->addFault(0x03, 40, SimHidFault::Unplug);
    child<QAbstractButton>("Btn_Download")->click();
    ASSERT_TRUE(waitFor([&] { return !page->isRunning() && !prompts.messages.empty(); }));
    ASSERT_EQ(prompts.messages.size(), 1u) << prompts.texts().join('|').toStdString();
    EXPECT_EQ(prompts.texts().first(), QStringLiteral("Failed to write data to the chip!\n"
                                                      "the device is gone at 0x080028d6\n"
                                                      "The USB device was removed: the connection is closed."));
    EXPECT_FALSE(page->isConnected());
    EXPECT_EQ(child<QAbstractButton>("Btn_Connect")->text(), QStringLiteral("Connect"));
    EXPECT_TRUE(child<QWidget>("Tab_Configuration")->isEnabled());
    EXPECT_TRUE(child<QLabel>("Label_FlashSize")->text().isEmpty());
    ASSERT_TRUE(waitFor([&] {
        const auto mcu = g_CurrentMcu.get();
        return mcu && !mcu->linkOpened && device->openCount() == 0;
    }));
    EXPECT_EQ(device->count(0x03), 40) << "nothing sent after the device went";
}

namespace {

// A HID IAP device whose loader reports its boundary at 0x08004000, beside
// serial chips of the same part: the page connects to one, then another.
class HidThenSerial : public testsupport::UsbPageFixture {
protected:
    static constexpr uint32_t kBase = 0x08000000u;
    static constexpr uint32_t kBoundary = 0x08004000u;

    void SetUp() override
    {
        UsbPageFixture::SetUp();
        DataPath::setRoot(QStringLiteral(VEXA_TEST_DATA_DIR));
        lengths = {g_HidOutputReportLength.load(), g_HidInputReportLength.load()};
        hidChip = std::make_unique<SimTarget>(testsupport::b103Config());
        SimHidConfig cfg;
        cfg.bootBoundary = kBoundary;
        device = std::make_unique<SimHidDevice>(*hidChip, cfg);
        backend = std::make_unique<SimHidBackend>();
        backend->addDevice(device.get());
        scope = std::make_unique<HidBackendScope>(backend.get());
        serialChip = std::make_unique<SimTarget>(testsupport::b103Config());
        page = std::make_unique<Marrow_TabDlg>();
    }
    void TearDown() override
    {
        page.reset();
        if (uart)
            uart->stop();
        if (bridge)
            bridge->stop();
        uart.reset();
        bridge.reset();
        scope.reset();
        backend.reset();
        device.reset();
        hidChip.reset();
        serialChip.reset();
        UsbPageFixture::TearDown();
        g_HidOutputReportLength = lengths.first;
        g_HidInputReportLength = lengths.second;
    }

    void choose(const char* interface, const char* bootLoader)
    {
        child<QComboBox>("ComboBox_Interface")->setCurrentText(QString::fromLatin1(interface));
        child<QComboBox>("ComboBox_BootLoader")->setCurrentText(QString::fromLatin1(bootLoader));
        ASSERT_EQ(child<QComboBox>("ComboBox_BootLoader")->currentText(), QString::fromLatin1(bootLoader));
    }
    // Connect (or Disconnect) and wait until the page has its answer. The I2C
    // loader gives a short ID: the part number shown is taken when asked.
    bool press(bool connected)
    {
        child<QAbstractButton>("Btn_Connect")->click();
        const bool done = waitFor([&] { return !page->isRunning() && page->isConnected() == connected; });
        for (const auto& m : prompts.messages)
            if (m.kind != UiPrompts::MessageKind::Question)
                return false;
        prompts.messages.clear();
        return done;
    }
    // The serial part that answers over this boot loader, on its own pseudo-terminal.
    std::string startSerial(const std::string& bootLoader)
    {
        std::string error;
        if (bootLoader == "I2C") {
            bridge = std::make_unique<SimI2CBridge>(*serialChip);
            bridge->start(&error);
            testsupport::chooseSerialPort(page->comPage(), QString::fromStdString(bridge->slavePath()));
        } else {
            uart = std::make_unique<SimSerialBootloader>(*serialChip);
            uart->start(&error);
            testsupport::chooseSerialPort(page->comPage(), QString::fromStdString(uart->slavePath()));
        }
        return error;
    }
    // Chooses app.bin for the download; the Start Address the page then proposes.
    QString chooseImage(const QByteArray& image)
    {
        prompts.files = QStringList{file("app.bin", image)};
        child<QAbstractButton>("Btn_DownloadBrowse")->click();
        return child<QLineEdit>("Edit_DLStartAddr")->text();
    }

    std::pair<int, int> lengths;
    std::unique_ptr<SimTarget> hidChip;
    std::unique_ptr<SimHidDevice> device;
    std::unique_ptr<SimHidBackend> backend;
    std::unique_ptr<HidBackendScope> scope;
    std::unique_ptr<SimTarget> serialChip;
    std::unique_ptr<SimSerialBootloader> uart;
    std::unique_ptr<SimI2CBridge> bridge;
};

} // namespace

// The boot loader's boundary belongs to the HID IAP connection that reported
// it: a later connection over another link proposes 08000000 for a .bin, and
// the image goes to the flash base, not above the HID loader's pages.
TEST_F(HidThenSerial, BootBoundaryStaysWithTheHidConnection)
{
    const char* const links[] = {"UART", "I2C"};
    QByteArray image(3000, '\0');
    for (int i = 0; i < image.size(); ++i)
        image[i] = char(i * 7 + 1);
    for (const char* link : links) {
        SCOPED_TRACE(link);
        TearDown();
        SetUp();
        choose("USB", "HID IAP");
        ASSERT_TRUE(press(true)) << prompts.texts().join('|').toStdString();
        ASSERT_EQ(chooseImage(image), QStringLiteral("8004000"));
        ASSERT_TRUE(press(false)) << prompts.texts().join('|').toStdString();

        choose("COM", link);
        child<QComboBox>("ComboBox_MCUPartNo")->setCurrentText("VexaB103C8T6");
        ASSERT_EQ(startSerial(link), "");
        ASSERT_TRUE(press(true)) << prompts.texts().join('|').toStdString();
        EXPECT_EQ(chooseImage(image), QStringLiteral("08000000"));
        child<QAbstractButton>("Btn_Download")->click();
        ASSERT_TRUE(waitFor([&] { return !page->isRunning() && !page->progressTimerActive(); }));
        EXPECT_TRUE(prompts.messages.empty()) << prompts.texts().join('|').toStdString();
        EXPECT_EQ(child<QLabel>("label_Progress")->text(), QStringLiteral("Finish"));
        const std::vector<uint8_t> atBase = serialChip->peek(kBase, uint32_t(image.size()));
        EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(atBase.data()), int(atBase.size())), image);
        EXPECT_EQ(serialChip->peek(kBoundary, 16), std::vector<uint8_t>(16, 0xFF));
    }
}

// Over HID IAP the page refuses a start below the loader's boundary before
// anything reaches the device: the loader's own pages are not to be erased.
TEST_F(HidThenSerial, HidDownloadBelowTheBoundaryIsRefused)
{
    choose("USB", "HID IAP");
    ASSERT_TRUE(press(true)) << prompts.texts().join('|').toStdString();
    chooseImage(QByteArray(256, '\x21'));
    const size_t before = device->requests().size();
    child<QLineEdit>("Edit_DLStartAddr")->setText("08003C00");
    child<QAbstractButton>("Btn_Download")->click();
    ASSERT_EQ(prompts.messages.size(), 1u);
    EXPECT_EQ(prompts.texts().first(),
              QStringLiteral("The download address is invalid, please set the download address again:8004000!"));
    EXPECT_FALSE(page->isRunning());
    EXPECT_EQ(device->requests().size(), before) << "nothing sent";
}
