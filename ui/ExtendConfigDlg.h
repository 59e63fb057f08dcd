#pragma once
// The extend-configuration dialog: bytes to send after the port opens, the
// replies that count as success, and the pause after a good reply.
#include <QDialog>
#include <QPoint>

namespace Ui {
class ExtendConfigDlg;
}

class Config;

class ExtendConfigDlg : public QDialog {
    Q_OBJECT
public:
    // waitTimeMs receives the typed wait time when OK is pressed.
    explicit ExtendConfigDlg(int* waitTimeMs, QWidget* parent = nullptr);
    // Keeps the fields in the extend-configuration file, accepted or not.
    ~ExtendConfigDlg() override;

signals:
    void EmitDataStr(QString sendText, QString receiveText);

public slots:
    void OnBtnOkClicked();
    void on_btnMenu_Close_clicked();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    Ui::ExtendConfigDlg* ui;
    int* m_waitTime;
    Config* m_config;
    bool m_dragging = false;
    QPoint m_dragOffset;
};
