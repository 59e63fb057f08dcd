// What the single-device page does when an operation ends, and its progress.
#include "ui/Marrow_TabDlg.h"

#include "chip/FlashPageMap.h"
#include "chip/VexaMCU.h"
#include "operations/OperationCodes.h"
#include "operations/StatusGlobals.h"
#include "platform/Log.h"
#include "protocol/ProtocolGlobals.h"
#include "protocol/LinkErases.h"
#include "regmodel/RegisterInfo.h"
#include "ui/COM_Tab.h"
#include "ui/ConnectAttempt.h"
#include "ui/DlgTab_ExProgrammer.h"
#include "ui/UiPrompts.h"
#include "ui/editors/EditOptionBytesDlg.h"
#include "ui/editors/EditOTPBytesDlg.h"
#include "ui_Marrow_TabDlg.h"

#include <QButtonGroup>
#include <QTableWidget>
#include <QTime>
#include <QTimer>

namespace {

const char kGreenChunk[] = "QProgressBar::chunk { background-color: rgb(112, 181, 79)}";
const char kRedChunk[] = "QProgressBar::chunk { background-color: rgb(165, 4, 20) }";

} // namespace

void Marrow_TabDlg::On0perationComplete(int task, int step, bool ok, QString message, CommunicationParams result)
{
    if (!ok && task != Task::Connect && task != Task::Disconnect) {
        // While the failure is read the bar shows it, at the percent reached,
        // whoever shows the message.
        if (task == Task::Download || task == Task::Erase || task == Task::Upload) {
            ShowFailedProgress();
            // Should the failure end the connection, the reset page keeps it
            // on the bar: an idle green 100% would read as success.
            m_keepFailedProgress = 1;
        }
        // A request that failed because the line went away: the connection
        // is over, whatever the request was.
        if (EndIfLineLost(message)) {
            LogEndedByLineLoss(message);
            return;
        }
        m_keepFailedProgress = 0;
    }
    switch (task) {
    case Task::Connect:
        handleCNThread(step, ok, message, result);
        break;
    case Task::Disconnect:
        handleDCNThread(step, ok, message, result);
        break;
    case Task::GetOptionBytes:
        handleEditOPBThread(step, ok, message, result);
        break;
    case Task::GetOTP:
        handleEditOTPThread(step, ok, message, result);
        break;
    case Task::Download:
        handleDLThread(step, ok, message, result);
        break;
    case Task::Erase:
        handleERThread(step, ok, message, result);
        break;
    case Task::Upload:
        handleULThread(step, ok, message, result);
        break;
    case Task::RemoveProtection:
        handleRPThread(step, ok, message, result);
        break;
    case Task::PartNoChanged:
        handleMCUPartNoChangedThread(step, ok, message, result);
        break;
    case Task::ApplyOTP:
    case Task::DownloadOTP:
        // A failure reported after the OTP editor closed (a verify or lock
        // write that came after a success) must still reach the user.
        if (!ok && !m_otpEditorOpen)
            tips(message);
        break;
    default:
        // The editors handle the reports of their own requests.
        break;
    }
}

void Marrow_TabDlg::handleCNThread(int step, bool ok, QString message, CommunicationParams result)
{
    if (ok) {
        switch (step) {
        case Step::Identify:
            if (const auto mcu = currentMcu())
                ApplySeriesOptions(mcu->params.series);
            break;
        case Step::Final:
            ReleaseGuard();
            break;
        case Step::ExtendConfig:
            m_comTab->setRecText(message);
            break;
        case Step::CommandList:
            SetFileGroupsEnabled(false);
            break;
        default:
            break;
        }
    } else if (step == Step::CommandList) {
        // Not a failure: the loader lists an erase command and the connect goes
        // on, so the guard stays taken until its final report.
        SetFileGroupsEnabled(true);
    } else {
        ReleaseGuard();
        switch (step) {
        case Step::Sync:
            // Name what got no answer: the wrong link or boot loader is the usual cause.
            tips(m_connectAttempt.isEmpty()
                     ? message
                     : message + QLatin1Char('\n') + connectattempt::noAnswerLine(m_connectAttempt));
            RequestDisconnect();
            break;
        case Step::LinkOpen:
        case Step::ExtendConfig:
            tips(message);
            RequestDisconnect();
            break;
        case Step::OptionBytesXml:
        case Step::GetOptionBytes:
        case Step::Reopen:
            // The chip answered, but what the page needs of it is missing (a
            // description or layout file, its option bytes): left "connected",
            // every later operation would fail for a reason it cannot name.
            tips(message);
            EndFailedConnect();
            ShowConnectEnded();
            return;
        case Step::Identify:
            // Not identified (a loader that answers Get ID with four bytes only):
            // the part number shown may be one remembered from another chip,
            // so it is used only when the user says so.
            if (ui->ComboBox_MCUPartNo->currentIndex() >= 0 &&
                UiPrompts::question(this, UiPrompts::tipsTitle(),
                                    QStringLiteral("The chip did not identify itself by its ID. Connect it as %1?\n"
                                                   "Choose No to pick its part number from the list.")
                                        .arg(ui->ComboBox_MCUPartNo->currentText()))) {
                m_connected = 1;
                MCUPartNoChangedTaskThread(ui->ComboBox_MCUPartNo->currentText());
            } else {
                // No selection left, so picking any part (the same one too) asks for it.
                const bool blocked = ui->ComboBox_MCUPartNo->blockSignals(true);
                ui->ComboBox_MCUPartNo->setCurrentIndex(-1);
                ui->ComboBox_MCUPartNo->blockSignals(blocked);
                tips(message);
            }
            break;
        case Step::ReadProtected:
            tips(message);
            ui->Btn_RemoveProtection->show();
            break;
        default:
            tips(message);
            break;
        }
    }
    ApplyConnectResult(step, ok, result);
    if ((ok && step == Step::Final) || (!ok && step != Step::CommandList))
        ShowConnectEnded();
}

void Marrow_TabDlg::handleDCNThread(int step, bool ok, QString message, CommunicationParams result)
{
    Q_UNUSED(step);
    Q_UNUSED(message);
    Q_UNUSED(result);
    // A failed disconnect means there was no open link to close (a part-number
    // change that could not reopen it, for one): the page is not connected
    // either, and staying "connected" would leave no way back but a restart.
    Q_UNUSED(ok);
    // After a download that jumped to the application the page already shows
    // it disconnected; the download's own end stays on show.
    const bool keep = m_keepProgressOnDisconnect != 0;
    m_keepProgressOnDisconnect = 0;
    const QString stage = ui->label_Progress->text();
    const QString elapsed = ui->Label_TimeCost->text();
    const int value = ui->progressBar->value();
    ResetToDisconnected();
    if (keep) {
        ui->label_Progress->setText(stage);
        ui->Label_TimeCost->setText(elapsed);
        ui->progressBar->setValue(value);
    }
    m_connected = 0;
    m_progressTimer->stop();
    ReleaseGuard();
}

void Marrow_TabDlg::handleEditOPBThread(int step, bool ok, QString message, CommunicationParams result)
{
    Q_UNUSED(step);
    if (m_optionEditorOpen)
        return; // the editor's own re-read: the editor closes on it
    if (ok) {
        if (result.getValue(QString::fromLatin1(ParamKey::OpenDialog), 0) != 0)
            OpenOptionBytesEditor();
    } else {
        tips(message);
    }
    ReleaseGuard();
}

void Marrow_TabDlg::OpenOptionBytesEditor()
{
    auto dialog = std::make_unique<EditOptionBytesDlg>(nullptr, m_service);
    const QMetaObject::Connection link =
        connect(dialog.get(), &EditOptionBytesDlg::DisconnetDevice, this, &Marrow_TabDlg::OnBtnConnectClicked);
    m_optionEditorOpen = true;
    UiPrompts::exec(dialog.get());
    m_optionEditorOpen = false;
    disconnect(link);
}

void Marrow_TabDlg::handleEditOTPThread(int step, bool ok, QString message, CommunicationParams result)
{
    Q_UNUSED(step);
    Q_UNUSED(result);
    m_progressTimer->stop();
    ui->progressBar->setRange(0, 100);
    if (ok) {
        ui->label_Progress->setText(QStringLiteral("Finish"));
        ui->progressBar->setValue(100);
        EditOTPBytesDlg dialog(nullptr, m_service);
        m_otpEditorOpen = true;
        UiPrompts::exec(&dialog);
        m_otpEditorOpen = false;
    } else {
        ui->label_Progress->setText(QStringLiteral("Failed"));
        tips(message);
    }
    ReleaseGuard();
}

void Marrow_TabDlg::handleDLThread(int step, bool ok, QString message, CommunicationParams result)
{
    Q_UNUSED(step);
    Q_UNUSED(result);
    const bool jumped = ok && m_jumpRequested;
    m_jumpRequested = 0;
    if (ok) {
        OnTimer();  // the end, even when it came before the timer's next tick
    } else {
        ShowFailedProgress();
        tips(message);
    }
    ReleaseGuard();
    if (jumped) {
        // The chip runs its application now and no longer answers the boot
        // loader: close the link, as leaving IAP does.
        m_progressTimer->stop();
        m_keepProgressOnDisconnect = 1;
        RequestDisconnect();
        ShowLeftBootLoader();
    }
}

void Marrow_TabDlg::handleERThread(int step, bool ok, QString message, CommunicationParams result)
{
    Q_UNUSED(step);
    Q_UNUSED(result);
    if (ok) {
        OnTimer();
    } else {
        ShowFailedProgress();
        tips(message);
    }
    ReleaseGuard();
}

void Marrow_TabDlg::handleULThread(int step, bool ok, QString message, CommunicationParams result)
{
    Q_UNUSED(step);
    Q_UNUSED(result);
    if (ok) {
        OnTimer();
    } else {
        m_progressTimer->stop();
        ShowFailedProgress();
        tips(message);
    }
    ReleaseGuard();
}

quint32 Marrow_TabDlg::HidBootBoundary() const
{
    return m_linkType == LinkType::HIDIap ? quint32(m_bootBoundary) : 0;
}

void Marrow_TabDlg::ShowFailedProgress()
{
    // The timer may not have seen the end: the report can come before its
    // next tick, or the worker may have failed before it raised the error flag.
    m_progressTimer->stop();
    const QString stage = statusText();
    ui->label_Progress->setText(stage.contains(QLatin1String("Fail")) ? stage : QStringLiteral("Failed"));
    ui->progressBar->setRange(0, 100);
    if (const auto mcu = currentMcu())
        ui->progressBar->setValue(qBound(0, mcu->percent.load(), 100));
    SetProgressChunk(true);
}

void Marrow_TabDlg::LogEndedByLineLoss(const QString& failure)
{
    // The reset page shows the idle bar again: the log keeps what ended the connection.
    const QString closed = connectattempt::portClosed();
    const QString text = failure.isEmpty() || failure == closed ? closed : failure + QLatin1Char(' ') + closed;
    Log::error(text.simplified());
}

void Marrow_TabDlg::ShowRefusedProgress()
{
    // The chip refused the request before any work: the bar must not go on
    // reading "Process" at 100% as if something had finished.
    m_progressTimer->stop();
    ui->label_Progress->setText(QStringLiteral("Failed"));
    ui->progressBar->setRange(0, 100);
    ui->progressBar->setValue(0);
    SetProgressChunk(true);
}

void Marrow_TabDlg::RefuseRequest(const QString& text)
{
    // The bar must not go on showing the end of the operation before, as if
    // this one had finished.
    if (!m_progressTimer->isActive())
        ShowRefusedProgress();
    tips(text);
}

void Marrow_TabDlg::handleRPThread(int step, bool ok, QString message, CommunicationParams result)
{
    if (!ok) {
        tips(message);
    } else if (step == Step::Unprotect) {
        tips(message);
        ui->Btn_RemoveProtection->hide();
    } else if (step == Step::Final) {
        ApplyConnectResult(Step::Final, ok, result);
    }
    ReleaseGuard();
}

void Marrow_TabDlg::handleMCUPartNoChangedThread(int step, bool ok, QString message, CommunicationParams result)
{
    if (!ok) {
        tips(message);
        if (step == Step::OptionBytesXml || step == Step::GetOptionBytes || step == Step::Reopen) {
            // As for a connect: a chip taken for a part whose description or
            // option bytes do not fit it is not left half connected.
            EndFailedConnect();
            ShowConnectEnded();
            return;
        }
        if (step == Step::ReadProtected)
            ui->Btn_RemoveProtection->show();
    } else if (step == Step::PartNo) {
        if (const auto mcu = currentMcu())
            ApplySeriesOptions(mcu->params.series);
    }
    ApplyConnectResult(step, ok, result);
}

void Marrow_TabDlg::ApplyConnectResult(int step, bool ok, const CommunicationParams& result)
{
    const auto mcu = currentMcu();
    const int series = mcu ? mcu->params.series : 0;
    auto connectedState = [this] {
        ui->Tab_Configuration->setEnabled(false);
        ui->Btn_Connect->setText(QStringLiteral("Disconnect"));
        MarkConnected();
        SaveProtocolSection();
    };
    if (ok && step == Step::Final) {
        ui->Label_FlashSize->setText(FormatFlashSize(result.getValue(QString::fromLatin1(ParamKey::FlashSize), 0)));
        ui->Label_SRAMSize->setText(
            QStringLiteral("%1 KB").arg(result.getValue(QString::fromLatin1(ParamKey::SRAMSize), 0)));
        if (mcu)
            emit sendSRAMinfo(mcu->params.partNo, mcu->params.sramSizeKB);
        ui->Tab_Configuration->setEnabled(false);
        ui->Btn_Connect->setText(QStringLiteral("Disconnect"));
        SelectChipPartNumber();
        MarkConnected();
        SaveProtocolSection();
        ShowOptionByteButtons(series);
        if (m_linkType == LinkType::I2C && (series == 20 || series == 37 || series == 43 || series == 44))
            ui->Btn_Reset->show();
        if (m_linkType == LinkType::DFUIapEx) {
            ui->Btn_EditOptionBytes->hide();
            ui->Btn_EditOTP->hide();
            FillMemoryTable();
        } else if (m_linkType == LinkType::HIDIap) {
            m_bootBoundary = int(result.getValue(QString::fromLatin1(ParamKey::BootBoundaryAddress), 0UL));
        }
    } else if (!ok && step == Step::Identify) {
        connectedState();
    } else if (!ok && (step == Step::OptionBytesXml || step == Step::ReadProtected || step == Step::GetOptionBytes)) {
        ShowOptionByteButtons(series);
        SelectChipPartNumber();
        connectedState();
    }
}

void Marrow_TabDlg::FillMemoryTable()
{
    const auto mcu = currentMcu();
    QTableWidget* table = ui->tableWidget_Flash;
    table->setRowCount(0);
    if (!mcu)
        return;
    int row = 0;
    for (const auto& [name, map] : mcu->dfuMemoryMaps) {  // in name order
        if (!map)
            continue;
        table->insertRow(row);
        table->setItem(row, 0, new QTableWidgetItem(QString::number(row)));
        table->setItem(row, 1, new QTableWidgetItem(name));
        const QString base = QStringLiteral("%1").arg(map->params.flashBase, 8, 16, QLatin1Char('0')).toUpper();
        table->setItem(row, 2, new QTableWidgetItem(QStringLiteral("0x") + base));
        table->setItem(row, 3, new QTableWidgetItem(QString::number(map->params.flashSizeKB)));
        ++row;
    }
    if (row == 0)
        return;
    table->setCurrentCell(0, 2);
    if (ui->Edit_DLStartAddr->isEnabled())
        taskTableWidgetClicked(0, 2);
}

void Marrow_TabDlg::taskTableWidgetClicked(int row, int column)
{
    Q_UNUSED(column);
    if (!ui->Edit_DLStartAddr->isEnabled())
        return;
    QTableWidget* table = ui->tableWidget_Flash;
    const QTableWidgetItem* type = table->item(row, 1);
    const QTableWidgetItem* start = table->item(row, 2);
    if (!type || !start)
        return;
    const auto mcu = currentMcu();
    if (mcu && mcu->dfuFirstWritable.contains(type->text())) {
        ui->Edit_DLStartAddr->setText(
            QStringLiteral("%1").arg(mcu->dfuFirstWritable.value(type->text()), 8, 16, QLatin1Char('0')).toUpper());
        ui->RB_NecessaryErase->setChecked(true);
        ui->RB_EraseAll->setEnabled(false);
    } else {
        QString text = start->text();
        if (text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
            text = text.mid(2);
        ui->Edit_DLStartAddr->setText(text);
        ui->RB_EraseAll->setEnabled(true);
    }
}

void Marrow_TabDlg::SelectChipPartNumber()
{
    const auto mcu = currentMcu();
    const int index = mcu ? m_partList.indexOf(mcu->params.partNo) : -1;
    // Showing the chip's own part number is no request for a change.
    const bool blocked = ui->ComboBox_MCUPartNo->blockSignals(true);
    ui->ComboBox_MCUPartNo->setCurrentIndex(index);
    ui->ComboBox_MCUPartNo->blockSignals(blocked);
}

void Marrow_TabDlg::ShowOptionByteButtons(int series)
{
    // Series 38 edits its OTP blocks in the option-byte editor; a chip
    // without OTP blocks gets no button that can only refuse.
    ui->Btn_EditOTP->setVisible(otpEditorAvailable() && ChipHasOtp() && series != 38);
    if (!optionByteEditorAvailable())
        return;
    ui->Btn_EditOptionBytes->show();
    ui->Btn_EditOptionBytes->setText(series == 38 ? QStringLiteral("Edit Option Bytes and OTP")
                                                  : QStringLiteral("Edit Option Bytes"));
}

bool Marrow_TabDlg::ChipHasOtp() const
{
    const auto mcu = currentMcu();
    return mcu && mcu->registerInfo && mcu->registerInfo->hasRegionType(2);
}

void Marrow_TabDlg::ApplySeriesOptions(int series)
{
    if (m_linkType != LinkType::HIDIap) {
        if (series == 24) {
            ui->CheckBox_Encrypt->setEnabled(true);
            ShowOptionByteButtons(series);
            return;
        }
        ui->CheckBox_Encrypt->setChecked(false);
        OnEncryptChecked(false);
        ui->CheckBox_Encrypt->setEnabled(false);
    }
    // Only the erases this link sends to the chip are offered.
    const auto offer = [this](QRadioButton* choice, EraseKind kind) {
        choice->setVisible(LinkCarriesErase(m_linkType, kind));
    };
    if (series == 28) {
        offer(ui->RB_EraseBank0, EraseKind::Bank0);
        offer(ui->RB_EraseBank1, EraseKind::Bank1);
    } else if (series == 38) {
        offer(ui->RB_EraseAllRRAM, EraseKind::FullRRAM);
        offer(ui->RB_EraseAllFlash, EraseKind::AllFlash);
        ui->RB_UploadFullRRAM->show();
        ui->RB_UploadFullFlash->show();
    } else if (series == 41) {
        offer(ui->RB_EraseAllFlash, EraseKind::AllFlash);
        offer(ui->RB_EraseAllDFlash, EraseKind::DFlash);
    }
    ShowOptionByteButtons(series);
}

QString Marrow_TabDlg::FormatFlashSize(int flashSizeKB)
{
    const auto mcu = currentMcu();
    const int chipSize = mcu ? mcu->params.flashSizeKB : flashSizeKB;
    const int series = mcu ? mcu->params.series : 0;
    QString text;
    bool known = true;
    if (chipSize != 0 && (!mcu || mcu->params.externalStorage == 0)) {
        text = QStringLiteral("%1 KB").arg(flashSizeKB);
    } else if (chipSize == 0 && series == 21) {
        // Its program store is external: the user gives its size.
        mcu->params.externalStorage = 1;
        ui->lineEdit_ExternalFlash->setEnabled(true);
        ui->btnSetFlash->setEnabled(true);
        m_flashSizeKnown = 0;
        SetFileGroupsEnabled(true);
        return QStringLiteral("Please set the external Falsh size.");
    } else if (chipSize == 0 && series == 38) {
        text = QStringLiteral("%1 KB").arg(flashSizeKB);
    } else {
        known = false;
    }
    if (!known)
        return QString();
    ui->lineEdit_ExternalFlash->setEnabled(false);
    ui->btnSetFlash->setEnabled(false);
    m_flashSizeKnown = 1;
    SetFileGroupsEnabled(true);
    return text;
}

void Marrow_TabDlg::MarkConnected()
{
    m_connected = 1;
    SetSubTabsConnected(1);
    if (m_extTab)
        m_extTab->EnableUI();
    m_progressTimer->stop();
}

void Marrow_TabDlg::HideSeriesTargets()
{
    for (QRadioButton* rb : {ui->RB_EraseAllRRAM, ui->RB_EraseAllFlash, ui->RB_EraseAllDFlash, ui->RB_EraseBank0,
                             ui->RB_EraseBank1, ui->RB_UploadFullRRAM, ui->RB_UploadFullFlash})
        rb->hide();
    // A hidden choice cannot stay chosen.
    if (m_eraseGroup->checkedButton() && m_eraseGroup->checkedButton()->isHidden())
        ui->RB_EEraseAll->setChecked(true);
    if (m_uploadGroup->checkedButton() && m_uploadGroup->checkedButton()->isHidden())
        ui->RB_UploadFull->setChecked(true);
}

void Marrow_TabDlg::ResetToDisconnected()
{
    SetSubTabsConnected(0);
    if (m_extTab)
        m_extTab->DisableUI();
    ui->Btn_Reset->hide();
    ui->Tab_Configuration->setEnabled(true);
    ui->Btn_Connect->setText(QStringLiteral("Connect"));
    ui->Label_FlashSize->clear();
    ui->Label_SRAMSize->clear();
    // A failure that ended the connection stays on show until the next
    // connect; otherwise the idle bar, as at start.
    if (!m_keepFailedProgress) {
        ui->Label_TimeCost->clear();
        ShowIdleProgress();
    }
    ui->lineEdit_ExternalFlash->clear();
    ui->lineEdit_ExternalFlash->setEnabled(false);
    ui->btnSetFlash->setEnabled(false);
    ui->Btn_RemoveProtection->hide();
    HideSeriesTargets();
    ui->Btn_EditOptionBytes->hide();
    ui->Btn_EditOTP->hide();
    ui->tableWidget_Flash->setRowCount(0);
    SetFileGroupsEnabled(true);
}

void Marrow_TabDlg::ShowLeftBootLoader()
{
    ui->Btn_Connect->setText(QStringLiteral("Connect"));
    ui->Tab_Configuration->setEnabled(true);
    ui->Label_FlashSize->clear();
    ui->Label_SRAMSize->clear();
    if (!m_keepProgressOnDisconnect)
        ui->Label_TimeCost->clear();
    ui->lineEdit_ExternalFlash->clear();
    ui->lineEdit_ExternalFlash->setEnabled(false);
    ui->btnSetFlash->setEnabled(false);
    m_connected = 0;
    SetSubTabsConnected(0);
    if (m_extTab)
        m_extTab->DisableUI();
    m_progressTimer->stop();
}

void Marrow_TabDlg::EndFailedConnect()
{
    RequestDisconnect();
    ResetToDisconnected();
    m_connected = 0;
    m_progressTimer->stop();
}

void Marrow_TabDlg::SetFileGroupsEnabled(bool enabled)
{
    ui->groupBox_Erase->setEnabled(enabled);
    ui->groupBox_Download->setEnabled(enabled);
    ui->groupBox_Upload->setEnabled(enabled);
}

void Marrow_TabDlg::StartProgress()
{
    // An error flag left by the previous, failed operation would turn this
    // one's bar red and stop its timer at the first tick, before the worker
    // has started. Nothing runs on the chip now: the guard is ours.
    if (const auto mcu = currentMcu()) {
        mcu->errorFlag = 0;
        mcu->percent = 0;
    }
    m_keepFailedProgress = 0;
    g_OperationRunning = 1;
    ui->progressBar->show();
    ui->progressBar->setRange(0, 100);
    SetProgressChunk(false);
    ui->progressBar->setValue(0);
    ui->Label_TimeCost->setText(QStringLiteral("00:00:00"));
}

void Marrow_TabDlg::ShowIdleProgress()
{
    m_keepFailedProgress = 0;
    ui->label_Progress->setText(QStringLiteral("Process"));
    ui->progressBar->setRange(0, 100);
    ui->progressBar->setValue(100);
    SetProgressChunk(false);
}

void Marrow_TabDlg::SetProgressChunk(bool failed)
{
    const int state = failed ? 1 : 0;
    if (state == m_progressFailedShown)
        return;
    m_progressFailedShown = state;
    ui->progressBar->setStyleSheet(QString::fromLatin1(failed ? kRedChunk : kGreenChunk));
}

QString Marrow_TabDlg::FormatElapsed(qint64 milliseconds)
{
    const qint64 day = qint64(24) * 60 * 60 * 1000;
    const qint64 ms = ((milliseconds % day) + day) % day;
    return QTime(0, 0).addMSecs(int(ms)).toString(QStringLiteral("hh:mm:ss"));
}

void Marrow_TabDlg::OnTimer()
{
    const auto mcu = currentMcu();
    if (!mcu) {
        if (g_OperationRunning.load() == 0)
            m_progressTimer->stop();
        return;
    }
    // The busy flag is read before the texts: the worker writes its last stage
    // text and percent before it clears the flag, so the tick that stops the
    // timer always shows the end, never a stage from just before it.
    const bool running = g_OperationRunning.load() != 0;
    // Only reads: the counters belong to the thread that runs the operation.
    if (mcu->errorFlag.load() == 1) {
        ui->label_Progress->setText(statusText());
        SetProgressChunk(true);
        m_progressTimer->stop();
    } else {
        SetProgressChunk(false);
    }
    ui->label_Progress->setText(statusText());
    ui->progressBar->setValue(qBound(0, mcu->percent.load(), 100));
    ui->Label_TimeCost->setText(FormatElapsed(m_startTime.msecsTo(QDateTime::currentDateTimeUtc())));
    if (!running)
        m_progressTimer->stop();
}
