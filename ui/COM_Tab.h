#pragma once
// Settings page of a serial-port link: port, line settings, time-out, the
// reset-into-boot option and the optional extend-configuration exchange.
#include <QByteArray>
#include <QDialog>
#include <QList>
#include <QStringList>

namespace Ui {
class COM_Tab;
}

class QKeyEvent;
class serialPortList;

class COM_Tab : public QDialog {
    Q_OBJECT
public:
    // Longest send string and longest reply the exchange carries.
    static constexpr int kMaxExchangeBytes = 1024;

    explicit COM_Tab(QWidget* parent = nullptr);
    ~COM_Tab() override;

    // Baud, data bits, old IIC "1"/"0", parity, port name, stop bits, time-out.
    QStringList getSettingsList() const;
    // Takes each value that is one of this page's choices (a baud rate within
    // the range below); the others keep what the page shows.
    void setSettingsList(const QStringList& values);

    // Baud rates a serial port here can be set to.
    static constexpr int kMinBaudRate = 50;
    static constexpr int kMaxBaudRate = 12000000;
    static bool isUsableBaudRate(const QString& text);

    void getBootOption(int& option) const { option = getBootOption(); }
    int getBootOption() const;

    void getSerialParams(int& portNumber, int& baudRate, int& dataBits, int& parity, double& stopBits,
                         int& timeoutMs, int& downloadSize) const;
    void getSerialParamsByName(QString& portName, int& baudRate, int& dataBits, int& parity, double& stopBits,
                               int& timeoutMs, int& downloadSize) const;

    bool isExtendConfigChecked() const;
    // Copies at most capacity send bytes; sendCount tells how many were copied.
    void getExtendConfig(unsigned char* destination, int capacity, int& sendCount, int& longestReply,
                         int& waitMs) const;
    // The exchange as copies: bytes to send, accepted replies, pause after it.
    QByteArray sendData() const { return m_sendData; }
    QList<QByteArray> expectedReplies() const { return m_replies; }
    int longestReplyLength() const { return m_longestReply; }
    int waitTime() const { return m_waitTime; }

    // 1 when the reply equals one of the accepted replies; shows it in label_Rec.
    int matchReply(const unsigned char* reply, int length);
    void setRecText(const QString& text);
    QString recText() const;
    void setOldIICVisible(bool visible);
    int oldIIC() const { return m_oldIIC; }
    QStringList knownPorts() const { return m_knownPorts; }

    // Blank-separated hexadecimal bytes: parts of one or two characters become
    // bytes (not hexadecimal: 0), longer parts are skipped. Writes at most
    // capacity bytes and returns how many it wrote.
    static int parseHexBytes(const QString& text, unsigned char* destination, int capacity);
    static QByteArray parseHexBytes(const QString& text);

public slots:
    void CheckBoxExtendConfigClicked(bool checked);
    void CheckBoxOldIICClicked(bool checked);
    void GetConfigData(QString sendText, QString replyText);
    void onNewPortList(QStringList changed);

protected:
    // A page, not a dialog: Escape must not reject (hide) it.
    void keyPressEvent(QKeyEvent* event) override;

private:
    Ui::COM_Tab* ui;
    int m_oldIIC = 0;
    QByteArray m_sendData;
    QList<QByteArray> m_replies;
    int m_longestReply = 0;
    int m_waitTime = 0;
    QStringList m_knownPorts;
    serialPortList* m_watcher = nullptr;
};
