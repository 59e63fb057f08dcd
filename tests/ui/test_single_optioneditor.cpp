// The single-device page and the option-byte editor: which reads open it, and
// the guard while it is open.
#include "SinglePageFixture.h"
#include "operations/OperationCodes.h"
#include "ui/editors/EditOptionBytesDlg.h"

namespace {

using testsupport::SinglePageTest;

// Builds a read's result with nothing but the OpenDialog entry: 1 asks the page to open the
// editor, 0 does not.
CommunicationParams openDialog(int open)
{
    CommunicationParams result;
    result.setValue(QString::fromLatin1(ParamKey::OpenDialog), open);
    return result;
}

// No worker answers here. The test emits the service's completion signal itself, and the page
// handles it before the emit returns, so results can be checked on the next line.
TEST_F(SinglePageTest, OptionEditorOpensForThePageReadAndHoldsTheGuard)
{
    EXPECT_TRUE(child<QWidget>("Btn_EditOptionBytes")->isHidden());
    connectChip(4);
    EXPECT_FALSE(child<QWidget>("Btn_EditOptionBytes")->isHidden());

    click("Btn_EditOptionBytes");
    ASSERT_EQ(count("optionbytes"), 1);
    EXPECT_EQ(last("optionbytes")->params.getValue(QString::fromLatin1(ParamKey::DialogName), QString()),
              QStringLiteral("MRW"));
    EXPECT_TRUE(page->isRunning());

    int opened = 0;
    bool runningWhileOpen = false;
    // Stays -1 if the handler never gets to the editor, which differs from 0 for still visible and
    // 1 for closed.
    int closedBy = -1;
    // This handler runs in place of the dialog's own loop, inside the outer emit further down. The
    // report it emits is therefore nested: it arrives while the page is still busy opening the
    // editor.
    prompts.onDialog([&](QDialog* d) {
        auto* dlg = qobject_cast<EditOptionBytesDlg*>(d);
        // Other dialogs are turned away uncounted, so the counter stands for option-byte editors
        // alone.
        if (!dlg)
            return int(QDialog::Rejected);
        ++opened;
        // The editor has to be visible first; otherwise the visibility check after the nested
        // report could not tell that the report closed it.
        dlg->show();
        // The editor's own re-read reaches the page too: no second editor, the guard stays.
        emit page->service()->emitOperationCompleteToUI(Task::GetOptionBytes, Step::Final, true,
                                                        QStringLiteral("Successfully get OptionBytes!"),
                                                        openDialog(0));
        runningWhileOpen = page->isRunning();
        closedBy = dlg->isVisible() ? 0 : 1;
        return dlg->result();
    });
    emit page->service()->emitOperationCompleteToUI(Task::GetOptionBytes, Step::Final, true,
                                                    QStringLiteral("Successfully get OptionBytes!"), openDialog(1));
    EXPECT_EQ(opened, 1);
    EXPECT_TRUE(runningWhileOpen);
    EXPECT_EQ(closedBy, 1);
    // The guard held during the nested report is given back once the editor has returned.
    EXPECT_FALSE(page->isRunning());
    EXPECT_TRUE(prompts.messages.empty()) << prompts.texts().join('|').toStdString();

    // A read that does not ask for the editor opens none; a failed one says why.
    EXPECT_TRUE(page->isRunning() == false);
    click("Btn_EditOptionBytes");
    emit page->service()->emitOperationCompleteToUI(Task::GetOptionBytes, Step::Final, true, QString(), openDialog(0));
    click("Btn_EditOptionBytes");
    emit page->service()->emitOperationCompleteToUI(Task::GetOptionBytes, Step::Final, false,
                                                    QStringLiteral("Get OptionBytes failed!"), openDialog(1));
    // The count is still the one from the first read: neither the report with 0 nor the failed one
    // with 1 added an editor.
    EXPECT_EQ(opened, 1);
    EXPECT_FALSE(page->isRunning());
    EXPECT_EQ(prompts.texts(), QStringList({"Get OptionBytes failed!"}));
}

} // namespace
