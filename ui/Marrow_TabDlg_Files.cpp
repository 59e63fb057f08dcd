// File operations of the single-device page: download, erase, upload, the
// files, encryption and page choices, and the external flash size.
#include "platform/Log.h"
#include "ui/Marrow_TabDlg.h"

#include "chip/VexaMCU.h"
#include "operations/CommunicationService.h"
#include "operations/HexFile.h"
#include "operations/StatusGlobals.h"
#include "protocol/ProtocolGlobals.h"
#include "ui/SelectPagesDlg.h"
#include "ui/UiPrompts.h"
#include "ui_Marrow_TabDlg.h"

#include <QButtonGroup>
#include <QFile>
#include <QTableWidget>
#include <QTimer>
#include <cctype>
#include <cstdlib>
#include <functional>

namespace {

// The one-operation guard, taken by a click: given back on every way out
// unless the operation was started (its final report gives it back then).
class GuardClaim {
public:
    // To be built only after TakeGuard returned true, since the destructor gives back whatever
    // guard is set at that time.
    explicit GuardClaim(std::function<void()> release) : m_release(std::move(release)) {}
    ~GuardClaim()
    {
        if (m_release)
            m_release();
    }
    // A copy would release a second time, and by then the guard might belong to another operation.
    GuardClaim(const GuardClaim&) = delete;
    GuardClaim& operator=(const GuardClaim&) = delete;
    // Emptying the function hands the duty to release over to the started operation; the
    // destructor then finds nothing to call.
    void started() { m_release = nullptr; }

private:
    std::function<void()> m_release;
};

const char kConnectFirst[] = "Please Connect first!";
const char kSetExternalSize[] = "Please set the external Flash size!";
const char kFileFilter[] = "BIN(*.bin);;HEX(*.hex)";

// Gives lower-case digits without prefix or leading zeros: 0x08000000 becomes "8000000".
// ReadStartAddress reads that text back to the same value.
QString hexText(quint32 value)
{
    return QString::number(value, 16);
}

using PageTest = std::function<bool(int index, const FlashPage&)>;

// Numbers of the pages of the map that the test selects and that lack the flag.
QList<int> pagesLacking(const FlashPageMap* map, const PageTest& inTarget, int FlashPage::*flag)
{
    QList<int> found;
    // No map means no page to object to, so the caller gets an empty list.
    if (!map)
        return found;
    for (auto it = map->pages.constBegin(); it != map->pages.constEnd(); ++it) {
        // The flag is passed as a pointer to a member, so one loop serves the erase check with
        // writable and the upload check with readable. Zero means the page lacks it.
        if (inTarget(it.key(), it.value()) && !(it.value().*flag))
            found << it.key();
    }
    return found;
}

// "0-3, 8": the page numbers in order, runs joined.
QString pageRunsText(const QList<int>& pages)
{
    QStringList runs;
    // The loop has no step of its own because i jumps behind each run. For 0, 1, 2, 3, 8 the inner
    // loop moves j from 0 to 3, giving "0-3"; i then stands on the 8, which forms a run alone.
    for (int i = 0; i < pages.size();) {
        int j = i;
        // Only a neighbour exactly one higher extends a run, so the list has to be in ascending
        // order to be joined fully: 8, 3 would come out as two runs.
        while (j + 1 < pages.size() && pages.at(j + 1) == pages.at(j) + 1)
            ++j;
        runs << (i == j ? QString::number(pages.at(i))
                        : QStringLiteral("%1-%2").arg(pages.at(i)).arg(pages.at(j)));
        i = j + 1;
    }
    return runs.join(QStringLiteral(", "));
}

// The refusal followed by the pages it is about, so the user knows which
// protection to lift.
QString refusalNaming(const char* refusal, const QList<int>& pages)
{
    // Both callers test the list first, so there is at least one page to name. Pages 4, 5 and 9
    // end the message with "Pages: 4-5, 9".
    return QString::fromLatin1(refusal) + QStringLiteral("\nPages: ") + pageRunsText(pages);
}

} // namespace

// Checks everything the page can know before it takes the guard, so the refusals on the way have
// nothing to give back. Once the request is sent, the method returns with the guard still taken.
void Marrow_TabDlg::OnBtnDownloadClicked()
{
    // The address is read (and refused when it is no hexadecimal number) as
    // the record is built, after the checks below.
    if (!ConnectedByButton()) {
        RefuseRequest(QString::fromLatin1(kConnectFirst));
        return;
    }
    if (m_downloadPath.isEmpty()) {
        RefuseRequest(QStringLiteral("Please select download file first!"));
        return;
    }
    if (RefuseReadProtected(currentMcu()))
        return;
    // Stays unset for a chip with external flash until on_btnSetFlash_clicked has accepted a size;
    // erase and upload wait for the same flag.
    if (!m_flashSizeKnown) {
        RefuseRequest(QString::fromLatin1(kSetExternalSize));
        return;
    }
    // An empty field gets a message of its own; ReadStartAddress alone would report it as a bad
    // number.
    if (ui->Edit_DLStartAddr->text().trimmed().isEmpty()) {
        RefuseRequest(QStringLiteral("Please set the Start Address!"));
        return;
    }
    // Called with a null pointer for the test only. Since it passed, the later calls in this
    // method can use the address without looking at the result.
    if (!ReadStartAddress(nullptr)) {
        RefuseRequest(QStringLiteral("The Start Address must be a hexadecimal number of at most 8 digits!"));
        return;
    }
    // Only the presence of the two paths is checked here; the files themselves are not opened.
    if (m_encrypt) {
        if (ui->Edit_KeyPath->text().isEmpty()) {
            RefuseRequest(QStringLiteral("Please set the key data!"));
            return;
        }
        if (ui->Edit_IvPath->text().isEmpty()) {
            RefuseRequest(QStringLiteral("Please set the iv data!"));
            return;
        }
    }
    // "DFU IAP Ex": a memory with a read-only start takes downloads only
    // from its first writable address on.
    if (m_linkType == LinkType::DFUIapEx && ui->Edit_DLStartAddr->isEnabled()) {
        quint32 address = 0;
        ReadStartAddress(&address);
        const auto mcu = currentMcu();
        const QString memory = SelectedMemory();
        // A memory without an entry has no lower limit. With a first writable address of
        // 0x08004000, 0x08003fff is refused and 0x08004000 is accepted.
        if (mcu && mcu->dfuFirstWritable.contains(memory) && address < mcu->dfuFirstWritable.value(memory)) {
            RefuseRequest(QStringLiteral("The download address is invalid, please set the download address again:") +
                          hexText(mcu->dfuFirstWritable.value(memory)) + QStringLiteral(" !"));
            return;
        }
    }
    // HID IAP: the boot loader's own pages lie below its boundary.
    if (HidBootBoundary() != 0) {
        quint32 address = 0;
        ReadStartAddress(&address);
        // The boundary itself is the first address allowed; a boundary of zero means there is none
        // and skips the test.
        if (address < HidBootBoundary()) {
            RefuseRequest(QStringLiteral("The download address is invalid, please set the download address again:") +
                          hexText(HidBootBoundary()) + QStringLiteral("!"));
            return;
        }
    }
    SaveDownloadSection();
    if (!TakeGuard())
        return;
    StartProgress();
    CommunicationParams params;
    if (!BuildDownloadParams(params)) {
        // Nothing was asked of the chip: nothing is running.
        g_OperationRunning = 0;
        RefuseRequest(QStringLiteral("Download parameter getting error!"));
        // No request went out, so no final report will come to give the guard back.
        ReleaseGuard();
        return;
    }
    m_service->requestDownload(params);
    m_progressTimer->start();
    m_startTime = QDateTime::currentDateTimeUtc();
}

// Builds and sends the record without the checks and the progress display of the click. A failed
// build gives back the guard, which the caller is expected to hold.
void Marrow_TabDlg::DownloadTaskThread()
{
    CommunicationParams params;
    if (BuildDownloadParams(params)) {
        m_service->requestDownload(params);
    } else {
        RefuseRequest(QStringLiteral("Download parameter getting error!"));
        ReleaseGuard();
    }
}

// Accepts one to eight hexadecimal digits with an optional 0x in front, so the value always fits
// 32 bits. The output is written on success only, and callers use this to keep a default. A null
// pointer asks for the test alone.
bool Marrow_TabDlg::ReadStartAddress(quint32* address) const
{
    QString text = ui->Edit_DLStartAddr->text().trimmed();
    // The prefix goes before the length is measured: "0x08000000" has ten characters but only
    // eight digits. A bare "0x" becomes empty and is refused.
    if (text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
        text = text.mid(2);
    if (text.isEmpty() || text.size() > 8)
        return false;
    // A sign, an inner space or a second prefix is refused here: "0x0x10" loses its first prefix
    // and then fails on the remaining x.
    for (const QChar c : text) {
        if (!isxdigit(c.toLatin1()))
            return false;
    }
    if (address)
        *address = text.toUInt(nullptr, 16);
    return true;
}

// The memory's name stands in column 1 of the selected row. No selected row, or no item in it,
// gives an empty text. The same name is the key for dfuFirstWritable, so the two spellings have to
// match.
QString Marrow_TabDlg::SelectedMemory() const
{
    const QTableWidget* table = ui->tableWidget_Flash;
    const QTableWidgetItem* type = table->currentRow() >= 0 ? table->item(table->currentRow(), 1) : nullptr;
    return type ? type->text() : QString();
}

// Turns the state of the page into a download record. An unreadable address is the only failure,
// and it is found before any member or the output is changed.
bool Marrow_TabDlg::BuildDownloadParams(CommunicationParams& out)
{
    quint32 address = 0;
    if (!ReadStartAddress(&address))
        return false;
    // Kept beyond the request: OnBtnLeaveIAPClicked jumps to this address when the field holds no
    // valid one.
    m_downloadAddress = address;
    m_jumpRequested = ui->CheckBox_JumpToRun->isChecked() ? 1 : 0;
    CommunicationParams params;
    params.filePath = m_downloadPath;
    params.setValue(QString::fromLatin1(ParamKey::DownloadAddress), static_cast<unsigned long>(address));
    // Necessary erase is the mode when neither of the other two buttons is checked.
    QString eraseMode = QString::fromLatin1(ParamValue::NecessaryErase);
    if (ui->RB_EraseAll->isChecked())
        eraseMode = QString::fromLatin1(ParamValue::FullErase);
    else if (ui->RB_NoErase->isChecked())
        eraseMode = QString::fromLatin1(ParamValue::NoErase);
    params.setValue(QString::fromLatin1(ParamKey::EraseMode), eraseMode);
    params.setValue(QString::fromLatin1(ParamKey::Verify), ui->CheckBox_Verify->isChecked());
    params.setValue(QString::fromLatin1(ParamKey::JumpToRun), ui->CheckBox_JumpToRun->isChecked());
    // The paths enter the record only with encryption on. m_encrypt follows the check box through
    // OnEncryptChecked, so it agrees with the Encrypt entry that is written in either case.
    if (m_encrypt) {
        params.setValue(QString::fromLatin1(ParamKey::KeyPath), ui->Edit_KeyPath->text());
        params.setValue(QString::fromLatin1(ParamKey::IvPath), ui->Edit_IvPath->text());
        params.setValue(QString::fromLatin1(ParamKey::IfOutEncryptFile),
                        ui->CheckBox_OutputEncryptedFile->isChecked() ? 1 : 0);
    }
    params.setValue(QString::fromLatin1(ParamKey::Encrypt), ui->CheckBox_Encrypt->isChecked());
    params.setValue(QString::fromLatin1(ParamKey::EnableAES), ui->CheckBox_EnableAES->isChecked() ? 1 : 0);
    // "DFU IAP Ex" writes into the memory of the selected row.
    if (m_linkType == LinkType::DFUIapEx)
        params.setValue(QString::fromLatin1(ParamKey::FlashType), SelectedMemory());
    Log::info(QStringLiteral("Download: %1 at 0x%2, %3, verify %4, jump %5, part %6")
                  .arg(params.filePath, hexText(address), eraseMode)
                  .arg(ui->CheckBox_Verify->isChecked() ? 1 : 0)
                  .arg(ui->CheckBox_JumpToRun->isChecked() ? 1 : 0)
                  .arg(ui->ComboBox_MCUPartNo->currentText()));
    out = params;
    return true;
}

// Puts the erase choice back to the default of the link: selected pages for HID IAP, everything
// for the others. RB_EEraseAll belongs to the erase choices; the similarly named RB_EraseAll sets
// the erase mode of a download.
void Marrow_TabDlg::ResetEraseChoice()
{
    if (m_linkType == LinkType::HIDIap)
        ui->RB_EraseSelected->setChecked(true);
    else
        ui->RB_EEraseAll->setChecked(true);
}

// Unlike the erase default, DFU IAP Ex also falls back to selected pages here.
void Marrow_TabDlg::ResetUploadChoice()
{
    if (m_linkType == LinkType::HIDIap || m_linkType == LinkType::DFUIapEx)
        ui->RB_UploadSelected->setChecked(true);
    else
        ui->RB_UploadFull->setChecked(true);
}

// The checks shared by erase and upload. It tells the user why it refuses but leaves the guard
// alone; the caller's GuardClaim gives that back. The member pointer names the method that resets
// the caller's own radio buttons.
bool Marrow_TabDlg::ReadyForFlashOperation(const std::shared_ptr<VexaMCU>& mcu, bool selectedPages,
                                           const QString& noPagesTip, void (Marrow_TabDlg::*resetChoice)())
{
    if (RefuseReadProtected(mcu))
        return false;
    if (!m_flashSizeKnown) {
        RefuseRequest(QString::fromLatin1(kSetExternalSize));
        return false;
    }
    // A missing chip counts as an empty selection. The callers rely on this: their test for
    // selected pages uses the chip without another null check.
    if (selectedPages && (!mcu || mcu->selectedPages.isEmpty())) {
        RefuseRequest(noPagesTip);
        (this->*resetChoice)();
        return false;
    }
    return true;
}

void Marrow_TabDlg::OnBtnEraseClicked()
{
    if (!m_connected) {
        RefuseRequest(QString::fromLatin1(kConnectFirst));
        return;
    }
    // The guard first: while another operation runs, the page maps may be
    // replaced under this click.
    if (!TakeGuard())
        return;
    // From here on each early return gives the guard back without further code.
    GuardClaim claim([this] { ReleaseGuard(); });
    const auto mcu = currentMcu();
    const int target = m_eraseGroup->checkedId();
    if (!ReadyForFlashOperation(mcu, target == EraseSelected, QStringLiteral("Please select erase pages first!"),
                                &Marrow_TabDlg::ResetEraseChoice))
        return;
    ui->Label_TimeCost->setText(QStringLiteral("00:00:00"));
    // Selected page numbers count within the map they were chosen from, which for DFU IAP Ex is
    // that of a single memory. The other targets are looked up in the chip's whole map.
    const FlashPageMap* map = target == EraseSelected ? SelectionMap(mcu) : mcu ? mcu->pageMap.get() : nullptr;
    const char* refusal = " Some pages are write protected!";
    // Stays empty for an id without a case below, and that is tested before use, because calling
    // an empty std::function throws.
    PageTest inTarget;
    switch (target) {
    case EraseFull:
        inTarget = [](int, const FlashPage&) { return true; };
        break;
    case EraseSelected:
        // Captures the chip by reference, which is fine as long as the test does not outlive this
        // method.
        inTarget = [&mcu](int index, const FlashPage&) { return mcu->selectedPages.contains(index); };
        break;
    case EraseRRAM:
        inTarget = [](int, const FlashPage& p) { return p.type == QLatin1String("CNVM"); };
        break;
    // Covers data flash as well as program flash; pages of type CNVM are left out.
    case EraseAllFlash:
        inTarget = [](int, const FlashPage& p) {
            return p.type == QLatin1String("Flash") || p.type == QLatin1String("DFlash");
        };
        break;
    case EraseBank0:
        refusal = " Some pages are write protected in Bank0!";
        inTarget = [](int, const FlashPage& p) { return p.bank == 0; };
        break;
    case EraseBank1:
        refusal = " Some pages are write protected in Bank1!";
        inTarget = [](int, const FlashPage& p) { return p.bank == 1; };
        break;
    case EraseDFlash:
        refusal = " Some pages are protected in DFlash!";
        inTarget = [](int, const FlashPage& p) { return p.type == QLatin1String("DFlash"); };
        break;
    default:
        break;
    }
    const QList<int> locked = inTarget && mcu ? pagesLacking(map, inTarget, &FlashPage::writable) : QList<int>();
    // A single locked page refuses the whole erase, before anything is sent to the chip.
    if (!locked.isEmpty()) {
        RefuseRequest(refusalNaming(refusal, locked));
        return;
    }
    // Comes before the request: from now on the operation's final report gives the guard back, and
    // a second release at the end of this method could free it while the erase still runs.
    claim.started();
    StartProgress();
    EraseTaskThread();
    m_progressTimer->start();
    m_startTime = QDateTime::currentDateTimeUtc();
}

// Translates the checked button into the erase mode. The table is indexed by the button's id, so
// its order has to follow the ids: 0 gives FullErase, 1 NecessaryErase and 6 DFlashErase. A new
// button needs its entry at the matching place.
CommunicationParams Marrow_TabDlg::BuildEraseParams() const
{
    CommunicationParams params;
    static const char* const modes[] = {ParamValue::FullErase,     ParamValue::NecessaryErase, ParamValue::FullRRAMErase,
                                        ParamValue::AllFlashErase, ParamValue::Bank0Erase,     ParamValue::Bank1Erase,
                                        ParamValue::DFlashErase};
    const int id = m_eraseGroup->checkedId();
    // With no button checked the group answers -1, and the record then carries no erase mode at
    // all.
    if (id >= 0 && id < int(sizeof(modes) / sizeof(modes[0])))
        params.setValue(QString::fromLatin1(ParamKey::EraseMode), QString::fromLatin1(modes[id]));
    // "DFU IAP Ex" erases the memory of the selected row, selected pages
    // the memory they were chosen from.
    if (m_linkType == LinkType::DFUIapEx)
        params.setValue(QString::fromLatin1(ParamKey::FlashType),
                        id == EraseSelected ? m_selectionMemory : SelectedMemory());
    return params;
}

// Erase goes out by emitting the service's signal directly, where download and upload call a
// request method.
void Marrow_TabDlg::EraseTaskThread()
{
    emit m_service->startErase(BuildEraseParams());
}

void Marrow_TabDlg::OnBtnUploadClicked()
{
    if (!ConnectedByButton()) {
        RefuseRequest(QString::fromLatin1(kConnectFirst));
        return;
    }
    if (m_uploadPath.isEmpty()) {
        RefuseRequest(QStringLiteral("Please select upload file first!"));
        return;
    }
    // Taken before the page map is looked at, for the same reason as in the erase: the maps must
    // stay in place while they are examined.
    if (!TakeGuard())
        return;
    GuardClaim claim([this] { ReleaseGuard(); });
    const auto mcu = currentMcu();
    const int target = m_uploadGroup->checkedId();
    if (!ReadyForFlashOperation(mcu, target == UploadSelected, QStringLiteral("Please select upload pages first!"),
                                &Marrow_TabDlg::ResetUploadChoice))
        return;
    const FlashPageMap* map = target == UploadSelected ? SelectionMap(mcu) : mcu ? mcu->pageMap.get() : nullptr;
    PageTest inTarget;
    switch (target) {
    case UploadFull:
        inTarget = [](int, const FlashPage&) { return true; };
        break;
    case UploadSelected:
        inTarget = [&mcu](int index, const FlashPage&) { return mcu->selectedPages.contains(index); };
        break;
    case UploadRRAM:
        inTarget = [](int, const FlashPage& p) { return p.type == QLatin1String("CNVM"); };
        break;
    case UploadFlash:
        inTarget = [](int, const FlashPage& p) {
            return p.type == QLatin1String("Flash") || p.type == QLatin1String("DFlash");
        };
        break;
    default:
        break;
    }
    // Same test as for the erase, but with the readable flag, since an upload does not need to
    // write.
    const QList<int> unreadable = inTarget && mcu ? pagesLacking(map, inTarget, &FlashPage::readable) : QList<int>();
    if (!unreadable.isEmpty()) {
        RefuseRequest(refusalNaming(" Some pages are read protected!", unreadable));
        return;
    }
    claim.started();
    StartProgress();
    UploadTaskThread();
    m_progressTimer->start();
    m_startTime = QDateTime::currentDateTimeUtc();
}

// Works like BuildEraseParams, with a table of four modes in the order of the upload buttons' ids:
// 0 gives FullChipUpload and 3 FlashUpload.
CommunicationParams Marrow_TabDlg::BuildUploadParams() const
{
    CommunicationParams params;
    params.setValue(QString::fromLatin1(ParamKey::UploadFilePath), m_uploadPath);
    static const char* const modes[] = {ParamValue::FullChipUpload, ParamValue::SelectedPagesUpload,
                                        ParamValue::CNVMUpload, ParamValue::FlashUpload};
    const int id = m_uploadGroup->checkedId();
    if (id >= 0 && id < int(sizeof(modes) / sizeof(modes[0])))
        params.setValue(QString::fromLatin1(ParamKey::UploadMode), QString::fromLatin1(modes[id]));
    // "DFU IAP Ex" reads the selected pages from the memory they were chosen
    // from, through its own alternate setting.
    if (m_linkType == LinkType::DFUIapEx)
        params.setValue(QString::fromLatin1(ParamKey::FlashType), m_selectionMemory);
    return params;
}

void Marrow_TabDlg::UploadTaskThread()
{
    m_service->requestUpload(BuildUploadParams());
}

void Marrow_TabDlg::OnBtnDLBrowseClicked()
{
    if (!ConnectedByButton()) {
        tips(QString::fromLatin1(kConnectFirst));
        return;
    }
    const QString path =
        UiPrompts::openFileName(this, QStringLiteral("Select File"), QString(), QString::fromLatin1(kFileFilter));
    m_downloadPath = path;
    // Cancelling the dialog gives an empty path and so also drops the file chosen before; the next
    // download then asks for a file.
    if (path.isEmpty()) {
        ui->Edit_DLFilPath->clear();
        return;
    }
    // Lower-cased before the comparison, so "FW.HEX" is accepted like "fw.hex".
    const QString ending = path.right(3).toLower();
    if (ending != QLatin1String("bin") && ending != QLatin1String("hex")) {
        // The refused file does not stay chosen.
        m_downloadPath.clear();
        ui->Edit_DLFilPath->clear();
        UiPrompts::warning(this, QStringLiteral("Error"), QStringLiteral("Invalid file type. Please select a BIN or HEX file."));
        return;
    }
    ui->Edit_DLFilPath->setText(path);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    if (path.right(3).toUpper() != QLatin1String("HEX")) {
        // Nothing in a binary image says where it goes: no need to read it
        // here (an external-flash image can be hundreds of megabytes).
        ui->Edit_DLStartAddr->setText(HidBootBoundary() != 0 ? hexText(HidBootBoundary())
                                                             : QStringLiteral("08000000"));
        // The address of a binary image is the user's to set, so a field locked by an earlier HEX
        // file is opened again.
        ui->Edit_DLStartAddr->setEnabled(true);
        return;
    }
    const QByteArray content = file.readAll();
    file.close();
    HexImage image;
    QString why;
    if (readHexFile(content, &image, &why) == 0) {
        // A HEX file carries its own addresses, so the start comes from the file and the field is
        // locked against editing.
        ui->Edit_DLStartAddr->setText(hexText(image.startAddress));
        ui->Edit_DLStartAddr->setEnabled(false);
    } else {
        // The address the user had stays: the file is refused, not the address.
        ui->Edit_DLStartAddr->setEnabled(true);
        tips(QStringLiteral("Parse hex failed!\n%1: %2").arg(path, why));
    }
}

void Marrow_TabDlg::OnBtnULBrowseClicked()
{
    if (!ConnectedByButton()) {
        tips(QString::fromLatin1(kConnectFirst));
        return;
    }
    const QString path = UiPrompts::saveFileName(this, QStringLiteral("Save File"), QStringLiteral("upload"),
                                                 QString::fromLatin1(kFileFilter));
    // An empty path from a cancelled dialog is stored too, so OnBtnUploadClicked refuses until a
    // file is chosen again.
    m_uploadPath = path;
    if (path.isEmpty())
        ui->Edit_ULFilPath->clear();
    else
        ui->Edit_ULFilPath->setText(path);
}

void Marrow_TabDlg::OnBtnKeyBrowseClicked()
{
    // The field itself holds the choice: the download reads its text when the record is built.
    // Cancelling therefore empties it.
    ui->Edit_KeyPath->setText(
        UiPrompts::openFileName(this, QStringLiteral("Select File"), QString(), QStringLiteral("BIN(*.bin)")));
}

void Marrow_TabDlg::OnBtnIvBrowseClicked()
{
    ui->Edit_IvPath->setText(
        UiPrompts::openFileName(this, QStringLiteral("Select File"), QString(), QStringLiteral("BIN(*.bin)")));
}

void Marrow_TabDlg::OnEncryptChecked(bool checked)
{
    m_encrypt = checked ? 1 : 0;
    // Both options are cleared on each switch. The record reads the EnableAES box even without
    // encryption, so a tick left in a hidden box would still reach the request.
    ui->CheckBox_EnableAES->setChecked(false);
    ui->CheckBox_OutputEncryptedFile->setChecked(false);
    ui->CheckBox_EnableAES->setVisible(checked);
    ui->CheckBox_OutputEncryptedFile->setVisible(checked);
    if (!checked) {
        ui->Edit_KeyPath->clear();
        ui->Edit_IvPath->clear();
    }
    // The casts give the braced list a single element type; the loop could not deduce one from
    // labels, line edits and buttons together.
    for (QWidget* w : {static_cast<QWidget*>(ui->label_KeyPath), static_cast<QWidget*>(ui->Edit_KeyPath),
                       static_cast<QWidget*>(ui->Btn_KeyBrowse), static_cast<QWidget*>(ui->label_IvPath),
                       static_cast<QWidget*>(ui->Edit_IvPath), static_cast<QWidget*>(ui->Btn_IvBrowse)})
        w->setVisible(checked);
}

void Marrow_TabDlg::OnEnableAESChecked(bool checked)
{
    // The record reads the check box itself.
    Q_UNUSED(checked);
}

void Marrow_TabDlg::OnOutputEncryptedFileChecked(bool checked)
{
    // Nothing to store: BuildDownloadParams reads this box when the download starts.
    Q_UNUSED(checked);
}

void Marrow_TabDlg::OnRBEraseSelectedClicked()
{
    OpenPageSelection(ui->RB_EraseSelected, &Marrow_TabDlg::ResetEraseChoice);
}

void Marrow_TabDlg::OnRBUploadSelectedClicked()
{
    OpenPageSelection(ui->RB_UploadSelected, &Marrow_TabDlg::ResetUploadChoice);
}

// Opens the page dialog for erase or upload. The caller passes its own radio button and reset
// method, so a refusal for lack of a connection restores the right group.
void Marrow_TabDlg::OpenPageSelection(QRadioButton* choice, void (Marrow_TabDlg::*resetChoice)())
{
    if (!ConnectedByButton()) {
        tips(QString::fromLatin1(kConnectFirst));
        (this->*resetChoice)();
        return;
    }
    if (!choice->isChecked())
        return;
    const auto mcu = currentMcu();
    // The running erase or upload reads the selection: it is not rewritten under it.
    if (!mcu || !mcu->pageMap || isRunning())
        return;
    SelectPagesDlg dialog(0, mcu->pageMap->pages);
    // Pages chosen here count within the chip's whole map, so the name of a memory left by an
    // earlier double click must not stay attached to them.
    m_selectionMemory.clear();
    if (m_linkType == LinkType::HIDIap)
        dialog.setBootBoundary(HidBootBoundary());
    UiPrompts::exec(&dialog);
}

void Marrow_TabDlg::taskTableWidgetDoubleClicked(int row, int column)
{
    Q_UNUSED(column);
    // The name is taken from column 1 whichever cell of the row was clicked.
    const QTableWidgetItem* type = ui->tableWidget_Flash->item(row, 1);
    const auto mcu = currentMcu();
    // The running erase or upload reads the selection: it is not rewritten under it.
    if (!type || !mcu || !ConnectedByButton() || isRunning())
        return;
    const auto named = mcu->dfuMemoryMaps.find(type->text());
    // Both a memory without an entry and an entry without a map are passed over, as the dialog
    // needs the pages.
    if (named == mcu->dfuMemoryMaps.end() || !named->second)
        return;
    // Sector view: what the memory cannot write is greyed out.
    SelectPagesDlg dialog(1, named->second->pages);
    // Remembered together with the selection, because the page numbers mean nothing without their
    // memory. SelectionMap and the erase and upload records read it later.
    m_selectionMemory = type->text();
    UiPrompts::exec(&dialog);
}

// Finds the map that the selected page numbers refer to. The pointer is only borrowed from the
// chip, so the caller has to keep the chip object and hold the guard while using it. It is null
// without a chip or for an unknown memory.
const FlashPageMap* Marrow_TabDlg::SelectionMap(const std::shared_ptr<VexaMCU>& mcu) const
{
    if (!mcu)
        return nullptr;
    if (m_linkType == LinkType::DFUIapEx) {
        // Page numbers count within the memory they were chosen from.
        const auto named = mcu->dfuMemoryMaps.find(m_selectionMemory);
        return named != mcu->dfuMemoryMaps.end() ? named->second.get() : nullptr;
    }
    return mcu->pageMap.get();
}

void Marrow_TabDlg::ConnectJudge()
{
    if (!ConnectedByButton()) {
        tips(QString::fromLatin1(kConnectFirst));
        ResetEraseChoice();
    }
}

void Marrow_TabDlg::on_btnSetFlash_clicked()
{
    const QString text = ui->lineEdit_ExternalFlash->text();
    if (text.isEmpty()) {
        tips(QStringLiteral("Please set the external Flash size."));
        return;
    }
    // Only plain digits pass, so the later conversion can fail for one reason alone: a number too
    // large for 64 bits.
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
            tips(QStringLiteral("Fail to set External Flash size."));
            return;
        }
    }
    const auto mcu = currentMcu();
    if (!mcu || !mcu->pageMap) {
        tips(QStringLiteral("Fail to set External Flash size."));
        return;
    }
    const int pageSize = mcu->params.pageSize;
    // The page size is a divisor below, so zero has to be caught here.
    if (pageSize <= 0) {
        tips(QStringLiteral("Fail to set External Flash size: the chip's page size is unknown."));
        return;
    }
    bool ok = false;
    const qulonglong sizeKB = text.toULongLong(&ok, 10);
    // A huge entry may wrap in this product, but the check below compares the size in KB with the
    // room first and refuses it before this value is looked at.
    const qulonglong bytes = sizeKB * 1024ULL;
    // Bytes from the flash base to the end of the 32-bit address space. A base of 0x90000000
    // leaves 0x70000000 bytes, so at most 1835008 KB are accepted.
    const qulonglong room = 0x100000000ULL - mcu->flashBase;
    // The size must give at least one page, fit the address space above the
    // flash base and number its pages within what a page index carries.
    if (!ok || sizeKB == 0 || sizeKB > room / 1024ULL || bytes < qulonglong(pageSize) ||
        bytes / qulonglong(pageSize) > qulonglong(FlashPageMap::kMaxPageIndex) + 1) {
        tips(QStringLiteral("Fail to set External Flash size."));
        return;
    }
    // The page map is the running operation's: never changed under it.
    if (!TakeGuard())
        return;
    // The end address is inclusive: 8192 KB from 0x90000000 end at 0x907fffff. Subtracting one
    // before the cast also keeps a flash that reaches the very top within 32 bits.
    const quint32 end = quint32(mcu->flashBase + bytes - 1);
    mcu->params.flashSizeKB = int(sizeKB);
    // The end is kept both in the parameters and in the chip object; the two have to be changed
    // together.
    mcu->params.flashEnd = end;
    mcu->flashEnd = end;
    FlashRegion region;
    region.startIndex = 0;
    // The last index is inclusive as well: 8192 KB in pages of 4096 bytes are 2048 pages, numbered
    // 0 to 2047.
    region.endIndex = int(bytes / qulonglong(pageSize)) - 1;
    region.startAddress = mcu->flashBase;
    region.endAddress = end;
    region.pageSize = pageSize;
    region.bank = 0;
    region.type = QString();
    mcu->pageMap->ExpandRegion(region);
    ReleaseGuard();
    ui->Label_FlashSize->setText(QStringLiteral("external %1 KB").arg(text));
    // Set last, when the page map is complete: this flag is what lets download, erase and upload
    // through.
    m_flashSizeKnown = 1;
}

// Takes over a file and its address as given, without opening the file or checking its type. The
// address goes into the member and the field alike, so both agree; a nonzero lock keeps the user
// from editing it.
void Marrow_TabDlg::FilePathChanged(QString path, uint32_t address, int lock)
{
    m_downloadPath = path;
    ui->Edit_DLFilPath->setText(path);
    m_downloadAddress = address;
    ui->Edit_DLStartAddr->setText(hexText(address));
    ui->Edit_DLStartAddr->setEnabled(lock == 0);
}
