/*
 * Lets the user set up, program and read back external flash through the chip's OSPI windows. The
 * button handlers check their input on the GUI thread, claim the chip through the page's guard,
 * fill in its ExProgramer job and start the worker thread. The worker runs that one job and
 * reports by queued signals, while a timer polls the chip's percent and error flag for the
 * progress bar. The end signal carries the job's serial number back to endJob, which clears the
 * running state and gives the guard back. Pin lines and choices are kept in the settings as text
 * and list indexes.
 */
#include "ui/DlgTab_ExProgrammer.h"
#include "ui/SubTabTexts.h"

#include "chip/VexaMCU.h"
#include "operations/ConfigInfo.h"
#include "operations/HexFile.h"
#include "operations/StatusGlobals.h"
#include "ui/UiPrompts.h"
#include "ui_DlgTab_ExProgrammer.h"

#include <QFile>
#include <QListWidgetItem>
#include <QMap>
#include <QStringList>
#include <QTimer>
#include <QtDebug>
#include <utility>

namespace {

using subtab::kConnectFirst;
using subtab::kGreenChunk;
using subtab::kGroupStyle;
using subtab::kRedChunk;
using subtab::kStartAboveEnd;
// Shown in the refusals only; windowOf tests against the ExProgramer constants, so a changed
// window has to be changed in both places.
const char kWindows[] = "0x90000000~0x9FFFFFFF or 0x70000000~0x7FFFFFFF";
// A settings file cannot make the restore read more pin lines than this.
constexpr int kMaxRestoredPins = 1000;

// The position in this list is the function number kept in OspiPinConfig and written at the start
// of each pin line. Reordering the names would make parsePinLine refuse saved lines, because
// number and name would no longer agree.
const QStringList& functionNames()
{
    static const QStringList names = {
        QStringLiteral("OSPIM_P0_CLK"), QStringLiteral("OSPIM_P0_NCS"), QStringLiteral("OSPIM_P0_IO0"),
        QStringLiteral("OSPIM_P0_IO1"), QStringLiteral("OSPIM_P0_IO2"), QStringLiteral("OSPIM_P0_IO3"),
        QStringLiteral("OSPIM_P0_IO4"), QStringLiteral("OSPIM_P0_IO5"), QStringLiteral("OSPIM_P0_IO6"),
        QStringLiteral("OSPIM_P0_IO7"), QStringLiteral("OSPI0_DQS")};
    return names;
}

// The index is what OspiPinConfig::port holds, so GPIOC is stored as 2.
const QStringList& portNames()
{
    static const QStringList names = {QStringLiteral("GPIOA"), QStringLiteral("GPIOB"), QStringLiteral("GPIOC"),
                                      QStringLiteral("GPIOD"), QStringLiteral("GPIOE"), QStringLiteral("GPIOF"),
                                      QStringLiteral("GPIOG"), QStringLiteral("GPIOH")};
    return names;
}

// The index is the speed value of a pin; the text is what a saved line carries, so renaming an
// entry makes old lines unreadable.
const QStringList& speedNames()
{
    static const QStringList names = {QStringLiteral("GPIO_OSPEED_12MHZ"), QStringLiteral("GPIO_OSPEED_60MHZ"),
                                      QStringLiteral("GPIO_OSPEED_85MHZ"), QStringLiteral("GPIO_OSPEED_100_220MHZ")};
    return names;
}

// Counts from 0, so numbered("GPIO_PIN_", 16) ends with GPIO_PIN_15 and the index in a combo box
// equals the pin or alternate number itself.
QStringList numbered(const QString& prefix, int count)
{
    QStringList out;
    for (int i = 0; i < count; ++i)
        out << prefix + QString::number(i);
    return out;
}

// "<prefix><n>" with n from 0 to 15; -1 for anything else.
int numberAfter(const QString& field, const QString& prefix)
{
    if (!field.startsWith(prefix))
        return -1;
    const QString digits = field.mid(prefix.size());
    // "7" passes, while "07" and "115" are refused here. "16" and "-1" get past this length test
    // and fail the range test below.
    if (digits.isEmpty() || digits.size() > 2 || (digits.size() == 2 && digits.at(0) == QLatin1Char('0')))
        return -1;
    bool ok = false;
    const int n = digits.toInt(&ok, 10);
    return ok && n >= 0 && n <= 15 ? n : -1;
}

// The OSPI window [base, end] that holds address; false for neither.
bool windowOf(uint32_t address, uint32_t* base, uint32_t* end)
{
    // Both bounds belong to the window, so its last byte still counts as inside. When neither
    // window matches, base and end are left as the caller set them.
    if (address >= ExProgramer::kOspi0Base && address <= ExProgramer::kOspi0End) {
        *base = ExProgramer::kOspi0Base;
        *end = ExProgramer::kOspi0End;
        return true;
    }
    if (address >= ExProgramer::kOspi1Base && address <= ExProgramer::kOspi1End) {
        *base = ExProgramer::kOspi1Base;
        *end = ExProgramer::kOspi1End;
        return true;
    }
    return false;
}

// Gives the form the address boxes use: upper case, no 0x prefix and no padding.
QString hexBox(uint32_t v)
{
    return QString::number(v, 16).toUpper();
}

// What a refused access in an OSPI window means: nothing is mapped there
// before Config, and nothing past the flash after it.
QString refusedAccessCauses(const QString& what)
{
    return QStringLiteral("Either the external flash is not configured yet (press Config) or %1 reaches past the "
                          "external flash.")
        .arg(what);
}

} // namespace

// ---------------------------------------------------------------------------
// The worker

MyThread::MyThread(QObject* owner) : QThread(owner) {}

// Called on the worker thread at the end of a failed job. The error flag turns the bar red at the
// next refresh, the log signal adds a red line, and the message signal supplies the text that
// endJob reports once the job is over.
void MyThread::fail(const QString& text)
{
    // The bar shows the failure, never the stage it ended in as if that had
    // gone on, nor a stage left from another operation.
    if (m_mcu)
        m_mcu->errorFlag = 1;
    setStatusText(QStringLiteral("Failed"));
    emit emitLog(text, 0);
    emit emitMessage(text);
}

void MyThread::run()
{
    // The local copies hold the chip alive for the whole run and fix the serial that this run will
    // report.
    const std::shared_ptr<VexaMCU> mcu = m_mcu;
    const int serial = m_serial;
    if (mcu && mcu->exProgramer)
        runJob(*mcu);
    // Sent even when there was no chip to work on; without it the tab would stay in its running
    // state, since finishJob is what normally ends a job.
    emit jobEnded(serial);
}

// Runs exactly one stage sequence for the kind set before start(). An unknown kind does nothing,
// and run() still reports the end.
void MyThread::runJob(VexaMCU& mcu)
{
    switch (m_kind) {
    case Configure:
        configure(mcu);
        break;
    case Download:
        download(mcu);
        break;
    case Upload:
        upload(mcu);
        break;
    default:
        break;
    }
}

// Sets up the pins first and the OSPI unit second. The first step that fails ends the job with the
// chip's own message, so the second success line in the log means both steps went through.
void MyThread::configure(VexaMCU& mcu)
{
    setStatusText(QStringLiteral("Config parameters"));
    QString message;
    if (!mcu.ConfigOspiPins(&message)) {
        fail(message);
        return;
    }
    emit emitLog(QStringLiteral("Config OSPIx pins successful"), 1);
    if (!mcu.ConfigOspi(&message)) {
        fail(message);
        return;
    }
    emit emitLog(QStringLiteral("Config OSPIx successful"), 1);
}

// Works in three steps, each of which must succeed before the next: a one-byte probe, the erase
// and the write. Only the probe can fail with the old contents still untouched.
void MyThread::download(VexaMCU& mcu)
{
    const ExProgramer& job = *mcu.exProgramer;
    // The flash behind the window may be smaller than the window: the chip
    // must answer for the image's last byte before a sector is erased, or an
    // image too large would cost the old contents and still fail.
    if (job.downloadLength > 0) {
        // The address of the last byte, not the one after it: 0x1000 bytes at 0x90000000 give
        // 0x90000FFF. The length test above keeps an empty image from producing a length of -1
        // here.
        const uint32_t last = job.downloadAddress + uint32_t(job.downloadLength - 1);
        // The value read is not used; only whether the chip answered the access matters.
        uint8_t probe = 0xFF;
        if (!mcu.Qz_BL_ReadData(last, &probe, 1)) {
            mcu.errorFlag = 1;
            fail(QStringLiteral("The chip refused an access at %1. %2 Nothing was erased.")
                     .arg(subtab::hex8(last),
                          refusedAccessCauses(QStringLiteral("the image of %1 bytes at %2")
                                                  .arg(job.downloadLength)
                                                  .arg(subtab::hex8(job.downloadAddress)))));
            return;
        }
    }
    setStatusText(QStringLiteral("Erasing"));
    QString message;
    // Past this point the old contents may be gone, so a later failure can no longer claim that
    // nothing was erased.
    if (!mcu.EraseExternalSectors(job.downloadAddress, uint32_t(job.downloadLength), &message)) {
        fail(QStringLiteral("Erase failed (%1)").arg(message));
        return;
    }
    emit emitLog(QStringLiteral("Erase successful"), 1);
    setStatusText(QStringLiteral("Downloading"));
    if (!mcu.DownloadExternal(&message)) {
        fail(QStringLiteral("Download failed (%1)").arg(message));
        return;
    }
    emit emitLog(QStringLiteral("Download successful"), 1);
}

// Streams the flash range into an output file piece by piece through a sink, so the tab never
// holds the whole range in memory itself. The file is committed only after the complete range has
// been read.
void MyThread::upload(VexaMCU& mcu)
{
    setStatusText(QStringLiteral("Uploading"));
    // The target is checked before anything is read; the old file stays
    // until every byte has reached the new one.
    OutputFile out;
    QString message;
    if (!out.open(mcu.exProgramer->uploadPath, &message)) {
        mcu.errorFlag = 1;
        fail(QStringLiteral("Write data to file failed (%1)").arg(message));
        return;
    }
    // Separates a failed write from a failed read, since both end up as one false result and one
    // message. A failed commit leaves this false as well; the prefix test on the message below
    // then sorts it to the file side.
    bool fileFailed = false;
    const auto sink = [&](const uint8_t* data, uint32_t length, QString* error) {
        fileFailed = !out.write(reinterpret_cast<const char*>(data), qint64(length), error);
        return !fileFailed;
    };
    // The short circuit matters: commit() runs only when the read was complete. A failed read and
    // a failed commit share the clean-up below.
    if (mcu.UploadExternal(&message, sink) && out.commit(&message)) {
        emit emitLog(QStringLiteral("Upload successful"), 1);
        return;
    }
    out.cancel();
    mcu.errorFlag = 1;
    // The chip names what failed; the tab's report says which side it was.
    if (fileFailed || !message.startsWith(QLatin1String("Read external flash failed")))
        fail(QStringLiteral("Write data to file failed (%1)").arg(message));
    else
        fail(QStringLiteral("Read data failed (%1): the chip refused the access. %2")
                 .arg(message, refusedAccessCauses(QStringLiteral("the range %1~%2")
                                                       .arg(subtab::hex8(mcu.exProgramer->uploadStart),
                                                            subtab::hex8(mcu.exProgramer->uploadEnd)))));
}

// ---------------------------------------------------------------------------
// The tab

constexpr char DlgTab_ExProgrammer::kSettingsGroup[];

// Builds the page in an order that matters: the lists are filled before the OSPIx signal is
// connected, and the default addresses are set before the saved ones are restored over them. The
// worker and the timer exist from here on but stay idle until startJob.
DlgTab_ExProgrammer::DlgTab_ExProgrammer(QWidget* parent) : QWidget(parent), ui(new Ui::DlgTab_ExProgrammer)
{
    ui->setupUi(this);
    connect(ui->pushButton_ExConfig, &QPushButton::clicked, this, &DlgTab_ExProgrammer::btnClickConfig);
    connect(ui->pushButton_ExFileSel, &QPushButton::clicked, this, &DlgTab_ExProgrammer::btnClickBrowser);
    connect(ui->pushButton_ExDown, &QPushButton::clicked, this, &DlgTab_ExProgrammer::btnClickDownload);
    connect(ui->pushButton_ExFileSel_upload, &QPushButton::clicked, this, &DlgTab_ExProgrammer::btnClickUpBrowser);
    connect(ui->pushButton_ExUpload, &QPushButton::clicked, this, &DlgTab_ExProgrammer::btnClickUpload);
    connect(ui->pushButton_Add, &QPushButton::clicked, this, &DlgTab_ExProgrammer::btnClickAdd);
    connect(ui->pushButton_Delete, &QPushButton::clicked, this, &DlgTab_ExProgrammer::btnClickDelete);
    connect(ui->pushButton_Clear, &QPushButton::clicked, this, &DlgTab_ExProgrammer::btnClickClearPins);
    connect(ui->pushButton_LogClear, &QPushButton::clicked, this, &DlgTab_ExProgrammer::btnClickLogClear);
    m_config = std::make_unique<ConfigInfo>();

    FillChoiceLists();
    // Connected only after the lists are filled, because adding the first items moves the current
    // index to 0 and would already call the slot.
    connect(ui->comboBox_OSPIx, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &DlgTab_ExProgrammer::OSPIxChanged);
    ui->lineEdit_DownloadAddress->setText(QStringLiteral("90000000"));
    ui->lineEdit_UploadStartAddress->setText(QStringLiteral("90000000"));
    ui->lineEdit_UploadEndAddress->setText(QStringLiteral("90010000"));
    ui->plainTextEdit_Log->setReadOnly(true);
    ui->groupBox_Config->setStyleSheet(QString::fromLatin1(kGroupStyle));
    ui->groupBox_Oper->setStyleSheet(QString::fromLatin1(kGroupStyle));
    // The action buttons stay off until EnableUI is called; the two file choosers and the log's
    // clear button are not affected.
    DisableUI();

    m_timer = new QTimer(this);
    m_timer->setInterval(kRefreshMs);
    connect(m_timer, &QTimer::timeout, this, &DlgTab_ExProgrammer::onTimer);

    m_worker = new MyThread(this);
    m_worker->setKind(MyThread::Download);
    // The thread object lives in the GUI thread while run() emits from the worker, so the queued
    // connection is what brings the slots to the GUI thread, where widgets may be touched.
    connect(m_worker, &MyThread::emitMessage, this, &DlgTab_ExProgrammer::OnMessageToUpdateUI, Qt::QueuedConnection);
    connect(m_worker, &MyThread::emitLog, this, &DlgTab_ExProgrammer::AddLog, Qt::QueuedConnection);
    // Queued like the reports, so a job's lines are shown before its end.
    connect(m_worker, &MyThread::jobEnded, this, &DlgTab_ExProgrammer::finishJob, Qt::QueuedConnection);
    m_running = false;
    m_connected = 0;

    // Comes last because it may write to the log and, by setting the OSPIx choice, trigger the
    // slot connected above.
    RestoreSettings();
}

DlgTab_ExProgrammer::~DlgTab_ExProgrammer()
{
    // The worker is a child: it must not be destroyed while it runs. The
    // page's guard may already be gone with the page, so it is not called.
    m_worker->wait();
    // No end signal can be handled any more, so the busy mark is cleared here; left at 1, it would
    // go on telling other code that the chip is in use.
    if (m_running)
        g_OperationRunning = 0;
    delete ui;
}

// The indexes, not the texts, are saved and passed to SetConfig, so the order of the entries is
// part of the data. "8 line" is 1 and "4 line" is 2; sorting them would silently change the
// meaning of saved settings.
void DlgTab_ExProgrammer::FillChoiceLists()
{
    ui->comboBox_OSPIx->addItems({QStringLiteral("OSPI0"), QStringLiteral("OSPI1")});
    ui->comboBox_Bus->addItems({QStringLiteral("1 line"), QStringLiteral("8 line"), QStringLiteral("4 line")});
    ui->comboBox_FreDiv->addItems({QStringLiteral("2 division frequency"), QStringLiteral("4 division frequency"),
                                   QStringLiteral("8 division frequency"), QStringLiteral("16 division frequency")});
    ui->comboBox_Index->addItems(functionNames());
    ui->comboBox_Port->addItems(portNames());
    ui->comboBox_Pin->addItems(numbered(QStringLiteral("GPIO_PIN_"), 16));
    ui->comboBox_Af->addItems(numbered(QStringLiteral("GPIO_AF_"), 16));
    ui->comboBox_Speed->addItems(speedNames());
}

bool DlgTab_ExProgrammer::refreshTimerActive() const
{
    return m_timer->isActive();
}

int DlgTab_ExProgrammer::refreshInterval() const
{
    return m_timer->interval();
}

// Writes the text form that parsePinLine reads back. Function 1, port 0, pin 4, alternate 9 and
// speed 2 become "1 OSPIM_P0_NCS GPIOA GPIO_PIN_4 GPIO_AF_9 GPIO_OSPEED_85MHZ". An index outside a
// name list gives an empty name, which parsePinLine refuses.
QString DlgTab_ExProgrammer::pinLine(const OspiPinConfig& pin)
{
    return QStringLiteral("%1 %2 %3 GPIO_PIN_%4 GPIO_AF_%5 %6")
        .arg(pin.function)
        .arg(functionNames().value(pin.function))
        .arg(portNames().value(pin.port))
        .arg(pin.pin)
        .arg(pin.alternate)
        .arg(speedNames().value(pin.speed));
}

// Accepts only the exact form made by pinLine. The result is written only after all fields have
// passed, and a null pin just tests the line, as RestoreSettings does.
bool DlgTab_ExProgrammer::parsePinLine(const QString& line, OspiPinConfig* pin)
{
    // Empty parts are kept, so a doubled or trailing blank gives more than six fields and the line
    // is refused.
    const QStringList f = line.split(QLatin1Char(' '));
    if (f.size() != 6)
        return false;
    bool ok = false;
    const int function = f.at(0).toInt(&ok, 10);
    // The number and the name must agree: a line that says two things is
    // not sent either way.
    if (!ok || function < 0 || function >= functionNames().size() || f.at(1) != functionNames().at(function))
        return false;
    const int port = portNames().indexOf(f.at(2));
    const int number = numberAfter(f.at(3), QStringLiteral("GPIO_PIN_"));
    const int alternate = numberAfter(f.at(4), QStringLiteral("GPIO_AF_"));
    const int speed = speedNames().indexOf(f.at(5));
    if (port < 0 || number < 0 || alternate < 0 || speed < 0)
        return false;
    if (pin)
        *pin = OspiPinConfig{uint8_t(function), uint8_t(port), uint8_t(number), uint8_t(alternate), uint8_t(speed)};
    return true;
}

// Treats a missing, unreadable or negative PinCount as no saved settings at all: the page then
// keeps its defaults, including the choices and addresses further down. Invalid single values are
// skipped without giving up the rest.
void DlgTab_ExProgrammer::RestoreSettings()
{
    const QString group = QString::fromLatin1(kSettingsGroup);
    const QString countText = m_config->value(group, QStringLiteral("PinCount"));
    if (countText.isEmpty())
        return;
    bool ok = false;
    const int count = countText.toInt(&ok, 10);
    if (!ok || count < 0)
        return;
    // Stops at the smaller of the saved count and the limit. A missing entry is passed over
    // silently, while an entry that does not parse is named in the log.
    for (int i = 0; i < count && i < kMaxRestoredPins; ++i) {
        const QString line = m_config->value(group, QStringLiteral("Pin_%1").arg(i));
        if (line.isEmpty())
            continue;
        if (parsePinLine(line, nullptr))
            ui->listWidget_pins->addItem(line);
        else
            AddLog(QStringLiteral("Pin line \"%1\" of the settings is not valid and was left out").arg(line), 0);
    }
    // An absent or non-numeric text, or an index the box does not have, leaves the present choice
    // alone.
    auto restoreIndex = [&](const char* key, QComboBox* box) {
        const QString text = m_config->value(group, QString::fromLatin1(key));
        bool isNumber = false;
        const int index = text.toInt(&isNumber, 10);
        if (isNumber && index >= 0 && index < box->count())
            box->setCurrentIndex(index);
    };
    // Must come before the address texts are restored: a changed index calls OSPIxChanged, which
    // overwrites all three address boxes with the window's limits.
    restoreIndex("OSPIxIndex", ui->comboBox_OSPIx);
    restoreIndex("BusType", ui->comboBox_Bus);
    restoreIndex("FreqDiv", ui->comboBox_FreDiv);
    // Any saved text other than "1" clears the box; an absent one keeps its present state.
    const QString defaults = m_config->value(group, QStringLiteral("DefaultPins"));
    if (!defaults.isEmpty())
        ui->checkBox_DefaultPins->setChecked(defaults == QLatin1String("1"));
    auto restoreText = [&](const char* key, QLineEdit* box) {
        const QString text = m_config->value(group, QString::fromLatin1(key));
        if (!text.isEmpty())
            box->setText(text);
    };
    restoreText("DownloadAddress", ui->lineEdit_DownloadAddress);
    restoreText("UploadStartAddress", ui->lineEdit_UploadStartAddress);
    restoreText("UploadEndAddress", ui->lineEdit_UploadEndAddress);
}

// Writes the pin list and the choices, and returns false if any single write failed. Entries left
// from a longer list are not removed, but PinCount hides them: after going from five lines to two,
// Pin_2 to Pin_4 are no longer read.
bool DlgTab_ExProgrammer::SaveSettings()
{
    const QString group = QString::fromLatin1(kSettingsGroup);
    const int count = ui->listWidget_pins->count();
    // In the lines that follow, setValue stands to the left of && ok, so each value is still
    // written after an earlier one has failed.
    bool ok = m_config->setValue(group, QStringLiteral("PinCount"), QString::number(count));
    for (int i = 0; i < count; ++i)
        ok = m_config->setValue(group, QStringLiteral("Pin_%1").arg(i), ui->listWidget_pins->item(i)->text()) && ok;
    ok = m_config->setValue(group, QStringLiteral("OSPIxIndex"), QString::number(ui->comboBox_OSPIx->currentIndex()))
         && ok;
    ok = m_config->setValue(group, QStringLiteral("BusType"), QString::number(ui->comboBox_Bus->currentIndex())) && ok;
    ok = m_config->setValue(group, QStringLiteral("FreqDiv"), QString::number(ui->comboBox_FreDiv->currentIndex()))
         && ok;
    ok = m_config->setValue(group, QStringLiteral("DefaultPins"),
                            ui->checkBox_DefaultPins->isChecked() ? QStringLiteral("1") : QStringLiteral("0"))
         && ok;
    ok = m_config->setValue(group, QStringLiteral("DownloadAddress"), ui->lineEdit_DownloadAddress->text()) && ok;
    ok = m_config->setValue(group, QStringLiteral("UploadStartAddress"), ui->lineEdit_UploadStartAddress->text())
         && ok;
    ok = m_config->setValue(group, QStringLiteral("UploadEndAddress"), ui->lineEdit_UploadEndAddress->text()) && ok;
    return ok;
}

// Always returns false, so a check can refuse and leave in one statement.
bool DlgTab_ExProgrammer::refuse(const QString& text)
{
    // A refused job ends as a failed one; a running job keeps its bar.
    if (!m_running) {
        ui->progressBar->setValue(0);
        ui->progressBar->setFormat(QStringLiteral("Current Stage:Failed,  Current Progress : 0.0%,  Time Cost: 0.0s"));
        setChunk(true);
    }
    UiPrompts::tips(this, text);
    return false;
}

void DlgTab_ExProgrammer::setChunk(bool failed)
{
    // The timer calls this at each refresh; the style sheet is set again only when the colour
    // really changes.
    if (int(failed) == m_chunkShown)
        return;
    m_chunkShown = int(failed);
    ui->progressBar->setStyleSheet(QString::fromLatin1(failed ? kRedChunk : kGreenChunk));
}

// A first check before any input is looked at. It claims nothing; takeChip makes the binding test
// just before the job is filled in.
bool DlgTab_ExProgrammer::readyToStart()
{
    if (!m_connected)
        return refuse(QString::fromLatin1(kConnectFirst));
    if (m_running)
        return refuse(subtab::busyText());
    return true;
}

// Claims the chip for one job, or reports why not and returns null with the guard given back.
// After a non-null result the caller must go on to startJob, because the guard is then released
// only when the job ends.
std::shared_ptr<VexaMCU> DlgTab_ExProgrammer::takeChip()
{
    if (m_guard.tryTake && !m_guard.tryTake()) {
        refuse(subtab::busyText());
        return nullptr;
    }
    // Stays false when the page supplied no guard, so releaseGuard never gives back something that
    // was not taken.
    m_guardTaken = bool(m_guard.tryTake);
    // A request the page sends without its guard (a part-number change) still
    // marks the chip busy while the worker runs it.
    if (g_OperationRunning.load() != 0) {
        releaseGuard();
        refuse(subtab::busyText());
        return nullptr;
    }
    std::shared_ptr<VexaMCU> mcu = currentMcu();
    if (!mcu || !mcu->exProgramer) {
        releaseGuard();
        refuse(QString::fromLatin1(kConnectFirst));
        return nullptr;
    }
    return mcu;
}

// Harmless when called twice: the flag is cleared with the first release.
void DlgTab_ExProgrammer::releaseGuard()
{
    if (m_guardTaken && m_guard.release)
        m_guard.release();
    m_guardTaken = false;
}

void DlgTab_ExProgrammer::btnClickAdd()
{
    if (!m_connected) {
        UiPrompts::tips(this, QString::fromLatin1(kConnectFirst));
        return;
    }
    // The combo indexes are the stored values, thanks to the order of the lists. The line goes
    // into the list only; the chip's pin map is filled by btnClickConfig, which is also where a
    // repeated function is refused.
    const OspiPinConfig pin{uint8_t(ui->comboBox_Index->currentIndex()), uint8_t(ui->comboBox_Port->currentIndex()),
                            uint8_t(ui->comboBox_Pin->currentIndex()), uint8_t(ui->comboBox_Af->currentIndex()),
                            uint8_t(ui->comboBox_Speed->currentIndex())};
    ui->listWidget_pins->addItem(pinLine(pin));
}

void DlgTab_ExProgrammer::btnClickDelete()
{
    QListWidgetItem* item = ui->listWidget_pins->currentItem();
    if (!item)
        return;
    bool ok = false;
    // The first field of a pin line is the function number, which is the key DeletePin expects.
    const int function = item->text().section(QLatin1Char(' '), 0, 0).toInt(&ok, 10);
    // The running job reads the chip's pin map: it is left alone until the
    // job has ended (configure rebuilds it from the list anyway).
    if (ok && function >= 0 && function <= 0xFF && !m_running) {
        if (const auto mcu = currentMcu())
            if (mcu->exProgramer)
                mcu->exProgramer->DeletePin(uint8_t(function));
    }
    // takeItem() hands the item over to the caller, so it has to be deleted here.
    delete ui->listWidget_pins->takeItem(ui->listWidget_pins->row(item));
}

// The visible list is emptied even while a job runs, but the chip's pin map is then left alone
// because the worker may be reading it.
void DlgTab_ExProgrammer::btnClickClearPins()
{
    ui->listWidget_pins->clear();
    if (m_running)
        return;
    if (const auto mcu = currentMcu())
        if (mcu->exProgramer)
            mcu->exProgramer->pins.clear();
}

// Turns the pin list into the chip's pin map and starts the configure job. The listed lines must
// be valid even when default pins are checked; only an empty list is excused by that box.
void DlgTab_ExProgrammer::btnClickConfig()
{
    if (!readyToStart())
        return;
    const bool defaults = ui->checkBox_DefaultPins->isChecked();
    if (!defaults && ui->listWidget_pins->count() == 0) {
        refuse(QStringLiteral("Please add pin config or check default pins!"));
        return;
    }
    // The whole list is checked before anything of the chip's job changes.
    QMap<uint8_t, OspiPinConfig> pins;
    for (int i = 0; i < ui->listWidget_pins->count(); ++i) {
        const QString line = ui->listWidget_pins->item(i)->text();
        OspiPinConfig pin;
        if (!parsePinLine(line, &pin)) {
            refuse(QStringLiteral("The pin line \"%1\" is not valid!").arg(line));
            return;
        }
        // The map is keyed by function, so without this test a second line for the same function
        // would quietly replace the first.
        if (pins.contains(pin.function)) {
            refuse(QStringLiteral("Please do not add repeat pin!"));
            return;
        }
        pins.insert(pin.function, pin);
    }
    // Taken after the last check that can refuse, so none of the returns above has a guard to give
    // back.
    const std::shared_ptr<VexaMCU> mcu = takeChip();
    if (!mcu)
        return;
    ExProgramer& job = *mcu->exProgramer;
    job.pins.clear();
    for (const OspiPinConfig& pin : pins)
        job.AddPin(pin);
    job.useDefaultPins = defaults ? 1 : 0;
    // Failing to save is only logged; the configure job goes ahead with the values on the page.
    if (!SaveSettings())
        AddLog(QStringLiteral("Settings not saved: %1").arg(m_config->lastError()), 0);
    // The three values are passed by position: bus, divider, OSPI unit.
    job.SetConfig({QString::number(ui->comboBox_Bus->currentIndex()), QString::number(ui->comboBox_FreDiv->currentIndex()),
                   QString::number(ui->comboBox_OSPIx->currentIndex())});
    startJob(MyThread::Configure, mcu);
}

// Checks path, address, window and size, then reads the whole image before claiming the chip. A
// refusal on any of these leaves the chip's job as it was.
void DlgTab_ExProgrammer::btnClickDownload()
{
    if (!readyToStart())
        return;
    const QString path = ui->lineEdit_ExFile->text().trimmed();
    if (path.isEmpty()) {
        refuse(QStringLiteral("Please select a download file first!"));
        return;
    }
    const QString addressText = ui->lineEdit_DownloadAddress->text().trimmed();
    uint32_t address = 0;
    if (!subtab::parseHexAddress(addressText, &address)) {
        refuse(QStringLiteral("The Start Address \"%1\" is not a hexadecimal address!").arg(addressText));
        return;
    }
    uint32_t base = 0;
    uint32_t end = 0;
    if (!windowOf(address, &base, &end)) {
        refuse(QStringLiteral("The Start Address %1 lies outside the OSPI windows (%2)!")
                   .arg(subtab::hex8(address), QString::fromLatin1(kWindows)));
        return;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        refuse(QStringLiteral("Cannot open the download file %1: %2").arg(path, file.errorString()));
        return;
    }
    // The image must fit what is left of its window; a larger file is not read.
    const qint64 size = file.size();
    // Counts the start byte itself, hence the + 1: from 0x9FFFFF00 to a window end of 0x9FFFFFFF
    // there is room for 256 bytes, and a file of 257 is refused.
    const qint64 room = qint64(end) - qint64(address) + 1;
    if (size == 0) {
        refuse(QStringLiteral("The file %1 is empty!").arg(path));
        return;
    }
    if (size > room) {
        refuse(QStringLiteral("The file of %1Byte does not fit the OSPI window from %2 (%3Byte left)!")
                   .arg(size)
                   .arg(subtab::hex8(address))
                   .arg(room));
        return;
    }
    const QByteArray data = file.readAll();
    // A read error, or a file that shrank after its size was taken, shows up as a short result; an
    // incomplete image is not sent.
    if (data.size() != size) {
        refuse(QStringLiteral("Cannot read the download file %1: %2").arg(path, file.errorString()));
        return;
    }
    const std::shared_ptr<VexaMCU> mcu = takeChip();
    if (!mcu)
        return;
    mcu->exProgramer->SetDownloadData(reinterpret_cast<const uint8_t*>(data.constData()), data.size(), address);
    startJob(MyThread::Download, mcu);
}

// Checks the path and the address range, then hands both to the chip's job. The file itself is not
// opened here but by the worker.
void DlgTab_ExProgrammer::btnClickUpload()
{
    if (!readyToStart())
        return;
    const QString path = ui->lineEdit_ExFile_upload->text().trimmed();
    if (path.isEmpty()) {
        refuse(QStringLiteral("Please select an upload file first!"));
        return;
    }
    uint32_t start = 0;
    uint32_t last = 0;
    // Both boxes go through the same parser; the comparison picks which variable receives the
    // value, and the first bad box is the one named in the message.
    for (QLineEdit* box : {ui->lineEdit_UploadStartAddress, ui->lineEdit_UploadEndAddress}) {
        if (!subtab::parseHexAddress(box->text(), box == ui->lineEdit_UploadStartAddress ? &start : &last)) {
            refuse(QStringLiteral("The Upload Address \"%1\" is not a hexadecimal address!").arg(box->text().trimmed()));
            return;
        }
    }
    if (start > last) {
        refuse(QString::fromLatin1(kStartAboveEnd));
        return;
    }
    uint32_t base = 0;
    uint32_t end = 0;
    // Only the start is looked up. As start is not above last, last not exceeding that window's
    // end puts the whole range in one window; 0x7FFFFFF0 to 0x90000000 is refused.
    if (!windowOf(start, &base, &end) || last > end) {
        refuse(QStringLiteral("The upload range %1~%2 does not lie in one OSPI window (%3)!")
                   .arg(subtab::hex8(start), subtab::hex8(last), QString::fromLatin1(kWindows)));
        return;
    }
    const std::shared_ptr<VexaMCU> mcu = takeChip();
    if (!mcu)
        return;
    mcu->exProgramer->SetUpload(path, start, last);
    startJob(MyThread::Upload, mcu);
}

void DlgTab_ExProgrammer::btnClickBrowser()
{
    const QString path =
        UiPrompts::openFileName(this, QStringLiteral("Select File"), QString(), QStringLiteral("OSPIx(*.bin)"));
    // A cancelled chooser returns an empty path, and the earlier choice is then kept.
    if (!path.isEmpty())
        ui->lineEdit_ExFile->setText(path);
}

void DlgTab_ExProgrammer::btnClickUpBrowser()
{
    const QString path = UiPrompts::saveFileName(this, QStringLiteral("Save File"), QStringLiteral("OSPIx.bin"),
                                                 QStringLiteral("OSPIx(*.bin)"));
    if (!path.isEmpty())
        ui->lineEdit_ExFile_upload->setText(path);
}

// Expects a chip obtained from takeChip, with its job data already filled in. It resets the flags
// the bar is drawn from, marks the tab and the program as busy, and only then lets the worker run.
void DlgTab_ExProgrammer::startJob(int kind, std::shared_ptr<VexaMCU> mcu)
{
    // A worker that has reported its end may still be leaving run():
    // starting it then would do nothing and the job would never end.
    m_worker->wait();
    m_mcu = mcu;
    m_worker->setKind(kind);
    m_worker->setChip(mcu);
    // A new number for each job lets endJob ignore an end signal still queued from an earlier one.
    m_worker->setSerial(++m_jobSerial);
    // The guard is ours: a failure left from before must not colour this job.
    mcu->errorFlag = 0;
    mcu->percent = 0;
    // The job's first stage at once: the stage another operation left is not this job's.
    static const char* const firstStage[] = {"Config parameters", "Erasing", "Uploading"};
    // The table is indexed by kind, so its order must follow the MyThread kinds; the range test
    // guards against a kind without an entry.
    if (kind >= 0 && kind < 3)
        setStatusText(QString::fromLatin1(firstStage[kind]));
    // Matched by the reset to 0 in endJob, or in the destructor if the job never gets that far.
    g_OperationRunning = 1;
    ui->progressBar->setValue(0);
    ui->progressBar->setFormat(QStringLiteral("Current Progress : 0%,  Time Cost: 0ms"));
    setChunk(false);
    m_started = QDateTime::currentDateTimeUtc();
    m_running = true;
    m_timer->start(kRefreshMs);
    m_worker->start(QThread::InheritPriority);
}

void DlgTab_ExProgrammer::finishJob(int serial)
{
    endJob(serial, true);
}

// The one place where a started job is wound up, reached from the end signal or from stopAndWait.
// Whichever comes second finds the job no longer running, or a newer serial, and returns without
// touching anything.
void DlgTab_ExProgrammer::endJob(int serial, bool mayEndConnection)
{
    if (!m_running || serial != m_jobSerial)
        return;
    // The end signal is sent from inside run(), so the thread may still be finishing; its chip
    // pointer is cleared only after it has stopped.
    m_worker->wait();
    m_running = false;
    m_timer->stop();
    // One last refresh while m_mcu still points to the job's chip, so the bar shows the final
    // percentage and colour and not those of the last timer tick.
    refreshProgress();
    m_worker->setChip(nullptr);
    m_mcu.reset();
    g_OperationRunning = 0;
    // Takes the text and empties the member in one step, so this failure cannot be reported again
    // for the next job.
    const QString failure = std::exchange(m_failure, QString());
    if (failure.isEmpty() || !mayEndConnection) {
        releaseGuard();
        return;
    }
    // The page decides whether the failure means a lost line. If so, it ends the connection and
    // the guard goes with it; otherwise the tab releases the guard and shows the text itself.
    if (m_guardTaken && m_guard.endIfLineLost && m_guard.endIfLineLost(failure)) {
        m_guardTaken = false;  // given back by the page with the connection
        return;
    }
    releaseGuard();
    UiPrompts::critical(this, QStringLiteral("Error"), failure);
}

// Blocks the caller until run() has returned, then ends the job directly instead of waiting for
// the queued signal. That signal finds nothing running if it is delivered later.
void DlgTab_ExProgrammer::stopAndWait()
{
    m_worker->wait();
    // The page is going: it is not told of the line.
    endJob(m_jobSerial, false);
}

void DlgTab_ExProgrammer::onTimer()
{
    refreshProgress();
    if (!m_running)
        m_timer->stop();
}

void DlgTab_ExProgrammer::refreshProgress()
{
    // During a job the chip it was started with is used, even if the page's current chip has
    // changed meanwhile; outside a job the current one serves.
    const std::shared_ptr<VexaMCU> mcu = m_mcu ? m_mcu : currentMcu();
    if (!mcu)
        return;
    // The worker side changes percent while this runs, so it is read once and limited to the range
    // of the bar.
    const int percent = qBound(0, mcu->percent.load(), 100);
    const qint64 ms = m_started.msecsTo(QDateTime::currentDateTimeUtc());
    ui->progressBar->setValue(percent);
    // With 42 percent after 3260 ms the text reads 42.0% and 3.3s.
    ui->progressBar->setFormat(QStringLiteral("Current Stage:%1,  Current Progress : %2%,  Time Cost: %3s")
                                   .arg(statusText(), QString::number(double(percent), 'f', 1),
                                        QString::number(double(ms) / 1000.0, 'f', 1)));
    setChunk(mcu->errorFlag.load() != 0);
}

// During a job the text is only stored, and endJob picks it up. The message is queued ahead of the
// end signal, so it is already there when finishJob runs.
void DlgTab_ExProgrammer::OnMessageToUpdateUI(QString text)
{
    // A job's failure is shown when the job has ended: if its line went away
    // the page reports it with the end of the connection instead.
    if (m_running) {
        m_failure = text;
        return;
    }
    qDebug() << "Popup";
    UiPrompts::critical(this, QStringLiteral("Error"), text);
}

// Appends one time-stamped line, green for a non-zero ok and red for 0. The colour is set as the
// current format first because appended text takes that format; earlier lines keep theirs.
void DlgTab_ExProgrammer::AddLog(QString text, int ok)
{
    QTextCharFormat format = ui->plainTextEdit_Log->currentCharFormat();
    format.setForeground(QBrush(QColor(ok ? QStringLiteral("green") : QStringLiteral("red"))));
    ui->plainTextEdit_Log->setCurrentCharFormat(format);
    ui->plainTextEdit_Log->appendPlainText(
        QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")) + QStringLiteral("  ") + text);
}

void DlgTab_ExProgrammer::btnClickLogClear()
{
    ui->plainTextEdit_Log->clear();
}

// Replaces all three addresses with the limits of the chosen window, including anything typed by
// hand. Another index, such as -1 for no selection, changes nothing.
void DlgTab_ExProgrammer::OSPIxChanged(int index)
{
    if (index == 0) {
        ui->lineEdit_DownloadAddress->setText(hexBox(ExProgramer::kOspi0Base));
        ui->lineEdit_UploadStartAddress->setText(hexBox(ExProgramer::kOspi0Base));
        ui->lineEdit_UploadEndAddress->setText(hexBox(ExProgramer::kOspi0End));
    } else if (index == 1) {
        ui->lineEdit_DownloadAddress->setText(hexBox(ExProgramer::kOspi1Base));
        ui->lineEdit_UploadStartAddress->setText(hexBox(ExProgramer::kOspi1Base));
        ui->lineEdit_UploadEndAddress->setText(hexBox(ExProgramer::kOspi1End));
    }
}

void DlgTab_ExProgrammer::DisableUI()
{
    for (QPushButton* b : {ui->pushButton_Add, ui->pushButton_Delete, ui->pushButton_Clear, ui->pushButton_ExConfig,
                           ui->pushButton_ExDown, ui->pushButton_ExUpload})
        b->setEnabled(false);
}

// Must name the same buttons as DisableUI; one missing here would stay disabled after a connect.
void DlgTab_ExProgrammer::EnableUI()
{
    for (QPushButton* b : {ui->pushButton_Add, ui->pushButton_Delete, ui->pushButton_Clear, ui->pushButton_ExConfig,
                           ui->pushButton_ExDown, ui->pushButton_ExUpload})
        b->setEnabled(true);
}
