#pragma once
// The "SuperBatch" page: programs a chip on every serial port at once. Each
// port has its own chip object, thread and worker (serialportHelper); the
// page launches idle ports every 500 ms while running, drives each port's step
// machine from the workers' results and shows a row per port.
#include "ui/batch/PortParam.h"
#include "ui/batch/SkylarkSteps.h"
#include "ui/batch/SkylarkWorker.h"

#include <QString>
#include <QStringList>
#include <QWidget>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

class ConfigInfo;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTableWidget;
class QTimer;
class QTimerEvent;
class serialPortList;
class serialportHelper;

// Defaults of the address and Length fields.
extern const QString g_DefaultStartAddressText;
extern const QString g_DefaultXmodemLengthText;

class Skylark_TabDlg : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHandshakePeriodMs = 500;
    static constexpr int kProgressPeriodMs = 200;
    static constexpr int kRetriesBeforeRemark = 10;
    static constexpr qint64 kMaxLoaderBytes = 512 * 1024;

    explicit Skylark_TabDlg(QWidget* parent = nullptr);
    ~Skylark_TabDlg() override;

    // The pause between handshake attempts from the next Start on; tests
    // that wait out a port failing every attempt shorten it.
    void setHandshakePeriodMs(int ms) { m_handshakePeriodMs = ms; }

    // Row of the device table whose port column equals the name, ignoring
    // case; -1 when none.
    int findRow(const QString& portName) const;
    // The known ports in the order they were reported.
    QStringList knownPorts() const { return m_knownPorts; }
    serialportHelper* port(const QString& name) const;
    QString remark(const QString& portName) const;
    QString timeText(const QString& portName) const;
    int progress(const QString& portName) const;
    int passCount() const;
    bool isRunning() const;
    SkylarkOptions options() const;
    // The run's settings for a port, as a launch gives them to its worker.
    SkylarkLaunch launchFor(const QString& portName) const;
    uint32_t startAddress() const { return m_startAddress; }
    QString loaderPath() const { return m_loaderPath; }
    uint32_t xmodemLength() const { return m_length; }
    // Loader names found under the "xmodem" data folder.
    static QStringList loaderNames(const QString& folder);
    // Adds a port by its device path (a pseudo-terminal, say); false with a
    // notice when nothing exists there.
    bool addPortPath(const QString& path);

signals:
    void operate(PortParamPtr record);

public slots:
    void on_btnSkylark_clicked();
    void on_btnBrowse_clicked();
    void on_btnAddPort_clicked();
    void onckBoxEnableDAPLinkConfigClicked(bool b);
    void onckBoxDAPLinkClicked(bool b);
    void onckBoxVerifyClicked(bool b);
    void onckBoxJumpToRunClicked(bool b);
    void onckBoxReadProtectionClicked(bool b);
    void onckBoxVerifyXmodemClicked(bool b);
    void onckBoxSecureBootClicked(bool b);
    void onNewPortList(QStringList changed);
    void onPortHandShakeTimerOut();
    void handleResults(PortParamPtr record);
    void StartUpdateProgressUI(QString portName);
    void onComboBoxParityChange(int index);
    void onComboBoxBaudRateChange(QString text);
    void onComboBoxDataBitsChange(QString text);
    void onComboBoxStopBitsChange(QString text);

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    void buildForm();
    void setupTable();
    void readSettings();
    void writeSettings();
    bool checkInputs();
    void start();
    void stop();
    void setRunWidgetsEnabled(bool enabled);
    void addPort(const QString& name, bool typed);
    void removePort(const QString& name);
    void launch(const QString& name, serialportHelper& port);
    void reconfigurePorts();
    void setRemark(int row, const QString& text, RemarkIcon icon);
    void addPass();
    void showElapsed(serialportHelper& port);
    void stopProgressTimer(serialportHelper& port);

    // Form.
    QGroupBox* gBoxFilePath = nullptr;
    QGroupBox* gBoxDownloadOptions = nullptr;
    QGroupBox* gBoxDisplay = nullptr;
    QGroupBox* gBoxDAPLinkConfig = nullptr;
    QGroupBox* gBoxPortSettings = nullptr;
    QPushButton* btnBrowse = nullptr;
    QLineEdit* EditFilePath = nullptr;
    QLineEdit* EditAddress = nullptr;
    QCheckBox* ckBoxEnableDAPLinkConfig = nullptr;
    QComboBox* coBoxPartNum = nullptr;
    QRadioButton* rbNoErase = nullptr;
    QRadioButton* rbNecessaryErase = nullptr;
    QRadioButton* rbEraseAll = nullptr;
    QCheckBox* ckBoxJumpToRun = nullptr;
    QCheckBox* ckBoxVerify = nullptr;
    QComboBox* coBoxBootOption = nullptr;
    QCheckBox* ckBoxReadProtection = nullptr;
    QPushButton* btnSkylark = nullptr;
    QTableWidget* tableWidget = nullptr;
    QLabel* lbPassNum = nullptr;
    QCheckBox* ckBoxDAPLink = nullptr;
    QComboBox* coBoxUartBL = nullptr;
    QLineEdit* EditLength = nullptr;
    QComboBox* ComboBox_BaudRate_Xmodem = nullptr;
    QCheckBox* ckBoxVerify_Xmodem = nullptr;
    QCheckBox* ckBoxSecureBoot = nullptr;
    QComboBox* ComboBox_Parity = nullptr;
    QComboBox* ComboBox_BaudRate = nullptr;
    QComboBox* ComboBox_DataBits = nullptr;
    QComboBox* ComboBox_StopBits = nullptr;
    QLineEdit* EditPortPath = nullptr;
    QPushButton* btnAddPort = nullptr;

    // Option flags.
    bool m_xmodem = false;
    bool m_dapLinkMode = false;
    bool m_verify = false;
    bool m_jump = false;
    bool m_readProtection = false;
    bool m_verifyXmodem = false;
    bool m_secureBoot = false;

    QString m_filePath;
    QString m_loaderPath;
    uint32_t m_startAddress = 0;
    unsigned m_xmodemBaud = 921600;
    uint32_t m_length = 0;

    std::unique_ptr<QTimer> m_handshakeTimer;
    int m_handshakePeriodMs = kHandshakePeriodMs;
    QStringList m_knownPorts;
    std::map<QString, std::unique_ptr<serialportHelper>> m_ports;
    // Removed ports whose thread is still finishing a step.
    std::vector<std::unique_ptr<serialportHelper>> m_retiring;
    serialPortList* m_watcher = nullptr;
    std::unique_ptr<ConfigInfo> m_config;
    QButtonGroup* m_eraseGroup = nullptr;
};
