// The "USB" and "Qz ISP Bridge" link pages on simulated devices and adapters,
// the connect records the single-device page builds from them, and what the
// page does when a USB device comes and goes.
#include "SinglePageFixture.h"
#include "adapter/AdapterBackend.h"
#include "adapter/VexaUSBAdapter.h"
#include "operations/ConfigInfo.h"
#include "platform/UsbDeviceWatcher.h"
#include "platform/dfu/DfuTransport.h"
#include "protocol/ProtocolGlobals.h"
#include "tools/simchip/SimDfuDevice.h"
#include "tools/simchip/SimTarget.h"
#include "tools/simchip/adapter_sim/SimAdapterBackend.h"
#include "tools/simchip/hid_sim/SimHidDevice.h"
#include "ui/QzUSBAdapter_Tab.h"
#include "ui/LogWidget.h"
#include "ui/USB_Tab.h"

#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QSettings>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTabWidget>

#include <atomic>
#include <filesystem>
#include <map>

namespace {

using testsupport::waitFor;

// Watchers the pages create, with the callback each was given.
struct WatcherLog {
    std::atomic<int> created{0};
    // The number of FakeWatcher objects that exist now: the constructor adds one and the
    // destructor takes one off, so a page that holds a single registration shows 1 and a released
    // one shows 0.
    std::atomic<int> alive{0};
    // The callback of the latest watcher made. It stays here after that watcher is destroyed, so a
    // test should call it only while the page that gave it still exists.
    UsbDeviceWatcher::Callback last;
};

// Watches nothing and never calls back on its own; a test plays the bus event by calling
// WatcherLog::last. Its only effect is on the count of living watchers, through a plain pointer,
// so the log has to outlive it.
class FakeWatcher : public UsbDeviceWatcher {
public:
    explicit FakeWatcher(WatcherLog* log) : m_log(log) { ++m_log->alive; }
    ~FakeWatcher() override { --m_log->alive; }

private:
    WatcherLog* m_log;
};

// Puts fake watchers under the pages for one test.
class ScopedWatchers {
public:
    ScopedWatchers()
    {
        // The factory captures this and gives each watcher the address of log, so this object must
        // stay where it is and outlive the pages that ask for watchers.
        UsbDeviceWatcher::setFactory([this](UsbDeviceWatcher::Callback cb) -> std::unique_ptr<UsbDeviceWatcher> {
            ++log.created;
            log.last = std::move(cb);
            return std::make_unique<FakeWatcher>(&log);
        });
    }
    // Replaces the lambda with an empty function, so no later watcher request reaches the log of a
    // finished test.
    ~ScopedWatchers() { UsbDeviceWatcher::setFactory({}); }
    WatcherLog log;
};

// DFU devices on the bus: copies of one simulated device under their own paths.
class DfuBus : public dfu::Backend {
public:
    explicit DfuBus(std::shared_ptr<SimDfuDevice> device) : m_device(std::move(device)) {}
    // Builds the list anew on each call from the current count, so a change of count shows at the
    // page's next look at the bus. The emptiness test keeps front() from being called when the
    // simulated device lists nothing.
    std::vector<dfu::DeviceEntry> devices() override
    {
        std::vector<dfu::DeviceEntry> out;
        const std::vector<dfu::DeviceEntry> one = m_device->devices();
        for (int i = 0; i < count && !one.empty(); ++i) {
            dfu::DeviceEntry e = one.front();
            // The number after the literal 0 starts at 10: with count 3 the paths end in 010, 011
            // and 012. The tests compare with these exact strings.
            e.path = "/dev/bus/usb/001/0" + std::to_string(10 + i);
            out.push_back(e);
        }
        return out;
    }
    // The path goes on to the one simulated device behind the copies, so two listed entries do not
    // have separate state.
    std::unique_ptr<dfu::Device> open(const std::string& path) override { return m_device->open(path); }
    // How many copies devices() lists; 0 is an empty bus. Changing it notifies nobody: a test then
    // chooses the boot loader again, or calls the watcher callback or a USB page slot.
    std::atomic<int> count{0};

private:
    std::shared_ptr<SimDfuDevice> m_device;
};

// A DfuSe layout string as its string descriptor.
std::vector<uint8_t> layoutDescriptor(const std::string& layout)
{
    // The first byte is the length of the whole descriptor and 3 is the USB type of a string
    // descriptor. "@Internal Flash  /0x08000000/04*016Kg" has 37 characters, so the length is 2 +
    // 74 = 76. One byte holds it, which limits a layout to 126 characters.
    std::vector<uint8_t> d{uint8_t(2 + 2 * layout.size()), 3};
    for (char ch : layout) {
        // Each character becomes a UTF-16 unit, low byte first. The zero high byte is right for
        // plain ASCII layouts only.
        d.push_back(uint8_t(ch));
        d.push_back(0);
    }
    return d;
}

// Puts simulated adapters, DFU devices, HID devices and USB watchers under the single-device page.
// The inherited fixture builds the page, so the backends go in before its SetUp and come out after
// its TearDown. A test that needs a second page calls the inherited TearDown and SetUp by their
// qualified names, which leaves these backends installed.
class LinkPagesTest : public testsupport::SinglePageTest {
protected:
    void SetUp() override
    {
        // A writable array, since mkdtemp replaces the X characters in place with the name of the
        // directory it made.
        char lockDir[] = "/tmp/vexa-pages-XXXXXX";
        ASSERT_NE(mkdtemp(lockDir), nullptr);
        m_lockDir = lockDir;
        vexa_adapter::setLockDirectory(m_lockDir);
        m_adapterInstall = std::make_unique<SimAdapterInstall>(adapters);
        // Two adapters that differ in what the page offers: the first lets the user pick a voltage
        // on I2C and UART, the second never does. Their order here is their order in the page's
        // list.
        adapters.addDevice("QZA0001", 0x4006);
        adapters.addDevice("QZA0002", 0x5006);
        dfuBus = std::make_shared<DfuBus>(std::make_shared<SimDfuDevice>(chip));
        dfu::setBackend(dfuBus);
        SimHidConfig a;
        a.path = "/dev/hidraw91";
        a.product = L"Boot HID";
        SimHidConfig b;
        b.path = "/dev/hidraw92";
        b.product = L"Other HID";
        // Lengths of its own for the second device, so a test can tell from the global report
        // lengths which of the two was selected.
        b.outputReportLength = 33;
        b.inputReportLength = 17;
        hidA = std::make_unique<SimHidDevice>(chip, a);
        hidB = std::make_unique<SimHidDevice>(chip, b);
        // A node without a product name, added first so that it takes position 1. The two named
        // devices are therefore numbered 2 and 3 in the page's list.
        vexa_hid::HidNode nameless;
        nameless.path = "/dev/hidraw90";
        nameless.reportDescriptor = hidA->reportDescriptor();
        nameless.productKnown = false;
        hid.addNode(nameless);
        hid.addDevice(hidA.get());
        hid.addDevice(hidB.get());
        m_hidScope = std::make_unique<HidBackendScope>(&hid);
        // The report lengths are process-wide and the page changes them, so the values from before
        // the page exists are kept for TearDown.
        m_lengths = {g_HidOutputReportLength.load(), g_HidInputReportLength.load()};
        // Comes last: the page built here looks for adapters at once, and whatever is not
        // installed by now is missing from its list.
        testsupport::SinglePageTest::SetUp();
    }

    void TearDown() override
    {
        // Goes first, so the page is finished with the simulated backends before they are taken
        // away in the lines below.
        testsupport::SinglePageTest::TearDown();
        m_hidScope.reset();
        dfu::setBackend(nullptr);
        m_adapterInstall.reset();
        vexa_adapter::setLockDirectory("");
        std::error_code ignored;
        // The overload with an error code does not throw, so a directory that cannot be removed
        // does not fail the test.
        std::filesystem::remove_all(m_lockDir, ignored);
        g_HidOutputReportLength = m_lengths.first;
        g_HidInputReportLength = m_lengths.second;
    }

    void choose(const QString& interface, const QString& bootLoader)
    {
        // The interface goes first because it decides which boot loaders the second list holds.
        // Changing it already selects the first of them, so choosing USB and "HID IAP" from COM
        // passes through DFU. A text that is not in a list that cannot be edited leaves the choice
        // as it was, without an error.
        child<QComboBox>("ComboBox_Interface")->setCurrentText(interface);
        child<QComboBox>("ComboBox_BootLoader")->setCurrentText(bootLoader);
    }
    QStringList entries(QComboBox* combo) const
    {
        QStringList out;
        for (int i = 0; i < combo->count(); ++i)
            out << combo->itemText(i);
        return out;
    }
    // One combo box serves both kinds of device: it lists DFU devices or HID devices, depending on
    // the boot loader chosen.
    QComboBox* usbCombo() const { return page->usbPage()->findChild<QComboBox*>("ComboBox_DFUDevice"); }
    // Clicks Connect for "DFU IAP Ex" and gives the chip the memories of
    // these layout strings, as the device's descriptors would.
    std::shared_ptr<VexaMCU> connectDfuEx(std::initializer_list<const char*> layouts)
    {
        // The device has to be on the bus before the choice is made, because choosing the boot
        // loader fills the device list that Connect takes its path from.
        dfuBus->count = 1;
        choose("USB", "DFU IAP Ex");
        click("Btn_Connect");
        auto mcu = currentMcu();
        EXPECT_TRUE(mcu);
        for (const char* layout : layouts) {
            const std::vector<uint8_t> d = layoutDescriptor(layout);
            // The check on mcu above does not stop the function, so a null one is tested again
            // here before it is used; each layout then fails with its text in the message.
            EXPECT_TRUE(mcu && mcu->ParseDfuMemoryDescriptor(d.data(), int(d.size()))) << layout;
        }
        return mcu;
    }
    // Looks a widget up by object name and returns null when there is none. Callers cast the
    // result with static_cast, so the name has to belong to a widget of the type they ask for.
    QWidget* adapterChild(const char* name) const
    {
        return page->adapterPage()->findChild<QWidget*>(QString::fromLatin1(name));
    }

    ScopedWatchers watchers;
    // Declared before the devices built on it, so it is destroyed after them.
    SimTarget chip;
    SimAdapterBackend adapters;
    std::shared_ptr<DfuBus> dfuBus;
    // Gets plain pointers to hidA and hidB, which are destroyed before it; TearDown has by then
    // ended the scope that made it the active backend.
    SimHidBackend hid;
    std::unique_ptr<SimHidDevice> hidA, hidB;

private:
    std::string m_lockDir;
    std::unique_ptr<SimAdapterInstall> m_adapterInstall;
    std::unique_ptr<HidBackendScope> m_hidScope;
    // The saved report lengths, output first and input second.
    std::pair<int, int> m_lengths;
};

} // namespace

TEST_F(LinkPagesTest, InterfacesOfferEveryBootLoader)
{
    // The position in this list is the number used elsewhere: 1 is USB and 2 the adapter, for
    // bootLoaderNames, for the configuration tabs and for the interface type in a connect record.
    EXPECT_EQ(Marrow_TabDlg::interfaceNames(), QStringList({"COM", "USB", "Qz ISP Bridge"}));
    EXPECT_EQ(Marrow_TabDlg::bootLoaderNames(1), QStringList({"DFU", "DFU IAP Ex", "HID IAP"}));
    EXPECT_EQ(Marrow_TabDlg::bootLoaderNames(2), QStringList({"CAN", "I2C", "UART", "LIN", "SPI"}));
    auto* tabs = child<QTabWidget>("Tab_Configuration");
    ASSERT_EQ(tabs->count(), 3);
    EXPECT_EQ(tabs->tabText(1), QString("USB"));
    EXPECT_EQ(tabs->tabText(2), QString("Qz ISP Bridge"));
    choose("USB", "DFU IAP Ex");
    EXPECT_EQ(tabs->currentIndex(), 1);
    // The first tab takes its title from the boot loader: "DFU Ex" here, and "Flash" again once
    // LIN is chosen below, so the title must be set on the way out of DFU IAP Ex too.
    EXPECT_EQ(child<QTabWidget>("tabWidget")->tabText(0), QString("DFU Ex"));
    choose("Qz ISP Bridge", "LIN");
    EXPECT_EQ(tabs->currentIndex(), 2);
    EXPECT_EQ(child<QTabWidget>("tabWidget")->tabText(0), QString("Flash"));
    EXPECT_EQ(page->adapterPage()->interfaceType(), QzUSBAdapter_Tab::ModuleLIN);
}

TEST_F(LinkPagesTest, UsbPageListsDfuAndHidDevices)
{
    dfuBus->count = 3;
    choose("USB", "DFU");
    // The labels count from 1 while the paths count from 010, so the second entry, index 1, is the
    // device at 011.
    EXPECT_EQ(entries(usbCombo()), QStringList({"Qz DFU DEVICE 1", "Qz DFU DEVICE 2", "Qz DFU DEVICE 3"}));
    usbCombo()->setCurrentIndex(1);
    QByteArray path;
    bool driverOk = false;
    ASSERT_TRUE(page->usbPage()->getSelectedDFU(&path, &driverOk));
    EXPECT_EQ(path, QByteArray("/dev/bus/usb/001/011"));
    EXPECT_TRUE(driverOk);

    // HID: a device that cannot name itself is left out; the others keep their positions.
    choose("USB", "HID IAP");
    // The number is the position among all three nodes, with the unnamed one as 1, and not the row
    // in the list: row 0 is "Boot HID2".
    EXPECT_EQ(entries(usbCombo()), QStringList({"Boot HID2", "Other HID3"}));
    usbCombo()->setCurrentIndex(1);
    ASSERT_TRUE(page->usbPage()->getSelectedHID(&path));
    EXPECT_EQ(path, QByteArray("/dev/hidraw92"));
    // The lengths are those given to the second device in SetUp, so the globals follow the
    // selected row and not the first device found.
    EXPECT_EQ(g_HidOutputReportLength.load(), 33);
    EXPECT_EQ(g_HidInputReportLength.load(), 17);
    EXPECT_FALSE(page->usbPage()->getSelectedDFU(&path, &driverOk)) << "no DFU device in HID mode";

    // The old DFU list had three entries. Choosing DFU again has to look at the bus anew, or those
    // stale entries would still be selectable.
    dfuBus->count = 0;
    choose("USB", "DFU");
    EXPECT_EQ(usbCombo()->count(), 0);
    EXPECT_FALSE(page->usbPage()->getSelectedDFU(&path, &driverOk));
}

// An empty list says why: no device of the kind the boot loader needs.
TEST_F(LinkPagesTest, EmptyDeviceListsSayWhy)
{
    auto* usbReason = page->usbPage()->findChild<QLabel*>("label_NoDevice");
    ASSERT_NE(usbReason, nullptr);
    dfuBus->count = 2;
    choose("USB", "DFU");
    // isVisibleTo asks whether the label would show if the page did, so the answer does not depend
    // on the window being open or on the tab in front.
    EXPECT_FALSE(usbReason->isVisibleTo(page->usbPage()));
    dfuBus->count = 0;
    choose("USB", "DFU IAP Ex");
    EXPECT_TRUE(usbReason->isVisibleTo(page->usbPage()));
    EXPECT_EQ(usbReason->text(), QString("No DFU device present."));

    choose("USB", "HID IAP");
    EXPECT_FALSE(usbReason->isVisibleTo(page->usbPage())) << "two HID IAP devices";
    // Unplugging sends no notice to the page, hence the explicit refresh. The unnamed node is
    // still on the bus and does not count as a device here.
    hidA->unplug();
    hidB->unplug();
    page->usbPage()->refreshHIDDevices();
    EXPECT_TRUE(usbReason->isVisibleTo(page->usbPage()));
    EXPECT_EQ(usbReason->text(), QString("No HID IAP device present."));

    auto* adapterReason = page->adapterPage()->findChild<QLabel*>("label_NoAdapter");
    ASSERT_NE(adapterReason, nullptr);
    EXPECT_FALSE(adapterReason->isVisibleTo(page->adapterPage())) << "two adapters";
}

TEST_F(LinkPagesTest, AdapterPageRowsFollowTheChannelAndTheAdapter)
{
    QzUSBAdapter_Tab* tab = page->adapterPage();
    EXPECT_EQ(tab->adapterSerials(), QStringList({"QZA0001", "QZA0002"}));
    auto* device = static_cast<QComboBox*>(adapterChild("ComboBox_Device"));
    // Tests the widget's own hidden flag, which is set or cleared by the page's rules even while
    // no window is shown.
    auto visible = [this](const char* name) { return !adapterChild(name)->isHidden(); };
    struct Row {
        // One channel of the adapter with the controls it shows on an adapter that can switch its
        // supply, and the default entry of its main list.
        quint8 type;
        bool timeout, baud, clock, voltage, slave;
        QString list;  // the current entry of the shown list
    };
    const std::vector<Row> rows = {
        {QzUSBAdapter_Tab::ModuleI2C, false, false, true, true, true, "100kHZ"},
        {QzUSBAdapter_Tab::ModuleCAN, false, true, false, false, false, "125000"},
        {QzUSBAdapter_Tab::ModuleSPI, true, false, false, false, false, "5"},
        {QzUSBAdapter_Tab::ModuleLIN, false, true, false, false, false, "19200"},
        {QzUSBAdapter_Tab::ModuleUART, false, true, false, true, false, "57600"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(int(r.type));
        // The previous round ended on the second adapter, where the voltage is hidden; without
        // going back, the voltage checks for UART would fail.
        device->setCurrentIndex(0);
        tab->setInterfaceType(r.type);
        EXPECT_EQ(visible("ComboBox_Timeout"), r.timeout);
        EXPECT_EQ(visible("ComboBox_BaudRate"), r.baud);
        EXPECT_EQ(visible("ComboBox_Clock"), r.clock);
        EXPECT_EQ(visible("ComboBox_Voltage"), r.voltage);
        EXPECT_EQ(visible("lineEdit_SlaveAddress"), r.slave);
        // Each channel shows one of the three lists: SPI the timeout, I2C the clock, and CAN, LIN
        // and UART the baud rate. The text is read from that one.
        const char* shown = r.timeout ? "ComboBox_Timeout" : r.clock ? "ComboBox_Clock" : "ComboBox_BaudRate";
        EXPECT_EQ(static_cast<QComboBox*>(adapterChild(shown))->currentText(), r.list);
        // The clock list is emptied, not just hidden, on the other channels, so a clock left from
        // I2C cannot be read there.
        if (r.type != QzUSBAdapter_Tab::ModuleI2C) {
            EXPECT_EQ(static_cast<QComboBox*>(adapterChild("ComboBox_Clock"))->count(), 0);
        }
        // The adapter without a switchable supply never shows the voltage.
        device->setCurrentIndex(1);
        EXPECT_FALSE(visible("ComboBox_Voltage"));
    }
    device->setCurrentIndex(0);
    tab->setInterfaceType(QzUSBAdapter_Tab::ModuleSPI);
    int ms = 0;
    tab->getTimeout(&ms);
    // The list shows seconds and the getter gives milliseconds: the default entry "5" becomes
    // 5000.
    EXPECT_EQ(ms, 5000);

    tab->setInterfaceType(QzUSBAdapter_Tab::ModuleI2C);
    static_cast<QComboBox*>(adapterChild("ComboBox_Clock"))->setCurrentText("50kHZ");
    quint16 voltage = 0;
    long rate = 0;
    tab->getVoltageAndRate(&voltage, &rate, false);
    EXPECT_EQ(voltage, 3);
    // The rate is parsed from the text of the clock list on I2C: "50kHZ" gives 50000.
    EXPECT_EQ(rate, 50000);
    // The default address, which no line above has touched. The map carries it as a number, while
    // the field holds hexadecimal text.
    EXPECT_EQ(tab->getConfigMap().value("slaveAddress").toInt(), 0x38);

    // The slave-address tip.
    auto* address = static_cast<QLineEdit*>(adapterChild("lineEdit_SlaveAddress"));
    const struct {
        const char* text;
        // Whether the tip shows for the text. The prefix may be in either case, another address
        // brings the tip up, and an empty field shows none. The rows run in this order, so the
        // empty text also proves that the tip of "0x39" goes away again.
        bool tip;
    } tips[] = {{"0X38", false}, {"0x39", true}, {"", false}, {"0x38", false}};
    for (const auto& t : tips) {
        address->setText(t.text);
        EXPECT_EQ(visible("label_SlaveAddressTip"), t.tip) << t.text;
    }

    // Three entries restore the three texts, never the slave address; other sizes nothing.
    address->setText("0x40");
    // The order is baud rate, clock, voltage. The fourth entry makes the size wrong, so the whole
    // list is ignored and the voltage stays at 3.3V.
    tab->setParamList({"9600", "400kHZ", "5.0V", "0x22"});
    EXPECT_EQ(static_cast<QComboBox*>(adapterChild("ComboBox_Voltage"))->currentText(), QString("3.3V"));
    tab->setParamList({"9600", "400kHZ", "5.0V"});
    EXPECT_EQ(static_cast<QComboBox*>(adapterChild("ComboBox_Clock"))->currentText(), QString("400kHZ"));
    EXPECT_EQ(static_cast<QComboBox*>(adapterChild("ComboBox_Voltage"))->currentText(), QString("5.0V"));
    // The restore that succeeded had no entry for the address, so the value typed before it is
    // still there.
    EXPECT_EQ(address->text(), QString("0x40"));
}

// The connect records of the USB and adapter interfaces, as one table.
TEST_F(LinkPagesTest, ConnectRecordsOfTheUsbAndAdapterLinks)
{
    dfuBus->count = 1;
    struct Case {
        const char* interface;
        const char* bootLoader;
        // protocol is the number of the boot loader's link, which must also reach g_LinkType; kind
        // is the interface, 1 for USB and 2 for the adapter.
        int protocol, kind;
        std::map<QString, QVariant> expected;  // key -> value (type checked too)
        const char* group;                     // settings group written, or null
    };
    const std::vector<Case> cases = {
        {"USB", "DFU", 2, 1, {{"devicePath", QByteArray("/dev/bus/usb/001/010")}}, nullptr},
        {"USB", "DFU IAP Ex", 3, 1, {{"devicePath", QByteArray("/dev/bus/usb/001/010")}}, nullptr},
        {"USB", "HID IAP", 4, 1,
         {{"devicePath", QByteArray("/dev/hidraw91")}, {"DownloadSize", 58}, {"UploadSize", 56}}, nullptr},
        {"Qz ISP Bridge", "UART", 0, 2,
         {{"devicePath", QByteArray("QZA0001")}, {"DownloadSize", 240}, {"UploadSize", 240}, {"indexType", 0},
          {"voltage", QVariant::fromValue<unsigned short>(3)}, {"DataBits", QVariant::fromValue<unsigned char>(1)},
          {"nbStopBit", QVariant::fromValue<unsigned char>(0)}, {"parity", QVariant::fromValue<unsigned char>(2)},
          {"TEControl", 0}, {"BaudRate", QVariant::fromValue<long>(57600)}},
         "ISPBRIDGE-UART"},
        {"Qz ISP Bridge", "I2C", 1, 2,
         {{"devicePath", QByteArray("QZA0001")}, {"DownloadSize", 16}, {"UploadSize", 16}, {"indexType", 0},
          {"voltage", QVariant::fromValue<unsigned short>(3)}, {"clock", QVariant::fromValue<long>(100000)},
          {"slaveAddress", 0x38}},
         "ISPBRIDGE-I2C"},
        {"Qz ISP Bridge", "CAN", 5, 2,
         {{"devicePath", QByteArray("QZA0001")}, {"BaudRate", QVariant::fromValue<long>(125000)}, {"ResetSpeed", 1}},
         "ISPBRIDGE-CAN"},
        {"Qz ISP Bridge", "LIN", 6, 2,
         {{"devicePath", QByteArray("QZA0001")}, {"DownloadSize", 240}, {"UploadSize", 240},
          {"BaudRate", QVariant::fromValue<long>(19200)}, {"ResetSpeed", 1}},
         "ISPBRIDGE-LIN"},
        {"Qz ISP Bridge", "SPI", 9, 2, {{"devicePath", QByteArray("QZA0001")}, {"TimeOut", 5000}},
         "ISPBRIDGE-SPI"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.interface) + "/" + c.bootLoader);
        choose(c.interface, c.bootLoader);
        CommunicationParams record;
        // One page builds the records in turn, so a value left over from the previous link would
        // show up as an extra key or a wrong number.
        ASSERT_TRUE(page->BuildConnectParams(record));
        EXPECT_EQ(record.protocol, c.protocol);
        EXPECT_EQ(record.interfaceType, c.kind);
        EXPECT_EQ(g_LinkType.load(), c.protocol);
        // Together with the lookup of each expected key below, the equal size proves that the
        // record has no other keys.
        EXPECT_EQ(record.params.size(), int(c.expected.size()));
        for (const auto& [key, value] : c.expected) {
            ASSERT_TRUE(record.params.contains(key)) << key.toStdString();
            const QVariant got = record.params.value(key);
            // Checked apart from the value, because QVariant can call numbers of different types
            // equal: an int 57600 would pass for the long one. Code that reads the record by type
            // depends on the difference.
            EXPECT_EQ(got.userType(), value.userType()) << key.toStdString();
            EXPECT_EQ(got, value) << key.toStdString();
        }
        if (c.group) {
            // A new QSettings on the page's file for each case, so the check is on what the page
            // has stored and not on an object the test has kept.
            QSettings ini(dir.filePath("ConfigInfo.ini"), QSettings::IniFormat);
            EXPECT_TRUE(ini.childGroups().contains(QString::fromLatin1(c.group))) << ini.childGroups().join(",").toStdString();
        }
    }
    // Adapter LIN and I2C keep their own groups.
    ConfigInfo cfg;
    // The arguments are the interface and the protocol number from the table: 2 with 6 is LIN, 2
    // with 1 is I2C. The values come as baud rate, clock, voltage, so 0 is the LIN rate and 1 the
    // I2C clock. SPI was the last link used and has overwritten neither.
    EXPECT_EQ(cfg.readGroup(2, 6).value(0), QString("19200"));
    EXPECT_EQ(cfg.readGroup(2, 1).value(1), QString("100kHZ"));
}

TEST_F(LinkPagesTest, RefusedRecordsLeaveConnectUsable)
{
    dfuBus->count = 0;
    choose("USB", "DFU");
    click("Btn_Connect");
    EXPECT_EQ(count("connect"), 0);
    EXPECT_EQ(prompts.texts(), QStringList({"Not found device!"}));
    // Connect takes the guard before it builds the record. If a refusal kept it, the later clicks
    // in this test would be turned away for the wrong reason.
    EXPECT_FALSE(page->isRunning()) << "the guard is released";

    // A HID device whose reports have no length: no record, no connect.
    choose("USB", "HID IAP");
    // A process-wide value; TearDown puts back the one saved in SetUp.
    g_HidOutputReportLength = 0;
    usbCombo()->clear();
    click("Btn_Connect");
    EXPECT_EQ(count("connect"), 0);
    EXPECT_FALSE(page->isRunning());

    // No adapter on the bus: the page's list is empty, nothing is sent.
    page.reset();
    adapters.removeDevice("QZA0001");
    adapters.removeDevice("QZA0002");
    testsupport::SinglePageTest::TearDown();
    testsupport::SinglePageTest::SetUp();
    choose("Qz ISP Bridge", "CAN");
    EXPECT_TRUE(page->adapterPage()->adapterSerials().isEmpty());
    auto* reason = page->adapterPage()->findChild<QLabel*>("label_NoAdapter");
    ASSERT_NE(reason, nullptr);
    EXPECT_TRUE(reason->isVisibleTo(page->adapterPage()));
    EXPECT_EQ(reason->text(), QString("No Qz ISP Bridge adapter present."));
    // Drops the prompts of the two USB attempts above, so the list compared below holds only what
    // this click produced.
    prompts.messages.clear();
    click("Btn_Connect");
    EXPECT_EQ(count("connect"), 0);
    EXPECT_FALSE(page->isRunning());
    // Said, and written to the log.
    const QString noAdapter = "No Qz ISP Bridge adapter found! Attach the adapter and restart the program to list it.";
    EXPECT_EQ(prompts.texts(), QStringList({noAdapter}));
    // The log pane may get its line later than the prompt appears, so this runs the event loop
    // until the text is there or five seconds are over.
    EXPECT_TRUE(waitFor([&] { return page->logWidget()->textPane()->toPlainText().contains(noAdapter); }, 5000));
}

TEST_F(LinkPagesTest, AdapterChoicesComeBackFromTheirGroup)
{
    // The page is destroyed before the file is written, so it cannot store its own choices over
    // the prepared ones.
    page.reset();
    {
        // The block ends the life of this object before the next page is built: QSettings writes
        // its pending values to the file at the latest when it is destroyed.
        QSettings ini(dir.filePath("ConfigInfo.ini"), QSettings::IniFormat);
        ini.setValue("PROTOCOL/BootLoaderType", "LIN");
        ini.setValue("PROTOCOL/InterfaceType", "Qz ISP Bridge");
        // Differs from 19200, the rate the LIN list shows by default, so finding 9600 at the end
        // proves that it came from the file. The I2C group holds other values, which must not be
        // taken for LIN.
        ini.setValue("ISPBRIDGE-LIN/BaudRate", "9600");
        ini.setValue("ISPBRIDGE-LIN/Clock", "");
        ini.setValue("ISPBRIDGE-LIN/Voltage", "3.3V");
        ini.setValue("ISPBRIDGE-I2C/BaudRate", "");
        ini.setValue("ISPBRIDGE-I2C/Clock", "400kHZ");
        ini.setValue("ISPBRIDGE-I2C/Voltage", "5.0V");
    }
    testsupport::SinglePageTest::TearDown();
    testsupport::SinglePageTest::SetUp();
    EXPECT_EQ(child<QComboBox>("ComboBox_Interface")->currentText(), QString("Qz ISP Bridge"));
    EXPECT_EQ(child<QComboBox>("ComboBox_BootLoader")->currentText(), QString("LIN"));
    EXPECT_EQ(static_cast<QComboBox*>(adapterChild("ComboBox_BaudRate"))->currentText(), QString("9600"));
}

// A device pulled out while connected: the page disconnects and says so;
// plugged back in, it connects again with the same choices.
TEST_F(LinkPagesTest, DeviceRemovedWhileConnectedDisconnectsThePage)
{
    dfuBus->count = 1;
    choose("USB", "DFU");
    ASSERT_EQ(watchers.log.alive.load(), 1);
    auto mcu = connectChip();
    ASSERT_TRUE(mcu);
    ASSERT_TRUE(page->isConnected());
    // The connect here is only a recorded request and opens no link, so the test sets the flag
    // itself and clears it again before it reports the disconnect as done.
    mcu->linkOpened = 1;
    const int connects = count("connect");

    // The bus is emptied before the notice goes out, because the page looks for its device when
    // the notice reaches it.
    dfuBus->count = 0;
    watchers.log.last(UsbDeviceWatcher::Change::Removed);  // from the watcher's thread in the program
    // The callback does not act on the page directly; the disconnect request comes through the
    // event loop, hence the wait.
    ASSERT_TRUE(waitFor([this] { return count("disconnect") == 1; }, 5000));
    EXPECT_TRUE(page->reconnectPending());
    EXPECT_EQ(prompts.texts().size(), 1);
    EXPECT_TRUE(prompts.texts().value(0).contains("removed")) << prompts.texts().value(0).toStdString();
    mcu->linkOpened = 0;
    // Reports the requested disconnect as finished. Until this arrives the page still counts as
    // connected; afterwards the button reads "Connect" and the pending reconnect can start from a
    // clean state.
    page->On0perationComplete(2, 2, true, QString());
    EXPECT_FALSE(page->isConnected());
    EXPECT_EQ(text("Btn_Connect"), QString("Connect"));

    dfuBus->count = 1;
    watchers.log.last(UsbDeviceWatcher::Change::Arrived);
    // Counted from the number before the removal, so this asks for exactly one more request, sent
    // without a click.
    ASSERT_TRUE(waitFor([&] { return count("connect") == connects + 1; }, 5000));
    EXPECT_FALSE(page->reconnectPending());
    EXPECT_EQ(last("connect")->params.protocol, LinkType::DFU);
    // The rebuilt list gives the same path, because the single copy on the bus is at 010 again.
    EXPECT_EQ(last("connect")->params.getValue("devicePath", QByteArray()), QByteArray("/dev/bus/usb/001/010"));
}

TEST_F(LinkPagesTest, ArrivalRetriesFromTheEventLoopAndRunningOperationsIgnoreChanges)
{
    choose("USB", "DFU");
    USB_Tab* usb = page->usbPage();
    QSignalSpy changed(usb, &USB_Tab::SigUSBDeviceChanged);
    dfuBus->count = 0;
    usb->onDeviceArrived();
    EXPECT_EQ(changed.count(), 0) << "no waiting on this thread: the retries come later";
    // With the bus still empty the retries run out, and the page then reports the arrival once,
    // with an empty list.
    ASSERT_TRUE(waitFor([&] { return changed.count() == 1; }, 5000));
    // The signal's argument tells the kind of change: 1 for an arrival, 0 for a removal as at the
    // end of this test.
    EXPECT_EQ(changed.at(0).at(0).toInt(), 1);
    EXPECT_EQ(usbCombo()->count(), 0);

    // The device shows up between two retries: found, then reported once.
    changed.clear();
    usb->onDeviceArrived();
    // Set after the call and before the event loop runs again, so only a later retry can find the
    // two devices. One signal, not one for each device or retry, is expected.
    dfuBus->count = 2;
    ASSERT_TRUE(waitFor([&] { return changed.count() == 1; }, 5000));
    EXPECT_EQ(usbCombo()->count(), 2);

    changed.clear();
    // While an operation runs, both slots have to return without a signal, so that the device list
    // does not change under the operation.
    g_OperationRunning = 1;
    usb->onDeviceArrived();
    usb->onDeviceRemoved();
    QCoreApplication::processEvents();
    EXPECT_EQ(changed.count(), 0);
    // The flag is global and would make the page in later tests ignore its devices, so it is
    // cleared here as well as for the next check.
    g_OperationRunning = 0;
    usb->onDeviceRemoved();
    // A removal needs no retries: the signal is there when the slot returns, so nothing is waited
    // for.
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.at(0).at(0).toInt(), 0);
}

TEST_F(LinkPagesTest, NotificationRegistrationsAreReleased)
{
    // The page starts on COM, which needs no USB notices, so no watcher exists yet.
    EXPECT_EQ(watchers.log.alive.load(), 0);
    choose("USB", "DFU");
    EXPECT_EQ(watchers.log.alive.load(), 1);
    choose("USB", "HID IAP");
    // Moving between two USB boot loaders leaves one watcher; a second one would make the page act
    // twice on each change.
    EXPECT_EQ(watchers.log.alive.load(), 1);
    page->usbPage()->enableDeviceNotification();
    EXPECT_EQ(watchers.log.alive.load(), 1) << "a new registration replaces the old one";
    choose("COM", "UART");
    EXPECT_EQ(watchers.log.alive.load(), 0);
    choose("USB", "DFU");
    EXPECT_EQ(watchers.log.alive.load(), 1);
    page.reset();
    // Destroying the page releases its watcher too. One that outlived the page would hold a
    // callback into a destroyed object.
    EXPECT_EQ(watchers.log.alive.load(), 0);
}

TEST_F(LinkPagesTest, DfuExConnectFillsTheMemoryTable)
{
    // One memory as its DFU string descriptor gives it: 4 x 16 KB, 64 KB, 128 KB.
    ASSERT_TRUE(connectDfuEx({"@Internal Flash  /0x08000000/04*016Kg,01*064Kg,01*128Kg"}));
    CommunicationParams result;
    // The sizes the connect reports. The table's size column is checked against the layout, whose
    // sectors add up to the same figure: 4 x 16 + 64 + 128 = 256.
    result.setValue(QStringLiteral("FlashSize"), 256);
    result.setValue(QStringLiteral("SRAMSize"), 20);
    page->On0perationComplete(1, 11, true, QStringLiteral("Init Flash Architecture successful"), result);
    auto* table = child<QTableWidget>("tableWidget_Flash");
    ASSERT_EQ(table->rowCount(), 1);
    // The name is everything between the @ and the first slash, with its two trailing spaces; it
    // is not trimmed.
    EXPECT_EQ(table->item(0, 1)->text(), QString("Internal Flash  "));
    EXPECT_EQ(table->item(0, 2)->text(), QString("0x08000000"));
    EXPECT_EQ(table->item(0, 3)->text(), QString("256"));
    // The field takes the address of the first row without the 0x prefix.
    EXPECT_EQ(child<QLineEdit>("Edit_DLStartAddr")->text(), QString("08000000"));
}

// The download record names the memory of the selected row, and an address
// below the memory's first writable one is refused on the page.
TEST_F(LinkPagesTest, DfuExDownloadNamesTheSelectedMemory)
{
    // In DfuSe layouts the last letter gives the access: a is read only, g can be read, erased and
    // written, e read and written. The two read-only sectors take 2 x 16 KB = 0x8000 bytes, so the
    // first writable address is 0x08008000. The blank before e means a size in bytes.
    ASSERT_TRUE(connectDfuEx({"@Internal Flash  /0x08000000/02*016Ka,02*016Kg", "@Option Bytes  /0x1FFFF800/01*016 e"}));
    page->On0perationComplete(1, 11, true, QStringLiteral("Init Flash Architecture successful"), CommunicationParams());
    EXPECT_EQ(child<QLineEdit>("Edit_DLStartAddr")->text(), QString("08008000")) << "row 0's first writable address";
    const QString bin = dir.filePath("a.bin");
    {
        QFile f(bin);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(64, 0x11));
    }
    prompts.files = QStringList{bin};
    click("Btn_DownloadBrowse");
    // Inside the memory but in its read-only part, 0x4000 below the first writable address, so a
    // test of the memory's own range would not refuse it.
    child<QLineEdit>("Edit_DLStartAddr")->setText("08004000");
    click("Btn_Download");
    EXPECT_EQ(count("download"), 0);
    // The address in the message is plain hexadecimal without the leading zero that the field
    // shows.
    EXPECT_EQ(prompts.texts().value(0),
              QString("The download address is invalid, please set the download address again:8008000 !"));
    EXPECT_FALSE(page->isRunning());

    child<QLineEdit>("Edit_DLStartAddr")->setText("08008000");
    click("Btn_Download");
    ASSERT_EQ(count("download"), 1);
    // The name goes into the record with its trailing spaces, exactly as the layout gave it, so it
    // still matches the memory it came from.
    EXPECT_EQ(last("download")->params.getValue("FlashType", QString()), QString("Internal Flash  "));
    // Ends the recorded download; the page counts as running until then and would not start the
    // second one below.
    page->On0perationComplete(5, 11, true, QStringLiteral("Successfully to download!"));

    auto* table = child<QTableWidget>("tableWidget_Flash");
    table->setCurrentCell(1, 2);
    // setCurrentCell moves the selection but does not emit cellClicked, which stands for the
    // user's click and makes the page take over the row's start address.
    emit table->cellClicked(1, 2);
    EXPECT_EQ(child<QLineEdit>("Edit_DLStartAddr")->text(), QString("1FFFF800"));
    click("Btn_Download");
    ASSERT_EQ(count("download"), 2);
    EXPECT_EQ(last("download")->params.getValue("FlashType", QString()), QString("Option Bytes  "));
    EXPECT_EQ(last("download")->params.getValue("DownloadAddress", 0UL), 0x1FFFF800UL);
    // The erase task names the same memory.
    EXPECT_EQ(page->BuildEraseParams().getValue("FlashType", QString()), QString("Option Bytes  "));
}

// What a connect and a download over the USB and adapter links save (the
// interface and boot loader, the adapter's link group, the download choices)
// comes back as it was when the page is built again.
TEST_F(LinkPagesTest, UsbAndAdapterChoicesComeBackAfterRestart)
{
    dfuBus->count = 1;
    QFile image(dir.filePath("app.bin"));
    ASSERT_TRUE(image.open(QIODevice::WriteOnly));
    image.write(QByteArray(64, '\x5A'));
    // Closed before any page opens it, so the 64 bytes are on disk and not in this object's
    // buffer.
    image.close();
    auto adapterCombo = [this](const char* name) { return static_cast<QComboBox*>(adapterChild(name)); };
    struct Case {
        const char* interface;
        const char* bootLoader;
        // Entries other than the defaults, such as 500000 in place of 125000 for CAN, so a page
        // that restored nothing would fail. SPI has no entry here and is compared with what it
        // shows.
        std::vector<std::pair<const char*, const char*>> adapter;  // adapter page combo -> text
    };
    const std::vector<Case> cases = {
        {"USB", "DFU", {}},
        {"USB", "DFU IAP Ex", {}},
        {"USB", "HID IAP", {}},
        {"Qz ISP Bridge", "CAN", {{"ComboBox_BaudRate", "500000"}}},
        {"Qz ISP Bridge", "I2C", {{"ComboBox_Clock", "400kHZ"}, {"ComboBox_Voltage", "2.5V"}}},
        {"Qz ISP Bridge", "UART", {{"ComboBox_BaudRate", "115200"}, {"ComboBox_Voltage", "1.8V"}}},
        {"Qz ISP Bridge", "LIN", {{"ComboBox_BaudRate", "9600"}}},
        {"Qz ISP Bridge", "SPI", {}},
    };
    // What the page would save, as it shows it now.
    auto snapshot = [&] {
        QStringList values = savedChoicesShown();
        // The adapter link's group: the three values the store keeps (the
        // slave address is not one).
        if (child<QComboBox>("ComboBox_Interface")->currentText() == QLatin1String("Qz ISP Bridge"))
            values << page->adapterPage()->getParamList().mid(0, 3);
        return values;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.interface) + "/" + c.bootLoader);
        choose(c.interface, c.bootLoader);
        for (const auto& [combo, value] : c.adapter) {
            adapterCombo(combo)->setCurrentText(QString::fromLatin1(value));
            // setCurrentText ignores a text the list does not have. Without this check a misspelt
            // entry would leave the default selected and the comparison would still pass.
            ASSERT_EQ(adapterCombo(combo)->currentText(), QString::fromLatin1(value)) << combo;
        }
        connectChip(4, 64, 20, 1);
        ASSERT_EQ(text("Btn_Connect"), QStringLiteral("Disconnect")) << prompts.texts().join('|').toStdString();
        prompts.files = QStringList{image.fileName()};
        click("Btn_DownloadBrowse");
        // Choices other than the defaults, as far as the layout offers them
        // ("DFU IAP Ex" has no jump).
        child<QAbstractButton>("RB_NoErase")->click();
        auto* jump = child<QAbstractButton>("CheckBox_JumpToRun");
        // A click toggles the box, so it is made only when the box is off, and only where the link
        // allows a jump.
        if (jump->isEnabled() && !jump->isChecked())
            jump->click();
        child<QAbstractButton>("CheckBox_Verify")->setChecked(false);
        child<QLineEdit>("Edit_DLStartAddr")->setText("08004000");
        click("Btn_Download");
        ASSERT_EQ(count("download"), 1) << prompts.texts().join('|').toStdString();
        // Taken after the download request, since that is one of the points at which the page
        // saves its choices.
        const QStringList saved = snapshot();
        EXPECT_TRUE(saved.contains(QStringLiteral("RB_NoErase=1"))) << saved.join('|').toStdString();

        // The old page is destroyed first, so whatever it stores on its way out is in the file
        // before the new one reads it. Assigning the new page directly would build it while the
        // old one still existed.
        page.reset();
        page = std::make_unique<Marrow_TabDlg>();
        EXPECT_EQ(snapshot(), saved);

        // The next round starts on a fresh page that sends nothing.
        page.reset();
        // Cleared after the page is gone and before the next one is built, so each round counts
        // its download from 0.
        requests.clear();
        testsupport::SinglePageTest::TearDown();
        testsupport::SinglePageTest::SetUp();
    }
}

namespace {

// The download choices of the COM page ("Full chip erase", jump, verify) as
// the page shows them.
QStringList downloadChoices(const Marrow_TabDlg& page)
{
    return testsupport::checkedButtons(
        &page, {"RB_EraseAll", "RB_NecessaryErase", "RB_NoErase", "CheckBox_JumpToRun", "CheckBox_Verify"});
}

} // namespace

// The user's download choices on the COM page come back after a visit to any
// link, one that connects and downloads there included, in this session and
// after a restart: a choice the link forces (HID IAP: no full erase; DFU IAP
// Ex: no jump) is not kept as the user's.
TEST_F(LinkPagesTest, DownloadChoicesComeBackAfterAVisitToEveryLink)
{
    QFile image(dir.filePath("app.bin"));
    ASSERT_TRUE(image.open(QIODevice::WriteOnly));
    image.write(QByteArray(64, '\x5A'));
    image.close();
    const QStringList mine{"RB_EraseAll", "CheckBox_JumpToRun", "CheckBox_Verify"};
    const std::pair<const char*, const char*> links[] = {
        {"COM", "I2C"},          {"COM", "OSPI"},         {"USB", "DFU"},
        {"USB", "DFU IAP Ex"},   {"USB", "HID IAP"},      {"Qz ISP Bridge", "CAN"},
        {"Qz ISP Bridge", "I2C"}, {"Qz ISP Bridge", "UART"}, {"Qz ISP Bridge", "LIN"},
        {"Qz ISP Bridge", "SPI"},
    };
    for (const auto& [interface, bootLoader] : links) {
        SCOPED_TRACE(std::string(interface) + "/" + bootLoader);
        // The page of the previous round, or of SetUp in the first, is gone before the file is
        // removed, so it cannot write the file again. Each link thus starts without anything saved
        // by the one before it.
        testsupport::SinglePageTest::TearDown();
        QFile::remove(dir.filePath("ConfigInfo.ini"));  // a fresh start
        requests.clear();
        dfuBus->count = 1;
        testsupport::SinglePageTest::SetUp();
        choose("COM", "UART");
        child<QAbstractButton>("RB_EraseAll")->setChecked(true);
        child<QAbstractButton>("CheckBox_JumpToRun")->setChecked(true);
        child<QAbstractButton>("CheckBox_Verify")->setChecked(true);
        // Stops the round if the choices did not take on COM, as the comparisons after the visit
        // would then say nothing.
        ASSERT_EQ(downloadChoices(*page), mine);

        // There: connect and download with what the link offers.
        choose(interface, bootLoader);
        connectChip();
        ASSERT_EQ(text("Btn_Connect"), QStringLiteral("Disconnect")) << prompts.texts().join('|').toStdString();
        prompts.files = QStringList{image.fileName()};
        click("Btn_DownloadBrowse");
        click("Btn_Download");
        ASSERT_EQ(count("download"), 1) << prompts.texts().join('|').toStdString();
        // The download has to be reported as done before the disconnect, since a page with a
        // running operation does not take the next click.
        page->On0perationComplete(5, 11, true, QStringLiteral("Successfully to download!"));
        // The button may already read "Connect" after the download, and a click would then ask for
        // a new connection. The disconnect is reported below in either case.
        if (text("Btn_Connect") == QLatin1String("Disconnect"))
            click("Btn_Connect");
        page->On0perationComplete(2, 2, true, QString());
        ASSERT_EQ(text("Btn_Connect"), QStringLiteral("Connect"));

        choose("COM", "UART");
        EXPECT_EQ(downloadChoices(*page), mine) << "back on COM";
        // The new page is built before the assignment destroys the old one, so it sees only what
        // had been saved by this point and nothing the old page might store while closing.
        page = std::make_unique<Marrow_TabDlg>();
        choose("COM", "UART");
        EXPECT_EQ(downloadChoices(*page), mine) << "after a restart";
    }
}

// HID IAP's forced choices (selected pages, necessary erase) are not taken
// for the user's: from a fresh page over COM, HID IAP, then the adapter's CAN
// (DFU is visited on the way to HID IAP, CAN is not), CAN shows the UART choices.
TEST_F(LinkPagesTest, ForcedChoicesDoNotReachALinkNotYetVisited)
{
    choose("COM", "UART");
    child<QAbstractButton>("RB_NoErase")->click();
    child<QAbstractButton>("CheckBox_JumpToRun")->click();
    const QStringList uart{"RB_NoErase", "CheckBox_JumpToRun"};
    ASSERT_EQ(downloadChoices(*page), uart);
    // These two belong to the erase and upload choices, which downloadChoices does not cover. They
    // are checked now so that the same checks at the end show a restored choice and not a lucky
    // default.
    ASSERT_TRUE(child<QAbstractButton>("RB_EEraseAll")->isChecked());
    ASSERT_TRUE(child<QAbstractButton>("RB_UploadFull")->isChecked());
    choose("USB", "HID IAP");
    // Proves that the link did force its choice; without it the checks on CAN could pass with
    // nothing to undo.
    ASSERT_TRUE(child<QAbstractButton>("RB_EraseSelected")->isChecked());
    choose("Qz ISP Bridge", "CAN");
    EXPECT_EQ(downloadChoices(*page), uart);
    EXPECT_TRUE(child<QAbstractButton>("RB_EEraseAll")->isChecked());
    EXPECT_TRUE(child<QAbstractButton>("RB_UploadFull")->isChecked());
}

// The first move from HID IAP to DFU IAP Ex leaves "Erase selected" checked
// under the hidden erase controls: no request is built from it. The requests
// DFU IAP Ex sends carry the user's own download choice, and the erase of
// the next Flash link is the user's full erase.
TEST_F(LinkPagesTest, HiddenEraseChoiceOfDfuExBuildsNoRequest)
{
    QFile image(dir.filePath("app.bin"));
    ASSERT_TRUE(image.open(QIODevice::WriteOnly));
    image.write(QByteArray(64, '\x5A'));
    image.close();
    dfuBus->count = 1;
    choose("COM", "UART");
    // The user's own choice, made on COM. It has to survive the forced choices of HID IAP and
    // reach the download request of DFU IAP Ex.
    child<QAbstractButton>("RB_NoErase")->click();
    choose("USB", "HID IAP");
    choose("USB", "DFU IAP Ex");
    ASSERT_TRUE(child<QAbstractButton>("RB_EraseSelected")->isChecked()) << "left by HID IAP";
    EXPECT_TRUE(child<QWidget>("RB_EraseSelected")->isHidden());
    EXPECT_TRUE(child<QWidget>("Btn_Erase")->isHidden());

    // Choosing "DFU IAP Ex" again inside this call changes nothing, since it is already the
    // current entry, so the hidden erase choice is still the one HID IAP left.
    ASSERT_TRUE(connectDfuEx({"@Internal Flash  /0x08000000/04*016Kg"}));
    page->On0perationComplete(1, 11, true, QStringLiteral("Init Flash Architecture successful"), CommunicationParams());
    prompts.files = QStringList{image.fileName()};
    click("Btn_DownloadBrowse");
    click("Btn_Download");
    ASSERT_EQ(count("download"), 1) << prompts.texts().join('|').toStdString();
    // The request follows the download choice from COM, although the erase button still checked
    // under the hidden controls says otherwise.
    EXPECT_EQ(last("download")->params.getValue("EraseMode", QString()), QStringLiteral("NoErase"));
    page->On0perationComplete(5, 11, true, QStringLiteral("Successfully to download!"));
    EXPECT_EQ(count("erase"), 0);
    click("Btn_Connect");
    // Reports the disconnect that the click asked for, so the page is free to change to another
    // link and connect again.
    page->On0perationComplete(2, 2, true, QString());

    choose("USB", "DFU");
    EXPECT_TRUE(child<QAbstractButton>("RB_EEraseAll")->isChecked());
    connectChip();
    click("Btn_Erase");
    ASSERT_EQ(count("erase"), 1) << prompts.texts().join('|').toStdString();
    // The erase controls are shown again on DFU, and the request is built from the restored full
    // erase and not from the selection left by HID IAP.
    EXPECT_EQ(last("erase")->params.getValue("EraseMode", QString()), QStringLiteral("FullErase"));
}
