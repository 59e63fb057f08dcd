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
        SimChipConfig cfg;
        cfg.id = {0x56, 0x03, 0x04, 0x01, 0x08, 0x30, 0x00, 0x68}; // VexaB103C8T6
        cfg.flashSize = 64 * 1024;
        cfg.pageSize = 1024;
        cfg.sramSize = 20 * 1024;
        chip = std::make_unique<SimTarget>(cfg);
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
