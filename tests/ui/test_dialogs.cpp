// Page selection, file address and file view dialogs.
#include "TestSupport.h"
#include "chip/VexaMCU.h"
#include "ui/FileAddressDlg.h"
#include "ui/FileViewDlg.h"
#include "ui/FileViewTableModel.h"
#include "ui/SelectPagesDlg.h"
#include "ui/SelectPagesTableModel.h"

#include <QCheckBox>
#include <QIcon>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <gtest/gtest.h>

namespace {

using testsupport::ScopedPrompts;

// The end address is inclusive, so a page of 512 bytes at 0x08000400 ends at 0x080005FF and the
// next page can start at 0x08000600. Both access flags default to 1, so a test clears just the
// flag it is about.
FlashPage makePage(uint32_t start, uint32_t size, int writable = 1, int readable = 1, int bank = 0,
                   const char* type = "Flash")
{
    FlashPage p;
    p.start = start;
    p.end = start + size - 1;
    p.size = size;
    p.bank = bank;
    p.writable = writable;
    p.readable = readable;
    p.type = QString::fromLatin1(type);
    return p;
}

// Pages of `size` bytes from the flash base; page i at index i.
QMap<int, FlashPage> uniformMap(int count, uint32_t size)
{
    QMap<int, FlashPage> map;
    for (int i = 0; i < count; ++i)
        map.insert(i, makePage(0x08000000u + uint32_t(i) * size, size));
    return map;
}

// Gives each test a fresh chip object installed as the global current one, because the dialog
// leaves its result in that object's selectedPages. The fixture keeps its own shared pointer, so a
// test can preload the selection and read it after the dialog ends.
class PageSelectionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        mcu = std::make_shared<VexaMCU>();
        setCurrentMcu(mcu);
    }
    // The current chip is global state; without this reset the next test would start with this
    // one's chip and its chosen pages.
    void TearDown() override { setCurrentMcu(nullptr); }

    // An invalid variant turns into an empty string here, so a cell without data compares as empty
    // instead of failing the conversion.
    static QString cell(const SelectPagesTableModel* m, int row, int col, int role = Qt::DisplayRole)
    {
        return m->data(m->index(row, col), role).toString();
    }
    // QIcon has no comparison by content, so both icons are rendered at 16 pixels and their images
    // compared. The null check comes first because a cell without a decoration casts to an empty
    // icon.
    static bool sameIcon(const QVariant& v, const char* path)
    {
        const QIcon icon = qvariant_cast<QIcon>(v);
        return !icon.isNull() && icon.pixmap(16).toImage() == QIcon(QString::fromLatin1(path)).pixmap(16).toImage();
    }

    std::shared_ptr<VexaMCU> mcu;
};

TEST_F(PageSelectionTest, ModelFormatsPagesAndSectors)
{
    // The keys start at 12 on purpose: rows count from 0 in key order, while the page name must
    // come from the key, so row 0 reads Page12.
    QMap<int, FlashPage> map;
    map.insert(12, makePage(0x08000000u, 1024));
    map.insert(13, makePage(0x08000400u, 512));
    map.insert(14, makePage(0x08000600u, 1536));
    map.insert(15, makePage(0x08000C00u, 2048));
    SelectPagesDlg pages(0, map);
    const SelectPagesTableModel* m = pages.model();
    ASSERT_EQ(m->rowCount(), 4);
    ASSERT_EQ(m->columnCount(), 6);
    // The sizes fix how kilobytes are shown: 1536 bytes drop the fraction and read 1K, while 512
    // bytes, less than one kilobyte, read 0.5K. Addresses carry no leading zero.
    const struct {
        int row;
        const char* name;
        const char* start;
        const char* end;
        const char* size;
    } table[] = {
        {0, "Page12", "0x8000000", "0x80003FF", "0x 400(1K)"},
        {1, "Page13", "0x8000400", "0x80005FF", "0x 200(0.5K)"},
        {2, "Page14", "0x8000600", "0x8000BFF", "0x 600(1K)"},
        {3, "Page15", "0x8000C00", "0x80013FF", "0x 800(2K)"},
    };
    for (const auto& t : table) {
        EXPECT_EQ(cell(m, t.row, 0), QString::fromLatin1(t.name));
        EXPECT_EQ(cell(m, t.row, 1), QString::fromLatin1(t.start));
        EXPECT_EQ(cell(m, t.row, 2), QString::fromLatin1(t.end));
        EXPECT_EQ(cell(m, t.row, 3), QString::fromLatin1(t.size));
        EXPECT_EQ(m->data(m->index(t.row, 0), Qt::CheckStateRole).toInt(), int(Qt::Unchecked));
        EXPECT_EQ(m->data(m->index(t.row, 2), Qt::TextAlignmentRole).toInt(), int(Qt::AlignCenter));
    }
    EXPECT_EQ(m->headerData(4, Qt::Horizontal).toString(), QStringLiteral("W"));
    // An invalid index has row and column -1, so the model has to answer it without looking up a
    // page.
    EXPECT_FALSE(m->data(QModelIndex()).toBool());

    // A first argument of 1 switches to the sector view, which changes the name prefix and the
    // header and has four columns, without the two for the lock icons.
    SelectPagesDlg sectors(1, uniformMap(8, 4096));
    EXPECT_EQ(cell(sectors.model(), 7, 0), QStringLiteral("Sector7"));
    EXPECT_EQ(sectors.model()->columnCount(), 4);
    EXPECT_EQ(sectors.model()->headerData(0, Qt::Horizontal).toString(), QStringLiteral("Sector Name"));
}

TEST_F(PageSelectionTest, LockIconsFollowTheFlagsAndProtectedPagesStayTickable)
{
    QMap<int, FlashPage> map = uniformMap(6, 1024);
    // One flag is cleared per page, so a swap of the two lock columns would show: column 4 follows
    // writable and column 5 follows readable, with red for a cleared flag.
    map[3].writable = 0;
    map[4].readable = 0;
    SelectPagesDlg dlg(0, map);
    const SelectPagesTableModel* m = dlg.model();
    EXPECT_TRUE(sameIcon(m->data(m->index(3, 4), Qt::DecorationRole), ":/Tessaly/image/lock_red.png"));
    EXPECT_TRUE(sameIcon(m->data(m->index(3, 5), Qt::DecorationRole), ":/Tessaly/image/unlock_green.png"));
    EXPECT_TRUE(sameIcon(m->data(m->index(4, 4), Qt::DecorationRole), ":/Tessaly/image/unlock_green.png"));
    EXPECT_TRUE(sameIcon(m->data(m->index(4, 5), Qt::DecorationRole), ":/Tessaly/image/lock_red.png"));

    // In the page view a lock is information and does not block the tick, unlike the sector view,
    // where an unwritable row refuses it.
    dlg.model()->setData(dlg.model()->index(3, 0), Qt::Checked, Qt::CheckStateRole);
    dlg.model()->setData(dlg.model()->index(4, 0), Qt::Checked, Qt::CheckStateRole);
    dlg.OnBtnOkClicked();
    EXPECT_EQ(mcu->selectedPages.keys(), QList<int>({3, 4}));
    // OK hands over the whole page record under its map key, flags included. Page 4 of 1 KB pages
    // starts 4 * 0x400 = 0x1000 above the base.
    EXPECT_EQ(mcu->selectedPages[3].writable, 0);
    EXPECT_EQ(mcu->selectedPages[4].start, 0x08001000u);
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
}

TEST_F(PageSelectionTest, OpeningEmptiesTheSelectionAndOnlyOkFillsIt)
{
    const QMap<int, FlashPage> map = uniformMap(4, 2048);
    enum Ending { Cancel, TitleClose, OkNothing, OkTwo };
    const struct {
        Ending ending;
        QList<int> expected;
    } table[] = {{Cancel, {}}, {TitleClose, {}}, {OkNothing, {}}, {OkTwo, {1, 3}}};
    for (const auto& t : table) {
        mcu->selectedPages.clear();
        // Without this leftover entry the check after construction would pass even if the dialog
        // cleared nothing.
        mcu->selectedPages.insert(0, map[0]); // left over from an earlier choice
        SelectPagesDlg dlg(0, map);
        // The constructor itself empties the selection, so every ending except OK with ticked rows
        // leaves it empty.
        EXPECT_TRUE(mcu->selectedPages.isEmpty());
        switch (t.ending) {
        case Cancel:
            dlg.findChild<QPushButton*>("pushButton_2")->click();
            break;
        case TitleClose:
            dlg.findChild<QPushButton*>("btnMenu_Close")->click();
            break;
        case OkNothing:
            dlg.findChild<QPushButton*>("pushButton")->click();
            break;
        case OkTwo:
            dlg.model()->setData(dlg.model()->index(1, 0), Qt::Checked, Qt::CheckStateRole);
            // Qt::Checked has the value 2, and the model takes it as a tick under the display role
            // as well; row 3 in the expected keys depends on that.
            dlg.model()->setData(dlg.model()->index(3, 0), 2, Qt::DisplayRole);
            dlg.findChild<QPushButton*>("pushButton")->click();
            break;
        }
        EXPECT_EQ(mcu->selectedPages.keys(), t.expected) << int(t.ending);
    }
}

TEST_F(PageSelectionTest, GreyedRowsCanNeverBeChosen)
{
    // Sector view: a sector that cannot be written is greyed out.
    QMap<int, FlashPage> sectors = uniformMap(4, 4096);
    sectors[2].writable = 0;
    SelectPagesDlg dlg(1, sectors);
    SelectPagesTableModel* m = dlg.model();
    // The greyed row loses its enabled flag in every column checked, yet its first cell stays
    // checkable, so the box is still drawn.
    EXPECT_FALSE(m->flags(m->index(2, 0)) & Qt::ItemIsEnabled);
    EXPECT_TRUE(m->flags(m->index(2, 0)) & Qt::ItemIsUserCheckable);
    EXPECT_FALSE(m->flags(m->index(2, 3)) & Qt::ItemIsEnabled);
    EXPECT_TRUE(m->flags(m->index(1, 0)) & Qt::ItemIsEnabled);
    // The refusal sits in the model, so code that calls setData directly cannot tick the row
    // either, and Select All passes over it.
    EXPECT_FALSE(m->setData(m->index(2, 0), Qt::Checked, Qt::CheckStateRole));
    dlg.findChild<QCheckBox*>("CheckBox_SelectAll")->setChecked(true);
    EXPECT_EQ(m->data(m->index(2, 0), Qt::CheckStateRole).toInt(), int(Qt::Unchecked));
    EXPECT_TRUE(m->isTicked(1));
    dlg.OnBtnOkClicked();
    EXPECT_EQ(mcu->selectedPages.keys(), QList<int>({0, 1, 3}));

    // HID IAP: 1 KB pages and a boundary 8 KB above the base.
    SelectPagesDlg iap(0, uniformMap(12, 1024));
    // The boundary is 0x08002000. Page 7 ends at 0x08001FFF and is disabled; page 8 starts exactly
    // on the boundary and stays available.
    iap.setBootBoundary(0x08000000u + 8 * 1024);
    for (int row = 0; row < 12; ++row)
        EXPECT_EQ(iap.model()->isDisabled(row, 0), row < 8) << row;
    QTableView* view = iap.findChild<QTableView*>("PageTableView");
    // Selecting the whole table and pressing Check is the second way to tick in bulk, and it must
    // skip the disabled rows too. The final keys hold none of the sectors chosen above, since
    // opening this dialog cleared them.
    view->selectAll();
    iap.on_btnCheck_clicked();
    iap.OnBtnOkClicked();
    EXPECT_EQ(mcu->selectedPages.keys(), QList<int>({8, 9, 10, 11}));
}

TEST_F(PageSelectionTest, SelectedRowsAreSortedAndUnique)
{
    SelectPagesDlg dlg(0, uniformMap(8, 1024));
    QTableView* view = dlg.findChild<QTableView*>("PageTableView");
    QItemSelectionModel* sel = view->selectionModel();
    // The Select flag adds to what is already selected. Three cells in two rows, picked out of
    // order, must come back as rows 2 and 5, once each.
    sel->select(dlg.model()->index(5, 1), QItemSelectionModel::Select);
    sel->select(dlg.model()->index(2, 0), QItemSelectionModel::Select);
    sel->select(dlg.model()->index(5, 3), QItemSelectionModel::Select);
    EXPECT_EQ(dlg.getSelectRowsNum(), std::vector<int>({2, 5}));
    dlg.on_btnCheck_clicked();
    EXPECT_TRUE(dlg.model()->isTicked(2));
    EXPECT_TRUE(dlg.model()->isTicked(5));
    EXPECT_FALSE(dlg.model()->isTicked(3));
    // The selection stays, so UnCheck right after takes Check back.
    EXPECT_EQ(dlg.getSelectRowsNum(), std::vector<int>({2, 5}));
    dlg.on_btnUnCheck_clicked();
    EXPECT_FALSE(dlg.model()->isTicked(2));
    EXPECT_FALSE(dlg.model()->isTicked(5));
    // Select All still starts from a clean selection.
    dlg.findChild<QCheckBox*>("CheckBox_SelectAll")->setChecked(true);
    EXPECT_TRUE(sel->selectedIndexes().isEmpty());
}

TEST(FileAddressTest, AddressChecks)
{
    auto mcu = std::make_shared<VexaMCU>();
    mcu->flashBase = 0x08000000u;
    mcu->sramEnd = 0x2000FFFFu;
    setCurrentMcu(mcu);
    // An accepted address is rounded down to a multiple of four: 08000103 becomes 08000100. With
    // the link open it must lie between flashBase and sramEnd; 07FFFFFC and 20010000 fall just
    // outside either end. With the link closed that range is not applied, so 00001003 is stored as
    // 0x1000.
    const struct {
        int linkOpen;
        const char* typed;
        const char* message; // empty: stored
        quint32 stored;
    } table[] = {
        {1, "08000103", "", 0x08000100u},
        {1, "2000FFFF", "", 0x2000FFFCu},
        {1, "", "Please input a valid bin file starting address!", 0},
        {1, "0800zz00", "Please input a valid bin file starting address!", 0},
        {1, "90000000", "Please input a valid bin file starting address!", 0},
        {1, "07FFFFFC", "Please input a valid address!", 0},
        {1, "20010000", "Please input a valid address!", 0},
        {0, "00001003", "", 0x1000u},
    };
    for (const auto& t : table) {
        ScopedPrompts prompts;
        mcu->linkOpened = t.linkOpen;
        // The dialog writes through a reference to this variable. The marker value shows that a
        // refused entry left it untouched, which a start value of 0 could not tell from a stored
        // 0.
        quint32 address = 0xDEADBEEFu;
        FileAddressDlg dlg(address);
        dlg.addressEdit()->setText(QString::fromLatin1(t.typed));
        dlg.OnBtnOkClicked();
        // An empty message string begins with its terminator, so this test is false for the rows
        // that expect the address to be stored.
        if (*t.message) {
            EXPECT_EQ(prompts.texts(), QStringList({QString::fromLatin1(t.message)})) << t.typed;
            EXPECT_EQ(address, 0xDEADBEEFu) << t.typed;
        } else {
            EXPECT_TRUE(prompts.messages.empty()) << t.typed;
            EXPECT_EQ(address, t.stored) << t.typed;
        }
        EXPECT_FALSE(dlg.isVisible());
    }
    // There is no fixture here to reset the global chip, so the test does it itself.
    setCurrentMcu(nullptr);
}

TEST(FileViewTest, ViewsAndCells)
{
    // Twenty bytes make one full row of 16 and a second row of 4. The values wrap at 256: byte 16
    // is 16 * 0x11 = 0x110, kept as 0x10.
    QByteArray data;
    for (int i = 0; i < 20; ++i)
        data.append(char(i * 0x11));
    FileViewDlg dlg(data);
    FileViewTableModel* m = dlg.model();
    QTableView* view = dlg.view();
    auto cell = [&](int r, int c) { return m->data(m->index(r, c)).toString(); };
    auto widths = [&] {
        std::vector<int> w;
        for (int c = 0; c < m->columnCount(); ++c)
            w.push_back(view->columnWidth(c));
        return w;
    };
    // Opens with 1-byte cells.
    EXPECT_EQ(m->columnCount(), 17);
    // Column 0 holds the row address, so column 16 is the byte at offset 15, headed F.
    EXPECT_EQ(m->headerData(16, Qt::Horizontal).toString(), QStringLiteral("F"));
    EXPECT_EQ(m->rowCount(), 2);
    EXPECT_EQ(cell(1, 0), QStringLiteral("00000010"));
    EXPECT_EQ(cell(0, 2), QStringLiteral("11"));

    dlg.OnRB4Clicked();
    EXPECT_EQ(widths(), std::vector<int>({80, 110, 110, 110, 110}));
    EXPECT_EQ(cell(0, 1), QStringLiteral("33221100"));
    EXPECT_EQ(cell(1, 1), QStringLiteral("43322110")) << "bytes 16 to 19, little-endian";
    // The second row has just four bytes, which fill one 4-byte cell; the cells past the end of
    // the data are blank, not zero.
    EXPECT_TRUE(cell(1, 2).isEmpty());

    dlg.OnRB2Clicked();
    EXPECT_EQ(widths(), std::vector<int>(
                            {80, 58, 58, 58, 58, 58, 58, 58, 58}));
    // With 2-byte cells the header shows the offset of the cell's first byte: column 8 is the
    // eighth cell, at offset 7 * 2 = 14, or E.
    EXPECT_EQ(m->headerData(8, Qt::Horizontal).toString(), QStringLiteral("E"));
    EXPECT_EQ(cell(0, 2), QStringLiteral("3322"));

    // A cell cut by the end of the file shows what is there.
    FileViewDlg odd(QByteArray("\x01\x02\x03", 3));
    // Three bytes in a 4-byte cell give six digits, highest byte first, with no padding for the
    // absent fourth byte.
    odd.OnRB4Clicked();
    EXPECT_EQ(odd.model()->data(odd.model()->index(0, 1)).toString(), QStringLiteral("030201"));
}

} // namespace
