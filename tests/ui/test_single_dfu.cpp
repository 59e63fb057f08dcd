// "DFU IAP Ex" from the single-device page against a simulated DfuSe device
// with two memories: the real service, executor, protocol and DFU transport,
// driven through the page's own buttons and memory table.
#include "UsbPageFixture.h"
#include "chip/VexaMCU.h"
#include "operations/AppPaths.h"
#include "operations/StatusGlobals.h"
#include "platform/Sleep.h"
#include "platform/UsbDeviceWatcher.h"
#include "platform/dfu/DfuTransport.h"
#include "tools/simchip/SimDfuDevice.h"
#include "tools/simchip/SimTarget.h"
#include "ui/Marrow_TabDlg.h"
#include "ui/SelectPagesDlg.h"
#include "ui/SelectPagesTableModel.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace {

using testsupport::ScopedPrompts;
using testsupport::waitFor;

class SingleDfuEndToEnd : public testsupport::UsbPageFixture {
protected:
    void SetUp() override
    {
        UsbPageFixture::SetUp();
        SimChipConfig cfg;
        cfg.flashSize = 64 * 1024;
        cfg.pageSize = 1024;
        chip = std::make_unique<SimTarget>(cfg);
        SimDfuConfig d;
        d.layouts = {"@Internal Flash  /0x08000000/064*001Kg", "@Option Bytes  /0x1FFFF800/01*016 e"};
        device = std::make_shared<SimDfuDevice>(*chip, d);
        dfu::setBackend(device);
        page = std::make_unique<Marrow_TabDlg>();
    }
    void TearDown() override
    {
        page.reset();
        dfu::setBackend(nullptr);
        device.reset();
        chip.reset();
        UsbPageFixture::TearDown();
    }

    // Another device in place of the fixture's, before the page lists it.
    void useDevice(const std::vector<std::string>& layouts)
    {
        SimDfuConfig d;
        d.layouts = layouts;
        device = std::make_shared<SimDfuDevice>(*chip, d);
        dfu::setBackend(device);
    }
    void connectDfuEx()
    {
        child<QComboBox>("ComboBox_Interface")->setCurrentText("USB");
        child<QComboBox>("ComboBox_BootLoader")->setCurrentText("DFU IAP Ex");
        child<QAbstractButton>("Btn_Connect")->click();
        ASSERT_TRUE(waitFor([&] { return !page->isRunning() && (page->isConnected() || !prompts.messages.empty()); }));
        ASSERT_TRUE(prompts.messages.empty()) << prompts.texts().join('|').toStdString();
    }

    bool run(const char* button)
    {
        child<QAbstractButton>(button)->click();
        return waitFor([&] { return !page->isRunning() && !page->progressTimerActive(); });
    }
    std::unique_ptr<SimTarget> chip;
    std::shared_ptr<SimDfuDevice> device;
};

} // namespace

// The connect selects row 0; a click on another row sends the download to
// that memory, through its own alternate setting.
TEST_F(SingleDfuEndToEnd, DownloadGoesToTheSelectedMemory)
{
    child<QComboBox>("ComboBox_Interface")->setCurrentText("USB");
    child<QComboBox>("ComboBox_BootLoader")->setCurrentText("DFU IAP Ex");
    child<QAbstractButton>("Btn_Connect")->click();
    ASSERT_TRUE(waitFor([&] { return !page->isRunning() && (page->isConnected() || !prompts.messages.empty()); }));
    ASSERT_TRUE(prompts.messages.empty()) << prompts.texts().join('|').toStdString();
    auto* table = child<QTableWidget>("tableWidget_Flash");
    ASSERT_EQ(table->rowCount(), 2);
    EXPECT_EQ(table->item(1, 1)->text(), QString("Option Bytes  "));
    EXPECT_EQ(table->item(1, 2)->text(), QString("0x1FFFF800"));
    EXPECT_EQ(table->currentRow(), 0);

    // Row 0: into the flash.
    const QByteArray app(3000, '\x3C');
    prompts.files = QStringList{file("app.bin", app)};
    child<QAbstractButton>("Btn_DownloadBrowse")->click();
    EXPECT_EQ(child<QLineEdit>("Edit_DLStartAddr")->text(), QString("08000000"));
    child<QAbstractButton>("CheckBox_Verify")->setChecked(true);
    ASSERT_TRUE(run("Btn_Download"));
    ASSERT_TRUE(prompts.messages.empty()) << prompts.texts().join('|').toStdString();
    std::vector<uint8_t> flash = chip->peek(0x08000000, size_t(app.size()));
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(flash.data()), int(flash.size())), app);
    EXPECT_EQ(device->alternate(), 0);

    // Row 1: the option bytes, 16 of them, written without an erase the
    // memory does not have.
    const QByteArray ob("\xA5\x5A\x3C\xC3\xFF\x00\xFF\x00\xFF\x00\xFF\x00\xFF\x00\x12\xED", 16);
    prompts.files = QStringList{file("ob.bin", ob)};
    child<QAbstractButton>("Btn_DownloadBrowse")->click();
    table->setCurrentCell(1, 2);
    emit table->cellClicked(1, 2);
    EXPECT_EQ(child<QLineEdit>("Edit_DLStartAddr")->text(), QString("1FFFF800"));
    ASSERT_TRUE(run("Btn_Download"));
    ASSERT_TRUE(prompts.messages.empty()) << prompts.texts().join('|').toStdString();
    const std::vector<uint8_t> written = chip->optionBytes(0x1FFFF800);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(written.data()), int(written.size())), ob);
    EXPECT_EQ(device->alternate(), 1);
    // The flash kept the first image.
    flash = chip->peek(0x08000000, size_t(app.size()));
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(flash.data()), int(flash.size())), app);
}

// The DFU Ex page uploads only selected pages, chosen by a double click on a
// memory-table row: the sectors of that memory, read through its own
// alternate setting.
TEST_F(SingleDfuEndToEnd, DoubleClickedMemoryGivesTheUploadItsSectors)
{
    useDevice({"@Bank A  /0x08000000/032*001Kg", "@Bank B  /0x08008000/030*001Kg,02*001Ka"});
    std::vector<uint8_t> flash(64 * 1024);
    for (size_t i = 0; i < flash.size(); ++i)
        flash[i] = uint8_t((i * 13 + i / 1024) & 0xFF);
    chip->poke(0x08000000, flash);
    connectDfuEx();
    auto* table = child<QTableWidget>("tableWidget_Flash");
    ASSERT_EQ(table->rowCount(), 2);
    ASSERT_EQ(table->item(1, 1)->text(), QString("Bank B  "));

    int rows = 0;
    QStringList names;
    QList<bool> greyed;
    prompts.onDialog([&](QDialog* d) {
        auto* dlg = qobject_cast<SelectPagesDlg*>(d);
        if (!dlg)
            return int(QDialog::Rejected);
        SelectPagesTableModel* model = dlg->model();
        rows = model->rowCount();
        for (int row = 0; row < rows; ++row) {
            names << model->data(model->index(row, 0), Qt::DisplayRole).toString();
            greyed << model->isDisabled(row, 0);
        }
        for (int row : {2, 5})
            model->setData(model->index(row, 0), Qt::Checked, Qt::CheckStateRole);
        dlg->OnBtnOkClicked();
        return dlg->result();
    });
    // A double click as the view gets it: press and release, then the double click.
    page->show();
    const QPoint at = table->visualItemRect(table->item(1, 1)).center();
    QTest::mouseClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    QTest::mouseDClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    // Sector view of the memory in that row: its read-only sectors greyed out.
    ASSERT_EQ(rows, 32);
    EXPECT_EQ(names.first(), QString("Sector0"));
    EXPECT_EQ(greyed.count(true), 2);
    EXPECT_TRUE(greyed.at(30) && greyed.at(31));
    ASSERT_EQ(currentMcu()->selectedPages.keys(), QList<int>({2, 5}));

    // Row 0 picked for a download afterwards: the selection stays Bank B's.
    table->setCurrentCell(0, 2);
    emit table->cellClicked(0, 2);
    const QString out = dir.filePath("sectors.bin");
    prompts.files = QStringList{out};
    child<QAbstractButton>("Btn_UploadBrowse")->click();
    ASSERT_TRUE(run("Btn_Upload"));
    ASSERT_TRUE(prompts.messages.empty()) << prompts.texts().join('|').toStdString();
    QFile file(out);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray expected = QByteArray(reinterpret_cast<const char*>(flash.data()) + 0x8000 + 2 * 1024, 1024)
                                + QByteArray(reinterpret_cast<const char*>(flash.data()) + 0x8000 + 5 * 1024, 1024);
    EXPECT_EQ(file.readAll(), expected);
    EXPECT_EQ(device->alternate(), 1);
}

// Disconnect while the device is stuck busy in a download: the wait ends,
// the download is reported stopped (never done) and the page disconnected.
TEST_F(SingleDfuEndToEnd, DisconnectStopsAWaitForAStuckDevice)
{
    connectDfuEx();
    std::atomic<int> polls{0};
    Sleep::setHook([&polls](int) {
        ++polls;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    prompts.files = QStringList{file("app.bin", QByteArray(6000, '\x5A'))};
    child<QAbstractButton>("Btn_DownloadBrowse")->click();
    device->injectFault({SimDfuFault::Kind::Busy, 1, true, 2});
    child<QAbstractButton>("Btn_Download")->click();
    ASSERT_TRUE(waitFor([&] { return polls.load() > 50; })) << "the device never got stuck";
    child<QAbstractButton>("Btn_Connect")->click();
    ASSERT_TRUE(waitFor([&] { return !page->isRunning() && !page->isConnected(); }));
    Sleep::setHook([](int) {});
    ASSERT_EQ(prompts.messages.size(), 1u) << prompts.texts().join('|').toStdString();
    EXPECT_EQ(prompts.texts().first().section('\n', 0, 0), QString("Failed to write data to the chip!"));
    EXPECT_TRUE(prompts.texts().first().contains("stopped on request")) << prompts.texts().first().toStdString();
    EXPECT_EQ(child<QAbstractButton>("Btn_Connect")->text(), QString("Connect"));
}

// A device that left the bus mid-download: the download's failure names it,
// and the Connect after it (the device back) shows nothing of that.
TEST_F(SingleDfuEndToEnd, ConnectAfterAGoneDeviceShowsNoOldCause)
{
    connectDfuEx();
    prompts.files = QStringList{file("app.bin", QByteArray(12000, '\x3C'))};
    child<QAbstractButton>("Btn_DownloadBrowse")->click();
    device->injectFault({SimDfuFault::Kind::Gone, 1, true, 5});
    ASSERT_TRUE(run("Btn_Download"));
    ASSERT_EQ(prompts.messages.size(), 1u);
    EXPECT_TRUE(prompts.texts().first().endsWith("the device is gone at 0x08002000")) << prompts.texts().first().toStdString();
    prompts.messages.clear();

    child<QAbstractButton>("Btn_Connect")->click();  // Disconnect
    ASSERT_TRUE(waitFor([&] { return !page->isRunning() && !page->isConnected(); }));
    device->reattach();
    connectDfuEx();
    EXPECT_TRUE(page->isConnected());
    EXPECT_TRUE(prompts.messages.empty()) << prompts.texts().join('|').toStdString();
}
