#pragma once
// The frameless main window: title bar and the pages as tabs.
#include "ui/Dlg_Abstract.h"

#include <QString>

class QKeyEvent;

class CMDCheck_TabDlg;
class Marrow_TabDlg;
class Skylark_TabDlg;

namespace Ui {
class TessalyClass;
}

class Tessaly : public Dlg_Abstract {
    Q_OBJECT
public:
    explicit Tessaly(QWidget* parent = nullptr);
    ~Tessaly() override;

    bool eventFilter(QObject* watched, QEvent* event) override;

    // "Vexa Marrow Programmer v" followed by the build's version.
    static QString titleText();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private slots:
    void on_btnMenu_Close_clicked();
    void on_btnMenu_Min_clicked();
    void on_btnMenu_Max_clicked();
    void on_btnMenu_clicked();

private:
    void initForm();
    void createPages();

    Ui::TessalyClass* ui;
    Marrow_TabDlg* m_single = nullptr;
    CMDCheck_TabDlg* m_cmdTest = nullptr;
    Skylark_TabDlg* m_batch = nullptr;
};
