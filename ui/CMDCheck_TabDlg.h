#pragma once
// The "CMDTest" page: connects to a chip's serial boot loader stage by stage,
// runs the get, erase, write and read commands on the first kilobyte of flash
// and shows every byte that went each way. Runs on the GUI thread with its own
// chip object and serial link page, independent of the single-device page.
#include <QByteArray>
#include <QStringList>
#include <QWidget>
#include <cstdint>
#include <memory>

class COM_Tab;
class QComboBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QTabWidget;
class QTextEdit;
class VexaMCU;

class CMDCheck_TabDlg : public QWidget {
    Q_OBJECT
public:
    static constexpr uint32_t kTestAddress = 0x08000000;
    static constexpr int kTestLength = 1024;
    static constexpr int kDownloadSize = 240;

    explicit CMDCheck_TabDlg(QWidget* parent = nullptr);
    ~CMDCheck_TabDlg() override;

    // Formats and empties the recorded traffic: "Se:"/"Re:" lines of hex bytes.
    static QString formatTraffic();
    static QString portName(const QString& port);
    static QString parityName(int parity);
    static QString settingsLine(const QString& port, int parity, int baudRate, int dataBits, double stopBits,
                                int downloadSize, int timeoutMs);

    COM_Tab* comTab() const { return m_comTab; }
    QString logText() const;
    int connectedFlag() const { return m_connected; }
    bool hasChip() const { return bool(m_chip); }

public slots:
    void on_btnConnect_clicked();
    void on_btnClear_clicked();
    void on_btnOutput_clicked();
    void on_btnCheck_clicked();
    void on_btnCheckAll_clicked();

private:
    void buildForm();
    void appendLine(const QString& text);
    void appendWithSeparator(const QString& text);
    void appendResult(const QString& text, const QString& result);
    void appendTraffic(const QString& result) { appendResult(formatTraffic(), result); }

    int connectDevice();
    int openLink(const QString& port, int baudRate, int dataBits, int parity, double stopBits, int timeoutMs);
    int extendConfiguration();
    int createFamilyChip(int series);
    int reopenWithFamilyChip();
    int runCheck(int n);
    void closeAndDropChip();
    // Tells the user when the failure came from the port going away.
    bool tellIfLineLost();
    void clearDeviceInfo();

    COM_Tab* m_comTab = nullptr;
    QTabWidget* m_tabConfig = nullptr;
    QPushButton* m_btnConnect = nullptr;
    QPushButton* m_btnUnProtect = nullptr;
    QGroupBox* m_gBoxDeviceInfo = nullptr;
    QGroupBox* m_gBoxCMD = nullptr;
    QComboBox* m_partBox = nullptr;
    QLabel* m_flashSize = nullptr;
    QLabel* m_sramSize = nullptr;
    QComboBox* m_progressBox = nullptr;
    QTextEdit* m_textEdit = nullptr;

    std::unique_ptr<VexaMCU> m_chip;
    QByteArray m_testData;
    uint32_t m_testAddress = kTestAddress;
    int m_writtenLength = 0;
    int m_connected = 0;
    QStringList m_partList;
};
