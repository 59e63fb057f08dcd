// Connection requests of the single-device page and its one-operation guard.
#include "ui/Marrow_TabDlg.h"

#include "chip/VexaMCU.h"
#include "link/COM2IIC_Interface.h"
#include "link/InterfaceAbstract.h"
#include "operations/CommunicationExecutor.h"
#include "operations/CommunicationService.h"
#include "operations/StatusGlobals.h"
#include "platform/Log.h"
#include "protocol/FuntionProtocolAbstract.h"
#include "protocol/IIC_BLProtocol.h"
#include "protocol/ProtocolGlobals.h"
#include "regmodel/RegisterInfo.h"
#include "ui/COM_Tab.h"
#include "ui/ConnectAttempt.h"
#include "ui/QzUSBAdapter_Tab.h"
#include "ui/USB_Tab.h"
#include "ui/SubTabSupport.h"
#include "ui/UiPrompts.h"
#include "ui_Marrow_TabDlg.h"

#include <QTimer>
#include <QtDebug>

namespace {

const char kConnectFirst[] = "Please Connect first!";
const char kNoDevice[] = "Not found device!";
const char kNoAdapter[] = "No Qz ISP Bridge adapter found! Attach the adapter and restart the program to list it.";
const char kDeviceRemoved[] = "The USB device was removed: the connection is closed.";
// The program goes on: the user can update the driver and connect again.
const char kDriverOutdated[] = "The DFU driver of this device is not the expected version. Please update the DFU "
                               "driver first, you can download the installation package from the official website!";
const char kReadProtected[] = "Device may be read-protected, try removing read protection first.";
// The caption is also read back as state, so this text has to differ from "Connect" and
// "Disconnect": with it on the button, ConnectedByButton answers false while the attempt runs.
const char kConnecting[] = "Connecting...";

} // namespace

// Maps the boot loader's name in the combo box to its link code. The whole text is compared, case
// included, so "DFU" and "DFU IAP Ex" are not mistaken for each other.
int Marrow_TabDlg::LinkTypeOf(const QString& text, int previous)
{
    static const struct {
        const char* text;
        int code;
    } table[] = {{"UART", LinkType::UART}, {"I2C", LinkType::I2C},         {"DFU", LinkType::DFU},
                 {"DFU IAP Ex", LinkType::DFUIapEx}, {"HID IAP", LinkType::HIDIap}, {"CAN", LinkType::CAN},
                 {"LIN", LinkType::LIN},   {"OSPI", LinkType::OSPI},       {"SPI", LinkType::SPI}};
    for (const auto& row : table) {
        if (text == QLatin1String(row.text))
            return row.code;
    }
    // A text outside the table changes nothing: BuildConnectParams passes in m_linkType and gets
    // the same code back.
    return previous;
}

// Claims the page for one operation and tells whether the claim succeeded. The mutex protects just
// the flag and is free again on return; it is m_running that stays set for the whole operation,
// until ReleaseGuard. A caller that gets true must see to it that the guard is given back on every
// path.
bool Marrow_TabDlg::TakeGuard()
{
    // A click never waits: when the guard is busy the click is ignored.
    if (!m_runningMutex.tryLock())
        return false;
    // Getting the mutex does not mean the page is idle: an operation under way holds the flag, not
    // the mutex.
    if (m_running) {
        m_runningMutex.unlock();
        return false;
    }
    m_running = 1;
    m_runningMutex.unlock();
    return true;
}

// Clears the flag without asking who set it, so it is for the holder of the guard alone. It waits
// for the mutex where TakeGuard gives up, so a release is not lost to a short collision.
void Marrow_TabDlg::ReleaseGuard()
{
    QMutexLocker lock(&m_runningMutex);
    m_running = 0;
}

// The answer is a snapshot and reserves nothing: an operation may start right after it. Code that
// goes on to use the chip still has to call TakeGuard.
bool Marrow_TabDlg::isRunning()
{
    QMutexLocker lock(&m_runningMutex);
    return m_running != 0;
}

// The button's caption serves as the connection state of the page. Changing the word "Disconnect"
// in one place only would break each check that comes through here.
bool Marrow_TabDlg::ConnectedByButton() const
{
    // Neither "Connect" nor a connect under way.
    return ui->Btn_Connect->text() == QLatin1String("Disconnect");
}

// Freezes the choices the request was built from, so what the page shows still matches the attempt
// when its result arrives. ShowConnectEnded is the counterpart.
void Marrow_TabDlg::ShowConnecting()
{
    ui->Btn_Connect->setText(QString::fromLatin1(kConnecting));
    ui->Tab_Configuration->setEnabled(false);
    ui->ComboBox_Interface->setEnabled(false);
    ui->ComboBox_BootLoader->setEnabled(false);
}

// Reads m_connected to tell success from failure, so the flag must already hold the result. Both
// combo boxes come back either way; after a success the caption and the configuration tab are left
// as they are, after a failure they return to the idle state.
void Marrow_TabDlg::ShowConnectEnded()
{
    ui->ComboBox_Interface->setEnabled(true);
    ui->ComboBox_BootLoader->setEnabled(true);
    if (m_connected)
        return;
    ui->Btn_Connect->setText(QStringLiteral("Connect"));
    ui->Tab_Configuration->setEnabled(true);
}

// Builds the text that tells the user what was tried. Port, speed, timeout and path come from the
// request, but the boot loader's name comes from the combo box, so this has to run while the box
// still shows the requested entry.
QString Marrow_TabDlg::DescribeConnectAttempt(const CommunicationParams& params) const
{
    const QString bootLoader = QStringLiteral("the \"%1\" boot loader").arg(ui->ComboBox_BootLoader->currentText());
    switch (params.interfaceType) {
    case InterfaceKind::Serial: {
        const QString port = params.getValue(QString::fromLatin1(ParamKey::PortName), QString());
        const long baud = params.getValue(QString::fromLatin1(ParamKey::BaudRate), 0L);
        const int timeoutMs = int(params.getValue(QString::fromLatin1(ParamKey::Timeout), 0UL));
        // The I2C boot loader is looked for by trial reads on their own short
        // waits: the message says what was waited for, not the setting.
        if (params.protocol == LinkType::I2C)
            return connectattempt::serialTrialReads(
                ui->ComboBox_BootLoader->currentText(), port, baud, IIC_BLProtocol::SyncTrialReads(),
                COM2IIC_Interface::FirstByteWaitMs(IIC_BLProtocol::TrialReadTimeOutMs(timeoutMs)));
        return connectattempt::serial(ui->ComboBox_BootLoader->currentText(), port, baud, timeoutMs);
    }
    case InterfaceKind::UsbDevice:
        // Both texts go in with a single arg call, so a "%2" inside the first one is not taken for
        // a marker, as it could be with chained calls.
        return QStringLiteral("%1 on the USB device %2")
            .arg(bootLoader, QString::fromLocal8Bit(params.getValue(QString::fromLatin1(ParamKey::DevicePath),
                                                                    QByteArray())));
    case InterfaceKind::UsbAdapter:
        return QStringLiteral("%1 through the Qz ISP Bridge %2")
            .arg(bootLoader, QString::fromLatin1(params.getValue(QString::fromLatin1(ParamKey::DevicePath),
                                                                 QByteArray())));
    // Fallback for an interface index without details of its own; BuildConnectParams refuses such
    // an index.
    default:
        return bootLoader;
    }
}

// Without a link there is no line to lose, so the answer is then false. The local pointer keeps
// the chip object in place while its link is asked.
bool Marrow_TabDlg::LineLost() const
{
    const auto mcu = currentMcu();
    const InterfaceAbstract* link = CommunicationExecutor::linkOf(mcu.get());
    return link && link->LineLost();
}

// Closes the connection on the page when the line under it is gone, and returns true so that the
// caller knows the page has already been reset. When it returns false nothing was touched and the
// caller handles its result as usual.
bool Marrow_TabDlg::EndIfLineLost(const QString& message)
{
    if (!m_connected || !LineLost())
        return false;
    m_progressTimer->stop();
    // The jump asked for with a download needs the link, so the wish is dropped together with it.
    m_jumpRequested = 0;
    m_keepProgressOnDisconnect = 0;
    // m_interfaceIndex was stored when the request was built, so the wording follows the link that
    // was opened and not the present choice in the combo box.
    const QString closed = m_interfaceIndex == InterfaceKind::UsbDevice ? QString::fromLatin1(kDeviceRemoved)
                                                                        : connectattempt::portClosed();
    // The closing text appears once. A message "Verify failed" is shown with the closing text on a
    // second line; an empty message, or one that already is the closing text, gives the closing
    // text alone.
    tips(message.isEmpty() || message == closed ? closed : message + QLatin1Char('\n') + closed);
    RequestDisconnect();
    ResetToDisconnected();
    m_connected = 0;
    // The guard goes back last, when the page and m_connected already say disconnected.
    ReleaseGuard();
    return true;
}

// Returns true when the request was refused, and the caller then has to return at once. A missing
// chip is not refused here, so callers that use the chip afterwards need their own null check.
bool Marrow_TabDlg::RefuseReadProtected(const std::shared_ptr<VexaMCU>& mcu)
{
    if (!mcu || !mcu->readProtected)
        return false;
    ShowRefusedProgress();
    tips(QString::fromLatin1(kReadProtected));
    // The message asks for the protection to be removed, so the button that does it becomes
    // visible at the same moment.
    ui->Btn_RemoveProtection->show();
    return true;
}

// One button for both directions, chosen by its caption. The disconnect branch returns with the
// guard still taken; the connect branch gives it back only when no request could be built.
void Marrow_TabDlg::OnBtnConnectClicked()
{
    if (!TakeGuard()) {
        // Disconnect while a request of the page runs: the stop request ends
        // it (a wait for a busy USB device too), then the link is closed. A
        // sub-tab's job uses the link from its own thread: not closed under it.
        const auto mcu = currentMcu();
        // The last condition ignores repeated clicks: once the chip carries the stop mark, no
        // second stop and disconnect are sent. While "Connecting..." is shown the first condition
        // fails, so a click does not break off the attempt.
        if (ConnectedByButton() && g_OperationRunning && !SubTabBusy() && mcu && !mcu->stopRequested)
            RequestDisconnect();
        return;
    }
    if (!ConnectedByButton())
        ConnectTaskThread();
    else
        RequestDisconnect();
}

// Runs in the thread of its caller; it only prepares the page and hands the request to the
// service. If the parameters cannot be built, the page keeps its caption and the guard is given
// back, as no operation will report an end.
void Marrow_TabDlg::ConnectTaskThread()
{
    CommunicationParams params;
    if (BuildConnectParams(params)) {
        // The boundary belongs to the HID IAP connection that reports it.
        m_bootBoundary = 0;
        // A failure left on the bar by the connection before is over now.
        ShowIdleProgress();
        m_connectAttempt = DescribeConnectAttempt(params);
        // The page changes before the request goes out. The other way round, a quick answer could
        // be overwritten by "Connecting...".
        ShowConnecting();
        m_service->requestConnect(params);
    } else {
        ReleaseGuard();
    }
}

// Collects the request in a local record and copies it to the output only on success, so a refused
// build leaves the caller's record untouched. The interface index and link type members, and the
// global g_LinkType, are updated even when the build is refused.
bool Marrow_TabDlg::BuildConnectParams(CommunicationParams& out)
{
    m_interfaceIndex = ui->ComboBox_Interface->currentIndex();
    m_linkType = LinkTypeOf(ui->ComboBox_BootLoader->currentText(), m_linkType);
    g_LinkType = m_linkType;

    CommunicationParams params;
    params.protocol = m_linkType;
    params.interfaceType = m_interfaceIndex;
    params.filePath.clear();

    if (m_interfaceIndex == InterfaceKind::UsbDevice) {
        if (!BuildUsbParams(params))
            return false;
        out = params;
        return true;
    }
    if (m_interfaceIndex == InterfaceKind::UsbAdapter) {
        if (!BuildAdapterParams(params))
            return false;
        out = params;
        return true;
    }
    if (m_interfaceIndex != InterfaceKind::Serial)
        return false;

    // These values go into the request for whatever the serial page does not replace.
    QString portName = QStringLiteral("COM1");
    int baudRate = 115200, dataBits = 8, parity = 2, timeoutMs = 1000, downloadSize = 16;
    double stopBits = 1.0;
    m_comTab->getSerialParamsByName(portName, baudRate, dataBits, parity, stopBits, timeoutMs, downloadSize);
    m_timeoutMs = timeoutMs;
    params.setValue(QString::fromLatin1(ParamKey::PortName), portName);
    // The stored types matter: DescribeConnectAttempt asks for the speed with a long default and
    // for the timeout with an unsigned long one. Whoever changes a cast here should change the
    // reader too.
    params.setValue(QString::fromLatin1(ParamKey::BaudRate), long(baudRate));
    params.setValue(QString::fromLatin1(ParamKey::DataBits), dataBits);
    params.setValue(QString::fromLatin1(ParamKey::Parity), parity);
    params.setValue(QString::fromLatin1(ParamKey::StopBits), stopBits);
    params.setValue(QString::fromLatin1(ParamKey::Timeout), static_cast<unsigned long>(timeoutMs));
    params.setValue(QString::fromLatin1(ParamKey::DownloadSize), long(downloadSize));
    params.setValue(QString::fromLatin1(ParamKey::UploadSize), 16L);
    if (m_linkType == LinkType::I2C)
        params.setValue(QString::fromLatin1(ParamKey::SingleByteLen), m_comTab->oldIIC());
    // The settings are handed over for saving as soon as they are read, so this does not depend on
    // whether the connection succeeds.
    SaveLinkGroup(m_interfaceIndex, m_linkType, m_comTab->getSettingsList());

    // With the box unchecked none of the exchange's keys enter the request, not even
    // IfExtendConfig with a zero.
    if (m_comTab->isExtendConfigChecked()) {
        // Copies, bounded by the exchange's limit: the request never points into the page.
        const QByteArray send = m_comTab->sendData().left(COM_Tab::kMaxExchangeBytes);
        RecDataList replies;
        for (const QByteArray& reply : m_comTab->expectedReplies())
            replies << RecDataStru(reply.left(COM_Tab::kMaxExchangeBytes));
        params.setValue(QString::fromLatin1(ParamKey::IfExtendConfig), 1);
        params.setValue(QString::fromLatin1(ParamKey::SendData), send);
        // Taken from the shortened copy, so length and data agree even when the page holds more
        // bytes than the limit.
        params.setValue(QString::fromLatin1(ParamKey::SendLength), int(send.size()));
        params.setValue(QString::fromLatin1(ParamKey::ReceiveLength),
                        long(qMin(m_comTab->longestReplyLength(), COM_Tab::kMaxExchangeBytes)));
        // The lower bound comes before the cast: an entry of -1 would otherwise turn into a huge
        // unsigned wait, 4294967295 where unsigned long has 32 bits.
        params.setValue(QString::fromLatin1(ParamKey::WaitTime),
                        static_cast<unsigned long>(qMax(0, m_comTab->waitTime())));
        params.setValue(QString::fromLatin1(ParamKey::ReceiveDataList), replies);
    }
    params.setValue(QString::fromLatin1(ParamKey::BootOption), m_comTab->getBootOption());
    out = params;
    return true;
}

// Adds what is needed to open a USB device directly. DFU and DFU IAP Ex share one device list, HID
// IAP has its own, and a boot loader such as UART, which has no USB form here, ends in the final
// refusal.
bool Marrow_TabDlg::BuildUsbParams(CommunicationParams& params)
{
    const QString devicePath = QString::fromLatin1(ParamKey::DevicePath);
    if (m_linkType == LinkType::DFU || m_linkType == LinkType::DFUIapEx) {
        QByteArray path;
        bool driverOk = false;
        if (!m_usbTab->getSelectedDFU(&path, &driverOk)) {
            tips(QString::fromLatin1(kNoDevice));
            return false;
        }
        if (!driverOk) {
            // Refused, never the end of the program.
            tips(QString::fromLatin1(kDriverOutdated));
            return false;
        }
        params.setValue(devicePath, path);
        return true;
    }
    if (m_linkType == LinkType::HIDIap) {
        QByteArray path;
        if (!m_usbTab->getSelectedHID(&path)) {
            tips(QString::fromLatin1(kNoDevice));
            return false;
        }
        // A selection without a path gives nothing to open, so the build stops here.
        if (path.isEmpty())
            return false;
        // The transfer sizes follow from the device's report lengths: with reports of 64 bytes,
        // downloads use 58 and uploads 56. The lengths are read here, after the device was
        // selected.
        params.setValue(QString::fromLatin1(ParamKey::DownloadSize), int(g_HidOutputReportLength) - 6);
        params.setValue(QString::fromLatin1(ParamKey::UploadSize), int(g_HidInputReportLength) - 8);
        params.setValue(devicePath, path);
        return true;
    }
    return false;
}

// Fills the request for a link through the bridge. Sizes, voltage and speed depend on the boot
// loader; one without a case of its own gets just the adapter's entry. The build fails only when
// no adapter is selected.
bool Marrow_TabDlg::BuildAdapterParams(CommunicationParams& params)
{
    QByteArray serial;
    if (!m_adapterTab->getSelectedDevice(&serial)) {
        // The adapter page lists what it found when it was built.
        Log::error(QString::fromLatin1(kNoAdapter));
        tips(QString::fromLatin1(kNoAdapter));
        return false;
    }
    params.setValue(QString::fromLatin1(ParamKey::DevicePath), serial);
    // Values go in as ready-made variants because the readers depend on the stored type; fromValue
    // keeps an unsigned short or unsigned char from being stored as an int.
    auto set = [&params](const char* key, const QVariant& value) { params.params.insert(QString::fromLatin1(key), value); };
    switch (m_linkType) {
    case LinkType::UART: {
        quint16 voltage = 3;
        long rate = 0;
        m_adapterTab->getVoltageAndRate(&voltage, &rate, true);
        set(ParamKey::DownloadSize, 240);
        set(ParamKey::UploadSize, 240);
        set(ParamKey::IndexType, 0);
        set(ParamKey::Voltage, QVariant::fromValue<unsigned short>(voltage));
        set(ParamKey::DataBits, QVariant::fromValue<unsigned char>(1));
        set(ParamKey::StopBits, QVariant::fromValue<unsigned char>(0));
        set(ParamKey::Parity, QVariant::fromValue<unsigned char>(2));
        set(ParamKey::TEControl, 0);
        set(ParamKey::BaudRate, QVariant::fromValue<long>(rate));
        break;
    }
    case LinkType::I2C: {
        // Each entry has its own fallback. A map holding only "clock" with 400000 gives that
        // clock, voltage 3 and slave address 0x38.
        const QVariantMap map = m_adapterTab->getConfigMap();
        set(ParamKey::DownloadSize, 16);
        set(ParamKey::UploadSize, 16);
        set(ParamKey::IndexType, 0);
        set(ParamKey::Voltage, QVariant::fromValue<unsigned short>(
                                   map.contains(QStringLiteral("voltage")) ? map.value(QStringLiteral("voltage")).toUInt() : 3));
        set(ParamKey::Clock, QVariant::fromValue<long>(
                                 map.contains(QStringLiteral("clock")) ? long(map.value(QStringLiteral("clock")).toLongLong()) : 0L));
        set(ParamKey::SlaveAddress,
            map.contains(QStringLiteral("slaveAddress")) ? map.value(QStringLiteral("slaveAddress")).toInt() : 0x38);
        break;
    }
    case LinkType::CAN: {
        long rate = 0;
        m_adapterTab->getBaudRate(&rate);
        set(ParamKey::BaudRate, QVariant::fromValue<long>(rate));
        set(ParamKey::ResetSpeed, 1);
        break;
    }
    case LinkType::LIN: {
        long rate = 0;
        m_adapterTab->getBaudRate(&rate);
        set(ParamKey::DownloadSize, 240);
        set(ParamKey::UploadSize, 240);
        set(ParamKey::BaudRate, QVariant::fromValue<long>(rate));
        set(ParamKey::ResetSpeed, 1);
        break;
    }
    case LinkType::SPI: {
        int timeoutMs = 0;
        // Zero or a negative value counts as not set: 250 stays 250, while 0 becomes 1000.
        m_adapterTab->getTimeout(&timeoutMs);
        set(ParamKey::AdapterTimeOut, timeoutMs > 0 ? timeoutMs : 1000);
        break;
    }
    default:
        break;
    }
    SaveLinkGroup(m_interfaceIndex, m_linkType, m_adapterTab->getParamList());
    return true;
}

// Handles the removal and the return of a USB device. A removal under an open link closes it and
// leaves a note in m_reconnectPending; an arrival without that note is ignored, so plugging in
// some device does not start a connection.
void Marrow_TabDlg::USBDeviceChanged(quint8 arrived)
{
    const auto mcu = currentMcu();
    if (!arrived) {
        // The device went away under an open link: close it; the disconnect's
        // completion shows the page disconnected.
        if (mcu && mcu->linkOpened) {
            m_service->requestDisconnect();
            m_reconnectPending = 1;
            tips(QString::fromLatin1(kDeviceRemoved));
        }
        return;
    }
    if (!m_reconnectPending)
        return;
    // The note is cleared before the chip is checked, so one removal leads to at most one
    // automatic attempt.
    m_reconnectPending = 0;
    if (mcu && mcu->params.series != 0)
        ConnectTaskThread();
}

// The order matters: the sub-tabs are told first, then the running operation is asked to stop, and
// only then is the link to be closed. These are requests, so the link may still be open on return,
// and the guard is not touched.
void Marrow_TabDlg::RequestDisconnect()
{
    SetSubTabsConnected(0);
    m_service->requestStop();
    m_service->requestDisconnect();
}

void Marrow_TabDlg::OnBtnEditOptionBytesClicked()
{
    if (!ConnectedByButton()) {
        tips(QString::fromLatin1(kConnectFirst));
        return;
    }
    if (RefuseReadProtected(currentMcu()))
        return;
    // Taken after the checks, so the refusals above have nothing to give back. From here on the
    // guard stays taken beyond the end of this method.
    if (!TakeGuard())
        return;
    EditOPBTaskThread();
}

void Marrow_TabDlg::EditOPBTaskThread()
{
    CommunicationParams params;
    params.setValue(QString::fromLatin1(ParamKey::DialogName), QString::fromLatin1(ParamValue::DialogMain));
    m_service->requestGetOptionBytes(params);
}

void Marrow_TabDlg::OnBtnEditOTPBytesClicked()
{
    if (!ConnectedByButton()) {
        tips(QString::fromLatin1(kConnectFirst));
        return;
    }
    const auto mcu = currentMcu();
    // Missing register information is treated like a chip without OTP, because nothing then shows
    // that the region exists.
    if (!mcu || !mcu->registerInfo || !mcu->registerInfo->hasRegionType(2)) {
        tips(QStringLiteral("There is no OTP module in this series!"));
        return;
    }
    if (mcu->otpWriteProtected) {
        tips(QStringLiteral("The OTP area is write protected by the option bytes."));
        return;
    }
    if (!TakeGuard())
        return;
    ui->progressBar->show();
    SetProgressChunk(false);
    ui->progressBar->setRange(0, 0); // busy indicator
    ui->Label_TimeCost->setText(QStringLiteral("00:00:00"));
    // Cleared before the request, so an error left by an earlier operation is not taken for one of
    // this read.
    mcu->errorFlag = 0;
    m_service->requestGetOTP();
    // The timer fires from the event loop, which runs again only after this handler returns. The
    // start time set on the next line is therefore valid at the first tick.
    m_progressTimer->start();
    m_startTime = QDateTime::currentDateTimeUtc();
}

void Marrow_TabDlg::EditOTPTaskThread()
{
    m_service->requestGetOTP();
}

void Marrow_TabDlg::OnBtnRemoveProtectionClicked()
{
    // Asked before the question, to spare the user a confirmation that would lead nowhere.
    if (isRunning())
        return;
    // Lifting read protection makes the chip erase its whole flash: never without a word.
    if (!UiPrompts::question(this, UiPrompts::tipsTitle(),
                             QStringLiteral("Removing the read protection erases the whole flash of the chip: "
                                            "its program and data are lost. Remove the protection?")))
        return;
    // The guard is not held while the question is open, so an operation may have begun in the
    // meantime; this is the test that counts.
    if (!TakeGuard())
        return;
    m_service->requestRemoveProtection();
}

void Marrow_TabDlg::RemoveProtectionTaskThread()
{
    m_service->requestRemoveProtection();
}

void Marrow_TabDlg::MCUPartNoChanged(int index)
{
    // Qt reports index -1 when a combo box is emptied, and filling the list while disconnected
    // also changes the index. Neither is a choice by the user.
    if (!m_connected || index < 0 || index >= m_partList.size())
        return;
    if (SubTabBusy()) {
        // A sub-tab's transfer runs on the chip outside the worker thread: a
        // part-number change would reach the chip beside it.
        SelectChipPartNumber();
        tips(subtab::busyText());
        return;
    }
    MCUPartNoChangedTaskThread(m_partList.at(index));
}

void Marrow_TabDlg::MCUPartNoChangedTaskThread(QString partNo)
{
    CommunicationParams params;
    // The round trip through Latin-1 limits the part number to characters of that set; others may
    // be replaced or dropped.
    params.setValue(QString::fromLatin1(ParamKey::MCUPartNo), QString::fromLatin1(partNo.toLatin1()));
    m_service->requestMCUPartNoChanged(params);
}

void Marrow_TabDlg::OnBtnLeaveIAPClicked()
{
    // Compares with "Connect", so a click during "Connecting..." passes this test and is stopped
    // by the guard, which the attempt holds.
    if (ui->Btn_Connect->text() == QLatin1String("Connect")) {
        tips(QStringLiteral("Please Connect first."));
        return;
    }
    // The jump talks to the chip from this thread: never while an operation
    // runs on the worker.
    if (!TakeGuard())
        return;
    // The address of the last download is the fallback: ReadStartAddress writes its result only
    // when the field is valid. A field with "0x08004000" jumps there, an empty one jumps to
    // m_downloadAddress.
    quint32 address = m_downloadAddress;
    ReadStartAddress(&address);
    if (const auto mcu = currentMcu())
        mcu->Qz_BL_JumpToRun(address);
    // The guard covers the direct talk to the chip only; the disconnect that follows is a request
    // to the service.
    ReleaseGuard();
    RequestDisconnect();
    ShowLeftBootLoader();
}

void Marrow_TabDlg::OnBtnResetClicked()
{
    // The reset talks to the chip from this thread: never while an operation
    // runs on the worker.
    if (!TakeGuard())
        return;
    if (const auto mcu = currentMcu()) {
        // Without a chip or a protocol there is nothing to reset, and the click just gives the
        // guard back.
        if (mcu->blProtocol)
            mcu->blProtocol->BL_Reset();
    }
    ReleaseGuard();
}
