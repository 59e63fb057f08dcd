/*
 * Builds a small dialog around one hexadecimal field and checks the text when OK is pressed. An
 * address that passes is rounded down to a word boundary and written through the reference given
 * to the constructor, so that variable must outlive the dialog. A refused address shows a tip and
 * closes the dialog with reject(), which lets the caller tell from the result whether the address
 * was set.
 */
#include "ui/FileAddressDlg.h"

#include "chip/VexaMCU.h"
#include "ui/DialogTitleBar.h"
#include "ui/UiPrompts.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

FileAddressDlg::FileAddressDlg(quint32& address, QWidget* parent)
    : QDialog(parent), m_edit(new QLineEdit(this)), m_address(address)
{
    setObjectName(QStringLiteral("FileAddressDlg"));
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 10);
    DialogTitleBar::build(this, layout, QStringLiteral("File Address"), false);

    auto* row = new QHBoxLayout;
    row->setContentsMargins(10, 0, 10, 0);
    row->addWidget(new QLabel(QStringLiteral("Start Address 0x"), this));
    m_edit->setObjectName(QStringLiteral("Edit_Address"));
    row->addWidget(m_edit);
    layout->addLayout(row);

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(10, 0, 10, 0);
    buttons->addStretch();
    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setObjectName(QStringLiteral("Btn_OK"));
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName(QStringLiteral("Btn_Cancel"));
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);
    connect(ok, &QPushButton::clicked, this, &FileAddressDlg::OnBtnOkClicked);
    connect(cancel, &QPushButton::clicked, this, &FileAddressDlg::OnBtnCancleClicked);
    // Binds on_btnMenu_Close_clicked to a child named btnMenu_Close, so it has to run after the
    // title bar and the other children have been created.
    QMetaObject::connectSlotsByName(this);
}

void FileAddressDlg::OnBtnOkClicked()
{
    const QString text = m_edit->text().trimmed();
    bool ok = false;
    const qint32 value = text.toInt(&ok, 16);
    // An empty text, one that is not hexadecimal or one above 7FFFFFFF is no address.
    if (text.isEmpty() || !ok || value < 0) {
        UiPrompts::tips(this, QStringLiteral("Please input a valid bin file starting address!"));
        reject();
        return;
    }
    // Clears the two low bits: 08001003 becomes 08001000. The range test below sees the rounded
    // value, which is also the one stored.
    const quint32 address = quint32(value) & ~quint32(3);
    const auto mcu = currentMcu();
    // The chip's limits apply only while its link is open; otherwise the aligned address is
    // accepted as it is. Both flashBase and sramEnd themselves pass.
    if (mcu && mcu->linkOpened && (address < mcu->flashBase || address > mcu->sramEnd)) {
        UiPrompts::tips(this, QStringLiteral("Please input a valid address!"));
        reject();
        return;
    }
    m_address = address;
    accept();
}

void FileAddressDlg::OnBtnCancleClicked()
{
    reject();
}

void FileAddressDlg::on_btnMenu_Close_clicked()
{
    reject();
}
