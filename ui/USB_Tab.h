#pragma once
// The "USB" link page: the chip's own USB port as a DFU device ("DFU",
// "DFU IAP Ex") or a HID IAP device ("HID IAP"). Lists the devices present,
// hands the selected one to the single-device page, and turns USB arrivals
// and removals into SigUSBDeviceChanged.
#include <QByteArray>
#include <QVector>
#include <QWidget>

#include <memory>

class QComboBox;
class QLabel;
class UsbDeviceWatcher;

class USB_Tab : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMaxDevices = 128;
    static constexpr int kPathSize = 256;
    // Arrival: list refreshes while it is still empty, 100 ms apart.
    static constexpr int kArrivalAttempts = 4;
    static constexpr int kArrivalRetryMs = 100;
    // What the page shows under an empty list.
    static constexpr char kNoDfuDevice[] = "No DFU device present.";
    static constexpr char kNoHidDevice[] = "No HID IAP device present.";

    explicit USB_Tab(QWidget* parent = nullptr);
    ~USB_Tab() override;

    // 0 DFU, 1 DFU IAP Ex (both list DFU devices), 2 HID IAP; other values change nothing.
    void setMode(quint8 mode);
    quint8 mode() const { return m_mode; }

    // Refreshes the DFU list and (re)registers for device notifications; an
    // earlier registration is released first, so there is never more than one.
    void enableDeviceNotification();
    // Releases the registration (the page left the USB interface, or closes).
    void disableDeviceNotification();
    bool notificationsEnabled() const { return m_watcher != nullptr; }

    void refreshDFUDevices();
    void refreshHIDDevices();

    // False without a current entry; else the device's path and whether its
    // driver passed the check.
    bool getSelectedDFU(QByteArray* path, bool* driverOk) const;
    // False without a current entry, or when the device's report lengths are
    // not both known; sets the report-length globals either way once an
    // entry is selected.
    bool getSelectedHID(QByteArray* path);

    int inputReportLength() const { return m_inputLength; }
    int outputReportLength() const { return m_outputLength; }
    int featureReportLength() const { return m_featureLength; }

public slots:
    // What the device notifications deliver (on this page's thread).
    void onDeviceArrived();
    void onDeviceRemoved();

signals:
    void SigUSBDeviceChanged(quint8 arrived);

private:
    void refreshCurrentMode();
    // Says why the list is empty (no device of the listed kind); hidden otherwise.
    void showEmptyReason(const QString& reason);
    bool listEmpty() const;
    void retryArrival(int attemptsLeft, quint64 generation);

    QLabel* m_label = nullptr;
    QComboBox* m_combo = nullptr;
    QLabel* m_emptyReason = nullptr;
    quint8 m_mode = 255;
    int m_dfuCount = 0;
    QVector<QByteArray> m_dfuPaths;
    QVector<quint8> m_dfuDriverOk;
    int m_hidCount = 0;
    QVector<QByteArray> m_hidPaths;
    int m_inputLength = 0;
    int m_outputLength = 0;
    int m_featureLength = 0;
    std::unique_ptr<UsbDeviceWatcher> m_watcher;
    // A newer notification makes the retries of an older arrival moot.
    quint64 m_notificationGeneration = 0;
};
