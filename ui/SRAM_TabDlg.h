#pragma once
// The "SRAM" sub-tab of the single-device page: writes an image into the
// connected chip's SRAM (optionally verifying and starting it) and reads an
// SRAM range into a file. The transfers run on the global thread pool and
// use the current chip object directly. The tab also carries the log pane.
#include "ui/SubTabSupport.h"

#include <QByteArray>
#include <QDateTime>
#include <QFuture>
#include <QFutureWatcher>
#include <QList>
#include <QString>
#include <QTime>
#include <QWidget>
#include <cstdint>
#include <memory>

namespace Ui {
class SRAM_TabDlg;
}

class LogWidget;
class QSplitter;
class QTimer;
class VexaMCU;

class SRAM_TabDlg : public QWidget {
    Q_OBJECT
public:
    // Largest SRAM a chip can report (its size travels in KB as 16 bits):
    // no range beyond it is SRAM, whatever the chip.
    static constexpr uint32_t kMaxSramBytes = 0xFFFFu * 1024u;
    // The refresh timer's period while a transfer runs.
    static constexpr int kRefreshMs = 100;

    // What an accepted button press hands to the pool thread.
    struct Job {
        enum Kind { None, Download, Upload };
        Kind kind = None;
        uint32_t start = 0;
        uint32_t end = 0;        // upload: last address
        QByteArray image;        // download: the bytes written, trailing 0xFF dropped
        int fileBytes = 0;       // download: bytes in the file (the text for Intel HEX)
        bool verify = false;
        bool jump = false;
        QString path;            // upload: target file
    };

    explicit SRAM_TabDlg(QWidget* parent = nullptr);
    ~SRAM_TabDlg() override;

    void setConnected(int connected) { m_connected = connected; }
    int connected() const { return m_connected; }
    void setOperationGuard(OperationGuard guard) { m_guard = std::move(guard); }
    // A transfer of this tab is running (started and not yet seen ended).
    bool isBusy() const { return m_running; }
    // Waits for a running transfer (its chip's stop request makes it end
    // early) and finishes it as the timer would.
    void stopAndWait();

    LogWidget* logWidget() const { return m_log; }
    QSplitter* splitter() const { return m_splitter; }
    // The last accepted request.
    const Job& lastJob() const { return m_job; }
    uint32_t sramBase() const { return m_sramBase; }
    uint32_t sramEnd() const { return m_sramEnd; }
    quint16 sramSizeKB() const { return m_sramSizeKB; }
    bool refreshTimerActive() const;
    int refreshInterval() const;

public slots:
    void onGetSRAMsize(QString partNumber, quint16 sramSizeKB);
    void onSRAMDownloadBrowse();
    void onSRAMDownload();
    void onSRAMUploadBrowse();
    void onSRAMUpload();
    bool onSRAMDownloadThread();
    bool onSRAMUploadThread();
    void onTimer();

private:
    void BuildLogPane();
    // Refusal shown in a "Tips" box; always false, so checks can return it.
    bool refuse(const QString& text);
    // Common refusals of both buttons: not connected, a transfer running.
    bool readyToStart();
    // Reads the stored download file into the job's image; false (with the
    // tip shown) when it cannot be used.
    bool loadImage(Job& job);
    bool checkDownloadRange(Job& job);
    void startJob(Job job, bool (SRAM_TabDlg::*body)());
    void finishJob(bool mayEndConnection);
    void refreshDisplay();
    void setChunk(bool failed);
    void taskFailed(const QString& stage);

    Ui::SRAM_TabDlg* ui;
    int m_connected = 0;
    OperationGuard m_guard;
    bool m_guardTaken = false;

    QString m_downloadPath;
    QString m_uploadPath;
    int m_downloadFileSize = 0;
    uint32_t m_downloadStart = 0;
    uint32_t m_uploadStart = 0;
    uint32_t m_uploadEnd = 0;

    quint16 m_sramSizeKB = 0;
    uint32_t m_sramBase = 0x20000000u;
    uint32_t m_sramEnd = 0;
    QString m_partNumber;

    QTimer* m_timer = nullptr;
    QDateTime m_taskStart;
    bool m_running = false;
    int m_chunkShown = -1;

    Job m_job;
    // The chip the running transfer uses: kept alive until it has ended.
    std::shared_ptr<VexaMCU> m_mcu;
    QFuture<bool> m_downloadTask;
    QFuture<bool> m_uploadTask;
    QFutureWatcher<bool> m_watcher;

    QSplitter* m_splitter = nullptr;
    LogWidget* m_log = nullptr;
    QList<int> m_splitterSizes;
};
