/*
 * Runs a four-step test of a chip's boot loader over a serial port and logs each step with its
 * result. A click on Check asks for consent, then connectDevice opens the port, identifies the
 * chip, swaps in a family object where one is listed and probes read protection. runCheck then
 * gets the command list, erases, writes and reads back, stopping at the first failure because the
 * later steps build on the earlier ones. The steps share m_chip, which is built anew for a run and
 * dropped at its end, and the global traffic records, from which the log takes the bytes
 * exchanged.
 */
#include "ui/CMDCheck_TabDlg.h"
#include "ui/SubTabTexts.h"
#include "ui/ConnectAttempt.h"

#include "chip/FlashPageMap.h"
#include "chip/VexaMCU.h"
#include "chip/families/VexaMCU_Alvar.h"
#include "chip/families/VexaMCU_Corvid.h"
#include "chip/families/VexaMCU_Zephyr.h"
#include "chip/families/VexaMCU_Dunmore.h"
#include "chip/families/VexaMCU_Fennel.h"
#include "link/COMInterface.h"
#include "link/InterfaceAbstract.h"
#include "operations/COMExecutor.h"
#include "operations/HexFile.h"
#include "operations/CommunicationExecutor.h"
#include "operations/OperationCodes.h"
#include "operations/StatusGlobals.h"
#include "platform/Sleep.h"
#include "protocol/FuntionProtocolAbstract.h"
#include "protocol/ProtocolGlobals.h"
#include "regmodel/RegisterInfo.h"
#include "ui/COM_Tab.h"
#include "ui/PartList.h"
#include "ui/UiPrompts.h"

#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTextEdit>
#include <QTextStream>
#include <QVBoxLayout>
#include <QFileInfo>
#include <algorithm>
#include <cstring>
#include <vector>

namespace {

const QString kSuccess = QStringLiteral("Success!");
const QString kFail = QStringLiteral("***Fail***");
const QString kSeparator = QString(97, QLatin1Char('-'));

using ChipMaker = std::unique_ptr<VexaMCU> (*)();
// Each instance of this template is a plain function, so the family table can hold pointers to
// makers of different types behind one signature.
template <typename T>
std::unique_ptr<VexaMCU> makeChip()
{
    return std::make_unique<T>();
}

// The page's own family table, shorter than the executors': only these series
// get their family object before the option-byte description is read; a row
// whose family is not built yet keeps the plain chip.
struct FamilyRow {
    int series;
    ChipMaker make;
};
// Looked up by createFamilyChip with the series number found during identification. A series
// without a row is no error; the run goes on with the plain VexaMCU.
const FamilyRow kFamilies[] = {
    {7, makeChip<VexaMCU_Dunmore>},
    {21, makeChip<VexaMCU_Alvar>},
    {22, makeChip<VexaMCU_Fennel>},
    {24, makeChip<VexaMCU_Zephyr>},
    {25, makeChip<VexaMCU_Corvid>},
};

} // namespace

// buildForm has to come first, since the lines after it use the widgets it creates.
// connectSlotsByName has to come after the children exist, because it searches them by object
// name.
CMDCheck_TabDlg::CMDCheck_TabDlg(QWidget* parent) : QWidget(parent)
{
    buildForm();
    m_comTab = new COM_Tab(this);
    m_tabConfig->insertTab(0, m_comTab, QStringLiteral("COM"));
    m_comTab->setOldIICVisible(false);
    m_tabConfig->setCurrentIndex(0);
    m_btnUnProtect->hide();

    m_partList = chipPartNumbers();
    m_partBox->addItems(m_partList);
    m_partBox->setCurrentIndex(-1);
    m_partBox->show();
    m_progressBox->addItems({QStringLiteral("Init"), QStringLiteral("Erase"), QStringLiteral("Write"),
                             QStringLiteral("Read")});
    m_progressBox->setCurrentIndex(-1);

    m_chip = std::make_unique<VexaMCU>();
    // The pattern contains no 0xFF byte, so the trimming of trailing 0xFF in the write check
    // leaves it at full length.
    m_testData = QByteArray(kTestLength, char(0x0F));
    m_testAddress = kTestAddress;
    m_gBoxDeviceInfo->setEnabled(false);
    m_gBoxCMD->setEnabled(false);
    m_btnConnect->setText(QStringLiteral("Check"));
    // Qt joins a child's signal to a slot named on_<object name>_<signal>: the clicked signal of
    // "btnConnect" reaches on_btnConnect_clicked. This is the only wiring the buttons get here, so
    // renaming an object without its slot leaves a dead button and no build error.
    QMetaObject::connectSlotsByName(this);
}

CMDCheck_TabDlg::~CMDCheck_TabDlg()
{
    if (m_chip) {
        if (InterfaceAbstract* link = CommunicationExecutor::linkOf(m_chip.get()))
            link->Close();
    }
    // The link page (a child) stops its port watcher in its own destructor.
}

// Creates the widgets and layouts only; it fills in no data and connects nothing. The object names
// matter beyond styling, as the constructor relies on them to connect the buttons. Widgets that
// later code needs are kept in members, the others are locals owned by their Qt parent.
void CMDCheck_TabDlg::buildForm()
{
    resize(962, 699);
    auto* top = new QVBoxLayout(this);

    auto* gBoxConfig = new QGroupBox(QStringLiteral("Configuration"), this);
    gBoxConfig->setObjectName(QStringLiteral("gBoxConfig"));
    auto* configLayout = new QVBoxLayout(gBoxConfig);
    m_tabConfig = new QTabWidget(gBoxConfig);
    m_tabConfig->setObjectName(QStringLiteral("TabConfig"));
    configLayout->addWidget(m_tabConfig);
    auto* configButtons = new QHBoxLayout;
    m_btnConnect = new QPushButton(QStringLiteral("Check"), gBoxConfig);
    m_btnConnect->setObjectName(QStringLiteral("btnConnect"));
    m_btnUnProtect = new QPushButton(QStringLiteral("UnProtect"), gBoxConfig);
    m_btnUnProtect->setObjectName(QStringLiteral("btnUnProtect"));
    for (QPushButton* b : {m_btnConnect, m_btnUnProtect}) {
        QFont f = b->font();
        f.setBold(true);
        b->setFont(f);
        configButtons->addWidget(b);
    }
    configLayout->addLayout(configButtons);

    m_gBoxDeviceInfo = new QGroupBox(QStringLiteral("Device Information"), this);
    m_gBoxDeviceInfo->setObjectName(QStringLiteral("gBoxDeviceInfo"));
    auto* info = new QGridLayout(m_gBoxDeviceInfo);
    m_partBox = new QComboBox(m_gBoxDeviceInfo);
    m_partBox->setObjectName(QStringLiteral("cBox_MCUPartNo"));
    m_flashSize = new QLabel(m_gBoxDeviceInfo);
    m_flashSize->setObjectName(QStringLiteral("lbFlashSize"));
    m_sramSize = new QLabel(m_gBoxDeviceInfo);
    m_sramSize->setObjectName(QStringLiteral("lbSRAMSize"));
    info->addWidget(new QLabel(QStringLiteral("Part Number"), m_gBoxDeviceInfo), 0, 0);
    info->addWidget(m_partBox, 0, 1);
    info->addWidget(new QLabel(QStringLiteral("Flash Size"), m_gBoxDeviceInfo), 1, 0);
    info->addWidget(m_flashSize, 1, 1);
    info->addWidget(new QLabel(QStringLiteral("SRAM Size"), m_gBoxDeviceInfo), 2, 0);
    info->addWidget(m_sramSize, 2, 1);

    m_gBoxCMD = new QGroupBox(QStringLiteral("Commands Check"), this);
    m_gBoxCMD->setObjectName(QStringLiteral("gBoxCMD"));
    auto* cmd = new QHBoxLayout(m_gBoxCMD);
    m_progressBox = new QComboBox(m_gBoxCMD);
    m_progressBox->setObjectName(QStringLiteral("cboxProgress"));
    // A local is enough for this button: its parent owns it, and its slot is found through the
    // object name.
    auto* btnCheck = new QPushButton(QStringLiteral("Check CMD"), m_gBoxCMD);
    btnCheck->setObjectName(QStringLiteral("btnCheck"));
    auto* btnCheckAll = new QPushButton(QStringLiteral("Check the download process"), m_gBoxCMD);
    btnCheckAll->setObjectName(QStringLiteral("btnCheckAll"));
    cmd->addWidget(m_progressBox);
    cmd->addWidget(btnCheck);
    cmd->addWidget(btnCheckAll);

    auto* gBoxInfo = new QGroupBox(QStringLiteral("Information"), this);
    gBoxInfo->setObjectName(QStringLiteral("gBoxInfo"));
    auto* infoLayout = new QVBoxLayout(gBoxInfo);
    m_textEdit = new QTextEdit(gBoxInfo);
    m_textEdit->setObjectName(QStringLiteral("textEdit"));
    infoLayout->addWidget(m_textEdit);
    auto* infoButtons = new QHBoxLayout;
    auto* btnClear = new QPushButton(QStringLiteral("Clear"), gBoxInfo);
    btnClear->setObjectName(QStringLiteral("btnClear"));
    auto* btnOutput = new QPushButton(QStringLiteral("OutPut"), gBoxInfo);
    btnOutput->setObjectName(QStringLiteral("btnOutput"));
    for (QPushButton* b : {btnCheck, btnCheckAll, btnClear, btnOutput}) {
        QFont f = b->font();
        f.setBold(true);
        b->setFont(f);
    }
    infoButtons->addStretch();
    infoButtons->addWidget(btnClear);
    infoButtons->addWidget(btnOutput);
    infoLayout->addLayout(infoButtons);

    // The stretch factors give the configuration box two thirds of the spare width and the column
    // with device information and commands one third. The log below takes the spare height.
    auto* upper = new QHBoxLayout;
    upper->addWidget(gBoxConfig, 2);
    auto* right = new QVBoxLayout;
    right->addWidget(m_gBoxDeviceInfo);
    right->addWidget(m_gBoxCMD);
    upper->addLayout(right, 1);
    top->addLayout(upper);
    top->addWidget(gBoxInfo, 1);

    for (QGroupBox* g : {gBoxConfig, m_gBoxDeviceInfo, m_gBoxCMD, gBoxInfo})
        g->setStyleSheet(QString::fromLatin1(subtab::kGroupStyle));
}

// ---------------------------------------------------------------------------
// Log

QString CMDCheck_TabDlg::logText() const
{
    return m_textEdit->toPlainText();
}

void CMDCheck_TabDlg::appendLine(const QString& text)
{
    m_textEdit->append(text);
}

void CMDCheck_TabDlg::appendWithSeparator(const QString& text)
{
    m_textEdit->append(text);
    m_textEdit->append(kSeparator);
}

void CMDCheck_TabDlg::appendResult(const QString& text, const QString& result)
{
    m_textEdit->append(text);
    m_textEdit->append(result);
    m_textEdit->append(kSeparator);
}

// Turns the records taken from the global list into log text, starting a new line only when the
// direction changes. The first byte of a record is the direction, 0 for sent and anything else for
// received; the rest is data. Records {0, 7F}, {0, 01} and {1, 79} become "Se: 7F 01", a line
// break and "Re: 79".
QString CMDCheck_TabDlg::formatTraffic()
{
    QString out;
    int previous = -1;
    for (const TrafficRecord& record : g_TrafficRecords.takeAll()) {
        // An empty record has no direction byte, so reading record[0] below would run past its
        // end.
        if (record.empty())
            continue;
        const int direction = record[0] == 0 ? 0 : 1;
        if (direction != previous) {
            if (previous != -1)
                out += QStringLiteral("\r\n");
            out += direction == 0 ? QStringLiteral("Se:") : QStringLiteral("Re:");
            previous = direction;
        }
        for (size_t i = 1; i < record.size(); ++i)
            out += QStringLiteral(" %1").arg(uint(record[i]), 2, 16, QLatin1Char('0')).toUpper();
    }
    return out;
}

QString CMDCheck_TabDlg::portName(const QString& port)
{
    // Short names line up with the two-digit ones, as "COM3 " beside "COM12".
    return port.size() < 5 ? port + QLatin1Char(' ') : port;
}

// Any value other than 0 and 1 counts as even, including the default of 2 that connectDevice
// starts from. The names all have four characters, which keeps the settings line aligned.
QString CMDCheck_TabDlg::parityName(int parity)
{
    if (parity == 0)
        return QStringLiteral("NONE");
    if (parity == 1)
        return QStringLiteral("ODD ");
    return QStringLiteral("EVEN");
}

QString CMDCheck_TabDlg::settingsLine(const QString& port, int parity, int baudRate, int dataBits, double stopBits,
                                      int downloadSize, int timeoutMs)
{
    // Each arg call fills the lowest-numbered marker still left, so the calls must keep the order
    // of the markers. Stop bits go through QString::number, which prints 1.0 as "1" and 1.5 as
    // "1.5".
    return QStringLiteral("PortName: %1   Parity: %2        BaudRate: %3    DataBits: %4\r\n"
                          "StopBits: %5       DownloadSize: %6   Timeout: %7ms")
        .arg(portName(port), parityName(parity))
        .arg(baudRate)
        .arg(dataBits)
        .arg(QString::number(stopBits))
        .arg(downloadSize)
        .arg(timeoutMs);
}

// ---------------------------------------------------------------------------
// The run

void CMDCheck_TabDlg::on_btnConnect_clicked()
{
    // The erase and write checks overwrite the first kilobyte of flash.
    if (!UiPrompts::question(this, UiPrompts::tipsTitle(),
                             QStringLiteral("The check erases and writes %1 bytes of flash at 0x%2.\n"
                                            "Whatever the chip holds there is lost. Continue?")
                                 .arg(kTestLength)
                                 .arg(m_testAddress, 8, 16, QLatin1Char('0'))))
        return;

    // Old records are dropped before recording starts, so the first traffic shown in the log
    // belongs to this run. Recording is switched off again on both ways out below.
    g_TrafficRecords.clear();
    g_RecordTraffic = 1;
    // A result of 1 also covers a read-protected chip. The user has been told by then that the
    // checks will fail, and they are still run.
    if (connectDevice() == 1) {
        m_tabConfig->setEnabled(false);
        m_connected = 1;
        appendResult(QStringLiteral("[*chip connection]"), kSuccess);
        // The order is fixed: the write needs erased flash, and the read check compares with what
        // the write check stored. The first failure therefore ends the run.
        for (int n = 1; n <= 4; ++n) {
            if (!runCheck(n))
                break;
        }
        closeAndDropChip();
        m_tabConfig->setEnabled(true);
        clearDeviceInfo();
        m_connected = 0;
        g_RecordTraffic = 0;
        appendResult(QStringLiteral("[close the serial port]"), kSuccess);
        return;
    }
    // connectDevice drops the chip itself on some failures and leaves it open on others.
    // closeAndDropChip copes with both, so this path need not know which one happened.
    closeAndDropChip();
    clearDeviceInfo();
    m_connected = 0;
    g_RecordTraffic = 0;
    appendResult(QStringLiteral("[*chip connection]"), kFail);
}

// Leaves m_chip null, so a caller must return or build a new chip before using it again. A second
// call does nothing, since both the pointer and the linkOpened flag are tested.
void CMDCheck_TabDlg::closeAndDropChip()
{
    if (m_chip && m_chip->linkOpened) {
        if (InterfaceAbstract* link = CommunicationExecutor::linkOf(m_chip.get()))
            link->Close();
        m_chip->linkOpened = 0;
    }
    m_chip.reset();
}

// Returns true when it has shown the message about the lost port, so that callers can leave out
// their own, which would blame the chip or its settings. It finds the link through m_chip and must
// therefore run before closeAndDropChip; without a chip or a link it returns false.
bool CMDCheck_TabDlg::tellIfLineLost()
{
    // A port that went away is the cause, not the chip or its settings.
    const InterfaceAbstract* link = m_chip ? CommunicationExecutor::linkOf(m_chip.get()) : nullptr;
    if (!link || !link->LineLost())
        return false;
    UiPrompts::tips(this, connectattempt::portClosed());
    return true;
}

void CMDCheck_TabDlg::clearDeviceInfo()
{
    m_partBox->setCurrentIndex(-1);
    m_flashSize->clear();
    m_sramSize->clear();
}

// Needs a chip whose protocol has been created, because the link is found through it. linkOpened
// is set only after Open has succeeded, and closeAndDropChip relies on that flag to decide whether
// there is a port to close.
int CMDCheck_TabDlg::openLink(const QString& port, int baudRate, int dataBits, int parity, double stopBits,
                              int timeoutMs)
{
    InterfaceAbstract* link = CommunicationExecutor::linkOf(m_chip.get());
    if (!link)
        return 0;
    link->SetSerialParams(port, baudRate, dataBits, parity, float(stopBits), timeoutMs);
    if (!link->Open())
        return 0;
    m_chip->linkOpened = 1;
    return 1;
}

// Returns 1 when the checks may run and 0 on failure, with the reason already shown or logged. The
// chip starts as a plain VexaMCU, since its series is unknown until it has answered, and may be
// replaced by a family object halfway through. Some failure paths leave the port open for
// on_btnConnect_clicked to close.
int CMDCheck_TabDlg::connectDevice()
{
    m_chip = std::make_unique<VexaMCU>();
    m_chip->CreateProtocol(LinkType::UART, 0);
    m_chip->Qz_BL_SetPacketSize(LinkType::UART);

    QString port;
    int baudRate = 0, dataBits = 8, parity = 2, timeoutMs = 1000, downloadSize = 0;
    double stopBits = 1.0;
    m_comTab->getSerialParamsByName(port, baudRate, dataBits, parity, stopBits, timeoutMs, downloadSize);
    // The size chosen on the COM page is replaced by the page's fixed one, which then goes to the
    // protocol and into the settings line alike.
    downloadSize = kDownloadSize;
    if (m_chip->blProtocol) {
        m_chip->blProtocol->SetDownloadSize(downloadSize);
        m_chip->blProtocol->SetUploadSize(downloadSize);
    }
    const QString settings = settingsLine(port, parity, baudRate, dataBits, stopBits, downloadSize, timeoutMs);

    if (!openLink(port, baudRate, dataBits, parity, stopBits, timeoutMs)) {
        QString cause;
        // The error code is read before closeAndDropChip, because the link is reached through the
        // chip that call destroys.
        if (auto* com = dynamic_cast<COMInterface*>(CommunicationExecutor::linkOf(m_chip.get())))
            if (com->lastError() != 0)
                cause = QString::fromLocal8Bit(std::strerror(com->lastError()));
        UiPrompts::tips(this, QStringLiteral("Connect Failed, Please check your interface"));
        closeAndDropChip();
        appendLine(QStringLiteral("[serial port initialization]"));
        appendWithSeparator(cause.isEmpty() ? settings : settings + QStringLiteral("\r\n") + cause);
        return 0;
    }
    Sleep::pause(500);

    if (m_comTab->isExtendConfigChecked() && !extendConfiguration()) {
        tellIfLineLost();
        appendTraffic(kFail);
        closeAndDropChip();
        return 0;
    }

    COMExecutor::applyBootOption(dynamic_cast<COMInterface*>(CommunicationExecutor::linkOf(m_chip.get())), m_comTab->getBootOption());

    appendLine(QStringLiteral("[bootloader initialization]"));
    // Connect reports success as 0, the reverse of InitByMcuId and of this page's own helpers,
    // where 0 means failure.
    if (m_chip->Connect() != 0) {
        if (!tellIfLineLost())
            UiPrompts::tips(this,
                            QStringLiteral("No response from device, please check your device config and connect again\n")
                                + connectattempt::noAnswerLine(
                                    connectattempt::serial(QStringLiteral("UART"), port, baudRate, timeoutMs)));
        closeAndDropChip();
        // The traffic list is global, so the failed exchange can still be logged after the chip is
        // gone.
        appendTraffic(kFail);
        return 0;
    }
    appendTraffic(kSuccess);

    appendLine(QStringLiteral("[*chip initialization]"));
    if (!m_chip->InitByMcuId()) {
        if (!tellIfLineLost())
            UiPrompts::tips(this, CommunicationExecutor::unidentifiedChipText("The device is not supported!"));
        appendWithSeparator(kFail);
        return 0;
    }
    // This call may replace m_chip with another object on a newly opened port. A pointer to the
    // old chip, its params or its link must not be kept across it.
    if (!createFamilyChip(m_chip->params.series)) {
        appendWithSeparator(kFail);
        return 0;
    }
    // A part that is not in the list gives -1, which leaves the box without a selection; the run
    // continues all the same.
    const int index = m_partList.indexOf(m_chip->params.partNo);
    m_partBox->setCurrentIndex(index);
    m_flashSize->setText(QStringLiteral("%1 KB").arg(m_chip->params.flashSizeKB));
    m_sramSize->setText(QStringLiteral("%1 KB").arg(m_chip->params.sramSizeKB));

    if (!m_chip->registerInfo || !m_chip->registerInfo->loadXml()) {
        appendWithSeparator(QStringLiteral("***Parse OptionBytes XML failed***"));
        appendWithSeparator(kFail);
        return 0;
    }
    appendWithSeparator(kSuccess);

    appendLine(QStringLiteral("[*judgment read protection]"));
    // There are three outcomes: a line fault, not protected (0) and protected. The line fault is
    // tested first so that it is not taken for a statement about the chip.
    const int protection = m_chip->Qz_BL_CheckReadProtection();
    if (protection == VexaMCU::kProbeLineFault) {
        // The line failed, not the chip: nothing is said of its protection.
        UiPrompts::tips(this, QStringLiteral("The read-protection check got %1: the line failed, "
                                             "the chip's protection is unknown.")
                                  .arg(m_chip->readProbeFault));
        appendWithSeparator(formatTraffic());
        appendWithSeparator(kFail);
        return 0;
    }
    if (protection != 0) {
        UiPrompts::tips(this, QStringLiteral("Device is read protected, Please remove protection first!\n"
                                             "The erase, write and read checks will fail on a protected chip."));
        appendWithSeparator(formatTraffic());
        // Protection does not end the run. The page layout, the page protection and the closing
        // settings line are skipped, and runCheck shows how the chip responds.
        return 1;
    }
    appendTraffic(kSuccess);

    // The page has not read the option bytes: the layout sees an empty image.
    if (m_chip->pageMap)
        m_chip->pageMap->LoadFlashXml(m_chip->params, OPBMap());
    m_chip->Qz_BL_UpdatePageProtection();
    if (InterfaceAbstract* link = CommunicationExecutor::linkOf(m_chip.get()))
        link->SetTimeOut(timeoutMs);

    appendLine(QStringLiteral("[*serial port initialization]"));
    appendResult(settings, kSuccess);
    return 1;
}

// Sends the user's own bytes before the boot loader is contacted and compares the reply with the
// one expected on the COM page. Returns 1 only on a match, after the wait the user asked for; on 0
// the caller logs the traffic and gives up the connection.
int CMDCheck_TabDlg::extendConfiguration()
{
    appendLine(QStringLiteral("[extend config]"));
    std::vector<unsigned char> send(size_t(COM_Tab::kMaxExchangeBytes), 0);
    int sendCount = 0, longest = 0, waitMs = 0;
    m_comTab->getExtendConfig(send.data(), int(send.size()), sendCount, longest, waitMs);
    // Never ask for more than the reply buffer holds.
    longest = std::clamp(longest, 0, COM_Tab::kMaxExchangeBytes);
    std::vector<unsigned char> reply(size_t(COM_Tab::kMaxExchangeBytes), 0);
    int got = longest;
    const int rc = m_chip->Qz_BL_SendRawCommand(send.data(), sendCount, reply.data(), &got);
    // For this call 0 means failure, unlike Connect. matchReply is still called, with a length of
    // 0, before the step is given up.
    if (rc == 0) {
        m_comTab->matchReply(reply.data(), 0);
        return 0;
    }
    if (!m_comTab->matchReply(reply.data(), longest))
        return 0;
    // The wait is held between 0 and 600000 ms: 900000 becomes ten minutes and a negative number
    // no wait at all.
    Sleep::pause(std::clamp(waitMs, 0, 600000));
    appendTraffic(kSuccess);
    return 1;
}

// Returns 1 when the series has no row, keeping the open plain chip, and otherwise the result of
// reopening with the family object. Series 7 gets a VexaMCU_Dunmore, while series 9 changes
// nothing. The series is passed by value, because the params it comes from are destroyed with the
// old chip.
int CMDCheck_TabDlg::createFamilyChip(int series)
{
    const auto row = std::find_if(std::begin(kFamilies), std::end(kFamilies),
                                  [series](const FamilyRow& r) { return r.series == series; });
    if (row == std::end(kFamilies))
        return 1;
    // The old link must release the port before the new chip opens the same one.
    closeAndDropChip();
    m_chip = row->make();
    return reopenWithFamilyChip();
}

// Repeats the set-up of connectDevice for the new object, whose protocol, sizes and params start
// out empty of what the first one learned. The extended configuration, the boot option and Connect
// are not repeated; the chip goes straight on to identification. If that fails the port stays
// open, and the click handler closes it.
int CMDCheck_TabDlg::reopenWithFamilyChip()
{
    m_chip->CreateProtocol(LinkType::UART, 0);
    m_chip->Qz_BL_SetPacketSize(LinkType::UART);
    QString port;
    int baudRate = 0, dataBits = 8, parity = 2, timeoutMs = 1000, downloadSize = 0;
    double stopBits = 1.0;
    m_comTab->getSerialParamsByName(port, baudRate, dataBits, parity, stopBits, timeoutMs, downloadSize);
    // Same transfer size as the first connect, so the settings line holds.
    if (m_chip->blProtocol) {
        m_chip->blProtocol->SetDownloadSize(kDownloadSize);
        m_chip->blProtocol->SetUploadSize(kDownloadSize);
    }
    if (!openLink(port, baudRate, dataBits, parity, stopBits, timeoutMs)) {
        UiPrompts::tips(this, QStringLiteral("Connect Failed, Please check your interface"));
        closeAndDropChip();
        return 0;
    }
    if (m_chip->InitByMcuId())
        return 1;
    if (!tellIfLineLost())
        UiPrompts::tips(this, CommunicationExecutor::unidentifiedChipText(Msg::ChooseDevice));
    appendWithSeparator(formatTraffic());
    return 0;
}

// Runs check n, from 1 to 4, and returns 1 on success. An empty title at index 0 lets n index the
// table directly, and the range test below guards that access.
int CMDCheck_TabDlg::runCheck(int n)
{
    static const char* const titles[] = {"", "[check get command]", "[check erase data command]",
                                         "[check write data command]", "[check read data command]"};
    if (n < 1 || n > 4 || !m_chip)
        return 0;
    appendLine(QString::fromLatin1(titles[n]));
    int ok = 0;
    switch (n) {
    case 1:
        ok = m_chip->ReadCommandList();
        break;
    case 2:
        ok = m_chip->Qz_BL_EraseRange(m_testAddress, uint32_t(kTestLength));
        if (ok)
            Sleep::pause(100);
        break;
    case 3: {
        int length = kTestLength;
        // Stay inside the flash when its end is known.
        const uint32_t end = m_chip->params.flashEnd;
        // flashEnd is the last valid address, not the one after it, hence the + 1. With a test
        // address of 0x08000000 and an end of 0x080001FF, 512 bytes remain, and a longer test is
        // cut to that.
        if (m_chip->params.flashSizeKB > 0 && end >= m_testAddress && end - m_testAddress + 1 < uint32_t(length))
            length = int(end - m_testAddress + 1);
        const auto* data = reinterpret_cast<const uint8_t*>(m_testData.constData());
        // Erased flash already reads 0xFF, so trailing 0xFF bytes need no writing: data ending in
        // 0F FF FF would lose its last two bytes.
        while (length > 0 && data[length - 1] == 0xFF)
            --length;
        // Kept for check 4, which must compare only the bytes that were written, not the full
        // pattern. That check is valid only after this one in the same run.
        m_writtenLength = length;
        ok = m_chip->Qz_BL_Download(data, length, m_testAddress, 1);
        break;
    }
    case 4:
        ok = m_chip->Qz_BL_VerifyData(reinterpret_cast<const uint8_t*>(m_testData.constData()),
                                      uint32_t(m_writtenLength), m_testAddress);
        break;
    }
    // Asked before the result is logged and while m_chip still exists, so that a port lost during
    // the check is named as the cause.
    if (!ok)
        tellIfLineLost();
    appendTraffic(ok ? kSuccess : kFail);
    if (!ok)
        g_OperationRunning = 0;
    return ok ? 1 : 0;
}

void CMDCheck_TabDlg::on_btnClear_clicked()
{
    m_textEdit->clear();
}

void CMDCheck_TabDlg::on_btnOutput_clicked()
{
    QString path =
        UiPrompts::saveFileName(this, QStringLiteral("Save txt"), QString(), QStringLiteral("txt (*.txt)"));
    if (path.isEmpty())
        return;
    // A new name typed without a suffix gets the one the filter names; an
    // existing file (a device, a pipe) is taken as chosen.
    const QFileInfo chosen(path);
    // "log" becomes "log.txt", while "log.dat" stays as typed. The symbolic-link test is needed
    // because exists() follows links and is false for one whose target is missing.
    if (chosen.suffix().isEmpty() && !chosen.exists() && !chosen.isSymLink())
        path += QStringLiteral(".txt");
    // Written aside and moved into place, so a failed export keeps the old file.
    QString why;
    if (!writeUserFile(path, m_textEdit->toPlainText().toUtf8(), &why)) {
        UiPrompts::tips(this, QStringLiteral("File export failed!\n%1").arg(why));
        return;
    }
    UiPrompts::tips(this, QStringLiteral("File exported successfully!"));
}

// The "Commands Check" group stays disabled; its buttons have nothing to do.
void CMDCheck_TabDlg::on_btnCheck_clicked() {}
void CMDCheck_TabDlg::on_btnCheckAll_clicked() {}
