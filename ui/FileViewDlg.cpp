/*
 * Lays out a table with three radio buttons that choose how many bytes a cell holds. A button's
 * slot builds the column labels and calls applyView, which resets the model with the kept bytes
 * and then sizes the columns. The constructor ends with the 1-byte slot, so the table is filled
 * before the dialog is first shown.
 */
#include "ui/FileViewDlg.h"

#include "ui/DialogTitleBar.h"
#include "ui/FileViewTableModel.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QRadioButton>
#include <QTableView>
#include <QVBoxLayout>

FileViewDlg::FileViewDlg(const QByteArray& data, QWidget* parent)
    : QDialog(parent), m_view(new QTableView(this)), m_model(new FileViewTableModel(this)), m_data(data)
{
    setObjectName(QStringLiteral("FileViewDlg"));
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    resize(700, 500);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 6);
    DialogTitleBar::build(this, layout, QStringLiteral("File View"), true);

    m_view->setObjectName(QStringLiteral("FileTableView"));
    m_view->verticalHeader()->hide();
    m_view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_view->setModel(m_model);
    layout->addWidget(m_view);

    auto* row = new QHBoxLayout;
    row->setContentsMargins(10, 0, 10, 0);
    auto* rb1 = new QRadioButton(tr("1 Byte"), this);
    rb1->setObjectName(QStringLiteral("RB_1Byte"));
    auto* rb2 = new QRadioButton(tr("2 Bytes"), this);
    rb2->setObjectName(QStringLiteral("RB_2Bytes"));
    auto* rb4 = new QRadioButton(tr("4 Bytes"), this);
    rb4->setObjectName(QStringLiteral("RB_4Bytes"));
    row->addWidget(rb1);
    row->addWidget(rb2);
    row->addWidget(rb4);
    row->addStretch();
    layout->addLayout(row);
    connect(rb1, &QRadioButton::clicked, this, &FileViewDlg::OnRB1Clicked);
    connect(rb2, &QRadioButton::clicked, this, &FileViewDlg::OnRB2Clicked);
    connect(rb4, &QRadioButton::clicked, this, &FileViewDlg::OnRB4Clicked);
    QMetaObject::connectSlotsByName(this);

    // setChecked() does not emit clicked(), so the slot is called by hand to fill the table.
    rb1->setChecked(true);
    OnRB1Clicked();
}

void FileViewDlg::applyView(const QStringList& labels, int cellSize, int cellWidth)
{
    // The label count doubles as the column count, address column included: 17 for 1-byte cells, 9
    // for 2-byte and 5 for 4-byte ones.
    m_model->setView(labels, m_data, labels.size(), cellSize);
    // Widths follow the reset because the columns they apply to do not exist before the first
    // setView().
    m_view->setColumnWidth(0, 80);
    for (int c = 1; c < labels.size(); ++c)
        m_view->setColumnWidth(c, cellWidth);
}

void FileViewDlg::OnRB1Clicked()
{
    QStringList labels{tr("Address")};
    // A label is the cell's offset in its row, so row 00000020 under A shows the byte at 2A.
    for (int i = 0; i < 16; ++i)
        labels << tr(qPrintable(QString::number(i, 16).toUpper()));
    applyView(labels, 1, 30);
}

void FileViewDlg::OnRB2Clicked()
{
    QStringList labels{tr("Address")};
    // Steps by the cell size, giving 0, 2, 4 up to E; the step must match the size passed to
    // applyView or headings and cells drift apart.
    for (int i = 0; i < 16; i += 2)
        labels << tr(qPrintable(QString::number(i, 16).toUpper()));
    applyView(labels, 2, 58);
}

void FileViewDlg::OnRB4Clicked()
{
    QStringList labels{tr("Address")};
    for (int i = 0; i < 16; i += 4)
        labels << tr(qPrintable(QString::number(i, 16).toUpper()));
    applyView(labels, 4, 110);
}

void FileViewDlg::on_btnMenu_Close_clicked()
{
    reject();
}

void FileViewDlg::on_btnMenu_Min_clicked()
{
    showMinimized();
}
