/*
 * Shows the batch page and runs the same download on many serial ports at once. Ports come from
 * the watcher or are typed in, and each gets a helper with a chip object and a table row. Start
 * checks the inputs and starts a timer; each tick launches the ports that are idle. A launched
 * port's worker does one step at a time in its own thread, and handleResults asks decideStep what
 * follows and either queues the next step or closes the port. Widgets, port map and counters are
 * touched on the page's thread only; records and chip objects are shared with the workers.
 */
#include "ui/batch/Skylark_TabDlg.h"
#include "ui/SubTabTexts.h"

#include "chip/VexaMCU.h"
#include "link/InterfaceAbstract.h"
#include "operations/COMExecutor.h"
#include "operations/ConfigInfo.h"
#include "operations/HexFile.h"
#include "platform/DataPath.h"
#include "platform/Log.h"
#include "protocol/FuntionProtocolAbstract.h"
#include "ui/PartList.h"
#include "ui/UiPrompts.h"
#include "ui/batch/serialportHelper.h"
#include "ui/serialPortList.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTableWidget>
#include <QThread>
#include <QTimeZone>
#include <QTimer>
#include <QTimerEvent>
#include <QVBoxLayout>

// Hexadecimal without a prefix, as the form shows the 0x in a label of its own.
const QString g_DefaultStartAddressText = QStringLiteral("08000000");
// Parses to 0, which the worker takes as the whole image.
const QString g_DefaultXmodemLengthText = QStringLiteral("00");

namespace {

// Has the same layout as the text showElapsed writes, so the column does not change shape when a
// run starts.
const QString kZeroTime = QStringLiteral("00:00:00.000");
const QString kSection = QStringLiteral("SUPERBATCH");
// Must equal the number of values writeSettings stores; readSettings ignores a section of any
// other size.
constexpr int kSettingsCount = 18;

// Shared by both baud rate lists. The serial list picks its default by position, so inserting a
// rate before 57600 moves that default.
const QStringList& serialBaudRates()
{
    static const QStringList rates = {"921600", "512000", "460800", "256000", "128000", "115200", "57600", "56000",
                                      "38400",  "19200",  "14400",  "9600",   "4800",   "2400",   "1200"};
    return rates;
}

QString checkedText(const QCheckBox* box)
{
    return box->checkState() != Qt::Unchecked ? QStringLiteral("1") : QStringLiteral("0");
}

// A saved text that is no longer in the list leaves the current choice as it is.
void setListText(QComboBox* box, const QString& text)
{
    const int index = box->findText(text);
    if (index >= 0)
        box->setCurrentIndex(index);
}

// None gives a null icon, so the remark appears as text alone.
QIcon iconFor(RemarkIcon icon)
{
    switch (icon) {
    case RemarkIcon::Yes:
        return QIcon(QStringLiteral(":/Tessaly/image/Yes.png"));
    case RemarkIcon::No:
        return QIcon(QStringLiteral(":/Tessaly/image/No.png"));
    case RemarkIcon::Warning:
        return QIcon(QStringLiteral(":/Tessaly/image/Warning.png"));
    case RemarkIcon::None:
        break;
    }
    return QIcon();
}

// The caller hands the new item to the table, which then owns it and deletes it when it is
// replaced.
QTableWidgetItem* centred(const QString& text)
{
    auto* item = new QTableWidgetItem(text);
    item->setTextAlignment(Qt::AlignCenter);
    return item;
}

} // namespace

// The order counts: the settings are read after the form has connected its signals, so restored
// boxes also update the page's flags. The watcher is connected last, so the ports it reports are
// set up with the restored settings.
Skylark_TabDlg::Skylark_TabDlg(QWidget* parent) : QWidget(parent)
{
    registerBatchTypes();
    setObjectName(QStringLiteral("Skylark_TabDlg"));
    buildForm();
    setupTable();
    readSettings();
    m_handshakeTimer = std::make_unique<QTimer>();
    connect(m_handshakeTimer.get(), &QTimer::timeout, this, &Skylark_TabDlg::onPortHandShakeTimerOut);
    m_watcher = serialPortList::instance(200);
    connect(m_watcher, &serialPortList::onNewSerialPort, this, &Skylark_TabDlg::onNewPortList);
}

Skylark_TabDlg::~Skylark_TabDlg()
{
    if (m_watcher)
        m_watcher->stop();
    m_handshakeTimer->stop();
    // Cuts the workers off from operate, so no further step can be queued to them while the page
    // goes away.
    disconnect(this, &Skylark_TabDlg::operate, nullptr, nullptr);
    // Every port is told to stop first, so their steps wind down together;
    // then each port's thread is waited for.
    for (auto& entry : m_ports) {
        serialportHelper& p = *entry.second;
        if (p.isInFlight())
            p.abandonRun();
        else
            p.closePort();
        p.thread()->quit();
    }
    m_ports.clear();
    m_retiring.clear();
}

// ---------------------------------------------------------------------------
// Form

void Skylark_TabDlg::buildForm()
{
    // Returns the widget, so a label can be named inside the addWidget call that places it.
    auto named = [](QWidget* w, const char* name) {
        w->setObjectName(QString::fromLatin1(name));
        return w;
    };
    auto* top = new QHBoxLayout(this);
    auto* left = new QVBoxLayout;
    auto* right = new QVBoxLayout;
    top->addLayout(left, 3);
    top->addLayout(right, 2);

    gBoxFilePath = new QGroupBox(QStringLiteral("File Path/Config"), this);
    named(gBoxFilePath, "gBoxFilePath");
    auto* fileGrid = new QGridLayout(gBoxFilePath);
    btnBrowse = new QPushButton(QStringLiteral("…"), gBoxFilePath);
    named(btnBrowse, "btnBrowse");
    EditFilePath = new QLineEdit(gBoxFilePath);
    named(EditFilePath, "EditFilePath");
    EditFilePath->setReadOnly(true);
    EditAddress = new QLineEdit(gBoxFilePath);
    named(EditAddress, "EditAddress");
    ckBoxEnableDAPLinkConfig = new QCheckBox(QStringLiteral("Enable Xmodem Fast Programming"), gBoxFilePath);
    named(ckBoxEnableDAPLinkConfig, "ckBoxEnableDAPLinkConfig");
    coBoxPartNum = new QComboBox(gBoxFilePath);
    named(coBoxPartNum, "coBoxPartNum");
    fileGrid->addWidget(EditFilePath, 0, 0, 1, 3);
    fileGrid->addWidget(btnBrowse, 0, 3);
    fileGrid->addWidget(named(new QLabel(QStringLiteral("Address(Hex):"), gBoxFilePath), "label_12"), 1, 0);
    fileGrid->addWidget(named(new QLabel(QStringLiteral("0x"), gBoxFilePath), "label_10"), 1, 1);
    fileGrid->addWidget(EditAddress, 1, 2, 1, 2);
    fileGrid->addWidget(ckBoxEnableDAPLinkConfig, 2, 0, 1, 4);
    fileGrid->addWidget(named(new QLabel(QStringLiteral("Ruddy/Scaup*"), gBoxFilePath), "label_15"), 3, 0);
    fileGrid->addWidget(coBoxPartNum, 3, 1, 1, 3);
    left->addWidget(gBoxFilePath);

    gBoxDownloadOptions = new QGroupBox(QStringLiteral("Download Options"), this);
    named(gBoxDownloadOptions, "gBoxDownloadOptions");
    auto* opt = new QVBoxLayout(gBoxDownloadOptions);
    rbNoErase = new QRadioButton(QStringLiteral("Skip erase flash before programming"), gBoxDownloadOptions);
    named(rbNoErase, "rbNoErase");
    rbNecessaryErase = new QRadioButton(QStringLiteral("Necessary erase"), gBoxDownloadOptions);
    named(rbNecessaryErase, "rbNecessaryErase");
    rbEraseAll = new QRadioButton(QStringLiteral("Full chip erase"), gBoxDownloadOptions);
    named(rbEraseAll, "rbEraseAll");
    ckBoxJumpToRun = new QCheckBox(QStringLiteral("Jump to run the App program"), gBoxDownloadOptions);
    named(ckBoxJumpToRun, "ckBoxJumpToRun");
    ckBoxVerify = new QCheckBox(QStringLiteral("Verify after download"), gBoxDownloadOptions);
    named(ckBoxVerify, "ckBoxVerify");
    coBoxBootOption = new QComboBox(gBoxDownloadOptions);
    named(coBoxBootOption, "coBoxBootOption");
    ckBoxReadProtection = new QCheckBox(QStringLiteral("Set read protection after download"), gBoxDownloadOptions);
    named(ckBoxReadProtection, "ckBoxReadProtection");
    btnSkylark = new QPushButton(QStringLiteral("Skylark"), gBoxDownloadOptions);
    named(btnSkylark, "btnSkylark");
    // The list type is spelled out because the elements have different widget classes. Their order
    // here is their order on the form.
    for (QWidget* w : std::initializer_list<QWidget*>{rbNoErase, rbNecessaryErase, rbEraseAll, ckBoxJumpToRun,
                                                      ckBoxVerify, coBoxBootOption, ckBoxReadProtection, btnSkylark})
        opt->addWidget(w);
    left->addWidget(gBoxDownloadOptions);

    gBoxDisplay = new QGroupBox(QStringLiteral("Device List"), this);
    named(gBoxDisplay, "gBoxDisplay");
    auto* display = new QVBoxLayout(gBoxDisplay);
    tableWidget = new QTableWidget(gBoxDisplay);
    named(tableWidget, "tableWidget");
    display->addWidget(tableWidget);
    auto* passRow = new QHBoxLayout;
    lbPassNum = new QLabel(QStringLiteral("0"), gBoxDisplay);
    named(lbPassNum, "lbPassNum");
    passRow->addStretch();
    passRow->addWidget(named(new QLabel(QStringLiteral("PASS:"), gBoxDisplay), "label_5"));
    passRow->addWidget(lbPassNum);
    display->addLayout(passRow);
    left->addWidget(gBoxDisplay, 1);

    gBoxDAPLinkConfig = new QGroupBox(QStringLiteral("Xmodem Fast Programming Config"), this);
    named(gBoxDAPLinkConfig, "gBoxDAPLinkConfig");
    auto* xm = new QGridLayout(gBoxDAPLinkConfig);
    ckBoxDAPLink = new QCheckBox(QStringLiteral("DAPLink Mode"), gBoxDAPLinkConfig);
    named(ckBoxDAPLink, "ckBoxDAPLink");
    coBoxUartBL = new QComboBox(gBoxDAPLinkConfig);
    named(coBoxUartBL, "coBoxUartBL");
    EditLength = new QLineEdit(gBoxDAPLinkConfig);
    named(EditLength, "EditLength");
    ComboBox_BaudRate_Xmodem = new QComboBox(gBoxDAPLinkConfig);
    named(ComboBox_BaudRate_Xmodem, "ComboBox_BaudRate_Xmodem");
    ckBoxVerify_Xmodem = new QCheckBox(QStringLiteral("Verify after download"), gBoxDAPLinkConfig);
    named(ckBoxVerify_Xmodem, "ckBoxVerify_Xmodem");
    ckBoxSecureBoot = new QCheckBox(QStringLiteral("Secure boot Mode"), gBoxDAPLinkConfig);
    named(ckBoxSecureBoot, "ckBoxSecureBoot");
    xm->addWidget(ckBoxDAPLink, 0, 0, 1, 3);
    xm->addWidget(named(new QLabel(QStringLiteral("Xmodem BL:"), gBoxDAPLinkConfig), "label_11"), 1, 0);
    xm->addWidget(coBoxUartBL, 1, 1, 1, 2);
    xm->addWidget(named(new QLabel(QStringLiteral("Length(Hex):"), gBoxDAPLinkConfig), "label_13"), 2, 0);
    xm->addWidget(named(new QLabel(QStringLiteral("0x"), gBoxDAPLinkConfig), "label_14"), 2, 1);
    xm->addWidget(EditLength, 2, 2);
    xm->addWidget(named(new QLabel(QStringLiteral("Baud Rate:"), gBoxDAPLinkConfig), "label_6"), 3, 0);
    xm->addWidget(ComboBox_BaudRate_Xmodem, 3, 1, 1, 2);
    xm->addWidget(ckBoxVerify_Xmodem, 4, 0, 1, 3);
    xm->addWidget(ckBoxSecureBoot, 5, 0, 1, 3);
    right->addWidget(gBoxDAPLinkConfig);

    gBoxPortSettings = new QGroupBox(QStringLiteral("COM Settings"), this);
    named(gBoxPortSettings, "gBoxPortSettings");
    auto* com = new QGridLayout(gBoxPortSettings);
    ComboBox_Parity = new QComboBox(gBoxPortSettings);
    named(ComboBox_Parity, "ComboBox_Parity");
    ComboBox_BaudRate = new QComboBox(gBoxPortSettings);
    named(ComboBox_BaudRate, "ComboBox_BaudRate");
    ComboBox_DataBits = new QComboBox(gBoxPortSettings);
    named(ComboBox_DataBits, "ComboBox_DataBits");
    ComboBox_StopBits = new QComboBox(gBoxPortSettings);
    named(ComboBox_StopBits, "ComboBox_StopBits");
    com->addWidget(named(new QLabel(QStringLiteral("Parity"), gBoxPortSettings), "label_2"), 0, 0);
    com->addWidget(ComboBox_Parity, 0, 1);
    com->addWidget(named(new QLabel(QStringLiteral("Baud Rate"), gBoxPortSettings), "label_3"), 1, 0);
    com->addWidget(ComboBox_BaudRate, 1, 1);
    com->addWidget(named(new QLabel(QStringLiteral("Data Bits"), gBoxPortSettings), "label_4"), 2, 0);
    com->addWidget(ComboBox_DataBits, 2, 1);
    com->addWidget(named(new QLabel(QStringLiteral("Stop Bits"), gBoxPortSettings), "label_7"), 3, 0);
    com->addWidget(ComboBox_StopBits, 3, 1);
    right->addWidget(gBoxPortSettings);

    // Ports the watcher does not list (a pseudo-terminal, a device by path).
    auto* typed = new QGroupBox(QStringLiteral("Add Port"), this);
    typed->setObjectName(QStringLiteral("gBoxAddPort"));
    auto* typedRow = new QHBoxLayout(typed);
    EditPortPath = new QLineEdit(typed);
    named(EditPortPath, "EditPortPath");
    EditPortPath->setPlaceholderText(QStringLiteral("/dev/ttyUSB0"));
    btnAddPort = new QPushButton(QStringLiteral("Add"), typed);
    named(btnAddPort, "btnAddPort");
    typedRow->addWidget(EditPortPath, 1);
    typedRow->addWidget(btnAddPort);
    right->addWidget(typed);
    right->addStretch();

    for (QGroupBox* g : {gBoxFilePath, gBoxDownloadOptions, gBoxDisplay, gBoxDAPLinkConfig, gBoxPortSettings, typed})
        g->setStyleSheet(QString::fromLatin1(subtab::kGroupStyle));

    // The blank entry lets the user take back a choice. An empty part number means that a chip not
    // found by its ID has no second lookup.
    coBoxPartNum->addItem(QString());
    coBoxPartNum->addItems(chipSeriesPartNumbers(0));
    coBoxPartNum->setCurrentIndex(-1);
    gBoxDAPLinkConfig->setEnabled(false);
    // Kept off the form, yet its state is still read from the settings and written back to them.
    ckBoxDAPLink->setEnabled(false);
    ckBoxDAPLink->hide();
    // The names are shown without their suffix; checkInputs adds .bin again when it looks for the
    // chosen file.
    coBoxUartBL->addItems(loaderNames(DataPath::find(QStringLiteral("xmodem"))));
    if (coBoxUartBL->count() > 0)
        coBoxUartBL->setCurrentIndex(0);
    EditAddress->setText(g_DefaultStartAddressText);
    EditLength->setText(g_DefaultXmodemLengthText);

    ComboBox_Parity->addItems({QStringLiteral("NONE"), QStringLiteral("ODD"), QStringLiteral("EVEN")});
    // The index itself goes to the link as the parity code, with 2 for EVEN. Reordering the three
    // entries would change what is set on the line.
    ComboBox_Parity->setCurrentIndex(2);
    ComboBox_BaudRate->addItems(serialBaudRates());
    // Position 6 in serialBaudRates is 57600.
    ComboBox_BaudRate->setCurrentIndex(6);
    ComboBox_DataBits->addItem(QStringLiteral("8"));
    ComboBox_StopBits->addItem(QStringLiteral("1"));
    // Connected after the lists are filled, so filling them calls no slot.
    connect(ComboBox_Parity, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &Skylark_TabDlg::onComboBoxParityChange);
    connect(ComboBox_BaudRate, &QComboBox::currentTextChanged, this, &Skylark_TabDlg::onComboBoxBaudRateChange);
    connect(ComboBox_DataBits, &QComboBox::currentTextChanged, this, &Skylark_TabDlg::onComboBoxDataBitsChange);
    connect(ComboBox_StopBits, &QComboBox::currentTextChanged, this, &Skylark_TabDlg::onComboBoxStopBitsChange);
    // The Xmodem loader is offered five rates above the serial list, which is otherwise the same.
    ComboBox_BaudRate_Xmodem->addItems(QStringList{"2764800", "2000000", "1500000", "1382400", "1000000"} +
                                       serialBaudRates());
    ComboBox_BaudRate_Xmodem->setCurrentText(QStringLiteral("921600"));
    // The index is handed to COMExecutor::applyBootOption, so the entries must stay in the order
    // that class gives them.
    coBoxBootOption->addItems(COMExecutor::bootOptionNames());
    coBoxBootOption->setCurrentIndex(0);

    // The ids are the values of EraseChoice and also what the settings store: 0 full, 1 necessary,
    // 2 skip. Changing one means changing options, launchFor and readSettings too.
    m_eraseGroup = new QButtonGroup(this);
    m_eraseGroup->setExclusive(true);
    m_eraseGroup->addButton(rbEraseAll, 0);
    m_eraseGroup->addButton(rbNecessaryErase, 1);
    m_eraseGroup->addButton(rbNoErase, 2);
    rbNecessaryErase->setChecked(true);

    // toggled also fires when code changes a box, which readSettings depends on; clicked would
    // miss that and leave the flags out of step with the boxes.
    connect(ckBoxEnableDAPLinkConfig, &QCheckBox::toggled, this, &Skylark_TabDlg::onckBoxEnableDAPLinkConfigClicked);
    connect(ckBoxDAPLink, &QCheckBox::toggled, this, &Skylark_TabDlg::onckBoxDAPLinkClicked);
    connect(ckBoxVerify, &QCheckBox::toggled, this, &Skylark_TabDlg::onckBoxVerifyClicked);
    connect(ckBoxJumpToRun, &QCheckBox::toggled, this, &Skylark_TabDlg::onckBoxJumpToRunClicked);
    connect(ckBoxReadProtection, &QCheckBox::toggled, this, &Skylark_TabDlg::onckBoxReadProtectionClicked);
    connect(ckBoxVerify_Xmodem, &QCheckBox::toggled, this, &Skylark_TabDlg::onckBoxVerifyXmodemClicked);
    connect(ckBoxSecureBoot, &QCheckBox::toggled, this, &Skylark_TabDlg::onckBoxSecureBootClicked);
    connect(btnSkylark, &QPushButton::clicked, this, &Skylark_TabDlg::on_btnSkylark_clicked);
    connect(btnBrowse, &QPushButton::clicked, this, &Skylark_TabDlg::on_btnBrowse_clicked);
    connect(btnAddPort, &QPushButton::clicked, this, &Skylark_TabDlg::on_btnAddPort_clicked);
}

// The rest of the page addresses the columns by number: 0 port name, 1 elapsed time, 2 progress
// bar, 3 remark.
void Skylark_TabDlg::setupTable()
{
    tableWidget->setColumnCount(4);
    tableWidget->setHorizontalHeaderLabels(
        {QStringLiteral("COM"), QStringLiteral("Time"), QStringLiteral("Progress"), QStringLiteral("Remarks")});
    const int widths[] = {80, 110, 110, 280};
    for (int i = 0; i < 4; ++i)
        tableWidget->setColumnWidth(i, widths[i]);
    QHeaderView* header = tableWidget->horizontalHeader();
    header->setDefaultAlignment(Qt::AlignCenter);
    header->setSectionResizeMode(QHeaderView::Fixed);
    header->setStretchLastSection(true);
    header->setStyleSheet(QStringLiteral("QHeaderView{border: none;border-bottom: 1px solid rgb(58, 108, 141);"
                                         "background: rgb(246, 246, 246);min-height: 30px;}"));
    tableWidget->verticalHeader()->setVisible(false);
    tableWidget->verticalHeader()->setDefaultSectionSize(30);
    tableWidget->setAlternatingRowColors(true);
    tableWidget->setSelectionBehavior(QAbstractItemView::SelectRows);
    tableWidget->setSelectionMode(QAbstractItemView::SingleSelection);
    tableWidget->setStyleSheet(
        QStringLiteral("selection-color: black;selection-background-color: rgb(188, 220, 244);"));
    tableWidget->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tableWidget->setIconSize(QSize(20, 20));
}

// Sorted because the directory iterator promises no order. completeBaseName drops the last suffix
// only, so a.b.bin is listed as a.b. A folder that does not exist gives an empty list.
QStringList Skylark_TabDlg::loaderNames(const QString& folder)
{
    QStringList names;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        names << it.fileInfo().completeBaseName();
    }
    names.sort(Qt::CaseSensitive);
    return names;
}

// ---------------------------------------------------------------------------
// Settings

void Skylark_TabDlg::readSettings()
{
    m_config = std::make_unique<ConfigInfo>();
    const QStringList v = m_config->readSection(kSection);
    // A section of another length cannot be matched to the fields by position, so the defaults
    // stay.
    if (v.size() != kSettingsCount)
        return;
    bool any = false;
    for (const QString& s : v)
        any = any || !s.isEmpty();
    if (!any)
        return;  // no section yet: the defaults stand
    // The positions are those of the list in writeSettings; a new setting has to be added in both
    // places and counted in kSettingsCount.
    setListText(ComboBox_BaudRate, v[0]);
    setListText(ComboBox_BaudRate_Xmodem, v[1]);
    ckBoxDAPLink->setChecked(ConfigInfo::isOne(v[2]));
    setListText(ComboBox_DataBits, v[3]);
    ckBoxEnableDAPLinkConfig->setChecked(ConfigInfo::isOne(v[4]));
    // Anything other than 1 or 2, an empty value included, selects the full erase.
    if (v[5] == QLatin1String("1"))
        rbNecessaryErase->setChecked(true);
    else if (v[5] == QLatin1String("2"))
        rbNoErase->setChecked(true);
    else
        rbEraseAll->setChecked(true);
    // Fills the box only; m_filePath follows when checkInputs runs.
    EditFilePath->setText(v[6]);
    ckBoxJumpToRun->setChecked(ConfigInfo::isOne(v[7]));
    // An empty value keeps the default text instead of blanking the box. The address below is
    // treated alike.
    if (!v[8].isEmpty())
        EditLength->setText(v[8]);
    setListText(ComboBox_Parity, v[9]);
    setListText(coBoxBootOption, v[10]);
    ckBoxReadProtection->setChecked(ConfigInfo::isOne(v[11]));
    ckBoxSecureBoot->setChecked(ConfigInfo::isOne(v[12]));
    if (!v[13].isEmpty())
        EditAddress->setText(v[13]);
    setListText(ComboBox_StopBits, v[14]);
    setListText(coBoxUartBL, v[15]);
    ckBoxVerify->setChecked(ConfigInfo::isOne(v[16]));
    ckBoxVerify_Xmodem->setChecked(ConfigInfo::isOne(v[17]));
}

void Skylark_TabDlg::writeSettings()
{
    // The position of a value is its index in readSettings; the erase choice, for instance, is
    // number 5. With no erase button checked the id is -1 and is stored as 0.
    const QStringList values = {
        ComboBox_BaudRate->currentText(),
        ComboBox_BaudRate_Xmodem->currentText(),
        checkedText(ckBoxDAPLink),
        ComboBox_DataBits->currentText(),
        checkedText(ckBoxEnableDAPLinkConfig),
        QString::number(std::max(m_eraseGroup->checkedId(), 0)),
        EditFilePath->text(),
        checkedText(ckBoxJumpToRun),
        EditLength->text(),
        ComboBox_Parity->currentText(),
        coBoxBootOption->currentText(),
        checkedText(ckBoxReadProtection),
        checkedText(ckBoxSecureBoot),
        EditAddress->text(),
        ComboBox_StopBits->currentText(),
        coBoxUartBL->currentText(),
        checkedText(ckBoxVerify),
        checkedText(ckBoxVerify_Xmodem),
    };
    // A failed save is logged and nothing more: the run goes on with the values on the form.
    if (!m_config->writeSection(kSection, values))
        Log::error(QStringLiteral("[SuperBatch] settings not saved: %1").arg(m_config->lastError()));
}

// ---------------------------------------------------------------------------
// Options

void Skylark_TabDlg::onckBoxEnableDAPLinkConfigClicked(bool b)
{
    m_xmodem = b;
    gBoxDAPLinkConfig->setEnabled(b);
    // The Xmodem path uses fixed line settings and its own verify box, so the serial options are
    // switched off while it is chosen and come back with the box cleared.
    for (QWidget* w : std::initializer_list<QWidget*>{gBoxPortSettings, ckBoxVerify, ckBoxJumpToRun,
                                                      ckBoxReadProtection, coBoxBootOption, rbEraseAll,
                                                      rbNecessaryErase, rbNoErase})
        w->setEnabled(!b);
    // Ports that are idle take the chosen protocol at once.
    reconfigurePorts();
}

// In this mode the worker reads no loader file, so there is none to choose.
void Skylark_TabDlg::onckBoxDAPLinkClicked(bool b)
{
    m_dapLinkMode = b;
    coBoxUartBL->setEnabled(!b);
}

// Secure boot goes from reading the files straight to detecting the loader, so the chosen one is
// not written. checkInputs still asks for a loader file unless DAPLink mode is on.
void Skylark_TabDlg::onckBoxSecureBootClicked(bool b)
{
    m_secureBoot = b;
    coBoxUartBL->setDisabled(b);
}

void Skylark_TabDlg::onckBoxVerifyClicked(bool b) { m_verify = b; }
void Skylark_TabDlg::onckBoxJumpToRunClicked(bool b) { m_jump = b; }
void Skylark_TabDlg::onckBoxReadProtectionClicked(bool b) { m_readProtection = b; }
void Skylark_TabDlg::onckBoxVerifyXmodemClicked(bool b) { m_verifyXmodem = b; }

// Built from the page's current flags each time a result is handled, while the worker keeps the
// copy it was given at launch.
SkylarkOptions Skylark_TabDlg::options() const
{
    SkylarkOptions o;
    o.xmodem = m_xmodem;
    o.dapLinkMode = m_dapLinkMode;
    o.verify = m_verify;
    o.jump = m_jump;
    o.readProtection = m_readProtection;
    o.verifyXmodem = m_verifyXmodem;
    o.secureBoot = m_secureBoot;
    const int id = m_eraseGroup->checkedId();
    // checkedId gives -1 when no button is checked; that becomes None, for which decideStep picks
    // the full erase.
    o.erase = id >= 0 && id <= 2 ? EraseChoice(id) : EraseChoice::None;
    return o;
}

// ---------------------------------------------------------------------------
// Browse and Start/Stop

void Skylark_TabDlg::on_btnBrowse_clicked()
{
    m_filePath = UiPrompts::openFileName(this, QStringLiteral("Select File"), QString(),
                                         QStringLiteral("BIN(*.bin);;HEX(*.hex)"));
    // After a cancelled dialog m_filePath is empty while the box keeps its text; checkInputs takes
    // the path from the box again before a run.
    if (m_filePath.isEmpty())
        return;
    EditFilePath->setText(m_filePath);
    QFile file(m_filePath);
    uint start = 0, base = 0;
    // Only a HEX file carries an address of its own. For any other file, or one that cannot be
    // opened, the user enters it.
    if (!file.open(QIODevice::ReadOnly) || m_filePath.right(3).toUpper() != QLatin1String("HEX")) {
        EditAddress->setEnabled(true);
        return;
    }
    const QByteArray text = file.readAll();
    if (getHexStartAddress(text.constData(), &start, &base) != 0) {
        EditAddress->setEnabled(true);
        return;
    }
    // Eight digits with leading zeros, the form of the default text: a start of 0x8004000 becomes
    // 08004000.
    const QString hexAddress = QStringLiteral("%1").arg(start, 8, 16, QLatin1Char('0'));
    if (EditAddress->text().isEmpty() || EditAddress->text() == hexAddress) {
        EditAddress->setEnabled(true);
        return;
    }
    // Answering no leaves the box as it is, and the image then goes to the address shown there.
    if (UiPrompts::question(this, UiPrompts::tipsTitle(),
                            QStringLiteral("Start address conflict, whether to use the start address in the hex "
                                           "file?"))) {
        EditAddress->setText(hexAddress);
        // Locked so that the address taken from the file is not edited by accident; choosing
        // another file can unlock it.
        EditAddress->setEnabled(false);
    }
}

// Besides checking, this fills the members that launchFor copies into each run: path, start
// address, loader, baud rate and length. A refusal stops at the first problem, so members set
// before it already hold their new values.
bool Skylark_TabDlg::checkInputs()
{
    auto refuse = [this](const QString& text) {
        UiPrompts::tips(this, text);
        return false;
    };
    if (EditFilePath->text().isEmpty())
        return refuse(QStringLiteral("Please select download file!"));
    m_filePath = EditFilePath->text();
    // isFile is false for a folder as well as for a missing path, so both are refused.
    if (!QFileInfo(m_filePath).isFile())
        return refuse(QStringLiteral("File does not exist!"));
    if (EditAddress->text().isEmpty())
        return refuse(QStringLiteral("Please fill in the code start address!"));
    bool ok = false;
    // The whole 32-bit range: addresses from 0x80000000 up are kept as they are.
    const qulonglong address = EditAddress->text().trimmed().toULongLong(&ok, 16);
    // Nine digits such as 100000000 parse well but exceed 32 bits, and the cast below would cut
    // them to 0.
    if (!ok || address > 0xFFFFFFFFull)
        return refuse(QStringLiteral("The code start address must be a hexadecimal number of at most 8 digits!"));
    m_startAddress = uint32_t(address);
    // An Intel HEX file is checked whole before any port starts. It is
    // written at the address the box shows: its own start address only when
    // the user took it there.
    if (m_filePath.right(3).toUpper() == QLatin1String("HEX")) {
        // The decoded image is dropped after the check; each worker reads the file again in its
        // own run.
        QFile file(m_filePath);
        HexImage image;
        QString why;
        if (!file.open(QIODevice::ReadOnly))
            why = file.errorString();
        else if (readHexFile(file.readAll(), &image, &why) != 0)
            why = why.isEmpty() ? QStringLiteral("not an Intel HEX file") : why;
        // Also refuses a file that parses without an error but holds no bytes, for which why is
        // still empty.
        if (!why.isEmpty() || image.length <= 0)
            return refuse(QStringLiteral("The HEX file cannot be read: %1")
                              .arg(why.isEmpty() ? QStringLiteral("no data") : why));
    }
    if (m_xmodem) {
        if (!m_dapLinkMode) {
            if (coBoxUartBL->currentText().isEmpty())
                return refuse(QStringLiteral("Xmodem File does not exist!"));
            m_loaderPath = DataPath::find(QStringLiteral("xmodem/%1.bin").arg(coBoxUartBL->currentText()));
            const QFileInfo loader(m_loaderPath);
            if (!loader.isFile())
                return refuse(QStringLiteral("Xmodem File does not exist!"));
            // The loader is copied into the chip's SRAM and run there: an
            // empty or oversized file is never sent.
            if (loader.size() == 0)
                return refuse(QStringLiteral("Xmodem File is empty!"));
            // A general limit known before a chip is connected. The worker compares the loader
            // with the actual chip's SRAM before writing it.
            if (loader.size() > kMaxLoaderBytes)
                return refuse(QStringLiteral("Xmodem File is too large for the chip's SRAM!"));
            Log::info(QStringLiteral("Xmodem loader: %1").arg(loader.absoluteFilePath()));
        }
        // The low 12 bits must be zero: 08001000 passes and 08001200 is refused.
        if (m_startAddress & 0xFFFu)
            return refuse(QStringLiteral("Address MUST be 4KB aligned!"));
        m_xmodemBaud = ComboBox_BaudRate_Xmodem->currentText().toUInt();
        const QString length = EditLength->text();
        for (const QChar c : length) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return refuse(QStringLiteral("Length must be num!"));
        }
        // The digits are read as hexadecimal, so 1000 means 4096 bytes. Empty means 0, the whole
        // image, and a number too large for 32 bits clears ok and is refused below.
        m_length = length.isEmpty() ? 0u : length.toUInt(&ok, 16);
        if (!length.isEmpty() && !ok)
            return refuse(QStringLiteral("Length must be num!"));
    }
    return true;
}

// Called with false at Start and true at Stop. Switching off applies to all the listed widgets;
// switching on depends on the chosen path.
void Skylark_TabDlg::setRunWidgetsEnabled(bool enabled)
{
    gBoxFilePath->setEnabled(enabled);
    if (enabled && m_xmodem)
        return;  // the serial-boot-loader settings stay off while Xmodem is chosen
    for (QWidget* w : std::initializer_list<QWidget*>{gBoxPortSettings, rbEraseAll, rbNecessaryErase, rbNoErase,
                                                      ckBoxVerify, ckBoxJumpToRun, ckBoxReadProtection,
                                                      coBoxBootOption})
        w->setEnabled(enabled);
}

// The caption is the state: start sets it to Stop and stop sets it back. A changed or translated
// caption has to be changed in all three places.
void Skylark_TabDlg::on_btnSkylark_clicked()
{
    if (btnSkylark->text() == QLatin1String("Skylark"))
        start();
    else
        stop();
}

// Nothing on the page changes until the inputs are accepted and the protection question is
// answered, so a refused start leaves it as it was.
void Skylark_TabDlg::start()
{
    if (!checkInputs())
        return;
    // Protection locks every chip the run programs: never without a word.
    if (m_readProtection &&
        !UiPrompts::question(this, UiPrompts::tipsTitle(),
                             QStringLiteral("Every chip will be read-protected after its download: its flash can "
                                            "no longer be read, and removing the protection erases the whole "
                                            "flash. Start?")))
        return;
    btnSkylark->setText(QStringLiteral("Stop"));
    setRunWidgetsEnabled(false);
    // Saved only now, so a refused start does not overwrite the stored settings with unusable
    // ones.
    writeSettings();
    // The timer repeats and first fires after one full period, so no port is launched from within
    // this call.
    m_handshakeTimer->start(m_handshakePeriodMs);
}

// Ends the run on all ports and resets the rows and the pass count, so the next Start begins from
// zero.
void Skylark_TabDlg::stop()
{
    // Stopped before the ports are closed, since a later tick would launch closed ports again.
    m_handshakeTimer->stop();
    for (auto& entry : m_ports) {
        serialportHelper& p = *entry.second;
        stopProgressTimer(p);
        p.setBusy(false);
        p.setRetryCount(0);
        p.closePort();  // a step in flight is abandoned: its result never reaches the next run
        p.getMcu()->stopRequested = 0;
    }
    // Has to follow the closing, because ports with an open link are passed over.
    reconfigurePorts();
    btnSkylark->setText(QStringLiteral("Skylark"));
    for (int row = 0; row < tableWidget->rowCount(); ++row) {
        tableWidget->setItem(row, 1, centred(kZeroTime));
        if (auto* bar = qobject_cast<QProgressBar*>(tableWidget->cellWidget(row, 2)))
            bar->setValue(0);
        tableWidget->setItem(row, 3, new QTableWidgetItem(QString()));
    }
    lbPassNum->setText(QStringLiteral("0"));
    setRunWidgetsEnabled(true);
}

// True from Start to Stop, even while no port has a step to do.
bool Skylark_TabDlg::isRunning() const
{
    return m_handshakeTimer->isActive();
}

// ---------------------------------------------------------------------------
// Ports

serialportHelper* Skylark_TabDlg::port(const QString& name) const
{
    // Null when the name is unknown, which happens when a late result arrives for a port that is
    // gone. The lookup depends on letter case, unlike findRow.
    const auto it = m_ports.find(name);
    return it == m_ports.end() ? nullptr : it->second.get();
}

// Looked up anew each time and not stored, because removing a port moves the rows below it up.
// Letter case is ignored; -1 means that there is no such row.
int Skylark_TabDlg::findRow(const QString& portName) const
{
    const QString wanted = portName.toUpper();
    for (int row = 0; row < tableWidget->rowCount(); ++row) {
        const QTableWidgetItem* item = tableWidget->item(row, 0);
        if (item && item->text().toUpper() == wanted)
            return row;
    }
    return -1;
}

QString Skylark_TabDlg::remark(const QString& portName) const
{
    const int row = findRow(portName);
    const QTableWidgetItem* item = row >= 0 ? tableWidget->item(row, 3) : nullptr;
    return item ? item->text() : QString();
}

QString Skylark_TabDlg::timeText(const QString& portName) const
{
    const int row = findRow(portName);
    const QTableWidgetItem* item = row >= 0 ? tableWidget->item(row, 1) : nullptr;
    return item ? item->text() : QString();
}

// Returns -1 for a port without a row, to tell it from a bar standing at 0.
int Skylark_TabDlg::progress(const QString& portName) const
{
    const int row = findRow(portName);
    auto* bar = row >= 0 ? qobject_cast<QProgressBar*>(tableWidget->cellWidget(row, 2)) : nullptr;
    return bar ? bar->value() : -1;
}

int Skylark_TabDlg::passCount() const
{
    return lbPassNum->text().toInt();
}

// The list holds changes and not the ports present: a known name has gone and an unknown one has
// appeared. With COM3 reported twice in turn, the first report adds it and the second removes it.
void Skylark_TabDlg::onNewPortList(QStringList changed)
{
    for (const QString& name : changed) {
        if (m_knownPorts.contains(name))
            removePort(name);
        else
            addPort(name, false);
    }
}

bool Skylark_TabDlg::addPortPath(const QString& path)
{
    const QString name = path.trimmed();
    if (name.isEmpty())
        return false;
    // A port that is already listed counts as success and gets no second row.
    if (m_knownPorts.contains(name))
        return true;
    if (!QFileInfo::exists(name)) {
        UiPrompts::tips(this, QStringLiteral("Port does not exist!"));
        return false;
    }
    addPort(name, true);
    return true;
}

void Skylark_TabDlg::on_btnAddPort_clicked()
{
    // The text stays in the box after a refusal, so the user can correct it.
    if (addPortPath(EditPortPath->text()))
        EditPortPath->clear();
}

// Creates the helper, the chip object and the table row together. A port added while the page is
// running needs no further call: the next timer tick finds it in m_ports and launches it.
void Skylark_TabDlg::addPort(const QString& name, bool typed)
{
    auto helper = std::make_unique<serialportHelper>();
    helper->setPortName(name);
    helper->setTyped(typed);
    auto mcu = std::make_shared<VexaMCU>();
    // Gives the chip object its protocol and link from the start; the settings are stored and the
    // port stays closed.
    SkylarkWorker::configureLink(*mcu, launchFor(name));
    helper->setMcu(mcu);
    m_ports[name] = std::move(helper);
    m_knownPorts.append(name);
    const int row = tableWidget->rowCount();
    tableWidget->insertRow(row);
    tableWidget->setItem(row, 0, centred(name));
    tableWidget->setItem(row, 1, centred(kZeroTime));
    auto* bar = new QProgressBar(tableWidget);
    bar->setRange(0, 100);
    bar->setValue(0);
    bar->setTextVisible(true);
    bar->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    tableWidget->setCellWidget(row, 2, bar);
    tableWidget->setItem(row, 3, new QTableWidgetItem(QString()));
}

// Takes the port off the page at once, while the helper may live on in m_retiring until its thread
// has ended.
void Skylark_TabDlg::removePort(const QString& name)
{
    const auto it = m_ports.find(name);
    if (it != m_ports.end()) {
        stopProgressTimer(*it->second);
        // Taken out of the map before closing, so a result still on its way finds no port in
        // handleResults and is dropped.
        std::unique_ptr<serialportHelper> helper = std::move(it->second);
        m_ports.erase(it);
        helper->closePort();
        // A step may still be winding down in the port's thread: the port is
        // disposed of once that thread has finished, never by waiting here.
        QThread* thread = helper->thread();
        // If the thread is not running, the helper is destroyed at the end of this block instead.
        if (thread->isRunning()) {
            serialportHelper* retiring = helper.get();
            m_retiring.push_back(std::move(helper));
            // Erasing the entry destroys the helper along with its thread object, so it is queued
            // to the page's event loop and not done inside the signal. The raw pointer serves only
            // to find the entry again.
            connect(thread, &QThread::finished, this, [this, retiring]() {
                for (auto r = m_retiring.begin(); r != m_retiring.end(); ++r) {
                    if (r->get() == retiring) {
                        m_retiring.erase(r);
                        return;
                    }
                }
            }, Qt::QueuedConnection);
            // Asked to quit after the connection is made, so the finished signal cannot be missed.
            thread->quit();
        }
    }
    // Forgetting the name makes the next report of this port add it again.
    m_knownPorts.removeAll(name);
    const int row = findRow(name);
    if (row >= 0)
        tableWidget->removeRow(row);
}

void Skylark_TabDlg::reconfigurePorts()
{
    for (auto& entry : m_ports) {
        serialportHelper& p = *entry.second;
        // While a step is in flight the worker's thread is using the chip object, and
        // configureLink would replace the protocol under it.
        if (p.isInFlight() || p.isPortOpen())
            continue;  // an open link keeps its settings until it is opened again
        SkylarkWorker::configureLink(*p.getMcu(), launchFor(entry.first));
    }
}

// The signal's argument is not needed in these four slots: launchFor reads the boxes itself.
void Skylark_TabDlg::onComboBoxParityChange(int) { reconfigurePorts(); }
void Skylark_TabDlg::onComboBoxBaudRateChange(QString) { reconfigurePorts(); }
void Skylark_TabDlg::onComboBoxDataBitsChange(QString) { reconfigurePorts(); }
void Skylark_TabDlg::onComboBoxStopBitsChange(QString) { reconfigurePorts(); }

// Takes a copy of all settings by value, so the worker never reads a widget from its own thread.
// File, address, loader and length come from the last checkInputs, the line settings directly from
// the boxes.
SkylarkLaunch Skylark_TabDlg::launchFor(const QString& portName) const
{
    SkylarkLaunch l;
    l.portName = portName;
    l.xmodem = m_xmodem;
    l.dapLinkMode = m_dapLinkMode;
    l.secureBoot = m_secureBoot;
    // Id 2 is the skip choice. The worker then writes the image whole, since bytes of 0xFF can be
    // left out only on erased flash.
    l.skipErase = m_eraseGroup && m_eraseGroup->checkedId() == 2;
    l.baudRate = ComboBox_BaudRate->currentText().toInt();
    l.dataBits = ComboBox_DataBits->currentText().toInt();
    l.parity = ComboBox_Parity->currentIndex();
    l.stopBits = ComboBox_StopBits->currentText().toDouble();
    l.bootOption = coBoxBootOption->currentIndex();
    l.filePath = m_filePath;
    l.startAddress = m_startAddress;
    l.loaderPath = m_loaderPath;
    l.lengthLimit = m_length;
    l.xmodemBaud = int(m_xmodemBaud);
    l.partNumber = coBoxPartNum->currentText().toLatin1();
    return l;
}

// Looks for idle ports on each tick, which is also how a port that failed its handshake gets its
// next try.
void Skylark_TabDlg::onPortHandShakeTimerOut()
{
    for (auto& entry : m_ports) {
        serialportHelper& p = *entry.second;
        // A stalled run has no step in flight but keeps its link open, so its port is passed over
        // until Stop.
        if (p.isBusy() || p.isInFlight() || p.isPortOpen())
            continue;
        launch(entry.first, p);
    }
}

// Sets up one run: a worker, its settings, the signals and a fresh record, and then the first
// step. The emit must stay last, because the worker acts on the record as soon as it receives it.
void Skylark_TabDlg::launch(const QString& name, serialportHelper& p)
{
    p.createWorker();
    SkylarkWorker* worker = p.getWorker();
    // Handed over before the thread starts, so the worker has its settings before any step can
    // arrive.
    worker->setLaunch(launchFor(name));
    std::shared_ptr<VexaMCU> mcu = p.getMcu();
    // The chip object may have served an earlier run, whose stop and error flags must not carry
    // over into this one.
    mcu->stopRequested = 0;
    mcu->errorFlag = 0;
    // This signal goes to the workers of all ports; a worker acts only on the record bound to it
    // below.
    connect(this, &Skylark_TabDlg::operate, worker, &SkylarkWorker::doWork);
    // Lets the worker be deleted with its thread and not directly by the page.
    connect(p.thread(), &QThread::finished, worker, &QObject::deleteLater);
    connect(worker, &SkylarkWorker::resultReady, this, &Skylark_TabDlg::handleResults);
    connect(worker, &SkylarkWorker::UpdateProgressUI, this, &Skylark_TabDlg::StartUpdateProgressUI);
    p.thread()->start();
    // Secure boot has no handshake or identification: its first step opens the port and reads the
    // files.
    const int first = m_xmodem && m_secureBoot ? SkylarkStep::XmodemFiles : SkylarkStep::Handshake;
    PortParamPtr record = p.newPortParam(first);
    // Bound before the emit, since a worker ignores a record it is not bound to and the port would
    // wait for a result forever.
    worker->bindRecord(record);
    // Set before the emit, so that the result is accepted and the timer leaves the port alone
    // meanwhile.
    p.setInFlight(true);
    emit operate(record);
}

// ---------------------------------------------------------------------------
// Step machine

void Skylark_TabDlg::setRemark(int row, const QString& text, RemarkIcon icon)
{
    // The port may have lost its row by the time a remark arrives.
    if (row < 0)
        return;
    auto* item = new QTableWidgetItem(iconFor(icon), text);
    // The tooltip shows the whole text when the column is too narrow for it.
    item->setToolTip(text);
    tableWidget->setItem(row, 3, item);
}

// The label itself is the counter, so resetting its text in stop resets the count.
void Skylark_TabDlg::addPass()
{
    lbPassNum->setText(QString::number(lbPassNum->text().toUInt() + 1));
}

void Skylark_TabDlg::handleResults(PortParamPtr record)
{
    // Each step result passes through here once, and the outcome is either the same record queued
    // again with its next step or the end of the run.
    if (!record)
        return;
    serialportHelper* p = port(record->getPortName());
    // A port that vanished, or a result of a run abandoned since: dropped.
    if (!p || p->getPortParam() != record || !p->isInFlight())
        return;
    // Cleared before the decision, so a run that ends here is seen as ended by the timers.
    p->setInFlight(false);
    const int row = findRow(record->getPortName());
    const int step = record->getStep();
    // An exact comparison works here because the worker stores nothing but 1.0 or 0.0.
    const bool ok = record->getResult() == 1.0;
    // Done after a failure too: identification can fail when the record already holds the family
    // object, and the helper has to act on that one from then on.
    if (step == SkylarkStep::Identify)
        p->setMcu(record->getMcu());  // the family object, when the series has one
    const StepDecision d = decideStep(step, ok, options(), record->outcome());
    if (d.setRemark) {
        // The cause goes in brackets after the fixed text, for example "File processing failed
        // (app.bin is empty)".
        QString text = d.remark;
        if (!ok && !record->message().isEmpty())
            text += QStringLiteral(" (%1)").arg(record->message());
        setRemark(row, text, d.icon);
    }
    switch (d.action) {
    case StepAction::Next:
        // Set once identification has succeeded, which also ends the count of failed handshakes.
        if (d.busy) {
            p->setBusy(true);
            p->setRetryCount(0);
        }
        // The record is reused for the whole run and is changed only here, between two steps, when
        // the worker is not using it.
        record->setStep(d.next);
        // Each step's bar starts empty: the last step's 100% (the loader
        // written, say) is not the run's.
        if (const auto mcu = record->getMcu())
            mcu->percent = 0;
        // Clearing and setting the flag happen in one call on the page's thread, so the timers
        // never see a running port as idle between two steps.
        p->setInFlight(true);
        emit operate(record);
        return;
    case StepAction::HandshakeFailed:
        p->setRetryCount(p->retryCount() + 1);
        // A port without a chip fails on one tick after another, so the remark waits until the
        // count exceeds the limit. The count then starts over, and the remark is written again
        // after as many further failures.
        if (p->retryCount() > kRetriesBeforeRemark) {
            QString text = QStringLiteral("BootLoader Initialization fail!");
            if (!record->message().isEmpty())
                text += QStringLiteral(" (%1)").arg(record->message());
            setRemark(row, text, RemarkIcon::Warning);
            p->setRetryCount(0);
        }
        // Closing lets the next timer tick launch the port again.
        p->closePort();
        return;
    case StepAction::Close:
    case StepAction::Relaunch:
        p->closePort();
        return;
    case StepAction::Pass:
        p->closePort();
        addPass();
        // 100% for the finished run, whatever its last step reported.
        if (auto* bar = qobject_cast<QProgressBar*>(tableWidget->cellWidget(row, 2)))
            bar->setValue(100);
        // The progress timer draws once more after the run has ended and takes its value from
        // here; without this line it could set the bar back to the last step's figure.
        if (const auto mcu = record->getMcu())
            mcu->percent = 100;
        return;
    // Nothing is closed, and the row keeps its remark. For Ignore there was none to set.
    case StepAction::Stall:
    case StepAction::Ignore:
        return;
    }
}

// ---------------------------------------------------------------------------
// Progress display

void Skylark_TabDlg::StartUpdateProgressUI(QString portName)
{
    // Comes from the worker once its files are read and checked, so the time shown leaves out
    // handshake and identification.
    serialportHelper* p = port(portName);
    if (!p)
        return;
    // Ends a timer left from an earlier run, so a port never has two.
    stopProgressTimer(*p);
    // Kept in UTC, so a change to or from daylight saving time during a run does not show up in
    // the elapsed time.
    p->setStartTime(QDateTime::currentDateTimeUtc());
    p->setTimerId(startTimer(kProgressPeriodMs, Qt::CoarseTimer));
}

// Writes the elapsed time and the progress of one port into its row, and does nothing once the row
// is gone.
void Skylark_TabDlg::showElapsed(serialportHelper& p)
{
    const int row = findRow(p.getPortName());
    if (row < 0)
        return;
    const qint64 ms = p.getStartTime().msecsTo(QDateTime::currentDateTimeUtc());
    // Negative values, possible when the system clock is set back, count as 0. Whole days are
    // dropped, so 25 hours show as 01:00:00.000, and the remainder fits an int.
    const QTime elapsed = QTime(0, 0).addMSecs(int(std::max<qint64>(0, ms) % (24LL * 3600 * 1000)));
    tableWidget->setItem(row, 1, centred(elapsed.toString(QStringLiteral("hh:mm:ss.zzz"))));
    // percent is read atomically because the worker's thread may be changing it, and is kept
    // within the bar's range.
    if (auto* bar = qobject_cast<QProgressBar*>(tableWidget->cellWidget(row, 2)))
        bar->setValue(std::clamp(p.getMcu()->percent.load(), 0, 100));
}

// Id 0 stands for no timer, so calling this for a port without one, or twice in a row, does
// nothing.
void Skylark_TabDlg::stopProgressTimer(serialportHelper& p)
{
    if (p.getTimerId() != 0) {
        killTimer(p.getTimerId());
        p.setTimerId(0);
    }
}

// Each port has a timer of its own, found here by its id; ids that belong to no port go to the
// base class.
void Skylark_TabDlg::timerEvent(QTimerEvent* event)
{
    for (auto& entry : m_ports) {
        serialportHelper& p = *entry.second;
        if (p.getTimerId() != event->timerId())
            continue;
        // Drawn before the check below, so the row also gets the final time of a run that has just
        // ended.
        showElapsed(p);
        // The run is over once no step of it is queued or running.
        if (!p.isInFlight())
            stopProgressTimer(p);
        return;
    }
    QWidget::timerEvent(event);
}
