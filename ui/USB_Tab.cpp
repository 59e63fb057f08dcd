/*
 * Lists the attached DFU or HID devices in a combo box and reports arrivals and removals. The mode
 * picks the enumeration that fills the combo box and the path list behind it; getSelectedDFU and
 * getSelectedHID turn the current entry back into a path. Watcher callbacks are queued to the
 * page's thread, where they refresh the list and emit SigUSBDeviceChanged unless an operation is
 * running. m_notificationGeneration ties pending arrival retries to the event that started them: a
 * later handled event, or releasing the watcher, raises it and so ends them.
 */
#include "ui/USB_Tab.h"

#include "operations/StatusGlobals.h"
#include "platform/HidDevice.h"
#include "platform/UsbDeviceWatcher.h"
#include "platform/dfu/DfuTransport.h"
#include "protocol/ProtocolGlobals.h"

#include <QComboBox>
#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <QtDebug>

#include <vector>

USB_Tab::USB_Tab(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("USB_Tab"));
    resize(277, 374);
    setStyleSheet(QStringLiteral("QLabel, QPushButton, QCheckBox, QRadioButton, QGroupBox { font-size: 12px; }"));
    m_label = new QLabel(QStringLiteral("Device"), this);
    m_label->setObjectName(QStringLiteral("label_Device"));
    m_label->setGeometry(10, 20, 60, 24);
    m_combo = new QComboBox(this);
    m_combo->setObjectName(QStringLiteral("ComboBox_DFUDevice"));
    m_combo->setGeometry(70, 20, 190, 24);
    m_emptyReason = new QLabel(this);
    m_emptyReason->setObjectName(QStringLiteral("label_NoDevice"));
    m_emptyReason->setGeometry(70, 48, 190, 20);
    m_emptyReason->hide();
}

USB_Tab::~USB_Tab()
{
    disableDeviceNotification();
}

void USB_Tab::setMode(quint8 mode)
{
    if (mode == 0 || mode == 1) {
        refreshDFUDevices();
        m_mode = mode;
    } else if (mode == 2) {
        refreshHIDDevices();
        m_mode = 2;
    }
}

void USB_Tab::enableDeviceNotification()
{
    refreshDFUDevices();
    disableDeviceNotification();
    // Notifications come on the watcher's thread; the page handles them on its own.
    QPointer<USB_Tab> self(this);
    m_watcher = UsbDeviceWatcher::create([self](UsbDeviceWatcher::Change change) {
        if (!self)
            return;
        const bool arrived = change == UsbDeviceWatcher::Change::Arrived;
        QMetaObject::invokeMethod(
            self.data(),
            [self, arrived] {
                // Tested a second time because the page may be destroyed while the call waits in
                // the queue.
                if (!self)
                    return;
                if (arrived)
                    self->onDeviceArrived();
                else
                    self->onDeviceRemoved();
            },
            Qt::QueuedConnection);
    });
    // A failed registration is only logged; notificationsEnabled then returns false.
    if (!m_watcher)
        qDebug() << "RegisterDeviceNotification failed!";
}

void USB_Tab::disableDeviceNotification()
{
    // Retries already scheduled carry the old number, so they stop at their first test instead of
    // reporting a change after the release.
    ++m_notificationGeneration;
    m_watcher.reset();
}

void USB_Tab::refreshDFUDevices()
{
    // One flat block of 128 slots of 256 bytes, passed on as an array of char[256]: the path of
    // device 2 starts at byte 512.
    std::vector<char> table(size_t(kMaxDevices) * kPathSize, 0);
    std::vector<uint8_t> flags(kMaxDevices, 0);
    const int count = DFU_Enumerate(reinterpret_cast<char(*)[256]>(table.data()), flags.data(), kMaxDevices);
    // A negative count becomes 0, and one above 128 is cut to the size of the buffers.
    m_dfuCount = qBound(0, count, int(kMaxDevices));
    m_dfuPaths.clear();
    m_dfuDriverOk.clear();
    for (int i = 0; i < m_dfuCount; ++i) {
        const char* path = table.data() + size_t(i) * kPathSize;
        // Looks at no more than 255 characters, so a slot without a terminator does not run on
        // into the next one.
        m_dfuPaths << QByteArray(path, int(qstrnlen(path, kPathSize - 1)));
        m_dfuDriverOk << flags[size_t(i)];
    }
    m_combo->clear();
    // Every DFU path gets an entry, so combo index and list index agree; getSelectedDFU relies on
    // that.
    for (int i = 1; i <= m_dfuCount; ++i)
        m_combo->addItem(QStringLiteral("Qz DFU DEVICE %1").arg(i), i - 1);
    if (m_combo->count() > 0)
        m_combo->setCurrentIndex(0);
    showEmptyReason(QString::fromLatin1(kNoDfuDevice));
}

void USB_Tab::refreshHIDDevices()
{
    m_combo->clear();
    std::vector<char> storage(size_t(kHidMaxDevices) * kHidPathBufferSize, 0);
    std::vector<char*> table(kHidMaxDevices);
    // HID_Enumerate takes an array of pointers, so each one is aimed at its own slot of the block.
    for (int i = 0; i < kHidMaxDevices; ++i)
        table[size_t(i)] = storage.data() + size_t(i) * kHidPathBufferSize;
    const int count = qBound(0, HID_Enumerate(table.data()), int(kHidMaxDevices));
    m_hidCount = count;
    m_hidPaths.clear();
    for (int i = 0; i < count; ++i) {
        const char* path = table[size_t(i)];
        m_hidPaths << QByteArray(path, int(qstrnlen(path, kHidPathBufferSize - 1)));
    }
    for (int i = 0; i < count; ++i) {
        char product[kHidMaxProductChars] = {};
        if (!HID_GetProductString(m_hidPaths.at(i).constData(), product, int(sizeof product)))
            continue;  // a device that cannot name itself is not listed
        // The item data keeps the position in m_hidPaths, since skipped devices shift the combo
        // index: if device 0 gives no name, device 1 becomes entry 0 with data 1, and its label
        // ends in 2.
        m_combo->addItem(QString::fromLatin1(product) + QString::number(i + 1), i);
    }
    if (m_combo->count() > 0)
        m_combo->setCurrentIndex(0);
    showEmptyReason(QString::fromLatin1(kNoHidDevice));
}

void USB_Tab::showEmptyReason(const QString& reason)
{
    m_emptyReason->setText(reason);
    m_emptyReason->setVisible(m_combo->count() == 0);
}

bool USB_Tab::getSelectedDFU(QByteArray* path, bool* driverOk) const
{
    const int index = m_combo->currentIndex();
    // In mode 2 the entries stand for HID devices, so their index says nothing about m_dfuPaths.
    if (index < 0 || index >= m_dfuPaths.size() || m_mode == 2)
        return false;
    if (path)
        *path = m_dfuPaths.at(index);
    if (driverOk)
        *driverOk = m_dfuDriverOk.at(index) != 0;
    return true;
}

bool USB_Tab::getSelectedHID(QByteArray* path)
{
    if (m_combo->currentIndex() < 0 || m_mode != 2)
        return false;
    bool ok = false;
    const int position = m_combo->currentData().toInt(&ok);
    if (!ok || position < 0 || position >= m_hidPaths.size())
        return false;
    if (path)
        *path = m_hidPaths.at(position);
    // The position counts in the order of the last refreshHIDDevices, not in combo entries.
    m_inputLength = HID_GetInputReportLength(position);
    m_outputLength = HID_GetOutputReportLength(position);
    m_featureLength = HID_GetFeatureReportLength(position);
    g_HidOutputReportLength = m_outputLength;
    g_HidInputReportLength = m_inputLength;
    // The feature length is stored but does not affect the result.
    return m_inputLength != 0 && m_outputLength != 0;
}

// Mode 255, the state before setMode first accepts a value, refreshes nothing.
void USB_Tab::refreshCurrentMode()
{
    if (m_mode == 0 || m_mode == 1)
        refreshDFUDevices();
    else if (m_mode == 2)
        refreshHIDDevices();
}

bool USB_Tab::listEmpty() const
{
    return m_combo->count() == 0;
}

void USB_Tab::onDeviceArrived()
{
    // A refresh clears the combo box and selects the first entry again, so during an operation the
    // list stays as it is.
    if (g_OperationRunning)
        return;
    const quint64 generation = ++m_notificationGeneration;
    retryArrival(kArrivalAttempts, generation);
}

// A device that has just arrived may not be listed yet: look again a little
// later, from the event loop, never by sleeping on this thread.
void USB_Tab::retryArrival(int attemptsLeft, quint64 generation)
{
    if (generation != m_notificationGeneration)
        return;
    refreshCurrentMode();
    --attemptsLeft;
    // With 4 attempts the list is read at once and then about 100, 200 and 300 ms later, stopping
    // at the first non-empty one. After the fourth reading the signal goes out even if the list is
    // still empty.
    if (listEmpty() && attemptsLeft > 0 && m_mode != 255) {
        QPointer<USB_Tab> self(this);
        QTimer::singleShot(kArrivalRetryMs, this, [self, attemptsLeft, generation] {
            if (self)
                self->retryArrival(attemptsLeft, generation);
        });
        return;
    }
    emit SigUSBDeviceChanged(1);
}

void USB_Tab::onDeviceRemoved()
{
    if (g_OperationRunning)
        return;
    // Ends the retries of an earlier arrival, which could otherwise still report 1 after this 0.
    ++m_notificationGeneration;
    refreshCurrentMode();
    emit SigUSBDeviceChanged(0);
}
