#pragma once
// Table of a page map for the page-selection dialog: one row per page, a tick
// box in the first column, lock icons for the write and read flags.
#include "chip/FlashPageMap.h"

#include <QAbstractTableModel>
#include <QList>
#include <QMap>
#include <QPair>
#include <QSet>
#include <QStringList>
#include <QVector>

class SelectPagesTableModel : public QAbstractTableModel {
public:
    // viewMode 0: pages; any other value: sectors.
    explicit SelectPagesTableModel(int viewMode, QObject* parent = nullptr);

    void setPageMap(const QStringList& labels, const QMap<int, FlashPage>& pages);
    void refreshAll();
    void disableCell(int row, int column);
    void resetModel();

    bool isTicked(int row) const { return row >= 0 && row < m_checked.size() && m_checked.at(row); }
    bool isDisabled(int row, int column) const { return m_disabled.contains(qMakePair(row, column)); }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // "0x" and upper-case hexadecimal, no leading zeros.
    static QString addressText(uint32_t address);
    // "0x " and lower-case hexadecimal, then the size in KB: 0x 400(1K), 0x 200(0.5K).
    static QString sizeText(uint32_t size);

private:
    const FlashPage* pageAt(int row) const;

    QMap<int, FlashPage> m_VexaMCU_FLASH_PAGE_MAP;
    // Row r's page index and page: a map of tens of thousands of pages is
    // not walked from its start for every cell that is painted.
    QVector<int> m_rowKeys;
    QVector<FlashPage> m_rowPages;
    QList<bool> m_checked;
    int m_viewMode;
    QStringList m_labels;
    QSet<QPair<int, int>> m_disabled;
};
