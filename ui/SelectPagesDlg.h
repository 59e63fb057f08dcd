#pragma once
// The page-selection dialog: the user ticks the pages (or sectors) that an
// erase or upload of selected pages works on. The result goes into the chip
// object's selected-pages map: emptied on opening, filled by OK.
#include "chip/FlashPageMap.h"
#include "ui/Dlg_Abstract.h"

#include <QMap>
#include <vector>

namespace Ui {
class SelectPagesDlg;
}

class SelectPagesTableModel;

class SelectPagesDlg : public Dlg_Abstract {
    Q_OBJECT
public:
    SelectPagesDlg(int viewMode, QMap<int, FlashPage> pages, QWidget* parent = nullptr);
    ~SelectPagesDlg() override;

    // Greys out every row whose page starts below the boundary.
    void setBootBoundary(uint32_t boundary);
    SelectPagesTableModel* model() const { return m_model; }
    std::vector<int> getSelectRowsNum() const;

public slots:
    void OnBtnOkClicked();
    void OnBtnCancleClicked();
    void onSelectAll(bool on);
    void on_btnCheck_clicked();
    void on_btnUnCheck_clicked();
    void on_btnMenu_Close_clicked();
    void on_btnMenu_Min_clicked();

private:
    void InitTable();
    void setRowsTicked(const std::vector<int>& rows, bool ticked);

    Ui::SelectPagesDlg* ui;
    QMap<int, FlashPage> m_pages;
    SelectPagesTableModel* m_model = nullptr;
    int m_viewMode;
};
