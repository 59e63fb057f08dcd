// The single-device page against a simulated chip on a pseudo-terminal: the
// real service, executor, protocol and termios port, driven through the page's
// own buttons.
#include "SerialChipPageFixture.h"
#include "platform/Sleep.h"
#include "chip/VexaMCU.h"
#include "operations/AppPaths.h"
#include "operations/HexFile.h"
#include "platform/Sleep.h"
#include "operations/OperationCodes.h"
#include "operations/StatusGlobals.h"
#include "tools/simchip/SimSerialBootloader.h"
#include "tools/simchip/SimTarget.h"
#include "ui/COM_Tab.h"
#include "ui/Marrow_TabDlg.h"
#include "ui/SelectPagesDlg.h"
#include "ui/SelectPagesTableModel.h"
#include "ui/editors/EditOptionBytesDlg.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QPushButton>
#include <QStandardItemModel>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>

namespace {

using testsupport::ScopedPrompts;
using testsupport::waitFor;

// The tests here click the page's buttons, wait until the page is idle again, then compare what
// the page shows with what the simulated chip holds. Dialog handlers and file names are put into
// prompts before the click that needs them, because the dialog is answered while that click's
// operation runs. Messages also collect in prompts, so an empty list after an operation means that
// nothing was reported. Two lookup helpers find the value cell of a named field in the option-byte
// editor, and the later tests change the chip through those cells.
class SingleEndToEnd : public testsupport::SerialChipPage {
protected:
    // Clicks and waits until the page has taken the operation's report.
    bool run(const char* button)
    {
        child<QAbstractButton>(button)->click();
        // True only says that the page went idle before the wait ran out. A failed operation gives
        // true as well, so callers check the messages and labels themselves.
        return waitFor([&] { return !page->isRunning() && !page->progressTimerActive(); });
    }
};

TEST_F(SingleEndToEnd, ConnectDownloadHexWithVerifyUploadAndCompare)
{
    // The pseudo-terminal is typed into the port box, as a user would.
    choosePort(port());

    child<QAbstractButton>("Btn_Connect")->click();
    // The wait ends on a message as well as on a connection, so a failed connect shows its text in
    // the next assertion instead of just timing out.
    ASSERT_TRUE(waitFor([&] {
        return !page->isRunning() && (page->isConnected() || !prompts.messages.empty());
    }));
    ASSERT_TRUE(prompts.messages.empty()) << prompts.texts().join('|').toStdString();
    EXPECT_EQ(text("Btn_Connect"), QStringLiteral("Disconnect"));
    EXPECT_EQ(text("Label_FlashSize"), QStringLiteral("64 KB"));
    EXPECT_EQ(text("Label_SRAMSize"), QStringLiteral("20 KB"));
    EXPECT_EQ(child<QComboBox>("ComboBox_MCUPartNo")->currentText(), QStringLiteral("VexaB103C8T6"));

    // An image over three pages from 0x08000400, as Intel HEX.
    QByteArray image(2500, '\0');
    // Byte 0 is 3, byte 1 is 10, and so on, cut to eight bits; the varied values make shifted or
    // missing bytes show up in the comparisons.
    for (int i = 0; i < image.size(); ++i)
        image[i] = char((i * 7 + 3) & 0xFF);
    image[image.size() - 1] = 0x12;
    const QString hexPath = dir.filePath("app.hex");
    QString error;
    // One segment covers the image: 2500 bytes from 0x08000400 end before 0x08000DC4, which fills
    // pages 1 and 2 and puts 452 bytes into page 3.
    ASSERT_TRUE(writeHexFile(reinterpret_cast<const unsigned char*>(image.constData()), image.size(), hexPath,
                             {HexSegment{0x08000400u, uint32_t(image.size())}}, &error))
        << error.toStdString();

    // The browse click takes its path from this list, so it has to be filled first.
    prompts.files = QStringList{hexPath};
    child<QAbstractButton>("Btn_DownloadBrowse")->click();
    // The address comes from the HEX file, not from typing, and is shown without a leading zero.
    EXPECT_EQ(child<QLineEdit>("Edit_DLStartAddr")->text(), QStringLiteral("8000400"));
    child<QAbstractButton>("CheckBox_Verify")->setChecked(true);
    ASSERT_TRUE(run("Btn_Download"));
    EXPECT_TRUE(prompts.messages.empty()) << prompts.texts().join('|').toStdString();
    EXPECT_EQ(text("label_Progress"), QStringLiteral("Finish"));
    // Reads the chip's memory directly, so the check does not depend on the page's own verify.
    const std::vector<uint8_t> written = chip->peek(0x08000400u, size_t(image.size()));
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(written.data()), int(written.size())), image);

    // Upload pages 1 to 3 (the image's) through the page-selection dialog.
    prompts.onDialog([](QDialog* d) {
        auto* dlg = qobject_cast<SelectPagesDlg*>(d);
        if (!dlg)
            return int(QDialog::Rejected);
        // Rows count pages from 0. Row 0 stays unchecked because the image starts one page above
        // the flash base.
        for (int row = 1; row <= 3; ++row)
            dlg->model()->setData(dlg->model()->index(row, 0), Qt::Checked, Qt::CheckStateRole);
        dlg->OnBtnOkClicked();
        return dlg->result();
    });
    child<QAbstractButton>("RB_UploadSelected")->click();
    // The dialog's choice is kept on the shared current MCU; checking it here separates a wrong
    // selection from a wrong upload.
    ASSERT_EQ(currentMcu()->selectedPages.keys(), QList<int>({1, 2, 3}));
    const QString uploadPath = dir.filePath("upload.bin");
    prompts.files = QStringList{uploadPath};
    child<QAbstractButton>("Btn_UploadBrowse")->click();
    ASSERT_TRUE(run("Btn_Upload"));
    EXPECT_TRUE(prompts.messages.empty()) << prompts.texts().join('|').toStdString();

    QFile uploaded(uploadPath);
    ASSERT_TRUE(uploaded.open(QIODevice::ReadOnly));
    const QByteArray back = uploaded.readAll();
    ASSERT_EQ(back.size(), 3 * 1024);
    EXPECT_EQ(back.left(image.size()), image);
    // The three pages give 3072 bytes, so 572 follow the image; they were erased but not written
    // and read as 0xFF.
    EXPECT_EQ(back.mid(image.size()), QByteArray(back.size() - image.size(), '\xFF'));

    // Disconnect brings the page back to its start.
    child<QAbstractButton>("Btn_Connect")->click();
    ASSERT_TRUE(waitFor([&] { return text("Btn_Connect") == QLatin1String("Connect") && !page->isRunning(); }));
    EXPECT_TRUE(text("Label_FlashSize").isEmpty());
}

TEST_F(SingleEndToEnd, MissingPortFailsTheConnect)
{
    // The name lies in the test's own directory and no file is created for it, so opening the port
    // has to fail.
    page->comPage()->findChild<QComboBox*>("ComboBox_PortName")->setEditText(dir.filePath("no-such-port"));
    ASSERT_TRUE(run("Btn_Connect"));
    ASSERT_TRUE(waitFor([&] { return !prompts.messages.empty(); }));
    // Only the first line is compared, which leaves the detail after it free to vary.
    EXPECT_EQ(prompts.texts().first().section(QLatin1Char('\n'), 0, 0),
              QStringLiteral("Connect Failed, Please check your interface"));
    EXPECT_EQ(text("Btn_Connect"), QStringLiteral("Connect"));
    EXPECT_FALSE(page->isConnected());
}

} // namespace

namespace {

// Searches the whole tree for the first exact match in column 0 and returns the cell beside it in
// column 1, or null when there is no match. The field must sit below another row, since the value
// is reached through the parent.
QStandardItem* optionValueCell(EditOptionBytesDlg* dlg, const QString& field)
{
    QStandardItemModel* m = dlg->treeModel();
    const QModelIndexList hits = m->match(m->index(0, 0), Qt::DisplayRole, field, 1,
                                          Qt::MatchExactly | Qt::MatchCaseSensitive | Qt::MatchRecursive);
    if (hits.isEmpty())
        return nullptr;
    QStandardItem* name = m->itemFromIndex(hits.first());
    return name->parent()->child(name->row(), 1);
}

TEST_F(SingleEndToEnd, OptionByteEditorWritesWriteProtection)
{
    choosePort(port());
    child<QAbstractButton>("Btn_Connect")->click();
    ASSERT_TRUE(waitFor([&] { return !page->isRunning() && (page->isConnected() || !prompts.messages.empty()); }));
    ASSERT_TRUE(page->isConnected()) << prompts.texts().join('|').toStdString();
    auto* edit = child<QAbstractButton>("Btn_EditOptionBytes");
    ASSERT_FALSE(edit->isHidden());
    // Shows that the protection found at the end was set by this test.
    ASSERT_FALSE(chip->isPageWriteProtected(0));

    // Open, clear WP0[0] (a cleared bit protects group 0), apply.
    int opened = 0;
    prompts.onDialog([&](QDialog* d) {
        auto* dlg = qobject_cast<EditOptionBytesDlg*>(d);
        if (!dlg)
            return int(QDialog::Rejected);
        ++opened;
        QStandardItem* wp = optionValueCell(dlg, QStringLiteral("WP0[0]"));
        // ASSERT macros return void and cannot be used in a handler that returns int, hence EXPECT
        // followed by an explicit return.
        EXPECT_NE(wp, nullptr);
        if (!wp)
            return int(QDialog::Rejected);
        EXPECT_EQ(wp->checkState(), Qt::Checked);
        wp->setCheckState(Qt::Unchecked);
        dlg->findChild<QPushButton*>(QStringLiteral("Btn_Apply"))->click();
        // The apply finishes after the click has returned; the dialog's result is taken only once
        // no apply is pending.
        EXPECT_TRUE(waitFor([&] { return dlg->pendingApplies() == 0; }));
        return dlg->result();
    });
    edit->click();
    // An idle page alone could also mean that the editor has not opened yet, so the count is part
    // of the condition.
    ASSERT_TRUE(waitFor([&] { return opened == 1 && !page->isRunning(); }));
    EXPECT_EQ(prompts.texts(), QStringList({QStringLiteral("Option Bytes set succeed!")}));

    // Read again: the editor shows the bit cleared and the page map the page protected.
    bool seen = false;
    prompts.onDialog([&](QDialog* d) {
        auto* dlg = qobject_cast<EditOptionBytesDlg*>(d);
        if (!dlg)
            return int(QDialog::Rejected);
        QStandardItem* wp = optionValueCell(dlg, QStringLiteral("WP0[0]"));
        EXPECT_NE(wp, nullptr);
        // Stays false when the cell is missing or still checked, which makes the wait after the
        // click fail.
        seen = wp && wp->checkState() == Qt::Unchecked;
        const auto mcu = currentMcu();
        EXPECT_TRUE(mcu && mcu->pageMap && !mcu->pageMap->pages.isEmpty());
        if (mcu && mcu->pageMap && !mcu->pageMap->pages.isEmpty()) {
            // Only group 0 was cleared, so the first page must be locked while the last stays
            // writable.
            EXPECT_EQ(mcu->pageMap->pages.first().writable, 0);
            EXPECT_EQ(mcu->pageMap->pages.last().writable, 1);
        }
        dlg->findChild<QPushButton*>(QStringLiteral("Btn_Cancle"))->click();
        return dlg->result();
    });
    edit->click();
    ASSERT_TRUE(waitFor([&] { return !page->isRunning() && seen; }));
    EXPECT_TRUE(chip->isPageWriteProtected(0));
}

// The field row of that name under the register row of that name.
QStandardItem* fieldValueCell(EditOptionBytesDlg* dlg, const QString& reg, const QString& field)
{
    QStandardItemModel* m = dlg->treeModel();
    // The limit of -1 asks for all matches, because a name can occur more than once: "SPC" is both
    // a register row and a field below it.
    const QModelIndexList hits = m->match(m->index(0, 0), Qt::DisplayRole, field, -1,
                                          Qt::MatchExactly | Qt::MatchCaseSensitive | Qt::MatchRecursive);
    for (const QModelIndex& i : hits) {
        QStandardItem* name = m->itemFromIndex(i);
        // A top-level row has no parent, so that is tested before the parent's text is read. This
        // also passes over the register row itself.
        if (name->parent() && name->parent()->text() == reg)
            return name->parent()->child(name->row(), 1);
    }
    return nullptr;
}

// Read protection set through the option-byte editor on a real line: the
// apply asks first and succeeds saying the chip is now protected; the next
// connect finds it protected, and its removal erases the flash and opens it.
TEST_F(SingleEndToEnd, ReadProtectionSetInTheEditorThenRemoved)
{
    // Gives the flash content to lose; on a blank chip the erase check at the end would prove
    // nothing.
    const std::vector<uint8_t> program(4096, 0x5C);
    ASSERT_TRUE(chip->poke(testsupport::kFlash, program));
    ASSERT_TRUE(connectChip()) << prompts.texts().join('|').toStdString();
    int opened = 0;
    prompts.onDialog([&](QDialog* d) {
        auto* dlg = qobject_cast<EditOptionBytesDlg*>(d);
        if (!dlg)
            return int(QDialog::Rejected);
        ++opened;
        QStandardItem* spc = fieldValueCell(dlg, QStringLiteral("SPC"), QStringLiteral("SPC"));
        EXPECT_NE(spc, nullptr);
        if (!spc)
            return int(QDialog::Rejected);
        // 0xA5 is the unprotected value, and the same byte is expected back after the removal.
        EXPECT_EQ(spc->text(), QStringLiteral("0xA5"));
        dlg->OnlineTreeViewDoubleClick(spc->index());
        spc->setText(QStringLiteral("0x00"));
        dlg->findChild<QPushButton*>(QStringLiteral("Btn_Apply"))->click();
        EXPECT_TRUE(waitFor([&] { return dlg->pendingApplies() == 0; }));
        return dlg->result();
    });
    child<QAbstractButton>("Btn_EditOptionBytes")->click();
    ASSERT_TRUE(waitFor([&] { return opened == 1 && !page->isRunning(); }));
    // The first message is the question before the apply, the second its result.
    ASSERT_EQ(prompts.messages.size(), 2u) << prompts.texts().join('|').toStdString();
    EXPECT_EQ(prompts.messages[0].kind, UiPrompts::MessageKind::Question);
    EXPECT_TRUE(prompts.texts()[0].contains(QLatin1String("becomes read-protected")));
    EXPECT_EQ(prompts.texts()[1], QString::fromUtf8(Msg::OptionBytesSetOk) + QLatin1Char('\n') +
                                      QString::fromUtf8(Msg::NowReadProtected));
    EXPECT_TRUE(chip->isReadProtected());

    // Connect again: the chip is protected, and the page offers the removal.
    prompts.messages.clear();
    // The button toggles: this click disconnects, and the next one connects.
    child<QAbstractButton>("Btn_Connect")->click();
    ASSERT_TRUE(waitFor([&] { return !page->isRunning() && !page->isConnected(); }));
    // Emptied again so that the following wait can only end on a message from the new connect.
    prompts.messages.clear();
    child<QAbstractButton>("Btn_Connect")->click();
    ASSERT_TRUE(waitFor([&] { return !page->isRunning() && !prompts.messages.empty(); }));
    EXPECT_EQ(prompts.texts(), QStringList({QString::fromUtf8(Msg::ReadProtected)}));
    auto* remove = child<QAbstractButton>("Btn_RemoveProtection");
    ASSERT_FALSE(remove->isHidden());

    // Removed: the flash is erased and the chip open again.
    prompts.messages.clear();
    remove->click();
    // The question is already one message, and waiting for just that could end before the removal
    // has reported.
    ASSERT_TRUE(waitFor([&] { return !page->isRunning() && prompts.messages.size() >= 2; }));
    EXPECT_EQ(prompts.messages[0].kind, UiPrompts::MessageKind::Question);
    EXPECT_EQ(prompts.texts()[1], QString::fromUtf8(Msg::UnprotectOk));
    // The size label is filled once the chip can be read again, which may come after the success
    // message.
    ASSERT_TRUE(waitFor([&] { return text("Label_FlashSize") == QLatin1String("64 KB"); }));
    EXPECT_FALSE(chip->isReadProtected());
    EXPECT_TRUE(chip->isErased(testsupport::kFlash, 64 * 1024));
    EXPECT_TRUE(remove->isHidden());
    const auto mcu = currentMcu();
    ASSERT_TRUE(mcu);
    EXPECT_EQ(mcu->readProtected, 0);
    EXPECT_EQ(chip->optionBytes(0x1FFFF800u).at(0), 0xA5);
}

} // namespace
