#pragma once
// Asks for the address at which a binary file is to be placed.
#include <QDialog>

class QLineEdit;
class QPushButton;

class FileAddressDlg : public QDialog {
    Q_OBJECT
public:
    // address receives the accepted address; it is left alone otherwise.
    explicit FileAddressDlg(quint32& address, QWidget* parent = nullptr);

    QLineEdit* addressEdit() const { return m_edit; }

public slots:
    void OnBtnOkClicked();
    void OnBtnCancleClicked();
    void on_btnMenu_Close_clicked();

private:
    QLineEdit* m_edit;
    quint32& m_address;
};
