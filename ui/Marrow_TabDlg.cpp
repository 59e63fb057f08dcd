// Construction, settings and layouts of the single-device page.
#include "ui/Marrow_TabDlg.h"
#include "ui/SubTabSupport.h"
#include "ui/SubTabTexts.h"

#include "operations/CommunicationService.h"
#include "operations/ConfigInfo.h"
#include "operations/StatusGlobals.h"
#include "platform/Log.h"
#include "platform/chipdb/ChipDatabase.h"
#include "platform/chipdb/VexaMCU_DLL.h"
#include "ui/COM_Tab.h"
#include "ui/QzUSBAdapter_Tab.h"
#include "ui/USB_Tab.h"
#include "protocol/ProtocolGlobals.h"
#include "ui/DlgTab_ExProgrammer.h"
#include "ui/LogWidget.h"
#include "ui/SRAM_TabDlg.h"
#include "ui/UiPrompts.h"
#include "ui_Marrow_TabDlg.h"

#include <QButtonGroup>
#include <QHeaderView>
#include <QMap>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QTimer>

namespace {

const char kGreenChunk[] = "QProgressBar::chunk { background-color: rgb(112, 181, 79)}";

// One entry of the interface combo with the boot loaders offered for it. The loader texts double
// as keys: the layout slots, the adapter channel map and the saved settings compare against them,
// so renaming one here means renaming it there too.
struct InterfaceChoice {
    const char* text;
    QStringList bootLoaders;
};

// The interfaces in combo order (index = interface kind) and their boot loaders.
const QVector<InterfaceChoice>& interfaceChoices()
{
    static const QVector<InterfaceChoice> choices = {
        {"COM", {QStringLiteral("UART"), QStringLiteral("I2C"), QStringLiteral("OSPI")}},
        {"USB", {QStringLiteral("DFU"), QStringLiteral("DFU IAP Ex"), QStringLiteral("HID IAP")}},
        {"Qz ISP Bridge",
         {QStringLiteral("CAN"), QStringLiteral("I2C"), QStringLiteral("UART"), QStringLiteral("LIN"),
          QStringLiteral("SPI")}},
    };
    return choices;
}

// Reads a saved list by position. A missing section or a short one yields an empty text, which the
// restore code takes as nothing saved.
QString valueAt(const QStringList& values, int index)
{
    return index >= 0 && index < values.size() ? values.at(index) : QString();
}

} // namespace

QStringList Marrow_TabDlg::interfaceNames()
{
    QStringList names;
    for (const InterfaceChoice& c : interfaceChoices())
        names << QString::fromLatin1(c.text);
    return names;
}

QStringList Marrow_TabDlg::bootLoaderNames(int interfaceIndex)
{
    if (interfaceIndex < 0 || interfaceIndex >= interfaceChoices().size())
        return {};
    return interfaceChoices().at(interfaceIndex).bootLoaders;
}

// The steps rely on their order: the combos are filled before their indexes are read, m_config
// exists before InitLinkPages reads from it, and CreateSubTabs runs after the restore because it
// picks the front tab from the restored boot loader.
Marrow_TabDlg::Marrow_TabDlg(QWidget* parent) : QWidget(parent), ui(new Ui::Marrow_TabDlg)
{
    // 1. The form; the "Flash" layout is what it shows.
    ui->setupUi(this);
    subtab::placeAfterCaption(ui->label_Time, ui->Label_TimeCost);
    // These two flags are opposites and record which geometry the form has now. The layout methods
    // move widgets by relative amounts, so they consult the flags to avoid applying the same shift
    // twice.
    m_flashLayout = 1;
    m_dfuExLayout = 0;

    // 2. Controls and the part list.
    InitControls();

    // 3. Settings store; the saved protocol choice is applied in step 6.
    m_config = std::make_unique<ConfigInfo>();
    const QStringList protocol = m_config->readSection(QStringLiteral("PROTOCOL"));

    // 4. The link being built starts as the combos' first entries.
    m_linkType = ui->ComboBox_BootLoader->currentIndex();
    m_interfaceIndex = ui->ComboBox_Interface->currentIndex();

    // 5. Link pages and the saved link and download choices.
    InitLinkPages();

    // 6. The saved protocol choice.
    if (!protocol.isEmpty()) {
        const QString bootLoader = valueAt(protocol, 0);
        const QString interface = valueAt(protocol, 1);
        // InitLinkPages has already filled the boot loader combo for the saved interface, so the
        // saved text can be found in it. Setting the interface combo afterwards does not refill
        // that list, because InterfaceChanged is connected only in step 7.
        if (!bootLoader.isEmpty())
            ui->ComboBox_BootLoader->setCurrentText(bootLoader);
        if (!interface.isEmpty())
            ui->ComboBox_Interface->setCurrentText(interface);
    }
    // The adapter page's channel is now the saved one: its own group comes back.
    if (ui->ComboBox_Interface->currentIndex() == InterfaceKind::UsbAdapter)
        RestoreAdapterGroup(ui->ComboBox_BootLoader->currentText());
    // The saved boot loader's layout may have chosen an erase mode of its own
    // (HID IAP: necessary erase); the saved one comes back where it may.
    RestoreEraseMode();

    // 7. Only now react to the user's choices, so the restore starts no request.
    connect(ui->ComboBox_Interface, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &Marrow_TabDlg::InterfaceChanged);
    connect(ui->ComboBox_BootLoader, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &Marrow_TabDlg::BootloaderChanged);
    connect(ui->ComboBox_MCUPartNo, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &Marrow_TabDlg::MCUPartNoChanged);

    // 8. Idle state.
    m_connected = 0;
    m_running = 0;
    m_reconnectPending = 0;
    m_encrypt = 0;
    m_bootBoundary = 0;
    m_timeoutMs = 1000;
    g_OperationRunning = 0;
    ui->Label_UID->hide();
    ui->Label_UIDVal->hide();
    ui->lineEdit_ExternalFlash->setEnabled(false);
    ui->btnSetFlash->setEnabled(false);
    m_flashSizeKnown = 1;
    m_progressTimer = std::make_unique<QTimer>();
    m_progressTimer->setInterval(100);
    connect(m_progressTimer.get(), &QTimer::timeout, this, &Marrow_TabDlg::OnTimer);
    ui->CheckBox_Encrypt->setEnabled(false);
    ui->CheckBox_OutputEncryptedFile->hide();
    ui->CheckBox_EnableAES->hide();
    ui->label_KeyPath->hide();
    ui->Edit_KeyPath->clear();
    ui->Edit_KeyPath->hide();
    ui->Btn_KeyBrowse->hide();
    ui->label_IvPath->hide();
    ui->Edit_IvPath->clear();
    ui->Edit_IvPath->hide();
    ui->Btn_IvBrowse->hide();
    // This overrides the visibility that ShowFlashLayout may have given the option byte and OTP
    // buttons during the restore, so the page starts without them whatever link was saved.
    for (QWidget* w : {static_cast<QWidget*>(ui->RB_EraseAllRRAM), static_cast<QWidget*>(ui->RB_EraseAllFlash),
                       static_cast<QWidget*>(ui->RB_EraseAllDFlash), static_cast<QWidget*>(ui->RB_EraseBank0),
                       static_cast<QWidget*>(ui->RB_EraseBank1), static_cast<QWidget*>(ui->RB_UploadFullRRAM),
                       static_cast<QWidget*>(ui->RB_UploadFullFlash), static_cast<QWidget*>(ui->Btn_EditOptionBytes),
                       static_cast<QWidget*>(ui->Btn_EditOTP), static_cast<QWidget*>(ui->Btn_Reset)})
        w->hide();

    // 9 and 10. Sub-tabs: "Flash", "SRAM" (with the log pane), "Ext".
    CreateSubTabs();

    // 11. The service, a child of the page, and its reports.
    m_service = new CommunicationService(this);
    connect(m_service, &CommunicationService::emitOperationCompleteToUI, this,
            [this](int task, int step, bool ok, QString message, CommunicationParams result) {
                // The handler takes the result before the message, the reverse of the signal's
                // order, so the lambda swaps the two.
                On0perationComplete(task, step, ok, message, result);
            });

    ConnectFormSignals();
}

Marrow_TabDlg::~Marrow_TabDlg()
{
    // Stop what runs and close the link; the service (a child) then waits for
    // its worker and deletes the executor. A sub-tab's transfer ends first
    // (the stop request cuts it short): the link is not closed under it.
    SetSubTabsConnected(0);
    if (m_service)
        m_service->requestStop();
    if (m_sramTab)
        m_sramTab->stopAndWait();
    if (m_extTab)
        m_extTab->stopAndWait();
    if (m_service)
        m_service->requestDisconnect();
    // The part texts belong to the chip database; only the array is ours.
    m_partArray.clear();
    // The link pages are the configuration tab widget's, which deletes them
    // (the USB page releases its device notifications then).
    m_config.reset();
    if (m_progressTimer)
        m_progressTimer->stop();
    m_progressTimer.reset();
    // The tab is also a child of the page. Deleting it here removes it from its parent, so the
    // QWidget destructor does not delete it a second time, and clearing the pointer keeps
    // logWidget() from returning a pane that is gone.
    delete m_sramTab;
    m_sramTab = nullptr;
    delete ui;
}

// Runs once, at the end of construction; a second call would make each handler run twice per
// click. The buttons are wired through clicked, which setChecked does not emit, so restoring
// settings or switching layouts can change radio buttons and check boxes without starting these
// handlers.
void Marrow_TabDlg::ConnectFormSignals()
{
    connect(ui->Btn_Connect, &QPushButton::clicked, this, &Marrow_TabDlg::OnBtnConnectClicked);
    connect(ui->Btn_RemoveProtection, &QPushButton::clicked, this, &Marrow_TabDlg::OnBtnRemoveProtectionClicked);
    connect(ui->Btn_EditOptionBytes, &QPushButton::clicked, this, &Marrow_TabDlg::OnBtnEditOptionBytesClicked);
    connect(ui->Btn_EditOTP, &QPushButton::clicked, this, &Marrow_TabDlg::OnBtnEditOTPBytesClicked);
    connect(ui->Btn_Reset, &QPushButton::clicked, this, &Marrow_TabDlg::OnBtnResetClicked);
    connect(ui->BtnLeaveIAP, &QPushButton::clicked, this, &Marrow_TabDlg::OnBtnLeaveIAPClicked);
    connect(ui->Btn_Download, &QPushButton::clicked, this, &Marrow_TabDlg::OnBtnDownloadClicked);
    connect(ui->Btn_Erase, &QPushButton::clicked, this, &Marrow_TabDlg::OnBtnEraseClicked);
    connect(ui->Btn_Upload, &QPushButton::clicked, this, &Marrow_TabDlg::OnBtnUploadClicked);
    connect(ui->Btn_DownloadBrowse, &QPushButton::clicked, this, &Marrow_TabDlg::OnBtnDLBrowseClicked);
    connect(ui->Btn_UploadBrowse, &QPushButton::clicked, this, &Marrow_TabDlg::OnBtnULBrowseClicked);
    connect(ui->Btn_KeyBrowse, &QPushButton::clicked, this, &Marrow_TabDlg::OnBtnKeyBrowseClicked);
    connect(ui->Btn_IvBrowse, &QPushButton::clicked, this, &Marrow_TabDlg::OnBtnIvBrowseClicked);
    connect(ui->CheckBox_Encrypt, &QCheckBox::clicked, this, &Marrow_TabDlg::OnEncryptChecked);
    connect(ui->CheckBox_EnableAES, &QCheckBox::clicked, this, &Marrow_TabDlg::OnEnableAESChecked);
    connect(ui->CheckBox_OutputEncryptedFile, &QCheckBox::clicked, this,
            &Marrow_TabDlg::OnOutputEncryptedFileChecked);
    connect(ui->RB_EraseSelected, &QRadioButton::clicked, this, &Marrow_TabDlg::OnRBEraseSelectedClicked);
    connect(ui->RB_UploadSelected, &QRadioButton::clicked, this, &Marrow_TabDlg::OnRBUploadSelectedClicked);
    for (QRadioButton* rb : {ui->RB_EraseAllRRAM, ui->RB_EraseAllFlash, ui->RB_EraseBank0, ui->RB_EraseBank1})
        connect(rb, &QRadioButton::clicked, this, &Marrow_TabDlg::ConnectJudge);
    // btnSetFlash reaches on_btnSetFlash_clicked by its name.
}

bool Marrow_TabDlg::progressTimerActive() const
{
    return m_progressTimer && m_progressTimer->isActive();
}

void Marrow_TabDlg::tips(const QString& text)
{
    UiPrompts::tips(this, text);
}

// The log pane lives inside the SRAM sub-tab, so the result is null until CreateSubTabs has run.
// Callers must check for that.
LogWidget* Marrow_TabDlg::logWidget() const
{
    return m_sramTab ? m_sramTab->logWidget() : nullptr;
}

void Marrow_TabDlg::InitControls()
{
    ui->Btn_RemoveProtection->hide();
    ui->BtnLeaveIAP->hide();
    ui->ComboBox_Interface->addItems(interfaceNames());
    // Uses interface 0 because a combo filled from empty selects its first entry, so the two lists
    // agree from the start.
    ui->ComboBox_BootLoader->addItems(bootLoaderNames(0));
    ui->Edit_DLStartAddr->setText(QStringLiteral("08000000"));
    // Only a hexadecimal address can be typed.
    ui->Edit_DLStartAddr->setValidator(new QRegularExpressionValidator(
        QRegularExpression(QStringLiteral("(0[xX])?[0-9A-Fa-f]{0,8}")), ui->Edit_DLStartAddr));

    // The ids given here are the currency of the choice code: KeepLinkChoices stores checkedId(),
    // TakeLinkChoices turns it back into a button, and SaveDownloadSection translates it for the
    // settings. Separate groups keep the erase, download and upload choices independent of each
    // other.
    m_eraseGroup = new QButtonGroup(this);
    m_eraseGroup->setExclusive(true);
    m_eraseGroup->addButton(ui->RB_EEraseAll, EraseFull);
    m_eraseGroup->addButton(ui->RB_EraseSelected, EraseSelected);
    m_eraseGroup->addButton(ui->RB_EraseAllRRAM, EraseRRAM);
    m_eraseGroup->addButton(ui->RB_EraseAllFlash, EraseAllFlash);
    m_eraseGroup->addButton(ui->RB_EraseBank0, EraseBank0);
    m_eraseGroup->addButton(ui->RB_EraseBank1, EraseBank1);
    m_eraseGroup->addButton(ui->RB_EraseAllDFlash, EraseDFlash);
    m_dlEraseGroup = new QButtonGroup(this);
    m_dlEraseGroup->setExclusive(true);
    m_dlEraseGroup->addButton(ui->RB_EraseAll, DlEraseFull);
    m_dlEraseGroup->addButton(ui->RB_NecessaryErase, DlEraseNecessary);
    m_dlEraseGroup->addButton(ui->RB_NoErase, DlEraseNone);
    m_uploadGroup = new QButtonGroup(this);
    m_uploadGroup->setExclusive(true);
    m_uploadGroup->addButton(ui->RB_UploadFull, UploadFull);
    m_uploadGroup->addButton(ui->RB_UploadSelected, UploadSelected);
    m_uploadGroup->addButton(ui->RB_UploadFullRRAM, UploadRRAM);
    m_uploadGroup->addButton(ui->RB_UploadFullFlash, UploadFlash);
    // These defaults stand when the settings hold no usable value. Necessary erase is the download
    // default, so a fresh start does not select a full erase.
    ui->RB_EEraseAll->setChecked(true);
    ui->RB_NecessaryErase->setChecked(true);
    ui->RB_UploadFull->setChecked(true);

    ui->progressBar->setStyleSheet(QString::fromLatin1(kGreenChunk));

    InitPartList();

    for (QWidget* box : {static_cast<QWidget*>(ui->groupBox_Erase), static_cast<QWidget*>(ui->groupBox_Download),
                         static_cast<QWidget*>(ui->groupBox_Upload), static_cast<QWidget*>(ui->groupBox),
                         static_cast<QWidget*>(ui->groupBox_Configuration)})
        box->setStyleSheet(QString::fromLatin1(subtab::kGroupStyle));

    QTableWidget* table = ui->tableWidget_Flash;
    table->setRowCount(0);
    table->setColumnCount(4);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setHorizontalHeaderLabels(
        {QStringLiteral("Index"), QStringLiteral("Flash Type"), QStringLiteral("StartAddress"),
         QStringLiteral("Flash Size(KB)")});
    // The widths add up to 579 pixels, which fits the 581 pixel table that both layouts set.
    const int widths[] = {70, 170, 170, 169};
    for (int c = 0; c < 4; ++c)
        table->setColumnWidth(c, widths[c]);
    table->verticalHeader()->setVisible(false);
    table->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft);
    table->horizontalHeader()->setHighlightSections(false);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    table->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    table->setFocusPolicy(Qt::NoFocus);
    setStyleSheet(QStringLiteral("QTableWidget::item:selected { background-color: rgb(201, 227, 239) }"));
}

void Marrow_TabDlg::InitPartList()
{
    // A failed load is reported but does not stop the page from being built. A count of zero or
    // less then simply leaves the part combo empty.
    if (!VexaMCU_DLL_Init()) {
        const QString why = QString::fromStdString(chipdb::lastLoadError());
        UiPrompts::tips(this, why.isEmpty() ? QStringLiteral("VexaMCU initial failed!")
                                            : QStringLiteral("VexaMCU initial failed!\n") + why);
    }
    const int count = VexaMCU_GetMCUMapSize();
    // The list call below receives a bare pointer, so the array must already have one slot per
    // part. Slots start as null, and one left that way is listed as an empty text instead of being
    // dereferenced.
    m_partArray.assign(size_t(count > 0 ? count : 0), nullptr);
    if (count > 0)
        VexaMCU_GetPartNoList(m_partArray.data());
    // Sorted, with duplicates collapsed (a repeated text keeps its later index).
    QMap<QString, int> sorted;
    for (int i = 0; i < int(m_partArray.size()); ++i) {
        const char* text = m_partArray[size_t(i)];
        sorted.insert(text ? QString::fromLatin1(text) : QString(), i);
    }
    // Combo positions follow the sorted keys, not the library's order, and the original indexes
    // are dropped with the map. With parts B, A, B the combo shows A, B, so a combo index must not
    // be used on m_partArray.
    m_partList = sorted.keys();
    ui->ComboBox_MCUPartNo->addItems(m_partList);
    // Filling the combo selects its first entry; -1 undoes that, so no part counts as chosen until
    // the user or the saved settings name one.
    ui->ComboBox_MCUPartNo->setCurrentIndex(-1);
}

void Marrow_TabDlg::InitLinkPages()
{
    m_comTab = new COM_Tab(this);
    // The pages go in at 0, 1 and 2, in the order of interfaceChoices(), because InterfaceChanged
    // uses the interface index directly as the page index.
    ui->Tab_Configuration->insertTab(0, m_comTab, QStringLiteral("COM"));
    m_usbTab = new USB_Tab(this);
    ui->Tab_Configuration->insertTab(1, m_usbTab, QStringLiteral("USB"));
    m_adapterTab = new QzUSBAdapter_Tab(this);
    ui->Tab_Configuration->insertTab(2, m_adapterTab, QStringLiteral("Qz ISP Bridge"));
    connect(m_usbTab, &USB_Tab::SigUSBDeviceChanged, this, &Marrow_TabDlg::USBDeviceChanged);
    // The choices are kept before a layout changes them and taken back after.
    connect(ui->ComboBox_BootLoader, &QComboBox::currentTextChanged, this, [this] { KeepLinkChoices(); });
    // Slots connected directly to one signal run in the order they were connected. These two
    // change the layout, so they have to stay between the connection that keeps the choices and
    // the one that takes them back.
    connect(ui->ComboBox_BootLoader, &QComboBox::currentTextChanged, this, &Marrow_TabDlg::USBAdapterProChanged);
    connect(ui->ComboBox_BootLoader, &QComboBox::currentTextChanged, this, &Marrow_TabDlg::USBProChanged);
    connect(ui->ComboBox_BootLoader, &QComboBox::currentTextChanged, this, [this] {
        // While InterfaceChanged refills the combo, the layout is still in transition. It sets
        // this flag and makes the call itself once the layout is finished.
        if (!m_switchingInterface)
            TakeLinkChoices();
    });
    connect(ui->tableWidget_Flash, &QTableWidget::cellClicked, this, &Marrow_TabDlg::taskTableWidgetClicked);
    connect(ui->tableWidget_Flash, &QTableWidget::cellDoubleClicked, this,
            &Marrow_TabDlg::taskTableWidgetDoubleClicked);

    const QStringList protocol = m_config->readSection(QStringLiteral("PROTOCOL"));
    const QString interface = valueAt(protocol, 1);
    // The serial settings of the link last connected: each boot loader keeps
    // its own group, so an I2C bridge's port is not taken for the UART chip's.
    const QStringList group = m_config->readGroup(m_interfaceIndex, LinkTypeOf(valueAt(protocol, 0), m_linkType));
    int index = interfaceNames().indexOf(interface);
    if (index < 0)
        index = 0; // unknown, or an interface this build does not offer
    // Called directly because the interface combo is not connected yet. It also runs when nothing
    // was saved, so the boot loader list, page and layout are set up in either case.
    InterfaceChanged(index);
    // Only the COM page is filled here. The adapter's group has to wait for RestoreAdapterGroup,
    // which runs once the saved boot loader has been chosen.
    if (index == 0 && !group.isEmpty()) {
        // A key missing from a hand-edited group reads as an empty text; it
        // keeps the page's default rather than becoming baud rate 0 or a
        // ticked old-IIC box.
        QStringList values = m_comTab->getSettingsList();
        // Merges by position: defaults a, b, c under a saved x, empty text, z become x, b, z. A
        // short group leaves the remaining defaults alone, and surplus saved values are ignored.
        for (int i = 0; i < values.size() && i < group.size(); ++i) {
            if (!group.at(i).trimmed().isEmpty())
                values[i] = group.at(i);
        }
        m_comTab->setSettingsList(values);
    }
    RestoreDownloadSection();
}

void Marrow_TabDlg::RestoreAdapterGroup(const QString& bootLoader)
{
    // The adapter page shows the saved boot loader's channel, then takes
    // back that link's own group (baud, clock and voltage texts).
    if (!bootLoaderNames(InterfaceKind::UsbAdapter).contains(bootLoader))
        return;
    USBAdapterProChanged(bootLoader);
    const QStringList group = m_config->readGroup(InterfaceKind::UsbAdapter, LinkTypeOf(bootLoader, LinkType::UART));
    // The three values belong together, so a group with fewer is ignored as a whole and the page
    // keeps its defaults for the channel. Values after the third are not passed on.
    if (group.size() >= 3)
        m_adapterTab->setParamList(group.mid(0, 3));
}

// Runs twice during construction: from RestoreDownloadSection, and again after the saved boot
// loader's layout has been applied, since that layout may have moved the selection.
void Marrow_TabDlg::RestoreEraseMode()
{
    const QString eraseNum = valueAt(m_config->readSection(QStringLiteral("DOWNLOAD")), 0).trimmed();
    QAbstractButton* saved = nullptr;
    // The texts are compared, not converted to a number, because an empty or garbled value would
    // convert to 0, which is the code for a full erase.
    if (eraseNum == QLatin1String("0"))
        saved = ui->RB_EraseAll;
    else if (eraseNum == QLatin1String("1"))
        saved = ui->RB_NecessaryErase;
    else if (eraseNum == QLatin1String("2"))
        saved = ui->RB_NoErase;
    // A mode the current layout has disabled stays unchosen.
    if (saved && saved->isEnabled())
        saved->setChecked(true);
}

void Marrow_TabDlg::RestoreDownloadSection()
{
    // Positions 0 to 4 are erase mode, jump, part number, start address and verify, in the order
    // SaveDownloadSection writes them. The two methods must change together, or old settings land
    // in the wrong controls.
    const QStringList values = m_config->readSection(QStringLiteral("DOWNLOAD"));
    if (values.isEmpty())
        return;
    // A value missing from a hand-edited section keeps the page's default.
    // A value that is none of the page's own keeps the default too: a stray
    // number must not turn into a full-chip erase.
    RestoreEraseMode();
    const QString jump = valueAt(values, 1);
    if (!jump.isEmpty())
        ui->CheckBox_JumpToRun->setChecked(ConfigInfo::isOne(jump));
    const QString partNo = valueAt(values, 2);
    // MCUPartNoChanged is not connected yet at this point, so restoring the part does not run it.
    if (!partNo.isEmpty())
        ui->ComboBox_MCUPartNo->setCurrentText(partNo);
    const QString startAddr = valueAt(values, 3).trimmed();
    if (!startAddr.isEmpty()) {
        // setText bypasses the field's validator, so the saved address is put in first and then
        // checked where it stands. If ReadStartAddress rejects it, the earlier text returns.
        const QString before = ui->Edit_DLStartAddr->text();
        ui->Edit_DLStartAddr->setText(startAddr);
        if (!ReadStartAddress(nullptr))
            ui->Edit_DLStartAddr->setText(before);
    }
    const QString verify = valueAt(values, 4);
    if (!verify.isEmpty())
        ui->CheckBox_Verify->setChecked(ConfigInfo::isOne(verify));
}

void Marrow_TabDlg::CreateSubTabs()
{
    m_extTab = new DlgTab_ExProgrammer(this);
    m_sramTab = new SRAM_TabDlg(this);
    // The queued connection delivers the sizes from the event loop, after the code that emitted
    // the signal has moved on, even though both objects are widgets of the same page.
    connect(this, &Marrow_TabDlg::sendSRAMinfo, m_sramTab, &SRAM_TabDlg::onGetSRAMsize, Qt::QueuedConnection);
    // Both sub-tabs reach the chip only under the page's one-operation guard.
    // A job of theirs that failed on a line gone away ends the connection as
    // the page's own requests do.
    const OperationGuard guard{[this] { return TakeGuard(); }, [this] { ReleaseGuard(); },
                               [this](const QString& failure) {
                                   if (!EndIfLineLost(failure))
                                       return false;
                                   LogEndedByLineLoss(failure);
                                   return true;
                               }};
    m_sramTab->setOperationGuard(guard);
    m_extTab->setOperationGuard(guard);
    ui->tabWidget->insertTab(2, m_extTab, QStringLiteral("Ext"));
    // A saved DFU IAP Ex link has already renamed this tab to "DFU Ex", and that title must
    // survive.
    if (!m_dfuExLayout)
        ui->tabWidget->setTabText(0, QStringLiteral("Flash"));
    // Inserting at 1 after the "Ext" tab is in place puts "SRAM" directly behind the first tab and
    // moves "Ext" one position to the right.
    ui->tabWidget->insertTab(1, m_sramTab, QStringLiteral("SRAM"));
    ui->tabWidget->setCurrentIndex(0);
    // BootloaderChanged normally brings this tab forward, but it was connected after the saved
    // boot loader had been selected, so the same rule is applied here once.
    if (ui->ComboBox_BootLoader->currentText() == QLatin1String("OSPI"))
        ui->tabWidget->setCurrentWidget(m_extTab);
    // The sub-tabs have progress widgets of the same names as the page's:
    // the page's own come first among its children, so a look-up by name
    // from the page finds them.
    ui->groupBox_Progress->lower();
}

// A sub-tab that does not exist is skipped, so this may be called before CreateSubTabs has run.
void Marrow_TabDlg::SetSubTabsConnected(int connected)
{
    if (m_extTab)
        m_extTab->setConnected(connected);
    if (m_sramTab)
        m_sramTab->setConnected(connected);
}

bool Marrow_TabDlg::SubTabBusy() const
{
    return (m_sramTab && m_sramTab->isBusy()) || (m_extTab && m_extTab->isBusy());
}

void Marrow_TabDlg::InterfaceChanged(int index)
{
    // A combo reports -1 when it has no selection, and that must not reach the list look-ups
    // below.
    if (index < 0 || index >= interfaceChoices().size())
        return;
    KeepLinkChoices();
    // The new interface's layout is complete only at the end.
    m_switchingInterface = true;
    // Clearing and refilling the combo emits text changes, so the layout slots run inside these
    // calls. For USB the first entry, DFU, brings up the flash layout that way, which is why only
    // the other interfaces call ShowFlashLayout below.
    ui->ComboBox_BootLoader->clear();
    ui->ComboBox_BootLoader->addItems(bootLoaderNames(index));
    ui->ComboBox_BootLoader->setCurrentIndex(0);
    ui->Tab_Configuration->setCurrentIndex(index);
    if (index == InterfaceKind::UsbDevice) {
        m_usbTab->enableDeviceNotification();
    } else {
        // Device changes matter only while the USB interface is chosen.
        m_usbTab->disableDeviceNotification();
        ShowFlashLayout();
    }
    m_switchingInterface = false;
    TakeLinkChoices();
}

// Builds a key such as "USB/DFU". The interface is part of it because UART and I2C are offered
// under both COM and Qz ISP Bridge. The key is empty while the boot loader combo is being
// refilled, which TakeLinkChoices treats as no link.
QString Marrow_TabDlg::CurrentLinkKey() const
{
    const QString bootLoader = ui->ComboBox_BootLoader->currentText();
    return bootLoader.isEmpty() ? QString() : ui->ComboBox_Interface->currentText() + QLatin1Char('/') + bootLoader;
}

namespace {

// Names the links whose layouts set some choices themselves. The leading slash makes the whole
// boot loader name match, not just its ending.
bool forcesChoices(const QString& link)
{
    return link.endsWith(QLatin1String("/HID IAP")) || link.endsWith(QLatin1String("/DFU IAP Ex"));
}

// A choice the layout has hidden or disabled stays as the layout set it.
bool open(const QAbstractButton* b)
{
    // isHidden and WA_ForceDisabled reflect what was set on the button itself. isVisible would be
    // false for every button while the window is not shown, as during construction, and isEnabled
    // also depends on the parents. Null is accepted because a group has no button for id -1.
    return b && !b->isHidden() && !b->testAttribute(Qt::WA_ForceDisabled);
}

} // namespace

// Files the current choices under m_choicesLink, the link they were made for. That key still names
// the previous link when the combos have already moved on, and it is empty until the first
// TakeLinkChoices, when there is nothing to keep.
void Marrow_TabDlg::KeepLinkChoices()
{
    if (m_choicesLink.isEmpty())
        return;
    LinkChoices c;
    c.erase = m_eraseGroup->checkedId();
    c.dlErase = m_dlEraseGroup->checkedId();
    c.upload = m_uploadGroup->checkedId();
    c.jump = ui->CheckBox_JumpToRun->isChecked();
    m_linkChoices.insert(m_choicesLink, c);
    // Choices made under a forcing layout are remembered for that link alone. Copying them here
    // would spread, for example, the erase selection of HID IAP to links visited for the first
    // time.
    if (!forcesChoices(m_choicesLink)) {
        m_freeChoices = c;
        m_haveFreeChoices = true;
    }
}

void Marrow_TabDlg::TakeLinkChoices()
{
    const QString link = CurrentLinkKey();
    // An unchanged link returns early, so the user's present choices are not overwritten with
    // older stored ones.
    if (link.isEmpty() || link == m_choicesLink)
        return;
    m_choicesLink = link;
    const auto kept = m_linkChoices.constFind(link);
    if (kept == m_linkChoices.constEnd() && !m_haveFreeChoices)
        return;
    // A link seen before gets its own choices back, and a new one starts from the latest free
    // ones. If no erase is chosen under COM/UART, the first switch to COM/I2C still shows no
    // erase.
    const LinkChoices c = kept != m_linkChoices.constEnd() ? *kept : m_freeChoices;
    for (const auto& [group, id] : {std::make_pair(m_eraseGroup, c.erase), std::make_pair(m_dlEraseGroup, c.dlErase),
                                    std::make_pair(m_uploadGroup, c.upload)}) {
        QAbstractButton* b = group->button(id);
        if (open(b))
            b->setChecked(true);
    }
    if (open(ui->CheckBox_JumpToRun))
        ui->CheckBox_JumpToRun->setChecked(c.jump);
}

// Decides only which tab comes to the front. The layout and the stored choices follow the combo's
// text signal, connected in InitLinkPages.
void Marrow_TabDlg::BootloaderChanged(int index)
{
    Q_UNUSED(index);
    if (m_extTab && ui->ComboBox_BootLoader->currentText() == QLatin1String("OSPI"))
        ui->tabWidget->setCurrentWidget(m_extTab);
    else
        ui->tabWidget->setCurrentIndex(0);
}

// Boot loader texts of the other interfaces match no branch and leave the layout alone;
// InterfaceChanged restores the flash layout for those.
void Marrow_TabDlg::USBProChanged(QString text)
{
    if (text == QLatin1String("DFU")) {
        ShowFlashLayout();
        m_usbTab->setMode(0);
    } else if (text == QLatin1String("DFU IAP Ex")) {
        ShowDfuExLayout();
        m_usbTab->setMode(1);
    } else if (text == QLatin1String("HID IAP")) {
        ShowHidIapLayout();
        m_usbTab->setMode(2);
    }
}

// UART and I2C are also offered under COM, so the adapter page's channel follows those choices
// too. Switching to the adapter refills the boot loader combo, which sets the channel anew.
void Marrow_TabDlg::USBAdapterProChanged(QString text)
{
    static const QMap<QString, quint8> modules{{QStringLiteral("I2C"), QzUSBAdapter_Tab::ModuleI2C},
                                               {QStringLiteral("SPI"), QzUSBAdapter_Tab::ModuleSPI},
                                               {QStringLiteral("UART"), QzUSBAdapter_Tab::ModuleUART},
                                               {QStringLiteral("CAN"), QzUSBAdapter_Tab::ModuleCAN},
                                               {QStringLiteral("LIN"), QzUSBAdapter_Tab::ModuleLIN}};
    if (modules.contains(text))
        m_adapterTab->setInterfaceType(modules.value(text));
}

// Exact reverse of the geometry part of ShowDfuExLayout. The moves are relative: a download box at
// y 200 goes to 310 there and returns to 200 here. Changing an offset in one method alone would
// make the widget drift with each switch.
void Marrow_TabDlg::RestoreFlashGeometry()
{
    if (!m_dfuExLayout)
        return;
    ui->groupBox_Erase->resize(601, 101);
    ui->tableWidget_Flash->resize(581, 61);
    ui->groupBox_Download->resize(601, 291);
    ui->groupBox_Download->move(ui->groupBox_Download->x(), ui->groupBox_Download->y() - 110);
    ui->groupBox_Upload->move(ui->groupBox_Upload->x(), ui->groupBox_Upload->y() - 25);
    ui->Btn_Download->move(ui->Btn_Download->x(), ui->Btn_Download->y() + 88);
    m_flashLayout = 1;
    m_dfuExLayout = 0;
}

// Base state of the page, and the start of the HID IAP layout. It has to undo whatever the other
// layouts hide, disable or move, so a control newly changed there needs its counterpart here.
// Radio button selections are not reset; TakeLinkChoices brings those back.
void Marrow_TabDlg::ShowFlashLayout()
{
    ui->tabWidget->setTabText(0, QStringLiteral("Flash"));
    ui->groupBox_Erase->setTitle(QStringLiteral("Erase"));
    ui->tableWidget_Flash->hide();
    ui->RB_EEraseAll->show();
    ui->RB_EraseSelected->show();
    ui->Btn_Erase->show();
    ui->CheckBox_JumpToRun->setEnabled(true);
    ui->RB_UploadFull->show();
    ui->RB_UploadSelected->show();
    ui->Btn_EditOptionBytes->setVisible(optionByteEditorAvailable());
    // Before a connection the chip is unknown, so the button shows whenever the editor is
    // available. Once connected, the chip must also have OTP.
    ui->Btn_EditOTP->setVisible(otpEditorAvailable() && (!m_connected || ChipHasOtp()));
    ui->groupBox_DeviceInfo->show();
    ui->BtnLeaveIAP->hide();
    for (QWidget* w : {static_cast<QWidget*>(ui->RB_EEraseAll), static_cast<QWidget*>(ui->RB_EraseAll),
                       static_cast<QWidget*>(ui->RB_UploadFull), static_cast<QWidget*>(ui->Edit_DLStartAddr),
                       static_cast<QWidget*>(ui->CheckBox_JumpToRun), static_cast<QWidget*>(ui->Btn_EditOTP)})
        w->setEnabled(true);
    RestoreFlashGeometry();
}

void Marrow_TabDlg::ShowHidIapLayout()
{
    // Starting from the flash layout brings back the controls and geometry that DFU IAP Ex
    // changed, so the two USB loaders can follow each other directly.
    ShowFlashLayout();
    // The loader keeps its own pages: no whole-chip erase or upload.
    ui->RB_EraseSelected->setChecked(true);
    ui->RB_EEraseAll->setEnabled(false);
    ui->RB_UploadSelected->setChecked(true);
    ui->RB_UploadFull->setEnabled(false);
    ui->Btn_EditOTP->setEnabled(false);
    ui->RB_EraseAll->setEnabled(false);
    // Moves the selection off the full erase just disabled. If the user had chosen no erase,
    // TakeLinkChoices can set that again afterwards, because its button stays enabled.
    ui->RB_NecessaryErase->setChecked(true);
}

void Marrow_TabDlg::ShowDfuExLayout()
{
    ui->tabWidget->setTabText(0, QStringLiteral("DFU Ex"));
    ui->groupBox_Erase->setTitle(QStringLiteral("Flash"));
    ui->tableWidget_Flash->show();
    ui->RB_EEraseAll->hide();
    ui->RB_EraseSelected->hide();
    ui->Btn_Erase->hide();
    ui->CheckBox_JumpToRun->setChecked(false);
    ui->CheckBox_JumpToRun->setEnabled(false);
    ui->RB_UploadFull->hide();
    ui->RB_UploadSelected->hide();
    // Checked although hidden, so the upload group reports UploadSelected instead of a leftover
    // choice. TakeLinkChoices leaves it that way, since it skips hidden buttons.
    ui->RB_UploadSelected->setChecked(true);
    ui->Btn_EditOptionBytes->hide();
    ui->Btn_EditOTP->hide();
    ui->groupBox_DeviceInfo->hide();
    ui->BtnLeaveIAP->hide();
    // HID IAP disables this button, and this layout does not pass through ShowFlashLayout, so a
    // direct switch from there has to enable it here.
    ui->RB_EraseAll->setEnabled(true);
    if (m_flashLayout) {
        ui->groupBox_Erase->resize(601, 206);
        ui->tableWidget_Flash->resize(581, 170);
        ui->groupBox_Download->resize(601, 201);
        ui->groupBox_Download->move(ui->groupBox_Download->x(), ui->groupBox_Download->y() + 110);
        ui->groupBox_Upload->move(ui->groupBox_Upload->x(), ui->groupBox_Upload->y() + 25);
        ui->Btn_Download->move(ui->Btn_Download->x(), ui->Btn_Download->y() - 88);
        m_flashLayout = 0;
        m_dfuExLayout = 1;
    }
}

// The boot loader goes first and the interface second; the constructor and InitLinkPages read them
// back by those positions.
void Marrow_TabDlg::SaveProtocolSection()
{
    if (!m_config->writeSection(QStringLiteral("PROTOCOL"),
                                {ui->ComboBox_BootLoader->currentText(), ui->ComboBox_Interface->currentText()}))
        ReportSettingsFailure();
}

void Marrow_TabDlg::SaveDownloadSection()
{
    // A choice the link's layout forces (HID IAP: no full erase; DFU IAP Ex:
    // no jump) is not the user's: the settings keep the user's own, which the
    // layout cannot show.
    int dlErase = m_dlEraseGroup->checkedId();
    bool jump = ui->CheckBox_JumpToRun->isChecked();
    // With full erase chosen under COM/UART and HID IAP selected afterwards, the form shows
    // necessary erase but "0" is saved. Where the user's own choice is still open in this layout,
    // the form's current state is saved instead.
    if (m_haveFreeChoices && forcesChoices(CurrentLinkKey())) {
        if (m_freeChoices.dlErase >= 0 && !open(m_dlEraseGroup->button(m_freeChoices.dlErase)))
            dlErase = m_freeChoices.dlErase;
        if (!open(ui->CheckBox_JumpToRun))
            jump = m_freeChoices.jump;
    }
    QString eraseNum;
    // The saved digits are fixed here apart from the button ids, and RestoreEraseMode reads the
    // same three. With no button checked the text stays empty, which restores as nothing saved.
    switch (dlErase) {
    case DlEraseFull:
        eraseNum = QStringLiteral("0");
        break;
    case DlEraseNecessary:
        eraseNum = QStringLiteral("1");
        break;
    case DlEraseNone:
        eraseNum = QStringLiteral("2");
        break;
    default:
        break;
    }
    const QStringList values = {eraseNum,
                                jump ? QStringLiteral("1") : QStringLiteral("0"),
                                ui->ComboBox_MCUPartNo->currentText(),
                                ui->Edit_DLStartAddr->text(),
                                ui->CheckBox_Verify->isChecked() ? QStringLiteral("1") : QStringLiteral("0")};
    if (!m_config->writeSection(QStringLiteral("DOWNLOAD"), values))
        ReportSettingsFailure();
}

void Marrow_TabDlg::SaveLinkGroup(int interfaceIndex, int linkType, const QStringList& values)
{
    if (!m_config->writeGroup(interfaceIndex, linkType, values))
        ReportSettingsFailure();
}

// Shared end of the save methods when a write fails. They return nothing, so the log entry is the
// only sign of it, and the choices stay in the form.
void Marrow_TabDlg::ReportSettingsFailure()
{
    const QString text = QStringLiteral("Settings not saved: %1").arg(m_config->lastError());
    Log::error(text);
}
