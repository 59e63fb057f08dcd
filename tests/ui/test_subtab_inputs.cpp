// What the SRAM and external-flash sub-tabs make of their inputs: each row
// sets up one tab, presses one button and expects either the refusal shown
// (nothing started) or the request handed to the chip job. The jobs run
// against a chip object without a link, so they end at once.
#include "SinglePageFixture.h"
#include "TestSupport.h"
#include "chip/VexaMCU.h"
#include "operations/AppPaths.h"
#include "operations/HexFile.h"
#include "operations/StatusGlobals.h"
#include "ui/DlgTab_ExProgrammer.h"
#include "ui/LogWidget.h"
#include "ui/SRAM_TabDlg.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QRegularExpression>
#include <QSettings>
#include <QTabWidget>
#include <QTemporaryDir>
#include <functional>
#include <gtest/gtest.h>
#include <memory>

namespace {

using testsupport::ScopedPrompts;
using testsupport::waitFor;

// The refusal both tabs give when they cannot take the operation. Two separate causes lead to it:
// a guard that is already held, and g_OperationRunning being 1 while the guard is free. The rows
// below provoke each cause on its own.
const QString kBusy = QStringLiteral("Another operation is running, please wait until it has finished!");

// Restores the current chip object when the test ends.
class CurrentMcuScope {
public:
    // The old chip is saved before the new one is installed, so nested or successive scopes unwind
    // correctly. A fresh VexaMCU per scope also means that a changed sramBase or a filled
    // exProgramer job cannot reach the next test.
    CurrentMcuScope() : m_saved(g_CurrentMcu.get()) { setCurrentMcu(std::make_shared<VexaMCU>()); }
    ~CurrentMcuScope() { setCurrentMcu(m_saved); }
    // A copy would restore the saved chip a second time when it is destroyed, so copying is ruled
    // out.
    CurrentMcuScope(const CurrentMcuScope&) = delete;
    CurrentMcuScope& operator=(const CurrentMcuScope&) = delete;

private:
    // Holding a shared_ptr keeps the previous chip alive while it is not the current one.
    std::shared_ptr<VexaMCU> m_saved;
};

// Declared ahead of its definition because Setup must name Env& before the struct is complete.
struct Env;
using Setup = std::function<void(Env&)>;

// One tab of each kind, connected, with a stand-in for the page's guard.
struct Env {
    // Members are destroyed in reverse order, so the directory and the prompts, declared first,
    // outlive the two tabs that use them.
    QTemporaryDir dir;
    ScopedPrompts prompts;
    std::unique_ptr<SRAM_TabDlg> sram;
    std::unique_ptr<DlgTab_ExProgrammer> ext;
    // State of the guard that both tabs share. Rows set it to true to play another operation.
    // guardTakes counts successful takes only, so a refused attempt does not raise it.
    bool guardHeld = false;
    int guardTakes = 0;

    Env()
    {
        // The overrides must be in place before the tabs are built, because the external-flash tab
        // reads ConfigInfo.ini in its constructor. The empty temporary directory gives each Env
        // the built-in defaults instead of settings saved on the machine.
        AppPaths::setOverrides(dir.path(), dir.path());
        sram = std::make_unique<SRAM_TabDlg>();
        ext = std::make_unique<DlgTab_ExProgrammer>();
        // The first function takes the guard and returns false when it is already held, the second
        // gives it back, and the third is left empty. The functions capture this, so the Env must
        // stay at its address as long as the tabs exist.
        const OperationGuard guard{[this] {
                                       if (guardHeld)
                                           return false;
                                       guardHeld = true;
                                       ++guardTakes;
                                       return true;
                                   },
                                   [this] { guardHeld = false; },
                                   {}};
        // Both tabs receive the same guard, so a job started in one would block the other, as on
        // the real page.
        sram->setOperationGuard(guard);
        ext->setOperationGuard(guard);
        sram->setConnected(1);
        ext->setConnected(1);
        // QAbstractButton::click() does nothing on a disabled button, so the external-flash
        // buttons must be enabled for a press to reach its handler. Rows that test the missing
        // connection afterwards clear only the connected flag.
        ext->EnableUI();
    }
    // The tabs are destroyed first, while the path overrides and the guard state are still valid.
    // The overrides are cleared last so that later tests do not look into a directory that is
    // about to be removed.
    ~Env()
    {
        sram.reset();
        ext.reset();
        AppPaths::setOverrides(QString(), QString());
    }

    // Finds a widget by object name and type. With the default T any widget of that name matches.
    // A wrong name or type is reported with the name, which is more useful than a bare failure at
    // the caller.
    template <typename T = QWidget>
    T* w(QWidget* tab, const char* name)
    {
        T* found = tab->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    void sramText(const char* name, const QString& t) { w<QLineEdit>(sram.get(), name)->setText(t); }
    void extText(const char* name, const QString& t) { w<QLineEdit>(ext.get(), name)->setText(t); }
    // Writes a file into the temporary directory and returns its full path. The QFile closes on
    // return, so the bytes are on disk before a tab reads them. An empty array is valid too: zero
    // bytes written equals a size of zero.
    QString file(const QString& name, const QByteArray& bytes)
    {
        const QString path = dir.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size()) << name.toStdString();
        return path;
    }
    // Chooses a download file through the tab's own file dialog.
    void sramDownloadFile(const QString& name, const QByteArray& bytes)
    {
        // Queues one answer for the file dialog. The press uses it up, so another press of the
        // browse button without a new answer acts as a cancelled dialog.
        prompts.files = QStringList{file(name, bytes)};
        w<QAbstractButton>(sram.get(), "Btn_SRAMDownloadBrowse")->click();
    }
    void sramUploadFile()
    {
        // Only the name is chosen here and nothing is created, so a test can check afterwards
        // whether the job wrote the file.
        prompts.files = QStringList{dir.filePath("up.bin")};
        w<QAbstractButton>(sram.get(), "Btn_SRAMUploadBrowse")->click();
    }
    // Fills the list directly and not through the Add button, which lets rows place malformed and
    // repeated lines in it.
    void pins(const QStringList& lines)
    {
        auto* list = w<QListWidget>(ext.get(), "listWidget_pins");
        list->clear();
        list->addItems(lines);
    }
};

// The default byte is deliberately not 0xFF: the SRAM download drops trailing 0xFF bytes, so an
// image of 0x11 keeps its full length.
QByteArray filled(int n, char c = 0x11) { return QByteArray(n, c); }

// Describes the whole image as one segment beginning at start, so the address in the HEX text and
// the image length are both known to the row.
QString hexFileText(uint32_t start, const QByteArray& image)
{
    return QString::fromLatin1(::hexText(reinterpret_cast<const unsigned char*>(image.constData()), image.size(),
                                       {HexSegment{start, uint32_t(image.size())}}));
}

// The request as one line, from what the tab handed over.
QString sramRequest(const SRAM_TabDlg& tab)
{
    // Addresses are written as eight lower-case hex digits and sizes in decimal: 300 bytes at
    // 0x20000100 give "download 20000100 +300 verify=1 jump=1". A job of another kind gives an
    // empty string, which cannot equal the request of an accepting row.
    const SRAM_TabDlg::Job& j = tab.lastJob();
    if (j.kind == SRAM_TabDlg::Job::Download)
        return QStringLiteral("download %1 +%2 verify=%3 jump=%4")
            .arg(j.start, 8, 16, QLatin1Char('0'))
            .arg(j.image.size())
            .arg(int(j.verify))
            .arg(int(j.jump));
    if (j.kind == SRAM_TabDlg::Job::Upload)
        return QStringLiteral("upload %1..%2").arg(j.start, 8, 16, QLatin1Char('0')).arg(j.end, 8, 16, QLatin1Char('0'));
    return QString();
}

// The request is spread over two objects: the tab's worker knows the kind of job, and the chip's
// exProgramer holds its parameters. The chip passed in must therefore be the one that was current
// when the button was pressed.
QString extRequest(const DlgTab_ExProgrammer& tab, const VexaMCU& mcu)
{
    // This is a reference into the chip, so the caller has to keep the chip alive during the call.
    const ExProgramer& job = *mcu.exProgramer;
    switch (tab.worker()->kind()) {
    case MyThread::Configure: {
        // Pins are stored under their function number and come out in ascending order of it,
        // whatever their order in the list widget.
        QStringList pins;
        for (const OspiPinConfig& p : job.pins)
            pins << QStringLiteral("%1:%2:%3:%4:%5").arg(p.function).arg(p.port).arg(p.pin).arg(p.alternate).arg(p.speed);
        return QStringLiteral("config bus=%1 div=%2 ospi=%3 default=%4 pins=[%5]")
            .arg(job.busType)
            .arg(job.divider)
            .arg(job.ospiIndex)
            .arg(job.useDefaultPins)
            .arg(pins.join(' '));
    }
    case MyThread::Download:
        return QStringLiteral("download %1 +%2").arg(job.downloadAddress, 8, 16, QLatin1Char('0')).arg(job.downloadLength);
    case MyThread::Upload:
        // Only the last part of the upload path is compared, because the temporary directory has a
        // different name on each run.
        return QStringLiteral("upload %1..%2 %3")
            .arg(job.uploadStart, 8, 16, QLatin1Char('0'))
            .arg(job.uploadEnd, 8, 16, QLatin1Char('0'))
            .arg(job.uploadPath.section('/', -1));
    default:
        return QString();
    }
}

// One case of the table. Exactly one of message and request is filled; the test loop decides by
// message whether it expects a refusal or a started job.
struct Row {
    const char* name;
    bool ext;            // the external-flash tab, else the SRAM tab
    // With 0 the checks against the chip's SRAM range are off, but the limits of the address space
    // still apply. The external-flash rows pass 0 because they do not use the value.
    quint16 sramKB;      // SRAM size reported to the SRAM tab (0: none)
    Setup setup;
    const char* button;
    // May contain %1 for the path of the row's file and end in * where the rest of the text comes
    // from the system or the parser. The loop resolves both before comparing.
    QString message;     // the refusal; empty when a request must go out
    QString request;     // the request, as sramRequest / extRequest write it
};

// A pin line holds the function number, its name, port, pin, alternate function and speed,
// separated by single spaces. This one parses to 0:0:0:0:0 and the next to 2:1:3:9:3, with port B
// as 1 and the 100_220MHZ speed as 3.
const QString kPin0 = QStringLiteral("0 OSPIM_P0_CLK GPIOA GPIO_PIN_0 GPIO_AF_0 GPIO_OSPEED_12MHZ");
const QString kPin2 = QStringLiteral("2 OSPIM_P0_IO0 GPIOB GPIO_PIN_3 GPIO_AF_9 GPIO_OSPEED_100_220MHZ");

std::vector<Row> rows()
{
    // For rows that test the tab as it stands after construction.
    auto nothing = [](Env&) {};
    return {
        // ---- SRAM download ----
        {"sram: not connected", false, 96, [](Env& e) { e.sram->setConnected(0); }, "Btn_SRAMDownload",
         "Please Connect first!", ""},
        {"sram: no file chosen", false, 96, nothing, "Btn_SRAMDownload", "Please Select download file first!", ""},
        {"sram: a cancelled file dialog forgets the file", false, 96,
         [](Env& e) {
             e.sramDownloadFile("a.bin", filled(16));
             // No answer is queued for this second press, so the dialog counts as cancelled. The
             // SRAM tab then drops the earlier choice; the external-flash tab keeps its path in
             // the same situation.
             e.w<QAbstractButton>(e.sram.get(), "Btn_SRAMDownloadBrowse")->click();
         },
         "Btn_SRAMDownload", "Please Select download file first!", ""},
        {"sram: empty start address", false, 96,
         [](Env& e) {
             e.sramDownloadFile("a.bin", filled(16));
             // Blanks alone count as an empty field and get their own message, not the one for an
             // address that does not parse.
             e.sramText("Edit_SRAMDLStartAddr", "  ");
         },
         "Btn_SRAMDownload", "Please Set the Start Address!", ""},
        {"sram: start address that does not parse", false, 96,
         [](Env& e) {
             e.sramDownloadFile("a.bin", filled(16));
             // The message quotes the text as typed, so the user sees which entry was refused.
             e.sramText("Edit_SRAMDLStartAddr", "2000zz00");
         },
         "Btn_SRAMDownload", "The Start Address \"2000zz00\" is not a hexadecimal address!", ""},
        {"sram: start address with 0x, verify and jump", false, 96,
         [](Env& e) {
             e.sramDownloadFile("a.bin", filled(300));
             // Surrounding blanks and a 0x prefix are both accepted, and the request carries the
             // plain number.
             e.sramText("Edit_SRAMDLStartAddr", " 0x20000100 ");
             e.w<QCheckBox>(e.sram.get(), "CheckBox_SRAMVerify")->setChecked(true);
             e.w<QCheckBox>(e.sram.get(), "CheckBox_SRAMJumpToRun")->setChecked(true);
         },
         "Btn_SRAMDownload", "", "download 20000100 +300 verify=1 jump=1"},
        {"sram: one byte more than is left", false, 96,
         [](Env& e) {
             // 96 KB are 0x18000 bytes, so the SRAM ends at 0x20017FFF and 0x2000 bytes (8192)
             // remain from 0x20016000. The file of 0x2001 bytes is one too long.
             e.sramDownloadFile("a.bin", filled(0x2001));
             e.sramText("Edit_SRAMDLStartAddr", "20016000");
         },
         "Btn_SRAMDownload",
         "The current file size is 8193Byte, VexaTest chip has 8192Byte of SRAM that you can use!", ""},
        {"sram: exactly what is left", false, 96,
         [](Env& e) {
             // The other side of the same limit: the last byte lands on 0x20017FFF and the
             // download is accepted.
             e.sramDownloadFile("a.bin", filled(0x2000));
             e.sramText("Edit_SRAMDLStartAddr", "20016000");
         },
         "Btn_SRAMDownload", "", "download 20016000 +8192 verify=0 jump=0"},
        {"sram: trailing 0xFF bytes are not counted or written", false, 96,
         [](Env& e) {
             // The file has 0x2100 bytes, more than the 0x2000 that are left. It passes because
             // the 0x100 trailing 0xFF bytes are dropped before the size check, and the request
             // carries the shortened 8192.
             e.sramDownloadFile("a.bin", filled(0x2000) + QByteArray(0x100, '\xFF'));
             e.sramText("Edit_SRAMDLStartAddr", "20016000");
         },
         "Btn_SRAMDownload", "", "download 20016000 +8192 verify=0 jump=0"},
        {"sram: start above the SRAM's end", false, 96,
         [](Env& e) {
             e.sramDownloadFile("a.bin", filled(16));
             // 0x20000000 + 0x18000 is the first address past the SRAM, so this is the smallest
             // start refused at the upper end.
             e.sramText("Edit_SRAMDLStartAddr", "20018000");
         },
         "Btn_SRAMDownload",
         "The Start Address 0x20018000 lies outside the VexaTest chip SRAM (0x20000000~0x20017FFF)!", ""},
        {"sram: start below the SRAM", false, 96,
         [](Env& e) {
             e.sramDownloadFile("a.bin", filled(16));
             // 256 bytes below the base. The 16-byte image would end before the SRAM begins, and
             // the start itself is what gets refused.
             e.sramText("Edit_SRAMDLStartAddr", "1FFFFF00");
         },
         "Btn_SRAMDownload",
         "The Start Address 0x1FFFFF00 lies outside the VexaTest chip SRAM (0x20000000~0x20017FFF)!", ""},
        {"sram: Intel HEX weighed by its image, not its text", false, 96,
         [](Env& e) {
             // 0x1800 bytes (6144) fit into the 0x2000 left from 0x20016000. As HEX text each byte
             // takes at least two characters, so the file is larger than that space. No start
             // address is typed here: it comes from the HEX file.
             const QByteArray image = filled(0x1800, 0x22);
             e.sramDownloadFile("a.hex", hexFileText(0x20016000u, image).toLatin1());
             // Makes sure the row really tests the difference: a text shorter than 0x2000 would
             // pass even if the file size were weighed.
             EXPECT_GT(QFile(e.dir.filePath("a.hex")).size(), 0x2000);
         },
         "Btn_SRAMDownload", "", "download 20016000 +6144 verify=0 jump=0"},
        {"sram: Intel HEX that does not parse", false, 96,
         [](Env& e) {
             // ZZ are not hex digits. The expected text ends in *, so only the part before the
             // parser's reason is compared.
             e.sramDownloadFile("bad.hex", ":10000000ZZ\n");
             e.sramText("Edit_SRAMDLStartAddr", "20000000");
         },
         "Btn_SRAMDownload",
         "The HEX file %1 cannot be read: *", ""},
        {"sram: nothing but erased bytes", false, 96, [](Env& e) { e.sramDownloadFile("ff.bin", filled(64, '\xFF')); },
         "Btn_SRAMDownload", "The file %1 holds no data to download (it is empty or all 0xFF)!", ""},
        {"sram: no size reported, an image past the address space", false, 0,
         [](Env& e) {
             // From 0xFFFFFF00 only 0x100 bytes remain up to 0xFFFFFFFF, and the image has 0x200.
             // The sum does not fit 32 bits, and this limit holds even without a reported SRAM
             // size.
             e.sramDownloadFile("a.bin", filled(0x200));
             e.sramText("Edit_SRAMDLStartAddr", "FFFFFF00");
         },
         "Btn_SRAMDownload", "The image of 512Byte from 0xFFFFFF00 runs past the end of the address space!", ""},
        {"sram: no size reported, no size check", false, 0,
         [](Env& e) {
             // 0x30000 bytes are 196608, twice the 96 KB of the other rows. Without a reported
             // size there is nothing to compare with, so the download goes out.
             e.sramDownloadFile("a.bin", filled(0x30000));
             e.sramText("Edit_SRAMDLStartAddr", "20000000");
         },
         "Btn_SRAMDownload", "", "download 20000000 +196608 verify=0 jump=0"},
        {"sram: another operation holds the guard", false, 96,
         [](Env& e) {
             e.sramDownloadFile("a.bin", filled(16));
             // Set after the file was chosen and before the press. The guard must still be held
             // afterwards, since a refused tab may not release what another operation owns.
             e.guardHeld = true;
         },
         "Btn_SRAMDownload", kBusy, ""},
        {"sram: a chip whose SRAM starts at 0x10000000 refuses 0x20000000", false, 64,
         [](Env& e) {
             currentMcu()->sramBase = 0x10000000u;
             // The test loop has already reported a size with the default base. Reporting it again
             // after changing sramBase makes the tab work out its range anew: 64 KB from
             // 0x10000000 end at 0x1000FFFF.
             e.sram->onGetSRAMsize(QStringLiteral("VexaTest"), 64);
             e.sramDownloadFile("a.bin", filled(16));
             e.sramText("Edit_SRAMDLStartAddr", "20000000");
         },
         "Btn_SRAMDownload",
         "The Start Address 0x20000000 lies outside the VexaTest chip SRAM (0x10000000~0x1000FFFF)!", ""},
        {"sram: a chip whose SRAM starts at 0x10000000 takes its own start", false, 64,
         [](Env& e) {
             currentMcu()->sramBase = 0x10000000u;
             e.sram->onGetSRAMsize(QStringLiteral("VexaTest"), 64);
             // No start address is typed, so the row also shows that the field took over the
             // chip's own base. The image of 0x10000 bytes fills the 64 KB exactly.
             e.sramDownloadFile("a.bin", filled(0x10000));
         },
         "Btn_SRAMDownload", "", "download 10000000 +65536 verify=0 jump=0"},
        {"sram: the worker runs a request of the page", false, 96,
         [](Env& e) {
             e.sramDownloadFile("a.bin", filled(16));
             // Here the guard is free and only the global counter is set. The tab must refuse all
             // the same, must not keep the guard and must leave the counter at 1.
             g_OperationRunning = 1;
         },
         "Btn_SRAMDownload", kBusy, ""},
        // ---- SRAM upload ----
        {"sram up: not connected", false, 96, [](Env& e) { e.sram->setConnected(0); }, "Btn_SRAMUpload",
         "Please Connect first!", ""},
        {"sram up: no file chosen", false, 96, nothing, "Btn_SRAMUpload", "Please select Upload file first!", ""},
        {"sram up: the whole reported SRAM", false, 96, [](Env& e) { e.sramUploadFile(); }, "Btn_SRAMUpload", "",
         "upload 20000000..20017fff"},
        {"sram up: start equal to end is one byte", false, 96,
         [](Env& e) {
             e.sramUploadFile();
             // The end address is inclusive, so equal addresses mean a range of one byte and not
             // an empty one.
             e.sramText("Edit_SRAMDLStartAddr_2", "20000010");
             e.sramText("Edit_SRAMDLEndAddr", "20000010");
         },
         "Btn_SRAMUpload", "", "upload 20000010..20000010"},
        {"sram up: start after end", false, 96,
         [](Env& e) {
             e.sramUploadFile();
             // The start field keeps its default 20000000, which makes this end one less than the
             // start.
             e.sramText("Edit_SRAMDLEndAddr", "1FFFFFFF");
         },
         "Btn_SRAMUpload", "StarAddress Value Greater Than EndAddress Value,Please Re-enter EndAddress Value!", ""},
        {"sram up: end that does not parse", false, 96,
         [](Env& e) {
             e.sramUploadFile();
             // Blanks are tolerated around an address but not inside it.
             e.sramText("Edit_SRAMDLEndAddr", "2001 7FFF");
         },
         "Btn_SRAMUpload", "The Upload Address \"2001 7FFF\" is not a hexadecimal address!", ""},
        {"sram up: 97 KB from a 96 KB chip", false, 96,
         [](Env& e) {
             e.sramUploadFile();
             // 0x200183FF - 0x20000000 + 1 is 0x18400, or 99328 bytes. The chip has 96 * 1024 =
             // 98304, so the size check refuses the range.
             e.sramText("Edit_SRAMDLEndAddr", "200183FF");
         },
         "Btn_SRAMUpload",
         "The upload Address range size 99328Byte exceeds the VexaTest chip SRAM operational size 98304Byte", ""},
        {"sram up: a range of SRAM size below the SRAM", false, 96,
         [](Env& e) {
             e.sramUploadFile();
             // The range holds only 0x1000 bytes, far less than the chip's 98304, so the size
             // check lets it through and the position check has to refuse it.
             e.sramText("Edit_SRAMDLStartAddr_2", "1FFFF000");
             e.sramText("Edit_SRAMDLEndAddr", "1FFFFFFF");
         },
         "Btn_SRAMUpload",
         "The upload Address range 0x1FFFF000~0x1FFFFFFF lies outside the VexaTest chip SRAM (0x20000000~0x20017FFF)!",
         ""},
        {"sram up: no size reported, the whole address space (a size that wraps)", false, 0,
         [](Env& e) {
             e.sramUploadFile();
             // 0xFFFFFFFF - 0 + 1 is 4294967296, which would become 0 in 32 bits and pass as a
             // tiny range. The expected message shows that the size is computed wider. Its limit
             // of 67107840 bytes is 65535 KB, the largest size a 16-bit KB count can report.
             e.sramText("Edit_SRAMDLStartAddr_2", "0");
             e.sramText("Edit_SRAMDLEndAddr", "FFFFFFFF");
         },
         "Btn_SRAMUpload", "The upload Address range size 4294967296Byte is larger than any chip SRAM (67107840Byte)!",
         ""},
        {"sram up: the whole SRAM of a chip whose SRAM starts at 0x10000000", false, 64,
         [](Env& e) {
             currentMcu()->sramBase = 0x10000000u;
             e.sram->onGetSRAMsize(QStringLiteral("VexaTest"), 64);
             // Reporting the size fills the end field with base + size - 1: 0x10000000 + 0x10000 -
             // 1 = 0x1000FFFF.
             EXPECT_EQ(e.w<QLineEdit>(e.sram.get(), "Edit_SRAMDLEndAddr")->text(), QStringLiteral("1000FFFF"));
             e.sramUploadFile();
         },
         "Btn_SRAMUpload", "", "upload 10000000..1000ffff"},
        {"sram up: 0x20000000 on a chip whose SRAM starts at 0x10000000", false, 64,
         [](Env& e) {
             currentMcu()->sramBase = 0x10000000u;
             e.sram->onGetSRAMsize(QStringLiteral("VexaTest"), 64);
             e.sramUploadFile();
             // The range is exactly 64 KB long, so its size suits the chip and only its place is
             // wrong.
             e.sramText("Edit_SRAMDLStartAddr_2", "20000000");
             e.sramText("Edit_SRAMDLEndAddr", "2000FFFF");
         },
         "Btn_SRAMUpload",
         "The upload Address range 0x20000000~0x2000FFFF lies outside the VexaTest chip SRAM (0x10000000~0x1000FFFF)!",
         ""},
        {"sram up: another operation holds the guard", false, 96,
         [](Env& e) {
             e.sramUploadFile();
             e.guardHeld = true;
         },
         "Btn_SRAMUpload", kBusy, ""},
        // ---- external flash: configure ----
        {"ext: not connected", true, 0, [](Env& e) { e.ext->setConnected(0); }, "pushButton_ExConfig",
         "Please Connect first!", ""},
        {"ext: no pins and no default pins", true, 0, nothing, "pushButton_ExConfig",
         "Please add pin config or check default pins!", ""},
        {"ext: default pins with an empty list", true, 0,
         [](Env& e) { e.w<QCheckBox>(e.ext.get(), "checkBox_DefaultPins")->setChecked(true); }, "pushButton_ExConfig",
         "", "config bus=0 div=0 ospi=0 default=1 pins=[]"},
        {"ext: two pins, 8 lines, divider 8, OSPI1", true, 0,
         [](Env& e) {
             // Listed as 2 then 0, yet the request has them as 0 then 2, because the job orders
             // pins by function number.
             e.pins({kPin2, kPin0});
             // The request carries the positions in the combo boxes and not their labels: position
             // 2 of the divider box is the divider 8 and arrives as div=2.
             e.w<QComboBox>(e.ext.get(), "comboBox_Bus")->setCurrentIndex(1);
             e.w<QComboBox>(e.ext.get(), "comboBox_FreDiv")->setCurrentIndex(2);
             e.w<QComboBox>(e.ext.get(), "comboBox_OSPIx")->setCurrentIndex(1);
         },
         "pushButton_ExConfig", "", "config bus=1 div=2 ospi=1 default=0 pins=[0:0:0:0:0 2:1:3:9:3]"},
        {"ext: the same pin function twice", true, 0, [](Env& e) { e.pins({kPin0, kPin2, kPin0}); },
         "pushButton_ExConfig", "Please do not add repeat pin!", ""},
        {"ext: a repeated pin stops default pins too", true, 0,
         [](Env& e) {
             // Default pins would make the list unnecessary, but it is still checked for repeats
             // first, so ticking the box does not get round the refusal.
             e.pins({kPin0, kPin0});
             e.w<QCheckBox>(e.ext.get(), "checkBox_DefaultPins")->setChecked(true);
         },
         "pushButton_ExConfig", "Please do not add repeat pin!", ""},
        {"ext: a pin line naming no port", true, 0,
         [](Env& e) { e.pins({"2 OSPIM_P0_IO0 GPIOZ GPIO_PIN_3 GPIO_AF_9 GPIO_OSPEED_12MHZ"}); }, "pushButton_ExConfig",
         "The pin line \"2 OSPIM_P0_IO0 GPIOZ GPIO_PIN_3 GPIO_AF_9 GPIO_OSPEED_12MHZ\" is not valid!", ""},
        {"ext: a pin line with pin 16", true, 0,
         [](Env& e) { e.pins({"2 OSPIM_P0_IO0 GPIOA GPIO_PIN_16 GPIO_AF_9 GPIO_OSPEED_12MHZ"}); }, "pushButton_ExConfig",
         "The pin line \"2 OSPIM_P0_IO0 GPIOA GPIO_PIN_16 GPIO_AF_9 GPIO_OSPEED_12MHZ\" is not valid!", ""},
        {"ext: configure while another operation runs", true, 0,
         [](Env& e) {
             // A valid pin is needed, otherwise the message about missing pins would come instead
             // of the busy one.
             e.pins({kPin0});
             e.guardHeld = true;
         },
         "pushButton_ExConfig", kBusy, ""},
        {"ext: configure while the worker runs a request of the page", true, 0,
         [](Env& e) {
             e.pins({kPin0});
             g_OperationRunning = 1;
         },
         "pushButton_ExConfig", kBusy, ""},
        // ---- external flash: download ----
        {"ext down: no file", true, 0, nothing, "pushButton_ExDown", "Please select a download file first!", ""},
        {"ext down: a file that is not there", true, 0,
         [](Env& e) { e.extText("lineEdit_ExFile", e.dir.filePath("missing.bin")); }, "pushButton_ExDown",
         "Cannot open the download file %1: *", ""},
        {"ext down: an empty file", true, 0, [](Env& e) { e.extText("lineEdit_ExFile", e.file("e.bin", {})); },
         "pushButton_ExDown", "The file %1 is empty!", ""},
        {"ext down: an address that does not parse", true, 0,
         [](Env& e) {
             e.extText("lineEdit_ExFile", e.file("a.bin", filled(100)));
             // A separator inside the digits makes the address invalid.
             e.extText("lineEdit_DownloadAddress", "9000_0000");
         },
         "pushButton_ExDown", "The Start Address \"9000_0000\" is not a hexadecimal address!", ""},
        {"ext down: an address outside both windows", true, 0,
         [](Env& e) {
             e.extText("lineEdit_ExFile", e.file("a.bin", filled(100)));
             // This address lies in the gap between the windows, above 0x7FFFFFFF and below
             // 0x90000000.
             e.extText("lineEdit_DownloadAddress", "80000000");
         },
         "pushButton_ExDown",
         "The Start Address 0x80000000 lies outside the OSPI windows (0x90000000~0x9FFFFFFF or 0x70000000~0x7FFFFFFF)!",
         ""},
        {"ext down: an image running past its window", true, 0,
         [](Env& e) {
             // From 0x9FFFFF00 to 0x9FFFFFFF there are 256 bytes, and the file has 0x101 = 257.
             e.extText("lineEdit_ExFile", e.file("a.bin", filled(0x101)));
             e.extText("lineEdit_DownloadAddress", "9FFFFF00");
         },
         "pushButton_ExDown", "The file of 257Byte does not fit the OSPI window from 0x9FFFFF00 (256Byte left)!", ""},
        {"ext down: an image ending on its window's last byte", true, 0,
         [](Env& e) {
             e.extText("lineEdit_ExFile", e.file("a.bin", filled(0x1000)));
             // 0x7FFFF000 + 0x1000 - 1 = 0x7FFFFFFF, the last byte of the window. The OSPI box
             // still stands at its first entry, so the window is chosen by the address and not by
             // the box.
             e.extText("lineEdit_DownloadAddress", "0x7FFFF000");
         },
         "pushButton_ExDown", "", "download 7ffff000 +4096"},
        {"ext down: the default address", true, 0, [](Env& e) { e.extText("lineEdit_ExFile", e.file("a.bin", filled(9000))); },
         "pushButton_ExDown", "", "download 90000000 +9000"},
        // ---- external flash: upload ----
        {"ext up: no file", true, 0, nothing, "pushButton_ExUpload", "Please select an upload file first!", ""},
        {"ext up: the default range", true, 0, [](Env& e) { e.extText("lineEdit_ExFile_upload", e.dir.filePath("o.bin")); },
         "pushButton_ExUpload", "", "upload 90000000..90010000 o.bin"},
        {"ext up: start after end", true, 0,
         [](Env& e) {
             e.extText("lineEdit_ExFile_upload", e.dir.filePath("o.bin"));
             // The start is one above the end, the closest pair that counts as reversed.
             e.extText("lineEdit_UploadStartAddress", "90000100");
             e.extText("lineEdit_UploadEndAddress", "900000FF");
         },
         "pushButton_ExUpload", "StarAddress Value Greater Than EndAddress Value,Please Re-enter EndAddress Value!", ""},
        {"ext up: an end that does not parse", true, 0,
         [](Env& e) {
             e.extText("lineEdit_ExFile_upload", e.dir.filePath("o.bin"));
             e.extText("lineEdit_UploadEndAddress", "9000000G");
         },
         "pushButton_ExUpload", "The Upload Address \"9000000G\" is not a hexadecimal address!", ""},
        {"ext up: a range across both windows", true, 0,
         [](Env& e) {
             e.extText("lineEdit_ExFile_upload", e.dir.filePath("o.bin"));
             // Each address lies in a window, but in a different one. Checking the two ends
             // separately would accept the range, so they must be checked against the same window.
             e.extText("lineEdit_UploadStartAddress", "7FFFFF00");
             e.extText("lineEdit_UploadEndAddress", "90000100");
         },
         "pushButton_ExUpload",
         "The upload range 0x7FFFFF00~0x90000100 does not lie in one OSPI window (0x90000000~0x9FFFFFFF or "
         "0x70000000~0x7FFFFFFF)!",
         ""},
        {"ext up: the whole OSPI1 window", true, 0,
         [](Env& e) {
             e.extText("lineEdit_ExFile_upload", e.dir.filePath("o.bin"));
             // Choosing the second entry fills both upload fields with the bounds of that window,
             // so the request covers it whole, end included.
             e.w<QComboBox>(e.ext.get(), "comboBox_OSPIx")->setCurrentIndex(1);
         },
         "pushButton_ExUpload", "", "upload 70000000..7fffffff o.bin"},
    };
}

TEST(SubTabInputs, EachInputGivesItsRefusalOrItsRequest)
{
    // The rows share nothing: chip, counter, directory, prompts and tabs are set up anew in each
    // pass.
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.name);
        // Must be declared before Env: the tabs then find this chip as the current one, and they
        // are gone again before the old chip comes back.
        CurrentMcuScope chip;
        g_OperationRunning = 0;
        Env env;
        // Reports the size directly, as the chip's answer would. It comes before the row's setup
        // so that addresses typed there are not overwritten by the defaults for the new size.
        env.sram->onGetSRAMsize(QStringLiteral("VexaTest"), row.sramKB);
        row.setup(env);
        // Taken after the setup, because some rows hold the guard or raise the counter themselves.
        // A refusal must leave these values as they were, whatever they were.
        const bool heldBefore = env.guardHeld;
        const int takesBefore = env.guardTakes;
        const int busyBefore = g_OperationRunning.load();
        // Drops what the setup may have produced, so that only messages from the press are
        // counted.
        env.prompts.messages.clear();
        QWidget* tab = row.ext ? static_cast<QWidget*>(env.ext.get()) : static_cast<QWidget*>(env.sram.get());
        env.w<QAbstractButton>(tab, row.button)->click();

        // Refusals are titled "Tips". Other titles are left out because an accepted job fails
        // without a link and may report that in an "Error" box.
        QStringList tips;
        for (const auto& m : env.prompts.messages)
            if (m.title == QLatin1String("Tips"))
                tips << m.text;
        if (!row.message.isEmpty()) {
            // %1 stands for the row's file, a trailing * for the system's reason.
            QString expected = row.message;
            // Matches from a slash up to .bin or .hex without a blank in between, which covers the
            // full path of the row's file. The random directory name thus disappears from the
            // comparison.
            const QRegularExpression file(QStringLiteral("/[^ ]*\\.(bin|hex)"));
            // More than one message would mean that the tab went on checking after its first
            // refusal. The assertion also protects first() below from an empty list.
            ASSERT_EQ(tips.size(), 1) << tips.join('|').toStdString();
            QString got = tips.first();
            got.replace(file, QStringLiteral("%1"));
            // The * is removed and the message cut to the same length, so the two are compared as
            // a prefix.
            if (expected.endsWith('*')) {
                expected.chop(1);
                got = got.left(expected.size());
            }
            EXPECT_EQ(got, expected);
            EXPECT_FALSE(env.sram->isBusy() || env.ext->isBusy()) << "nothing started";
            EXPECT_EQ(env.guardHeld, heldBefore) << "the guard was given back";
            EXPECT_EQ(g_OperationRunning.load(), busyBefore);
            // The row that raised the counter has no operation behind it that would lower it
            // again.
            g_OperationRunning = 0;
            continue;
        }
        EXPECT_TRUE(tips.isEmpty()) << tips.join('|').toStdString();
        // These checks come before waitFor, since the end of the job gives the guard back and sets
        // the counter to 0 again. Exactly one take is expected: a second one would mean that the
        // tab took the guard twice for one press.
        EXPECT_EQ(env.guardTakes, takesBefore + 1);
        EXPECT_TRUE(env.guardHeld) << "the job holds the page's guard";
        EXPECT_EQ(g_OperationRunning.load(), 1);
        // Holds the chip, and with it the job parameters, while extRequest reads them.
        const auto mcu = currentMcu();
        EXPECT_EQ(row.ext ? extRequest(*env.ext, *mcu) : sramRequest(*env.sram), row.request);
        // The job fails at once (no link) and gives the guard back.
        ASSERT_TRUE(waitFor([&] { return !env.sram->isBusy() && !env.ext->isBusy(); }));
        // The guard and the counter have to come back after a failed job too, otherwise one
        // failure would block later operations.
        EXPECT_FALSE(env.guardHeld);
        EXPECT_EQ(g_OperationRunning.load(), 0);
    }
}

// Runs one failing job in each tab and follows the refresh timer through it: idle before the
// press, active right after it, idle again at the end. It also checks how a failure is shown.
TEST(SubTabInputs, RefreshTimersRunWithAnIntervalOnlyWhileAJobRuns)
{
    CurrentMcuScope chip;
    g_OperationRunning = 0;
    Env env;
    env.sram->onGetSRAMsize(QStringLiteral("VexaTest"), 20);
    EXPECT_FALSE(env.sram->refreshTimerActive());
    // The intervals are read while the tabs are idle, so they must be set before a job starts. An
    // interval of 0 would make a Qt timer fire on every pass of the event loop.
    EXPECT_GE(env.sram->refreshInterval(), 10);
    EXPECT_GE(env.ext->refreshInterval(), 10);

    env.sramUploadFile();
    env.w<QAbstractButton>(env.sram.get(), "Btn_SRAMUpload")->click();
    // Checked directly after the press, before waitFor lets the job come to its end.
    EXPECT_TRUE(env.sram->refreshTimerActive());
    ASSERT_TRUE(waitFor([&] { return !env.sram->isBusy(); }));
    EXPECT_FALSE(env.sram->refreshTimerActive());
    // It failed on a chip without a link, and says so.
    EXPECT_EQ(env.w<QLabel>(env.sram.get(), "label_Progress")->text(), QStringLiteral("Failed"));
    // The failed job leaves this colour in the bar's style sheet. The external-flash tab is
    // checked for the same one below.
    EXPECT_TRUE(env.w<QProgressBar>(env.sram.get(), "progressBar")->styleSheet().contains("165, 4, 20"));
    EXPECT_FALSE(QFile::exists(env.dir.filePath("up.bin"))) << "no file for a failed read";

    // Without pins in the list the configuration would be refused and no job would start, so the
    // default pins are ticked.
    env.w<QCheckBox>(env.ext.get(), "checkBox_DefaultPins")->setChecked(true);
    env.w<QAbstractButton>(env.ext.get(), "pushButton_ExConfig")->click();
    EXPECT_TRUE(env.ext->refreshTimerActive());
    ASSERT_TRUE(waitFor([&] { return !env.ext->isBusy(); }));
    EXPECT_FALSE(env.ext->refreshTimerActive());
    EXPECT_TRUE(env.w<QProgressBar>(env.ext.get(), "progressBar")->styleSheet().contains("165, 4, 20"));
    // Calling back() on an empty container is undefined, so the test stops here if no message
    // arrived.
    ASSERT_FALSE(env.prompts.messages.empty());
    EXPECT_EQ(env.prompts.messages.back().title, QStringLiteral("Error"));
    EXPECT_EQ(env.prompts.messages.back().text, QStringLiteral("Config Pins failed"));
    // The log line has something in front of the text, so only its end is compared, including the
    // two blanks that separate them.
    EXPECT_TRUE(env.w<QPlainTextEdit>(env.ext.get(), "plainTextEdit_Log")->toPlainText().endsWith("  Config Pins failed"));
}

TEST(SubTabInputs, FileDialogsAskWithReadableTitlesAndFilters)
{
    CurrentMcuScope chip;
    Env env;
    // One line for each browse button, with the request it must make. For the Save dialogs,
    // proposed is the file name offered to the user.
    const struct {
        bool ext;
        const char* button;
        UiPrompts::FileKind kind;
        const char* caption;
        const char* proposed;
        const char* filter;
    } table[] = {
        {false, "Btn_SRAMDownloadBrowse", UiPrompts::FileKind::Open, "Select File", "", "BIN(*.bin);;HEX(*.hex)"},
        {false, "Btn_SRAMUploadBrowse", UiPrompts::FileKind::Save, "Save File", "upload", "BIN(*.bin);;HEX(*.hex)"},
        {true, "pushButton_ExFileSel", UiPrompts::FileKind::Open, "Select File", "", "OSPIx(*.bin)"},
        {true, "pushButton_ExFileSel_upload", UiPrompts::FileKind::Save, "Save File", "OSPIx.bin", "OSPIx(*.bin)"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.button);
        env.prompts.fileRequests.clear();
        QWidget* tab = row.ext ? static_cast<QWidget*>(env.ext.get()) : static_cast<QWidget*>(env.sram.get());
        // No answer is queued, so each dialog ends as cancelled; only the request it made is of
        // interest.
        env.w<QAbstractButton>(tab, row.button)->click();
        ASSERT_EQ(env.prompts.fileRequests.size(), 1u);
        const UiPrompts::FileRequest& r = env.prompts.fileRequests.front();
        EXPECT_EQ(r.kind, row.kind);
        EXPECT_EQ(r.caption, QString::fromLatin1(row.caption));
        EXPECT_EQ(r.dir, QString::fromLatin1(row.proposed));
        EXPECT_EQ(r.filter, QString::fromLatin1(row.filter));
    }
    // A cancelled dialog leaves the external-flash paths as they were.
    env.extText("lineEdit_ExFile", "kept.bin");
    env.w<QAbstractButton>(env.ext.get(), "pushButton_ExFileSel")->click();
    EXPECT_EQ(env.w<QLineEdit>(env.ext.get(), "lineEdit_ExFile")->text(), QStringLiteral("kept.bin"));
}

TEST(SubTabInputs, PinListAndAddressWindows)
{
    CurrentMcuScope chip;
    Env env;
    DlgTab_ExProgrammer* ext = env.ext.get();
    auto* list = env.w<QListWidget>(ext, "listWidget_pins");
    // With the combo boxes untouched, their first entries give exactly kPin0.
    env.w<QAbstractButton>(ext, "pushButton_Add")->click();
    env.w<QComboBox>(ext, "comboBox_Index")->setCurrentText("OSPIM_P0_IO0");
    env.w<QComboBox>(ext, "comboBox_Port")->setCurrentText("GPIOB");
    env.w<QComboBox>(ext, "comboBox_Pin")->setCurrentText("GPIO_PIN_3");
    env.w<QComboBox>(ext, "comboBox_Af")->setCurrentText("GPIO_AF_9");
    env.w<QComboBox>(ext, "comboBox_Speed")->setCurrentText("GPIO_OSPEED_100_220MHZ");
    env.w<QAbstractButton>(ext, "pushButton_Add")->click();
    ASSERT_EQ(list->count(), 2);
    EXPECT_EQ(list->item(0)->text(), kPin0);
    EXPECT_EQ(list->item(1)->text(), kPin2);
    OspiPinConfig pin;
    // Parsing and writing are inverse to each other: kPin2 comes back unchanged after going
    // through an OspiPinConfig.
    ASSERT_TRUE(DlgTab_ExProgrammer::parsePinLine(kPin2, &pin));
    EXPECT_EQ(DlgTab_ExProgrammer::pinLine(pin), kPin2);
    // Each line breaks one rule: a number that does not belong to the name, a missing speed, a
    // double blank, another number that does not match, and a pin written with a leading zero. The
    // parser is strict, so lines it accepts have only one spelling.
    for (const char* bad : {"2 OSPIM_P0_IO1 GPIOB GPIO_PIN_3 GPIO_AF_9 GPIO_OSPEED_12MHZ",
                            "2 OSPIM_P0_IO0 GPIOB GPIO_PIN_3 GPIO_AF_9", "2  OSPIM_P0_IO0 GPIOB GPIO_PIN_3 GPIO_AF_9 GPIO_OSPEED_12MHZ",
                            "11 OSPIM_P0_IO0 GPIOB GPIO_PIN_3 GPIO_AF_9 GPIO_OSPEED_12MHZ",
                            "2 OSPIM_P0_IO0 GPIOB GPIO_PIN_03 GPIO_AF_9 GPIO_OSPEED_12MHZ"})
        EXPECT_FALSE(DlgTab_ExProgrammer::parsePinLine(QString::fromLatin1(bad), nullptr)) << bad;

    // Delete and Clear take the pins out of the chip's job as well.
    ExProgramer& job = *currentMcu()->exProgramer;
    // The Add button's lines are not relied on to fill the job, so the pins are added here by
    // hand. They match the two list lines by function number: 0 for the first and 2 for the
    // second.
    ASSERT_EQ(job.AddPin({0, 0, 0, 0, 0}), 1);
    ASSERT_EQ(job.AddPin({2, 1, 3, 9, 3}), 1);
    // Row 1 is the line with function 2, so only key 0 may remain in the job.
    list->setCurrentRow(1);
    env.w<QAbstractButton>(ext, "pushButton_Delete")->click();
    EXPECT_EQ(list->count(), 1);
    EXPECT_EQ(job.pins.keys(), QList<uint8_t>({0}));
    env.w<QAbstractButton>(ext, "pushButton_Clear")->click();
    EXPECT_EQ(list->count(), 0);
    EXPECT_TRUE(job.pins.isEmpty());

    // Reads the three address fields afresh on each call: download start, upload start, upload
    // end.
    auto boxes = [&] {
        return QStringList{env.w<QLineEdit>(ext, "lineEdit_DownloadAddress")->text(),
                           env.w<QLineEdit>(ext, "lineEdit_UploadStartAddress")->text(),
                           env.w<QLineEdit>(ext, "lineEdit_UploadEndAddress")->text()};
    };
    EXPECT_EQ(boxes(), QStringList({"90000000", "90000000", "90010000"}));
    env.w<QComboBox>(ext, "comboBox_OSPIx")->setCurrentIndex(1);
    EXPECT_EQ(boxes(), QStringList({"70000000", "70000000", "7FFFFFFF"}));
    // Going back does not restore the initial end 90010000. A change of the box writes the bounds
    // of the whole window, so the end is now 9FFFFFFF.
    env.w<QComboBox>(ext, "comboBox_OSPIx")->setCurrentIndex(0);
    EXPECT_EQ(boxes(), QStringList({"90000000", "90000000", "9FFFFFFF"}));
}

TEST(SubTabInputs, ExternalFlashSettingsComeBackOnlyWhenSound)
{
    CurrentMcuScope chip;
    // Env is not used here because it builds its tabs at once, while this test has to write the
    // settings file before each tab is created.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    AppPaths::setOverrides(dir.path(), dir.path());
    // Clears the overrides even when an assertion leaves the test early. The tabs live in inner
    // blocks and are gone by then.
    struct Reset {
        ~Reset() { AppPaths::setOverrides(QString(), QString()); }
    } reset;
    ScopedPrompts prompts;
    auto write = [&](const QMap<QString, QString>& values) {
        // The old file is removed so that keys from the previous group cannot survive into the
        // next one. The QSettings object writes its values out when it is destroyed at the end of
        // the lambda, before a tab reads them.
        QFile::remove(dir.filePath("ConfigInfo.ini"));
        QSettings ini(dir.filePath("ConfigInfo.ini"), QSettings::IniFormat);
        for (auto it = values.constBegin(); it != values.constEnd(); ++it)
            ini.setValue(QStringLiteral("OSPIX_PIN_CONFIG/") + it.key(), it.value());
    };
    // The lines in list order, which for loaded pins is the order in which they were saved.
    auto pinsOf = [](DlgTab_ExProgrammer& tab) {
        QStringList out;
        auto* list = tab.findChild<QListWidget*>("listWidget_pins");
        for (int i = 0; i < list->count(); ++i)
            out << list->item(i)->text();
        return out;
    };

    // No "PinCount": nothing of the group, the built-in addresses stay.
    write({{"Pin_0", kPin0}, {"OSPIxIndex", "1"}, {"DownloadAddress", "90001000"}});
    {
        // The count marks the group as saved. Without it the index 1 and the address 90001000 are
        // ignored as well, although both would be acceptable by themselves.
        DlgTab_ExProgrammer tab;
        EXPECT_TRUE(pinsOf(tab).isEmpty());
        EXPECT_EQ(tab.findChild<QComboBox*>("comboBox_OSPIx")->currentIndex(), 0);
        EXPECT_EQ(tab.findChild<QLineEdit*>("lineEdit_DownloadAddress")->text(), QStringLiteral("90000000"));
    }
    // A sound group; the line that lies is left out and said so, an empty
    // value adds nothing, a count far beyond the lines costs nothing.
    write({{"PinCount", "2000000000"},
           {"Pin_0", kPin2},
           {"Pin_1", "9 OSPIM_P0_IO7 GPIOQ GPIO_PIN_1 GPIO_AF_1 GPIO_OSPEED_12MHZ"},
           {"Pin_2", ""},
           {"Pin_3", kPin0},
           {"OSPIxIndex", "1"},
           {"BusType", "2"},
           {"FreqDiv", "7"},
           {"DefaultPins", "1"},
           {"UploadEndAddress", "700000FF"}});
    {
        DlgTab_ExProgrammer tab;
        // Of four entries two remain: Pin_1 names a port that does not exist and Pin_2 is empty.
        // The order is that of the file, not that of the function numbers.
        EXPECT_EQ(pinsOf(tab), QStringList({kPin2, kPin0}));
        EXPECT_EQ(tab.findChild<QComboBox*>("comboBox_OSPIx")->currentIndex(), 1);
        EXPECT_EQ(tab.findChild<QComboBox*>("comboBox_Bus")->currentIndex(), 2);
        EXPECT_EQ(tab.findChild<QComboBox*>("comboBox_FreDiv")->currentIndex(), 0) << "7 is no divider";
        EXPECT_TRUE(tab.findChild<QCheckBox*>("checkBox_DefaultPins")->isChecked());
        // No download address was saved, so the field takes the start of the window that belongs
        // to the saved index 1.
        EXPECT_EQ(tab.findChild<QLineEdit*>("lineEdit_DownloadAddress")->text(), QStringLiteral("70000000"));
        // A saved address has precedence over the window's default end of 7FFFFFFF.
        EXPECT_EQ(tab.findChild<QLineEdit*>("lineEdit_UploadEndAddress")->text(), QStringLiteral("700000FF"));
        // The rejected line is reported in the log. The check after this block makes sure that no
        // message box is shown for it.
        EXPECT_TRUE(tab.findChild<QPlainTextEdit*>("plainTextEdit_Log")->toPlainText().contains("GPIOQ"));
    }
    EXPECT_TRUE(prompts.messages.empty());
}

// ---------------------------------------------------------------------------
// The sub-tabs on the page

using testsupport::SinglePageTest;

// Follows the real page through connection, erase and disconnect, and checks at each stage what
// the sub-tabs allow. Here the guard is the page's own, not the one from Env.
TEST_F(SinglePageTest, SubTabsFollowTheConnectionAndThePageGuard)
{
    auto* tabs = child<QTabWidget>("tabWidget");
    ASSERT_EQ(tabs->count(), 3);
    EXPECT_EQ(tabs->tabText(1), QStringLiteral("SRAM"));
    EXPECT_EQ(tabs->tabText(2), QStringLiteral("Ext"));
    EXPECT_EQ(page->logWidget()->parentWidget()->parentWidget(), page->sramTab()) << "the log pane is in the SRAM sub-tab";
    // Look-ups by name from the page find the page's own progress widgets.
    EXPECT_EQ(child<QProgressBar>("progressBar")->parentWidget(), child<QWidget>("groupBox_Progress"));
    // The sub-tabs have a widget named progressBar too, so a search by name from the page could
    // end up in one of them. These checks pin down that the page's own group is found.
    EXPECT_EQ(child<QWidget>("groupBox_Progress")->parentWidget(), page.get());
    auto* config = page->extTab()->findChild<QAbstractButton*>("pushButton_ExConfig");
    EXPECT_FALSE(config->isEnabled());

    auto mcu = connectChip(4, 64, 96);
    EXPECT_TRUE(config->isEnabled());
    EXPECT_EQ(page->sramTab()->connected(), 1);
    EXPECT_EQ(page->extTab()->connected(), 1);
    // The size reaches the sub-tab some time after the connection, so the test waits for it before
    // reading the end field: 0x20000000 + 96 * 1024 - 1 = 0x20017FFF.
    ASSERT_TRUE(testsupport::waitFor([&] { return page->sramTab()->sramSizeKB() == 96; }));
    EXPECT_EQ(page->sramTab()->findChild<QLineEdit*>("Edit_SRAMDLEndAddr")->text(), QStringLiteral("20017FFF"));

    // While the page's erase runs (the silent executor never ends it), the
    // sub-tabs refuse.
    click("Btn_Erase");
    // Confirms that the erase was really handed over; otherwise the refusals below would prove
    // nothing.
    ASSERT_EQ(count("erase"), 1);
    // The file is chosen first, so that the upload can only be refused for the running operation
    // and not for a missing file. The default pins do the same for the configuration.
    prompts.files = QStringList{dir.filePath("up.bin")};
    page->sramTab()->findChild<QAbstractButton*>("Btn_SRAMUploadBrowse")->click();
    prompts.messages.clear();
    page->sramTab()->findChild<QAbstractButton*>("Btn_SRAMUpload")->click();
    page->extTab()->findChild<QCheckBox*>("checkBox_DefaultPins")->setChecked(true);
    config->click();
    // One refusal from each sub-tab, in the order of the presses.
    EXPECT_EQ(prompts.texts(), QStringList({kBusy, kBusy}));
    EXPECT_FALSE(page->sramTab()->isBusy());
    EXPECT_FALSE(page->extTab()->isBusy());
    // The erase never ends by itself here, so its completion is delivered by hand and the page
    // becomes idle again.
    page->On0perationComplete(6, 11, true, "");
    EXPECT_FALSE(page->isRunning());

    // The disconnect takes the sub-tabs' connected flags and the Ext buttons.
    click("Btn_Connect");
    // The end of the disconnect is delivered by hand in the same way; the flags are read only
    // after that.
    page->On0perationComplete(2, 2, true, "");
    EXPECT_EQ(page->sramTab()->connected(), 0);
    EXPECT_EQ(page->extTab()->connected(), 0);
    EXPECT_FALSE(config->isEnabled());
    prompts.messages.clear();
    // Unlike the Ext button, this one still reacts without a connection and answers with the
    // message.
    page->sramTab()->findChild<QAbstractButton*>("Btn_SRAMUpload")->click();
    EXPECT_EQ(prompts.texts(), QStringList({"Please Connect first!"}));
}

} // namespace

namespace {

// The boot loader choice decides which sub-tab is in front, both when it is loaded from the
// settings and when it is changed later.
TEST(SubTabPlacement, SavedOspiBootLoaderStartsOnTheExtSubTab)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    AppPaths::setOverrides(dir.path(), dir.path());
    struct Reset {
        ~Reset() { AppPaths::setOverrides(QString(), QString()); }
    } reset;
    ScopedPrompts prompts;
    {
        // The inner block ends the life of the QSettings object, which writes the file before the
        // page is built and reads it.
        QSettings ini(dir.filePath("ConfigInfo.ini"), QSettings::IniFormat);
        ini.setValue("PROTOCOL/BootLoaderType", "OSPI");
        ini.setValue("PROTOCOL/InterfaceType", "COM");
    }
    Marrow_TabDlg page;
    auto* tabs = page.findChild<QTabWidget*>("tabWidget");
    EXPECT_EQ(tabs->currentWidget(), page.extTab());
    // Leaving OSPI brings the first sub-tab forward, and choosing it again returns to Ext, so the
    // switch works in both directions and not only at start-up.
    page.findChild<QComboBox*>("ComboBox_BootLoader")->setCurrentText("UART");
    EXPECT_EQ(tabs->currentIndex(), 0);
    page.findChild<QComboBox*>("ComboBox_BootLoader")->setCurrentText("OSPI");
    EXPECT_EQ(tabs->currentWidget(), page.extTab());
}

} // namespace
