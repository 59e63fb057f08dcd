#pragma once
// The "Qz ISP Bridge" link page: the maker's USB adapters found when the page
// was built, and the settings of the adapter channel the chosen boot loader
// uses (voltage, I2C clock and slave address, baud or bit rate, SPI time-out).
#include <QMap>
#include <QStringList>
#include <QVariantMap>
#include <QVector>
#include <QWidget>

class QComboBox;
class QLabel;
class QLineEdit;

class QzUSBAdapter_Tab : public QWidget {
    Q_OBJECT
public:
    // Adapter module codes of the channels.
    enum Module : quint8 { ModuleI2C = 1, ModuleSPI = 2, ModuleUART = 3, ModuleCAN = 4, ModuleLIN = 6 };
    static constexpr int kMaxAdapters = 128;
    static constexpr int kSerialSize = 256;
    // Adapters of this product id have no switchable target supply.
    static constexpr int kFixedSupplyProductId = 0x5006;
    // Shown under an empty list, and said when Connect finds no adapter.
    static constexpr char kNoAdapter[] = "No Qz ISP Bridge adapter present.";

    explicit QzUSBAdapter_Tab(QWidget* parent = nullptr);
    ~QzUSBAdapter_Tab() override;

    void setInterfaceType(quint8 type);
    quint8 interfaceType() const { return m_type; }

    bool getSelectedDevice(QByteArray* serial) const;
    void getVoltageAndRate(quint16* voltage, long* rate, bool useBaudRate) const;
    void getBaudRate(long* rate) const;
    void getTimeout(int* milliseconds) const;
    QVariantMap getConfigMap() const;
    // Baud text, clock text, voltage text, slave-address text.
    QStringList getParamList() const;
    // Exactly three entries (baud, clock, voltage texts); anything else is ignored.
    void setParamList(const QStringList& values);

    QStringList adapterSerials() const { return m_serials; }

private slots:
    void on_ComboBox_Device_currentIndexChanged(const QString& text);
    void on_lineEdit_SlaveAddress_textChanged(const QString& text);

private:
    void scanAdapters();
    long clockHz() const;
    int selectedProductId() const;

    quint8 m_type = ModuleCAN;
    QStringList m_serials;
    QVector<int> m_productIds;

    QLabel* m_lbDevice = nullptr;
    QComboBox* m_device = nullptr;
    QLabel* m_noAdapter = nullptr;
    QLabel* m_lbTimeOut = nullptr;
    QComboBox* m_timeout = nullptr;
    QLabel* m_lbBaudRate = nullptr;
    QComboBox* m_baudRate = nullptr;
    QLabel* m_lbClock = nullptr;
    QComboBox* m_clock = nullptr;
    QLabel* m_lbVoltage = nullptr;
    QComboBox* m_voltage = nullptr;
    QLabel* m_lbSlaveAddress = nullptr;
    QLineEdit* m_slaveAddress = nullptr;
    QLabel* m_slaveAddressTip = nullptr;
};
