/*
 * Builds a settings page for a USB bridge adapter and turns what the user picks into values for
 * the calling code. The constructor creates the widgets, shows the CAN settings and then scans for
 * adapters; the scan fills the device list and applies the link type again. setInterfaceType is
 * the centre: it stores the type, rebuilds the rate lists and shows the rows that type uses, and
 * it runs again when another adapter is chosen. The getters keep no copy of the settings but read
 * the widgets at the time of the call, so their results depend on the last type set.
 */
#include "ui/QzUSBAdapter_Tab.h"

#include "adapter/VexaUSBAdapter.h"
#include "operations/HexFile.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QRegularExpressionValidator>

#include <vector>

namespace {

const QStringList& voltageTexts()
{
    static const QStringList v{QStringLiteral("0V"), QStringLiteral("1.8V"), QStringLiteral("2.5V"),
                               QStringLiteral("3.3V"), QStringLiteral("5.0V")};
    return v;
}

// Whole seconds as plain numbers, because getTimeout parses the chosen text with toInt. Steps of
// one up to 10, then 17 coarser ones up to 1000.
QStringList timeoutTexts()
{
    QStringList t;
    for (int s = 1; s <= 10; ++s)
        t << QString::number(s);
    for (int s : {20, 30, 40, 50, 60, 90, 120, 150, 200, 300, 400, 500, 600, 700, 800, 900, 1000})
        t << QString::number(s);
    return t;
}

// Sets the current text only when the list has it.
void selectText(QComboBox* combo, const QString& text)
{
    // findText matches the whole text by default, so "5" finds the 5 entry and not 50.
    const int index = combo->findText(text);
    if (index >= 0)
        combo->setCurrentIndex(index);
}

} // namespace

// All widgets are children of the page, so Qt deletes them with it.
QzUSBAdapter_Tab::QzUSBAdapter_Tab(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("QzUSBAdapter_Tab"));
    resize(276, 374);
    auto label = [this](const char* name, const char* text, int y) {
        auto* l = new QLabel(QString::fromLatin1(text), this);
        l->setObjectName(QString::fromLatin1(name));
        l->setGeometry(10, y, 90, 24);
        return l;
    };
    auto combo = [this](const char* name, int y) {
        auto* c = new QComboBox(this);
        c->setObjectName(QString::fromLatin1(name));
        c->setGeometry(100, y, 160, 24);
        return c;
    };
    m_lbDevice = label("label_8", "Device", 20);
    m_device = combo("ComboBox_Device", 20);
    m_noAdapter = new QLabel(QString::fromLatin1(kNoAdapter), this);
    m_noAdapter->setObjectName(QStringLiteral("label_NoAdapter"));
    m_noAdapter->setGeometry(100, 44, 170, 16);
    m_noAdapter->hide();
    m_lbTimeOut = label("lbTimeOut", "Timeout(s)", 60);
    m_timeout = combo("ComboBox_Timeout", 60);
    m_lbBaudRate = label("lbBaudRate", "Baud Rate", 100);
    m_baudRate = combo("ComboBox_BaudRate", 100);
    // Clock and baud rate share the same place at y = 100, which works because setInterfaceType
    // shows one of them at a time.
    m_lbClock = label("lbClock", "Clock", 100);
    m_clock = combo("ComboBox_Clock", 100);
    m_lbVoltage = label("lbVoltage", "Voltage", 140);
    m_voltage = combo("ComboBox_Voltage", 140);
    m_lbSlaveAddress = label("lbSlaveAddress", "Slave Address", 180);
    m_slaveAddress = new QLineEdit(this);
    m_slaveAddress->setObjectName(QStringLiteral("lineEdit_SlaveAddress"));
    m_slaveAddress->setGeometry(100, 180, 160, 24);
    m_slaveAddressTip = new QLabel(this);
    m_slaveAddressTip->setObjectName(QStringLiteral("label_SlaveAddressTip"));
    m_slaveAddressTip->setGeometry(10, 215, 250, 70);
    m_slaveAddressTip->setStyleSheet(QStringLiteral("color: rgb(255, 0, 0);"));
    m_slaveAddressTip->setTextFormat(Qt::RichText);
    m_slaveAddressTip->setWordWrap(true);
    m_slaveAddressTip->setText(QStringLiteral(
        "<p align=\"justify\">The default slave address is 0x38.</p>"
        "<p align=\"justify\">Bootloader functionality will be </p>"
        "<p align=\"justify\">unavailable after modification.</p>"));
    m_slaveAddressTip->hide();

    m_voltage->addItems(voltageTexts());
    // Index 3 is 3.3V.
    m_voltage->setCurrentIndex(3);
    m_slaveAddress->setText(QStringLiteral("0x38"));
    // The pattern also accepts a bare "0x" and sets no limit on the digits, so getConfigMap still
    // has to check the conversion.
    m_slaveAddress->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("0x[0-9A-Fa-f]*")), m_slaveAddress));
    m_timeout->addItems(timeoutTexts());
    m_lbTimeOut->hide();
    m_timeout->hide();
    // The device list is still empty here; scanAdapters applies the type a second time once the
    // product id can be known.
    setInterfaceType(ModuleCAN);
    scanAdapters();

    // Connected after the lists are filled, so the slots react to later changes only. The int
    // overload is named because Qt 5 also has a QString version of this signal.
    connect(m_device, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            [this](int) { on_ComboBox_Device_currentIndexChanged(m_device->currentText()); });
    connect(m_slaveAddress, &QLineEdit::textChanged, this, &QzUSBAdapter_Tab::on_lineEdit_SlaveAddress_textChanged);
}

QzUSBAdapter_Tab::~QzUSBAdapter_Tab() = default;

void QzUSBAdapter_Tab::scanAdapters()
{
    // The page scans once: an adapter plugged in later shows after a restart.
    std::vector<char> storage(size_t(kMaxAdapters) * kSerialSize, 0);
    // The library gets an array of pointers, each to its own 256-byte slice of one zeroed block:
    // name 2 starts at byte 512. The block must outlive the pointers.
    std::vector<char*> names(kMaxAdapters);
    for (int i = 0; i < kMaxAdapters; ++i)
        names[size_t(i)] = storage.data() + size_t(i) * kSerialSize;
    std::vector<int> productIds(kMaxAdapters, 0);
    const int count = VEXAUSBADAPTER_ScanISPBridgeDeviceType(names.data(), productIds.data());
    m_serials.clear();
    m_productIds.clear();
    // A zero or negative count leaves both lists empty, and a count above 128 is cut to the
    // buffers' size.
    for (int i = 0; i < count && i < kMaxAdapters; ++i) {
        const char* s = names[size_t(i)];
        // Reads at most 255 characters, so a name without a terminator can't run into the next
        // slice.
        m_serials << QString::fromLatin1(s, int(qstrnlen(s, kSerialSize - 1)));
        m_productIds << productIds[size_t(i)];
    }
    // Filling an empty combo box selects row 0 and would signal a change. Signals stay blocked so
    // that the type is applied once, at the end, with the list complete.
    const bool blocked = m_device->blockSignals(true);
    m_device->clear();
    m_device->addItems(m_serials);
    m_device->blockSignals(blocked);
    m_noAdapter->setVisible(m_device->count() == 0);
    setInterfaceType(m_type);
}

// Relies on m_productIds having the same order as the rows of the device list. With no adapter the
// index is -1 and the result is 0, which differs from kFixedSupplyProductId, so the voltage row
// stays available.
int QzUSBAdapter_Tab::selectedProductId() const
{
    const int index = m_device->currentIndex();
    return index >= 0 && index < m_productIds.size() ? m_productIds.at(index) : 0;
}

// Baud rate and clock return to their defaults on every call, also when only the adapter changed.
// The voltage list is not refilled, so its choice survives.
void QzUSBAdapter_Tab::setInterfaceType(quint8 type)
{
    m_type = type;
    for (QWidget* w : {static_cast<QWidget*>(m_lbTimeOut), static_cast<QWidget*>(m_timeout),
                       static_cast<QWidget*>(m_lbBaudRate), static_cast<QWidget*>(m_baudRate),
                       static_cast<QWidget*>(m_lbClock), static_cast<QWidget*>(m_clock),
                       static_cast<QWidget*>(m_lbVoltage), static_cast<QWidget*>(m_voltage),
                       static_cast<QWidget*>(m_lbSlaveAddress), static_cast<QWidget*>(m_slaveAddress)})
        w->hide();
    // A list the new type doesn't use stays empty, and its rate then reads as 0.
    m_baudRate->clear();
    m_clock->clear();
    auto showBaud = [this](const QStringList& list, const QString& def) {
        m_lbBaudRate->show();
        m_baudRate->show();
        m_baudRate->addItems(list);
        selectText(m_baudRate, def);
    };
    switch (type) {
    case ModuleI2C:
        m_lbClock->show();
        m_clock->show();
        m_clock->addItems({QStringLiteral("50kHZ"), QStringLiteral("100kHZ"), QStringLiteral("200kHZ"),
                           QStringLiteral("300kHZ"), QStringLiteral("400kHZ")});
        selectText(m_clock, QStringLiteral("100kHZ"));
        m_lbVoltage->show();
        m_voltage->show();
        m_lbSlaveAddress->show();
        m_slaveAddress->show();
        break;
    case ModuleSPI:
        m_lbTimeOut->show();
        m_timeout->show();
        selectText(m_timeout, QStringLiteral("5"));
        break;
    case ModuleCAN:
        showBaud({QStringLiteral("1000000"), QStringLiteral("500000"), QStringLiteral("250000"),
                  QStringLiteral("125000")},
                 QStringLiteral("125000"));
        break;
    case ModuleLIN:
        showBaud({QStringLiteral("38400"), QStringLiteral("19200"), QStringLiteral("14400"), QStringLiteral("9600"),
                  QStringLiteral("4800"), QStringLiteral("2400")},
                 QStringLiteral("19200"));
        break;
    // Takes ModuleUART and any value without a case of its own.
    default:
        showBaud({QStringLiteral("256000"), QStringLiteral("128000"), QStringLiteral("115200"),
                  QStringLiteral("57600"), QStringLiteral("56000"), QStringLiteral("38400"),
                  QStringLiteral("19200"), QStringLiteral("14400"), QStringLiteral("9600"), QStringLiteral("4800"),
                  QStringLiteral("2400"), QStringLiteral("1200")},
                 QStringLiteral("57600"));
        m_lbVoltage->show();
        m_voltage->show();
        break;
    }
    // Must follow the switch, which may just have shown the voltage row. Hiding leaves the index
    // as it was, and the getters still report it.
    if (selectedProductId() == kFixedSupplyProductId) {
        m_lbVoltage->hide();
        m_voltage->hide();
    }
}

// On false, *serial is left untouched. A null serial is allowed when only the presence of an
// adapter matters.
bool QzUSBAdapter_Tab::getSelectedDevice(QByteArray* serial) const
{
    if (m_device->currentIndex() < 0 || m_device->count() == 0)
        return false;
    if (serial)
        *serial = m_device->currentText().toLatin1();
    return true;
}

// The list is in kHz, so 100 becomes 100000. Outside I2C the list is empty and the result is 0.
long QzUSBAdapter_Tab::clockHz() const
{
    return long(keepDigits(m_clock->currentText()).toDouble() * 1000.0);
}

// Either pointer may be null. Voltage is the list index, not volts, with -1 raised to 0 before the
// unsigned cast.
void QzUSBAdapter_Tab::getVoltageAndRate(quint16* voltage, long* rate, bool useBaudRate) const
{
    if (voltage)
        *voltage = quint16(qMax(0, m_voltage->currentIndex()));
    if (rate)
        *rate = useBaudRate ? m_baudRate->currentText().toLong() : clockHz();
}

void QzUSBAdapter_Tab::getBaudRate(long* rate) const
{
    if (rate)
        *rate = m_baudRate->currentText().toLong();
}

// Seconds to milliseconds: 5 gives 5000. The choice outlasts a change of type; before SPI is first
// shown it is the first entry, 1 second.
void QzUSBAdapter_Tab::getTimeout(int* milliseconds) const
{
    if (milliseconds)
        *milliseconds = m_timeout->currentText().toInt() * 1000;
}

// Holds all four keys whatever the type is, with 0 for a rate whose list is empty.
QVariantMap QzUSBAdapter_Tab::getConfigMap() const
{
    QVariantMap map;
    map.insert(QStringLiteral("voltage"), qMax(0, m_voltage->currentIndex()));
    map.insert(QStringLiteral("clock"), qlonglong(clockHz()));
    map.insert(QStringLiteral("BaudRate"), m_baudRate->currentText().toLongLong());
    bool ok = false;
    // Base 16 accepts the 0x prefix, so "0x38" gives 56. An empty field, a bare "0x" or a number
    // too large for int fails and is stored as 0.
    const int address = m_slaveAddress->text().toInt(&ok, 16);
    map.insert(QStringLiteral("slaveAddress"), ok ? address : 0);
    return map;
}

QStringList QzUSBAdapter_Tab::getParamList() const
{
    return {m_baudRate->currentText(), m_clock->currentText(), m_voltage->currentText(), m_slaveAddress->text()};
}

// Call it after setInterfaceType, which refills the lists and would undo the rates chosen here. A
// text the current list lacks leaves that choice alone: "9600" has no effect while the CAN rates
// are shown.
void QzUSBAdapter_Tab::setParamList(const QStringList& values)
{
    if (values.size() != 3)
        return;
    selectText(m_baudRate, values.at(0));
    selectText(m_clock, values.at(1));
    selectText(m_voltage, values.at(2));
}

// The text isn't needed: setInterfaceType looks up the new adapter's product id itself to decide
// on the voltage row.
void QzUSBAdapter_Tab::on_ComboBox_Device_currentIndexChanged(const QString& text)
{
    Q_UNUSED(text);
    setInterfaceType(m_type);
}

// Compares text, not numbers: the tip shows for anything except "0x38" and an empty field, so also
// while an address is half typed.
void QzUSBAdapter_Tab::on_lineEdit_SlaveAddress_textChanged(const QString& text)
{
    m_slaveAddressTip->hide();
    if (!text.isEmpty() && text.compare(QStringLiteral("0x38"), Qt::CaseInsensitive) != 0)
        m_slaveAddressTip->show();
}
