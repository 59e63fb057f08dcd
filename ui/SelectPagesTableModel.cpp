/*
 * Feeds a Qt table view from a map of flash pages, one row per map entry. setPageMap copies the
 * map into lists indexed by row and clears the ticks; the view then reads text, tick boxes and
 * lock icons through data and writes ticks back through setData. Disabled cells sit in a separate
 * set of row and column pairs that data, setData and flags consult, so a row whose first cell is
 * disabled shows no tick and accepts none.
 */
#include "ui/SelectPagesTableModel.h"

#include "ui/UiResources.h"

#include <QIcon>

SelectPagesTableModel::SelectPagesTableModel(int viewMode, QObject* parent)
    : QAbstractTableModel(parent), m_viewMode(viewMode)
{
    UiResources::ensureLoaded();
}

// QMap hands out keys and values in the same ascending key order, so entry r of both lists
// describes row r: keys 4 and 9 put page 4 in row 0 and page 9 in row 1. The reset brackets all
// the assignments because row and column counts change with them.
void SelectPagesTableModel::setPageMap(const QStringList& labels, const QMap<int, FlashPage>& pages)
{
    beginResetModel();
    m_labels = labels;
    m_VexaMCU_FLASH_PAGE_MAP = pages;
    m_rowKeys = QVector<int>::fromList(pages.keys());
    m_rowPages = QVector<FlashPage>::fromList(pages.values());
    m_checked.clear();
    for (int i = 0; i < pages.size(); ++i)
        m_checked << false;
    endResetModel();
}

// Enables every cell again but leaves the ticks alone. An empty table has no corner cells to name
// in the signal, hence the size test.
void SelectPagesTableModel::refreshAll()
{
    m_disabled.clear();
    if (rowCount() > 0 && columnCount() > 0)
        emit dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1));
}

void SelectPagesTableModel::disableCell(int row, int column)
{
    m_disabled.insert(qMakePair(row, column));
    // A cell outside the table gives an invalid index: the pair is remembered all the same, but
    // there is nothing to repaint.
    const QModelIndex cell = index(row, column);
    if (cell.isValid())
        emit dataChanged(cell, cell, {Qt::CheckStateRole, Qt::DisplayRole});
}

void SelectPagesTableModel::resetModel()
{
    beginResetModel();
    endResetModel();
}

int SelectPagesTableModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : m_checked.size();
}

int SelectPagesTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : m_labels.size();
}

// The pointer leads into m_rowPages and holds only until the next setPageMap.
const FlashPage* SelectPagesTableModel::pageAt(int row) const
{
    if (row < 0 || row >= m_rowPages.size())
        return nullptr;
    return &m_rowPages.at(row);
}

QString SelectPagesTableModel::addressText(uint32_t address)
{
    return QStringLiteral("0x") + QString::number(address, 16).toUpper();
}

QString SelectPagesTableModel::sizeText(uint32_t size)
{
    // Whole kilobytes from 1024 bytes up, one decimal below: 16384 gives 0x 4000(16K), 128 gives
    // 0x 80(0.1K).
    const QString kb = size >= 1024 ? QString::number(size / 1024) : QString::number(size / 1024.0, 'f', 1);
    return QStringLiteral("0x ") + QString::number(size, 16) + QLatin1Char('(') + kb + QStringLiteral("K)");
}

QVariant SelectPagesTableModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid())
        return false;
    const FlashPage* page = pageAt(index.row());
    if (!page)
        return QVariant();
    switch (role) {
    case Qt::DisplayRole:
        switch (index.column()) {
        case 0:
            return (m_viewMode == 0 ? QStringLiteral("Page") : QStringLiteral("Sector")) +
                   QString::number(m_rowKeys.at(index.row()));
        case 1:
            return addressText(page->start);
        case 2:
            return addressText(page->end);
        case 3:
            return sizeText(page->size);
        default:
            return QVariant();
        }
    case Qt::TextAlignmentRole:
        return int(Qt::AlignHCenter | Qt::AlignVCenter);
    case Qt::CheckStateRole:
        if (index.column() != 0)
            return QVariant();
        if (isDisabled(index.row(), 0))
            return int(Qt::Unchecked);
        return int(m_checked.at(index.row()) ? Qt::Checked : Qt::Unchecked);
    case Qt::DecorationRole: {
        if (index.column() != 4 && index.column() != 5)
            return QVariant();
        // Column 4 shows the write flag, column 5 the read flag; any nonzero value gives the open
        // lock.
        const int flag = index.column() == 4 ? page->writable : page->readable;
        return QIcon(flag ? QStringLiteral(":/Tessaly/image/unlock_green.png")
                          : QStringLiteral(":/Tessaly/image/lock_red.png"));
    }
    default:
        return QVariant();
    }
}

bool SelectPagesTableModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (!index.isValid() || index.column() != 0 || (role != Qt::DisplayRole && role != Qt::CheckStateRole))
        return false;
    // A disabled row can never be ticked, however the call arrives.
    if (isDisabled(index.row(), 0))
        return false;
    // Only Qt::Checked, which is 2, sets the tick; any other number clears it.
    m_checked[index.row()] = value.toInt() == Qt::Checked;
    emit dataChanged(index, index);
    return true;
}

QVariant SelectPagesTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < m_labels.size())
        return m_labels.at(section);
    return QAbstractTableModel::headerData(section, orientation, role);
}

Qt::ItemFlags SelectPagesTableModel::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return QAbstractTableModel::flags(index);
    Qt::ItemFlags f = Qt::ItemIsSelectable;
    // Enabling goes by cell, ticking by column 0 alone: disabling column 2 greys that one cell and
    // leaves the row tickable.
    if (!isDisabled(index.row(), index.column()))
        f |= Qt::ItemIsEnabled;
    if (index.column() == 0)
        f |= Qt::ItemIsUserCheckable;
    return f;
}
