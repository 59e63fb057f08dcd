#pragma once
// A file's bytes as a hexadecimal table: an address column, then 16 bytes per
// row in cells of 1, 2 or 4 bytes (little-endian, as the chips store words).
#include <QAbstractTableModel>
#include <QByteArray>
#include <QStringList>

class FileViewTableModel : public QAbstractTableModel {
public:
    static constexpr int kBytesPerRow = 16;

    explicit FileViewTableModel(QObject* parent = nullptr);

    void setView(const QStringList& labels, const QByteArray& data, int columns, int cellSize);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    int cellSize() const { return m_cellSize; }

private:
    QStringList m_labels;
    int m_columns = 0;
    int m_cellSize = 1;
    QByteArray m_data;
};
