// The single-device page's file operations: input checks and the records sent.
#include "SinglePageFixture.h"
#include "operations/OperationCodes.h"

#include <QCheckBox>
#include <QDialog>
#include <QRadioButton>
#include <functional>
#include <map>

namespace {

using testsupport::SinglePageTest;

// Drives a device page through its widgets and checks what comes out: the prompts it raises, the
// requests it sends and the state of its controls. The tests connect a simulated chip, swap its
// page map for a small one of eight pages, queue answers for the file dialogs, then click a
// button. Prompts and requests pile up in shared lists, so a test clears them before the click it
// wants to judge. A refused click must leave a message and no request; an accepted one must leave
// a request, no message and a running operation.
const char kReadProtected[] = "Device may be read-protected, try removing read protection first.";

// The end address is inclusive: index 3 gives 0x08000C00 to 0x08000FFF. The readable and writable
// flags keep the defaults of FlashPage, and the cases that expect a request depend on those
// defaults not refusing a page.
FlashPage makePage(uint32_t index, int bank, const char* type)
{
    FlashPage p;
    p.start = 0x08000000u + index * 1024u;
    p.end = p.start + 1023u;
    p.size = 1024u;
    p.bank = bank;
    p.type = QString::fromLatin1(type);
    return p;
}

class FileOperationsTest : public SinglePageTest {
protected:
    // Pages 0-3 bank 0 flash, 4-5 bank 1 flash, 6 data flash, 7 CNVM.
    std::shared_ptr<VexaMCU> connectWithPages()
    {
        // The page map is replaced after connecting, so the cases know exactly which page numbers
        // a message should list, whatever the chip brought with it.
        auto mcu = connectChip();
        mcu->pageMap = std::make_unique<FlashPageMap>();
        // The map key equals the page index, so pages[5] in a case is the page numbered 5 in a
        // message. Pages 6 and 7 stay in bank 0 and differ by type alone.
        for (uint32_t i = 0; i < 8; ++i)
            mcu->pageMap->pages.insert(int(i), makePage(i, i >= 4 && i <= 5 ? 1 : 0,
                                                    i == 6 ? "DFlash" : i == 7 ? "CNVM" : "Flash"));
        return mcu;
    }
    QString makeFile(const char* name, const QByteArray& bytes)
    {
        const QString path = dir.filePath(QString::fromLatin1(name));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        // The file is closed when f goes out of scope here, so the bytes are written out before a
        // caller hands the path to the page.
        return path;
    }
    // setChecked emits toggled but not clicked, so a choice can be set up without running a
    // handler tied to the click. Tests that want that handler call click instead.
    void check(const char* name, bool on = true) { child<QAbstractButton>(name)->setChecked(on); }
};

TEST_F(FileOperationsTest, InputChecksAndRecordsAsOneTable)
{
    enum Op { Download, Erase, Upload };
    using Setup = std::function<void(VexaMCU&)>;
    struct Case {
        const char* name;
        bool connect;
        bool chooseFiles;
        Setup setup;
        Op op;
        const char* message;              // the refusal; empty: a request is sent
        // A key left out of this map is not compared, so each case names just the values it is
        // about.
        std::map<QString, QVariant> sent; // values of the record sent
    };
    // These files are made once but used after later TearDown and SetUp calls, so the directory
    // has to outlive both.
    const QString key = makeFile("key.bin", QByteArray(16, 'k'));
    const QString iv = makeFile("iv.bin", QByteArray(12, 'i'));
    auto none = [](VexaMCU&) {};
    // Builds a setup for one mix of key, iv and options. The inner lambda copies both paths
    // because it runs long after the arguments of this call are gone.
    auto encrypt = [this](const QString& k, const QString& v, bool out, bool aes) {
        return [this, k, v, out, aes](VexaMCU& m) {
            // The series must change before the completion call, which makes the page decide again
            // whether encryption can be chosen. Only then can the box be clicked: click does
            // nothing on a disabled button.
            m.params.series = 24; // a series that allows encryption
            page->On0perationComplete(1, 4, true, "");
            child<QCheckBox>("CheckBox_Encrypt")->click();
            child<QLineEdit>("Edit_KeyPath")->setText(k);
            child<QLineEdit>("Edit_IvPath")->setText(v);
            check("CheckBox_OutputEncryptedFile", out);
            check("CheckBox_EnableAES", aes);
        };
    };
    const std::vector<Case> cases = {
        {"download, not connected", false, false, none, Download, "Please Connect first!", {}},
        {"download, no file", true, false, none, Download, "Please select download file first!", {}},
        {"download, read-protected", true, true, [](VexaMCU& m) { m.readProtected = 1; }, Download, kReadProtected, {}},
        {"download, external size unset", true, true,
         [this](VexaMCU& m) {
             // The chip is already connected by now, so the page is also given the zero size
             // directly through FormatFlashSize.
             m.params.flashSizeKB = 0;
             m.params.series = 21;
             page->FormatFlashSize(0);
         },
         Download, "Please set the external Flash size!", {}},
        {"download, blank address", true, true,
         [this](VexaMCU&) { child<QLineEdit>("Edit_DLStartAddr")->setText("   "); }, Download,
         "Please set the Start Address!", {}},
        {"download, encrypt without key", true, true, encrypt("", iv, false, false), Download,
         "Please set the key data!", {}},
        {"download, encrypt without iv", true, true, encrypt(key, "", false, false), Download,
         "Please set the iv data!", {}},
        {"download, trimmed address", true, true,
         [this](VexaMCU&) { child<QLineEdit>("Edit_DLStartAddr")->setText(" 90000000 "); }, Download, "",
         {{"DownloadAddress", QVariant::fromValue(0x90000000UL)}, {"EraseMode", "NecessaryErase"},
          {"Verify", false}, {"JumpToRun", false}, {"Encrypt", false}, {"EnableAES", 0}}},
        {"download, full erase verify jump", true, true,
         [this](VexaMCU&) {
             // This is the erase choice of a download. The whole-chip choice of the Erase button
             // is a separate control, RB_EEraseAll.
             check("RB_EraseAll");
             check("CheckBox_Verify");
             check("CheckBox_JumpToRun");
         },
         Download, "", {{"EraseMode", "FullErase"}, {"Verify", true}, {"JumpToRun", true}}},
        {"download, no erase", true, true, [this](VexaMCU&) { check("RB_NoErase"); }, Download, "",
         {{"EraseMode", "NoErase"}}},
        {"download, encrypted", true, true, encrypt(key, iv, true, true), Download, "",
         {{"Encrypt", true}, {"KeyPath", key}, {"IvPath", iv}, {"IfOutEncryptFile", 1}, {"EnableAES", 1}}},
        {"erase, not connected", false, false, none, Erase, "Please Connect first!", {}},
        {"erase, read-protected", true, false, [](VexaMCU& m) { m.readProtected = 1; }, Erase, kReadProtected, {}},
        {"erase, selected without pages", true, false, [this](VexaMCU&) { check("RB_EraseSelected"); }, Erase,
         "Please select erase pages first!", {}},
        {"erase, full with protected pages", true, false,
         [](VexaMCU& m) {
             // Neighbouring numbers are joined in the message: 2, 3, 4 and 7 become "2-4, 7". The
             // run crosses from bank 0 into bank 1, and the CNVM page counts for a full erase too.
             for (int index : {2, 3, 4, 7})
                 m.pageMap->pages[index].writable = 0;
         },
         Erase, " Some pages are write protected!\nPages: 2-4, 7", {}},
        {"erase, selected protected page", true, false,
         [this](VexaMCU& m) {
             check("RB_EraseSelected");
             // The copy must be taken while page 5 is still writable. With these two steps
             // swapped, both would hold the cleared flag and the case could not tell which one the
             // page reads.
             m.selectedPages.insert(5, m.pageMap->pages[5]);
             m.pageMap->pages[5].writable = 0; // current flags count, not the copy's
         },
         Erase, " Some pages are write protected!\nPages: 5", {}},
        {"erase, bank 1 protected", true, false,
         [this](VexaMCU& m) {
             check("RB_EraseBank1");
             m.pageMap->pages[5].writable = 0;
         },
         Erase, " Some pages are write protected in Bank1!\nPages: 5", {}},
        {"erase, bank 1 with bank 0 protected", true, false,
         [this](VexaMCU& m) {
             check("RB_EraseBank1");
             // Page 1 lies in bank 0, outside the range to be erased, so its protection must not
             // stop the request.
             m.pageMap->pages[1].writable = 0;
         },
         Erase, "", {{"EraseMode", "Bank1Erase"}}},
        {"erase, data flash protected", true, false,
         [this](VexaMCU& m) {
             check("RB_EraseAllDFlash");
             m.pageMap->pages[6].writable = 0;
         },
         Erase, " Some pages are protected in DFlash!\nPages: 6", {}},
        {"erase, full", true, false, none, Erase, "", {{"EraseMode", "FullErase"}}},
        {"erase, selected", true, false,
         [this](VexaMCU& m) {
             // Erasing chosen pages is sent as NecessaryErase, the same mode name a download uses
             // by default.
             check("RB_EraseSelected");
             m.selectedPages.insert(1, m.pageMap->pages[1]);
         },
         Erase, "", {{"EraseMode", "NecessaryErase"}}},
        {"upload, not connected", false, false, none, Upload, "Please Connect first!", {}},
        {"upload, no file", true, false, none, Upload, "Please select upload file first!", {}},
        {"upload, read-protected", true, true, [](VexaMCU& m) { m.readProtected = 1; }, Upload, kReadProtected, {}},
        {"upload, selected without pages", true, true, [this](VexaMCU&) { check("RB_UploadSelected"); }, Upload,
         "Please select upload pages first!", {}},
        {"upload, CNVM unreadable", true, true,
         [this](VexaMCU& m) {
             check("RB_UploadFullRRAM");
             // Page 7 is the CNVM page. It blocks this upload but not the flash-only one in the
             // next case, which leaves that page out.
             m.pageMap->pages[7].readable = 0;
         },
         Upload, " Some pages are read protected!\nPages: 7", {}},
        {"upload, flash with CNVM unreadable", true, true,
         [this](VexaMCU& m) {
             check("RB_UploadFullFlash");
             m.pageMap->pages[7].readable = 0;
         },
         Upload, "", {{"UploadMode", "FlashUpload"}}},
        {"upload, full", true, true, none, Upload, "", {{"UploadMode", "FullChipUpload"}}},
    };
    const QString image = makeFile("image.bin", QByteArray(100, '\x42'));
    const QString output = dir.filePath("out.bin");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The framework has already called SetUp once, so tearing down first keeps the calls in
        // pairs and gives each case a fresh page. The last SetUp is matched by the framework's own
        // TearDown.
        TearDown();
        SetUp();
        prompts.messages.clear();
        std::shared_ptr<VexaMCU> mcu;
        if (c.connect) {
            mcu = connectWithPages();
            ASSERT_TRUE(mcu);
        }
        if (c.chooseFiles) {
            // The answers are used in order: the download browse takes the image and the upload
            // browse takes the output path, so the two clicks can't be swapped.
            prompts.files = QStringList{image, output};
            click("Btn_DownloadBrowse");
            click("Btn_UploadBrowse");
            EXPECT_EQ(page->downloadPath(), image);
            EXPECT_EQ(page->uploadPath(), output);
        }
        if (mcu)
            c.setup(*mcu);
        // Drops whatever connecting and the setup sent, so the counts below belong to this click
        // alone. Messages are not cleared here, so a setup that raises a prompt fails its case.
        requests.clear();
        const char* button = c.op == Download ? "Btn_Download" : c.op == Erase ? "Btn_Erase" : "Btn_Upload";
        const char* kind = c.op == Download ? "download" : c.op == Erase ? "erase" : "upload";
        click(button);
        if (*c.message) {
            EXPECT_EQ(prompts.texts(), QStringList({QString::fromLatin1(c.message)}));
            EXPECT_TRUE(requests.empty());
            EXPECT_FALSE(page->isRunning());
            if (QString::fromLatin1(c.message) == QLatin1String(kReadProtected)) {
                // isHidden reports whether the widget itself was hidden, so it gives an answer
                // even when the window is not on screen.
                EXPECT_FALSE(child<QWidget>("Btn_RemoveProtection")->isHidden());
            }
        } else {
            EXPECT_TRUE(prompts.messages.empty()) << prompts.texts().join('|').toStdString();
            // Must stop the test on failure, because last(kind) below needs a request to return.
            ASSERT_EQ(count(kind), 1);
            const CommunicationParams& sent = last(kind)->params;
            for (const auto& [k, v] : c.sent)
                EXPECT_EQ(sent.params.value(k), v) << k.toStdString();
            if (c.op == Download) {
                // A download carries its path in filePath, while an upload carries it in the
                // parameter map, so each needs its own check.
                EXPECT_EQ(sent.filePath, image);
            }
            if (c.op == Upload) {
                EXPECT_EQ(sent.params.value("UploadFilePath").toString(), output);
            }
            // The request is only recorded and nothing answers it, so the operation is still under
            // way here, with the guard held and the timer at its start.
            EXPECT_TRUE(page->isRunning());
            EXPECT_EQ(g_OperationRunning.load(), 1);
            EXPECT_TRUE(page->progressTimerActive());
            EXPECT_EQ(text("Label_TimeCost"), QStringLiteral("00:00:00"));
        }
    }
}

// While another operation holds the one-operation guard, an erase or upload
// click is ignored before it looks at the chip: no tip from the page maps, no
// request, and the guard stays with the operation that has it.
TEST_F(FileOperationsTest, ClicksWhileBusyAreIgnoredBeforeThePageMapsAreRead)
{
    const QString output = dir.filePath("busy.bin");
    for (const char* button : {"Btn_Erase", "Btn_Upload"}) {
        SCOPED_TRACE(button);
        TearDown();
        SetUp();
        std::shared_ptr<VexaMCU> mcu = connectWithPages();
        ASSERT_TRUE(mcu);
        prompts.files = QStringList{output};
        click("Btn_UploadBrowse");
        ASSERT_EQ(page->uploadPath(), output);
        // Every page refused: a click that read the maps would say so.
        for (FlashPage& p : mcu->pageMap->pages) {
            p.writable = 0;
            p.readable = 0;
        }
        // Starts the other operation by slot name. The call returns false if no such slot can be
        // invoked, and the test stops there, since without a running operation it would prove
        // nothing.
        ASSERT_TRUE(QMetaObject::invokeMethod(page.get(), "OnBtnRemoveProtectionClicked"));
        ASSERT_TRUE(page->isRunning());
        prompts.messages.clear();
        // The protection removal has sent its own request, which must go before the click under
        // test is judged.
        requests.clear();
        click(button);
        EXPECT_TRUE(prompts.messages.empty()) << prompts.texts().join('|').toStdString();
        EXPECT_TRUE(requests.empty());
        EXPECT_TRUE(page->isRunning());
        // Once the other operation ends, the same click is refused by the maps
        // and gives the guard back.
        page->On0perationComplete(Task::RemoveProtection, Step::Final, true, QString());
        ASSERT_FALSE(page->isRunning());
        click(button);
        // The same click now gives one message, which shows that the silence before came from the
        // guard and not from the page flags.
        EXPECT_EQ(prompts.messages.size(), 1u);
        EXPECT_TRUE(requests.empty());
        EXPECT_FALSE(page->isRunning());
    }
}

TEST_F(FileOperationsTest, RefusedSelectionsSetTheChoiceBack)
{
    // Not connected: the "selected" choices fall back to the whole chip.
    check("RB_EraseSelected");
    // Clicking a radio button that is already checked still emits clicked, so the handler runs and
    // can refuse the choice.
    click("RB_EraseSelected");
    EXPECT_TRUE(child<QAbstractButton>("RB_EEraseAll")->isChecked());
    check("RB_UploadSelected");
    click("RB_UploadSelected");
    EXPECT_TRUE(child<QAbstractButton>("RB_UploadFull")->isChecked());
    EXPECT_EQ(prompts.texts(), QStringList({"Please Connect first!", "Please Connect first!"}));

    // Erase of selected pages with none chosen.
    auto mcu = connectWithPages();
    prompts.messages.clear();
    // Stands in for the user cancelling the page selection. It has to be in place before the click
    // that opens the dialog.
    prompts.onDialog([](QDialog* d) {
        d->reject();
        return int(QDialog::Rejected);
    });
    click("RB_EraseSelected");
    EXPECT_TRUE(mcu->selectedPages.isEmpty());
    click("Btn_Erase");
    // One message covers both the cancelled dialog and the Erase click.
    EXPECT_EQ(prompts.texts(), QStringList({"Please select erase pages first!"}));
    EXPECT_TRUE(child<QAbstractButton>("RB_EEraseAll")->isChecked());
}

TEST_F(FileOperationsTest, BrowseChoosesFilesAndAddresses)
{
    connectWithPages();
    const QString bin = makeFile("app.bin", QByteArray(32, '\x11'));
    // Data at 0x08004000, as a linker writes it.
    const QString hex = makeFile("app.HEX",
                                 ":020000040800F2\r\n"
                                 ":10400000000102030405060708090A0B0C0D0E0F38\r\n"
                                 ":00000001FF\r\n");
    const QString bad = makeFile("bad.hex", ":020000040800F2\r\n:10400000zz\r\n");
    const QString notes = makeFile("notes.txt", "x");
    auto* address = child<QLineEdit>("Edit_DLStartAddr");

    prompts.files = QStringList{hex};
    click("Btn_DownloadBrowse");
    EXPECT_EQ(prompts.fileRequests.back().caption, QStringLiteral("Select File"));
    EXPECT_EQ(prompts.fileRequests.back().filter, QStringLiteral("BIN(*.bin);;HEX(*.hex)"));
    // The first record gives the upper half 0800 and the second the offset 4000, so the data
    // starts at 0x08004000, shown without its leading zero. The field is locked because the file
    // sets the address; choosing a .bin unlocks it.
    EXPECT_EQ(address->text(), QStringLiteral("8004000"));
    EXPECT_FALSE(address->isEnabled());
    EXPECT_EQ(text("Edit_DLFilPath"), hex);

    prompts.files = QStringList{bin};
    click("Btn_DownloadBrowse");
    EXPECT_EQ(address->text(), QStringLiteral("08000000"));
    EXPECT_TRUE(address->isEnabled());

    prompts.files = QStringList{notes};
    click("Btn_DownloadBrowse");
    // The count of one also shows that the .HEX and .bin files before it were accepted without a
    // prompt.
    ASSERT_EQ(prompts.messages.size(), 1u);
    EXPECT_EQ(prompts.messages.back().kind, UiPrompts::MessageKind::Warning);
    EXPECT_EQ(prompts.messages.back().title, QStringLiteral("Error"));
    EXPECT_EQ(prompts.messages.back().text, QStringLiteral("Invalid file type. Please select a BIN or HEX file."));
    // A file of the wrong type also drops the .bin chosen before it, so a later download can't use
    // the old path.
    EXPECT_TRUE(page->downloadPath().isEmpty());

    // A file that is refused leaves the address the user had, and says why.
    address->setText(QStringLiteral("08004000"));
    prompts.files = QStringList{bad};
    click("Btn_DownloadBrowse");
    EXPECT_EQ(address->text(), QStringLiteral("08004000"));
    EXPECT_TRUE(address->isEnabled());
    EXPECT_TRUE(prompts.texts().back().startsWith(QStringLiteral("Parse hex failed!\n") + bad + QLatin1String(": ")))
        << prompts.texts().back().toStdString();
    EXPECT_TRUE(prompts.texts().back().contains(QLatin1String("Line 2"))) << prompts.texts().back().toStdString();

    // An empty list means no file was chosen, and the page is then left with no download path.
    prompts.files = QStringList{};
    click("Btn_DownloadBrowse");
    EXPECT_TRUE(text("Edit_DLFilPath").isEmpty());
    EXPECT_TRUE(page->downloadPath().isEmpty());

    // This path names a file that doesn't exist yet, which is fine for a save dialog.
    prompts.files = QStringList{dir.filePath("up.bin")};
    click("Btn_UploadBrowse");
    EXPECT_EQ(prompts.fileRequests.back().kind, UiPrompts::FileKind::Save);
    EXPECT_EQ(prompts.fileRequests.back().caption, QStringLiteral("Save File"));
    EXPECT_EQ(prompts.fileRequests.back().dir, QStringLiteral("upload"));
    EXPECT_EQ(text("Edit_ULFilPath"), dir.filePath("up.bin"));
}

TEST_F(FileOperationsTest, EncryptionWidgetsFollowTheChoice)
{
    connectChip(24);
    page->On0perationComplete(1, 4, true, "");
    auto* encrypt = child<QCheckBox>("CheckBox_Encrypt");
    // Stops here if the box is disabled, since the clicks below would then do nothing.
    ASSERT_TRUE(encrypt->isEnabled());
    encrypt->click();
    for (const char* name : {"CheckBox_EnableAES", "CheckBox_OutputEncryptedFile", "Edit_KeyPath", "Btn_IvBrowse"})
        EXPECT_FALSE(child<QWidget>(name)->isHidden()) << name;
    child<QLineEdit>("Edit_KeyPath")->setText("k.bin");
    encrypt->click();
    for (const char* name : {"CheckBox_EnableAES", "CheckBox_OutputEncryptedFile", "Edit_KeyPath", "Btn_IvBrowse"})
        EXPECT_TRUE(child<QWidget>(name)->isHidden()) << name;
    // Unticking empties the path as well as hiding it, so an old key can't return unseen when the
    // box is ticked again.
    EXPECT_TRUE(text("Edit_KeyPath").isEmpty());

    // Another series takes the choice away.
    encrypt->click();
    // The series changes while the box is ticked, so the completion call has to untick it, disable
    // it and hide its fields, not just block a new choice.
    if (auto mcu = currentMcu())
        mcu->params.series = 4;
    page->On0perationComplete(1, 4, true, "");
    EXPECT_FALSE(encrypt->isChecked());
    EXPECT_FALSE(encrypt->isEnabled());
    EXPECT_TRUE(child<QWidget>("Edit_KeyPath")->isHidden());
}

} // namespace
