#include "ui/SRAM_TabDlg.h"
#include "ui/SubTabTexts.h"

#include "chip/VexaMCU.h"
#include "operations/CommunicationParams.h"
#include "operations/HexFile.h"
#include "operations/StatusGlobals.h"
#include "platform/Log.h"
#include "ui/LogWidget.h"
#include "ui/UiPrompts.h"
#include "ui_SRAM_TabDlg.h"

#include <QFile>
#include <QSplitter>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>
#include <QtDebug>
#include <algorithm>
#include <vector>

namespace {

using subtab::kConnectFirst;
using subtab::kGreenChunk;
using subtab::kGroupStyle;
using subtab::kRedChunk;
using subtab::kStartAboveEnd;
constexpr uint32_t kUsualSramBase = 0x20000000u;
// An upload is read and written in pieces of this size, whatever its length.
constexpr uint32_t kUploadPiece = 64u * 1024u;
// No Intel HEX text of an SRAM image comes near this (about 2.8 text bytes
// per data byte); a larger file is not read at all.
constexpr qint64 kMaxHexText = qint64(SRAM_TabDlg::kMaxSramBytes) * 4;

QString elapsedText(qint64 ms)
{
    const qint64 day = qint64(24) * 60 * 60 * 1000;
    ms = ((ms % day) + day) % day;
    return QTime(0, 0).addMSecs(int(ms)).toString(QStringLiteral("hh:mm:ss"));
}

} // namespace

SRAM_TabDlg::SRAM_TabDlg(QWidget* parent) : QWidget(parent), ui(new Ui::SRAM_TabDlg)
{
    ui->setupUi(this);
    subtab::placeAfterCaption(ui->label_Time, ui->Label_TimeCost);
    m_connected = 0;
    ui->groupBox_SRAMUpload->setStyleSheet(QString::fromLatin1(kGroupStyle));
    ui->groupBox_SRAMDownload->setStyleSheet(QString::fromLatin1(kGroupStyle));
    ui->Edit_SRAMDLStartAddr->setText(QStringLiteral("20000000"));
    ui->Edit_SRAMDLStartAddr_2->setText(QStringLiteral("20000000"));
    connect(ui->Btn_SRAMDownloadBrowse, &QPushButton::clicked, this, &SRAM_TabDlg::onSRAMDownloadBrowse);
    connect(ui->Btn_SRAMDownload, &QPushButton::clicked, this, &SRAM_TabDlg::onSRAMDownload);
    connect(ui->Btn_SRAMUploadBrowse, &QPushButton::clicked, this, &SRAM_TabDlg::onSRAMUploadBrowse);
    connect(ui->Btn_SRAMUpload, &QPushButton::clicked, this, &SRAM_TabDlg::onSRAMUpload);
    // A timer without an interval would fire on every pass of the event
    // loop and keep a core busy for the whole transfer.
    m_timer = new QTimer(this);
    m_timer->setInterval(kRefreshMs);
    connect(m_timer, &QTimer::timeout, this, &SRAM_TabDlg::onTimer);
    // The end of a transfer is taken from its future: the log lines it wrote
    // were queued before, so they are shown by then.
    connect(&m_watcher, &QFutureWatcher<bool>::finished, this, [this] { finishJob(true); });
    m_running = false;
    ui->Label_TimeCost->setText(QStringLiteral("00:00:00"));
    BuildLogPane();
}

SRAM_TabDlg::~SRAM_TabDlg()
{
    // The tasks use this object's members.
    m_downloadTask.waitForFinished();
    m_uploadTask.waitForFinished();
    m_watcher.disconnect(this);
    // The page's guard may already be gone with the page: it is not called
    // here. The busy flag was ours while the transfer ran.
    if (m_running)
        g_OperationRunning = 0;
    delete ui;
}

void SRAM_TabDlg::BuildLogPane()
{
    m_splitter = new QSplitter(Qt::Vertical, this);
    m_splitter->setHandleWidth(1);
    m_splitter->setStyleSheet(QStringLiteral("QSplitter::handle{background-color:white}"));
    m_log = new LogWidget(this);
    m_splitter->addWidget(ui->widget);
    m_splitter->addWidget(m_log);
    m_splitter->setCollapsible(0, false);
    // The splitter fills the tab, so the pane is never cut off below it.
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_splitter);
    m_splitterSizes = {height() - 253, 253};
    m_splitter->setSizes(m_splitterSizes);
    if (m_log)
        Logger::instance().installLogWriter(m_log, SLOT(onLogWrite(int, LogContext, QString)));
    Logger::instance().loggerStart();
}

bool SRAM_TabDlg::refreshTimerActive() const
{
    return m_timer->isActive();
}

int SRAM_TabDlg::refreshInterval() const
{
    return m_timer->interval();
}

bool SRAM_TabDlg::refuse(const QString& text)
{
    // A refused transfer ends as a failed one: the bar must not go on showing
    // the end of the one before it. A running transfer keeps its bar.
    if (!m_running) {
        ui->label_Progress->setText(QStringLiteral("Failed"));
        ui->progressBar->setValue(0);
        setChunk(true);
    }
    UiPrompts::tips(this, text);
    return false;
}

void SRAM_TabDlg::onGetSRAMsize(QString partNumber, quint16 sramSizeKB)
{
    m_sramSizeKB = sramSizeKB;
    m_partNumber = partNumber;
    if (sramSizeKB == 0)
        return;
    // The chip's own SRAM base: not every chip has it at 0x20000000.
    uint32_t base = kUsualSramBase;
    if (const auto mcu = currentMcu())
        base = mcu->sramBase;
    const uint64_t last = uint64_t(base) + uint64_t(sramSizeKB) * 1024u - 1u;
    m_sramBase = base;
    m_sramEnd = uint32_t(std::min<uint64_t>(last, 0xFFFFFFFFu));
    ui->Edit_SRAMDLEndAddr->setText(QString::number(m_sramEnd, 16).toUpper());
    // Each chip's own range: a start box that lies outside it (a previous
    // chip's base, say) follows this chip's base; one inside it is the user's.
    for (QLineEdit* box : {ui->Edit_SRAMDLStartAddr, ui->Edit_SRAMDLStartAddr_2}) {
        bool ok = false;
        const qulonglong start = box->text().trimmed().toULongLong(&ok, 16);
        if (!ok || start < m_sramBase || start > m_sramEnd)
            box->setText(QString::number(base, 16).toUpper());
    }
}

void SRAM_TabDlg::onSRAMDownloadBrowse()
{
    m_downloadPath = UiPrompts::openFileName(this, QStringLiteral("Select File"), QString(),
                                             QStringLiteral("BIN(*.bin);;HEX(*.hex)"));
    if (m_downloadPath.isEmpty())
        return;
    ui->Edit_SRAMDLFilPath->setText(m_downloadPath);
    QFile file(m_downloadPath);
    if (!file.open(QIODevice::ReadOnly))
        return;
    const qint64 size = file.size();
    m_downloadFileSize = int(std::min<qint64>(size, INT32_MAX));
    if (size == 0)
        UiPrompts::tips(this, QStringLiteral("The file is empty, with a size of %1KB").arg(size));
    if (!isHexPath(m_downloadPath))
        return;
    uint start = 0;
    uint base = 0;
    const QByteArray text = size <= kMaxHexText ? file.readAll() : QByteArray();
    if (!text.isEmpty() && getHexStartAddress(text.constData(), &start, &base) == 0)
        ui->Edit_SRAMDLStartAddr->setText(QString::number(start, 16));
    else
        ui->Edit_SRAMDLStartAddr->clear();
}

bool SRAM_TabDlg::readyToStart()
{
    if (!m_connected)
        return refuse(QString::fromLatin1(kConnectFirst));
    if (m_running)
        return refuse(subtab::busyText());
    return true;
}

void SRAM_TabDlg::onSRAMDownload()
{
    if (!readyToStart())
        return;
    if (m_downloadPath.isEmpty()) {
        refuse(QStringLiteral("Please Select download file first!"));
        return;
    }
    const QString text = ui->Edit_SRAMDLStartAddr->text().trimmed();
    if (text.isEmpty()) {
        refuse(QStringLiteral("Please Set the Start Address!"));
        return;
    }
    qDebug() << "Input String:" << text;
    Job job;
    job.kind = Job::Download;
    if (!subtab::parseHexAddress(text, &job.start)) {
        refuse(QStringLiteral("The Start Address \"%1\" is not a hexadecimal address!").arg(text));
        return;
    }
    if (!loadImage(job) || !checkDownloadRange(job))
        return;
    job.verify = ui->CheckBox_SRAMVerify->isChecked();
    job.jump = ui->CheckBox_SRAMJumpToRun->isChecked();
    m_downloadStart = job.start;
    startJob(std::move(job), &SRAM_TabDlg::onSRAMDownloadThread);
}

bool SRAM_TabDlg::loadImage(Job& job)
{
    // The file is read here, before the transfer starts, so that the SRAM
    // check weighs the bytes that will be written (an Intel HEX text is
    // larger than its image) and a file that cannot be used is named.
    QFile file(m_downloadPath);
    if (!file.open(QIODevice::ReadOnly))
        return refuse(QStringLiteral("Cannot open the download file %1: %2").arg(m_downloadPath, file.errorString()));
    const bool hex = isHexPath(m_downloadPath);
    const qint64 size = file.size();
    if (size > (hex ? kMaxHexText : qint64(kMaxSramBytes)))
        return refuse(QStringLiteral("The file %1 is %2Byte, larger than any chip SRAM (%3Byte)!")
                          .arg(m_downloadPath)
                          .arg(size)
                          .arg(kMaxSramBytes));
    const QByteArray content = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return refuse(QStringLiteral("Cannot read the download file %1: %2").arg(m_downloadPath, file.errorString()));
    job.fileBytes = content.size();
    if (hex) {
        HexImage image;
        QString error;
        if (readHexFile(content, &image, &error) != 0)
            return refuse(QStringLiteral("The HEX file %1 cannot be read: %2").arg(m_downloadPath, error));
        job.image = image.bytes();
    } else {
        job.image = content;
    }
    // Trailing erased bytes are not written.
    int length = job.image.size();
    while (length > 0 && uint8_t(job.image.at(length - 1)) == 0xFF)
        --length;
    job.image.truncate(length);
    if (job.image.isEmpty())
        return refuse(QStringLiteral("The file %1 holds no data to download (it is empty or all 0xFF)!")
                          .arg(m_downloadPath));
    if (job.image.size() > int(kMaxSramBytes))
        return refuse(QStringLiteral("The image of %1Byte is larger than any chip SRAM (%2Byte)!")
                          .arg(job.image.size())
                          .arg(kMaxSramBytes));
    return true;
}

bool SRAM_TabDlg::checkDownloadRange(Job& job)
{
    const uint64_t length = uint64_t(job.image.size());
    if (m_sramSizeKB == 0) {
        // No size reported: only the address space bounds the image.
        if (uint64_t(job.start) + length - 1 > 0xFFFFFFFFu)
            return refuse(QStringLiteral("The image of %1Byte from %2 runs past the end of the address space!")
                              .arg(length)
                              .arg(subtab::hex8(job.start)));
        return true;
    }
    if (job.start < m_sramBase || job.start > m_sramEnd)
        return refuse(QStringLiteral("The Start Address %1 lies outside the %2 chip SRAM (%3~%4)!")
                          .arg(subtab::hex8(job.start), m_partNumber, subtab::hex8(m_sramBase),
                               subtab::hex8(m_sramEnd)));
    const uint64_t available = uint64_t(m_sramEnd) - job.start + 1;
    if (length > available) {
        const QString text = QStringLiteral("The current file size is %1Byte, %2 chip has %3Byte of SRAM that you can use!")
                                 .arg(length)
                                 .arg(m_partNumber)
                                 .arg(available);
        Log::error(text);
        refuse(text);
        ui->Edit_SRAMDLFilPath->clear();
        return false;
    }
    return true;
}

void SRAM_TabDlg::onSRAMUploadBrowse()
{
    m_uploadPath = UiPrompts::saveFileName(this, QStringLiteral("Save File"), QStringLiteral("upload"),
                                           QStringLiteral("BIN(*.bin);;HEX(*.hex)"));
    if (!m_uploadPath.isEmpty())
        ui->Edit_SRAMULFilPath->setText(m_uploadPath);
}

void SRAM_TabDlg::onSRAMUpload()
{
    if (!readyToStart())
        return;
    qDebug() << "thread::SRAMUploadTaskThread id: " << QThread::currentThreadId();
    if (m_uploadPath.isEmpty()) {
        Log::error(QStringLiteral("Upload File Path is Empty"));
        refuse(QStringLiteral("Please select Upload file first!"));
        return;
    }
    Job job;
    job.kind = Job::Upload;
    job.path = m_uploadPath;
    const QString startText = ui->Edit_SRAMDLStartAddr_2->text().trimmed();
    const QString endText = ui->Edit_SRAMDLEndAddr->text().trimmed();
    if (!subtab::parseHexAddress(startText, &job.start)) {
        refuse(QStringLiteral("The Upload Address \"%1\" is not a hexadecimal address!").arg(startText));
        return;
    }
    if (!subtab::parseHexAddress(endText, &job.end)) {
        refuse(QStringLiteral("The Upload Address \"%1\" is not a hexadecimal address!").arg(endText));
        return;
    }
    m_uploadStart = job.start;
    m_uploadEnd = job.end;
    if (job.start > job.end) {
        refuse(QString::fromLatin1(kStartAboveEnd));
        ui->Edit_SRAMDLEndAddr->clear();
        return;
    }
    // 64-bit: the whole address space is 2^32 bytes, one more than 32 bits hold.
    const uint64_t size = uint64_t(job.end) - job.start + 1;
    if (m_sramSizeKB != 0) {
        const uint64_t sram = uint64_t(m_sramSizeKB) * 1024u;
        if (size > sram) {
            const QString text = QStringLiteral("The upload Address range size %1Byte exceeds the %2 chip SRAM operational size %3Byte")
                                     .arg(size)
                                     .arg(m_partNumber)
                                     .arg(sram);
            refuse(text);
            Log::error(text);
            ui->Edit_SRAMDLEndAddr->clear();
            return;
        }
        if (job.start < m_sramBase || job.end > m_sramEnd) {
            refuse(QStringLiteral("The upload Address range %1~%2 lies outside the %3 chip SRAM (%4~%5)!")
                       .arg(subtab::hex8(job.start), subtab::hex8(job.end), m_partNumber, subtab::hex8(m_sramBase),
                            subtab::hex8(m_sramEnd)));
            return;
        }
    } else if (size > kMaxSramBytes) {
        refuse(QStringLiteral("The upload Address range size %1Byte is larger than any chip SRAM (%2Byte)!")
                   .arg(size)
                   .arg(kMaxSramBytes));
        return;
    }
    startJob(std::move(job), &SRAM_TabDlg::onSRAMUploadThread);
}

void SRAM_TabDlg::startJob(Job job, bool (SRAM_TabDlg::*body)())
{
    if (m_guard.tryTake && !m_guard.tryTake()) {
        refuse(subtab::busyText());
        return;
    }
    m_guardTaken = bool(m_guard.tryTake);
    auto giveBack = [this] {
        if (m_guardTaken && m_guard.release)
            m_guard.release();
        m_guardTaken = false;
    };
    // A request the page sends without its guard (a part-number change) still
    // marks the chip busy while the worker runs it.
    if (g_OperationRunning.load() != 0) {
        giveBack();
        refuse(subtab::busyText());
        return;
    }
    const auto mcu = currentMcu();
    if (!mcu) {
        giveBack();
        refuse(QString::fromLatin1(kConnectFirst));
        return;
    }
    const bool download = job.kind == Job::Download;
    m_job = std::move(job);
    m_mcu = mcu;
    // The guard is ours: nothing else runs on the chip, so a failure left
    // from before must not colour this transfer's bar.
    mcu->errorFlag = 0;
    mcu->percent = 0;
    // The transfer's own first stage at once, not one another operation left.
    setStatusText(download ? QStringLiteral("Downloading") : QStringLiteral("Uploading"));
    g_OperationRunning = 1;
    ui->label_Progress->setText(statusText());
    ui->progressBar->setValue(0);
    setChunk(false);
    const QFuture<bool> task = QtConcurrent::run(this, body);
    if (download)
        m_downloadTask = task;
    else
        m_uploadTask = task;
    m_running = true;
    m_taskStart = QDateTime::currentDateTimeUtc();
    m_timer->start();
    m_watcher.setFuture(task);
}

void SRAM_TabDlg::taskFailed(const QString& stage)
{
    setStatusText(stage);
    m_mcu->errorFlag = 1;
}

bool SRAM_TabDlg::onSRAMDownloadThread()
{
    const Job& job = m_job;
    VexaMCU& mcu = *m_mcu;
    Log::info(QStringLiteral("Start Download..."));
    Log::info(QStringLiteral("SRAM Download BinFile Length is %1").arg(job.fileBytes));
    if (job.image.size() != job.fileBytes)
        Log::info(QStringLiteral("SRAM Download BinFile Length is %1").arg(job.image.size()));
    const auto* data = reinterpret_cast<const uint8_t*>(job.image.constData());
    const uint32_t length = uint32_t(job.image.size());
    setStatusText(QStringLiteral("Downloading"));
    Log::info(QStringLiteral("Downloading..."));
    mcu.ResetProgress(int(length));
    if (!mcu.Qz_BL_Write(data, length, job.start)) {
        setStatusText(QStringLiteral("Downloading Failed"));
        Log::error(QStringLiteral("Qz_BL_Write Failed"));
        Log::error(QStringLiteral("Downloading Failed"));
        mcu.errorFlag = 1;
        return false;
    }
    if (job.verify) {
        setStatusText(QStringLiteral("Verifying"));
        Log::info(QStringLiteral("Verifying..."));
        if (!mcu.Qz_BL_VerifyData(data, length, job.start)) {
            Log::error(QStringLiteral("Verifying Failed"));
            taskFailed(QStringLiteral("Verifying Failed"));
            return false;
        }
        setStatusText(QStringLiteral("Verifying Succeed"));
        Log::info(QStringLiteral("Verifying Succeed."));
    }
    if (job.jump) {
        setStatusText(QStringLiteral("Jumping"));
        Log::info(QStringLiteral("Jumping..."));
        if (!mcu.Qz_BL_JumpToRun(job.start)) {
            Log::error(QStringLiteral("Jumping Failed"));
            taskFailed(QStringLiteral("Jumping Failed"));
            return false;
        }
        setStatusText(QStringLiteral("Jumping Succeed"));
        Log::info(QStringLiteral("Jumping Succeed."));
    }
    setStatusText(QStringLiteral("Download Finish"));
    Log::info(QStringLiteral("Download Succeed!"));
    qDebug() << "Download Succeed!" << QThread::currentThreadId();
    Log::info(QStringLiteral("Download Finish!"));
    return true;
}

bool SRAM_TabDlg::onSRAMUploadThread()
{
    const Job& job = m_job;
    VexaMCU& mcu = *m_mcu;
    Log::info(QStringLiteral("Start Upload..."));
    const uint64_t size = uint64_t(job.end) - job.start + 1;
    Log::info(QStringLiteral("SRAM Upload BinFile Length is %1").arg(size));
    // Read and written piece by piece into a file that replaces the old one
    // only once every byte has come: the buffer stays small whatever the range,
    // and a failure leaves the old file as it was.
    OutputFile out;
    QString error;
    if (!out.open(job.path, &error)) {
        Log::error(QStringLiteral("Write Data to File Failed: %1").arg(error));
        taskFailed(QStringLiteral("Failed"));
        return false;
    }
    std::vector<uint8_t> buffer(std::min<uint64_t>(kUploadPiece, size), 0xFF);
    setStatusText(QStringLiteral("Uploading"));
    Log::info(QStringLiteral("Uploading..."));
    mcu.ResetProgress(int(size));
    uint64_t done = 0;
    while (done < size) {
        const uint32_t n = uint32_t(std::min<uint64_t>(buffer.size(), size - done));
        const uint32_t address = uint32_t(job.start + done);
        std::fill(buffer.begin(), buffer.begin() + n, uint8_t(0xFF));
        if (!mcu.Qz_BL_ReadData(address, buffer.data(), n)) {
            out.cancel();
            Log::error(QStringLiteral("Qz_BL_ReadData Failed"));
            taskFailed(QStringLiteral("Failed"));
            return false;
        }
        if (!out.write(reinterpret_cast<const char*>(buffer.data()), qint64(n), &error)) {
            out.cancel();
            Log::error(QStringLiteral("Write Data to File Failed: %1").arg(error));
            taskFailed(QStringLiteral("Failed"));
            return false;
        }
        done += n;
    }
    if (!out.commit(&error)) {
        Log::error(QStringLiteral("Write Data to File Failed: %1").arg(error));
        taskFailed(QStringLiteral("Failed"));
        return false;
    }
    setStatusText(QStringLiteral("succeed"));
    Log::info(QStringLiteral("Upload Successful"));
    return true;
}

void SRAM_TabDlg::onTimer()
{
    refreshDisplay();
    if (!m_running)
        m_timer->stop();
}

void SRAM_TabDlg::finishJob(bool mayEndConnection)
{
    if (!m_running)
        return;
    refreshDisplay();
    m_running = false;
    m_timer->stop();
    refreshDisplay();
    const bool failed = m_watcher.future().isFinished() && !m_watcher.future().result();
    const bool download = m_job.kind == Job::Download;
    m_mcu.reset();
    g_OperationRunning = 0;
    if (failed && mayEndConnection && m_guardTaken && m_guard.endIfLineLost
        && m_guard.endIfLineLost(download ? QStringLiteral("SRAM download failed.")
                                          : QStringLiteral("SRAM upload failed."))) {
        m_guardTaken = false;  // given back by the page with the connection
        return;
    }
    if (m_guardTaken && m_guard.release)
        m_guard.release();
    m_guardTaken = false;
}

void SRAM_TabDlg::stopAndWait()
{
    m_downloadTask.waitForFinished();
    m_uploadTask.waitForFinished();
    // The page is going: it is not told of the line.
    finishJob(false);
}

void SRAM_TabDlg::refreshDisplay()
{
    const std::shared_ptr<VexaMCU> mcu = m_mcu ? m_mcu : currentMcu();
    if (!mcu)
        return;
    ui->label_Progress->setText(statusText());
    ui->progressBar->setValue(qBound(0, mcu->percent.load(), 100));
    ui->Label_TimeCost->setText(elapsedText(m_taskStart.msecsTo(QDateTime::currentDateTimeUtc())));
    if (mcu->errorFlag.load() != 0) {
        setChunk(true);
        ui->label_Progress->setText(statusText());
    } else {
        setChunk(false);
    }
}

void SRAM_TabDlg::setChunk(bool failed)
{
    // Style sheets are re-applied only on a change: a tick must stay cheap.
    if (int(failed) == m_chunkShown)
        return;
    m_chunkShown = int(failed);
    ui->progressBar->setStyleSheet(QString::fromLatin1(failed ? kRedChunk : kGreenChunk));
}
