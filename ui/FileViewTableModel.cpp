/*
 * Formats cells on demand from a flat byte array. setView swaps labels, bytes and cell size inside
 * a model reset, so attached views drop their old layout and ask again for counts, headings and
 * cells.
 */
#include "ui/FileViewTableModel.h"

FileViewTableModel::FileViewTableModel(QObject* parent) : QAbstractTableModel(parent) {}

void FileViewTableModel::setView(const QStringList& labels, const QByteArray& data, int columns, int cellSize)
{
    beginResetModel();
    if (labels != m_labels)
        m_labels = labels;
    m_data = data;
    m_columns = columns;
    // Sizes other than 2 and 4 fall back to 1, so the offset arithmetic never meets a zero cell
    // size.
    m_cellSize = (cellSize == 2 || cellSize == 4) ? cellSize : 1;
    endResetModel();
}

int FileViewTableModel::rowCount(const QModelIndex& parent) const
{
    if (parent.isValid())
        return 0;
    // Rounds up so a partial last row is shown: 33 bytes give 3 rows, no bytes give 0.
    return (m_data.size() + kBytesPerRow - 1) / kBytesPerRow;
}

int FileViewTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : m_columns;
}

QVariant FileViewTableModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid())
        return QVariant();
    if (role == Qt::TextAlignmentRole)
        return int(Qt::AlignCenter);
    if (role != Qt::DisplayRole)
        return QVariant();
    const int rowStart = index.row() * kBytesPerRow;
    if (index.column() == 0)
        return QStringLiteral("%1").arg(uint(rowStart), 8, 16, QLatin1Char('0')).toUpper();
    const int offset = rowStart + (index.column() - 1) * m_cellSize;
    if (offset >= m_data.size() || (index.column() - 1) * m_cellSize >= kBytesPerRow)
        return QVariant();
    // A cell cut by the end of the file shows the bytes that are there.
    const int count = qMin(m_cellSize, m_data.size() - offset);
    // Runs from the last byte to the first, so bytes 78 56 34 12 read 12345678. With just 78 56
    // left, the width of two digits per byte gives 5678.
    quint32 value = 0;
    for (int i = count - 1; i >= 0; --i)
        value = (value << 8) | quint8(m_data.at(offset + i));
    return QStringLiteral("%1").arg(value, count * 2, 16, QLatin1Char('0')).toUpper();
}

QVariant FileViewTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < m_labels.size())
        return m_labels.at(section);
    return QAbstractTableModel::headerData(section, orientation, role);
}
