/*
 * Lets the user tick flash pages or sectors in a table and, on OK, puts the ticked ones into the
 * current chip object's selectedPages. Highlighted rows and ticked rows are separate states: the
 * Check and UnCheck buttons turn the highlight into ticks, and only ticks count on OK. Row numbers
 * tie the table to the page map, since row n stands for the nth entry in key order. Disabled rows
 * can be neither ticked by these buttons nor handed over.
 */
#include "ui/SelectPagesDlg.h"

#include "chip/VexaMCU.h"
#include "ui/IconHelper.h"
#include "ui/SelectPagesTableModel.h"
#include "ui_SelectPagesDlg.h"

#include <QHeaderView>
#include <QItemSelectionModel>
#include <algorithm>

SelectPagesDlg::SelectPagesDlg(int viewMode, QMap<int, FlashPage> pages, QWidget* parent)
    : Dlg_Abstract(parent), ui(new Ui::SelectPagesDlg), m_viewMode(viewMode)
{
    // setupUi also connects slots by their on_object_signal names, which is how the Check, UnCheck
    // and title-bar buttons reach their handlers; renaming a widget or its slot alone breaks that
    // link without a compile error.
    ui->setupUi(this);
    centreOnScreen();
    setWindowFlags(Qt::WindowFlags(0x2000003)); // a dialog without title-bar hints
    // Emptied on opening, so cancelling leaves no earlier choice behind and OK can simply insert.
    if (auto mcu = currentMcu())
        mcu->selectedPages.clear();
    m_pages = pages;
    ui->lab_Title->installEventFilter(this);
    IconHelper::Instance()->SetIcon(ui->btnMenu_Close, QChar(0xF00D), 10);
    IconHelper::Instance()->SetIcon(ui->btnMenu_Min, QChar(0xF068), 10);
    connect(ui->pushButton, &QPushButton::clicked, this, &SelectPagesDlg::OnBtnOkClicked);
    connect(ui->pushButton_2, &QPushButton::clicked, this, &SelectPagesDlg::OnBtnCancleClicked);
    connect(ui->CheckBox_SelectAll, &QCheckBox::toggled, this, &SelectPagesDlg::onSelectAll);
    InitTable();
}

SelectPagesDlg::~SelectPagesDlg()
{
    delete ui;
}

void SelectPagesDlg::InitTable()
{
    m_model = new SelectPagesTableModel(m_viewMode, this);
    QTableView* view = ui->PageTableView;
    view->verticalHeader()->hide();
    view->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft);
    view->horizontalHeader()->setHighlightSections(false);
    view->setSelectionMode(QAbstractItemView::MultiSelection);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    view->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    view->setStyleSheet(
        QStringLiteral("QTableView{font-size : 12px;}QTableView::item:selected { background-color: rgb(201, 227, 239) }"));
    view->setModel(m_model);
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);

    const bool sectors = m_viewMode != 0;
    const QString labels = sectors ? QStringLiteral("Sector Name,Start Address,End Address,Sector Size")
                                   : QStringLiteral("Page Name,Start Address,End Address,Page Size,W,R");
    ui->lab_Title->setText(sectors ? QStringLiteral("Sector Name") : QStringLiteral("Page Name"));
    m_model->setPageMap(labels.simplified().split(QLatin1Char(',')), m_pages);

    if (sectors) {
        m_model->refreshAll();
        int row = 0;
        for (const FlashPage& page : qAsConst(m_pages)) {
            if (!page.writable) {
                for (int c = 0; c < m_model->columnCount(); ++c)
                    m_model->disableCell(row, c);
            }
            ++row;
        }
    }
    // Both layouts add up to 472 pixels: 4 x 118 for sectors, 4 x 98 + 2 x 40 for pages. The
    // number of widths must match the number of labels above.
    const QVector<int> widths = sectors ? QVector<int>{118, 118, 118, 118} : QVector<int>{98, 98, 98, 98, 40, 40};
    for (int c = 0; c < widths.size(); ++c)
        view->setColumnWidth(c, widths.at(c));
    view->show();
}

void SelectPagesDlg::setBootBoundary(uint32_t boundary)
{
    m_model->refreshAll();
    int row = 0;
    for (const FlashPage& page : qAsConst(m_pages)) {
        // Only the start address is compared, so a page starting exactly at the boundary stays
        // selectable, while one that starts below it and reaches across is disabled.
        if (page.start < boundary) {
            for (int c = 0; c < m_model->columnCount(); ++c)
                m_model->disableCell(row, c);
        }
        ++row;
    }
}

std::vector<int> SelectPagesDlg::getSelectRowsNum() const
{
    std::vector<int> rows;
    const QModelIndexList selected = ui->PageTableView->selectionModel()->selectedIndexes();
    for (const QModelIndex& index : selected)
        rows.push_back(index.row());
    // The view reports one index per selected cell, so a row appears once for each column. Sorting
    // comes first because unique drops only neighbouring duplicates: highlighting rows 2 and 0
    // ends as 0, 2.
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    return rows;
}

void SelectPagesDlg::setRowsTicked(const std::vector<int>& rows, bool ticked)
{
    for (int row : rows) {
        // Column 0 can speak for the whole row because rows are disabled across all their columns.
        if (m_model->isDisabled(row, 0))
            continue;
        m_model->setData(m_model->index(row, 0), ticked ? Qt::Checked : Qt::Unchecked, Qt::CheckStateRole);
    }
    ui->PageTableView->viewport()->update();
}

// The selection stays: UnCheck right after Check takes back what Check did,
// instead of doing nothing while the user believes it did.
void SelectPagesDlg::on_btnCheck_clicked()
{
    setRowsTicked(getSelectRowsNum(), true);
}

void SelectPagesDlg::on_btnUnCheck_clicked()
{
    setRowsTicked(getSelectRowsNum(), false);
}

void SelectPagesDlg::onSelectAll(bool on)
{
    std::vector<int> all(size_t(m_model->rowCount()));
    for (int i = 0; i < int(all.size()); ++i)
        all[size_t(i)] = i;
    setRowsTicked(all, on);
    ui->PageTableView->clearSelection();
}

void SelectPagesDlg::OnBtnOkClicked()
{
    if (auto mcu = currentMcu()) {
        int row = 0;
        // The iterator and the row advance together, and the entry keeps its map key: with keys 4,
        // 7 and 9, a tick on row 1 stores key 7.
        for (auto it = m_pages.constBegin(); it != m_pages.constEnd(); ++it, ++row) {
            if (m_model->isTicked(row) && !m_model->isDisabled(row, 0))
                mcu->selectedPages.insert(it.key(), it.value());
        }
    }
    accept();
}

void SelectPagesDlg::OnBtnCancleClicked()
{
    reject();
}

void SelectPagesDlg::on_btnMenu_Close_clicked()
{
    reject();
}

void SelectPagesDlg::on_btnMenu_Min_clicked()
{
    showMinimized();
}
