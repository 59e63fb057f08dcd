#pragma once
// The "Ext" sub-tab of the single-device page: programs an external OSPI
// flash behind the connected chip. The user picks the controller, bus width,
// clock divider and pins; configure, download (erase what the image covers,
// then write it) and upload (read a range into a file) run on a worker
// thread against the current chip object and its external-flash job.
#include "chip/ExProgramer.h"
#include "ui/SubTabSupport.h"

#include <QDateTime>
#include <QString>
#include <QThread>
#include <QWidget>
#include <memory>

namespace Ui {
class DlgTab_ExProgrammer;
}

class ConfigInfo;
class QTimer;
class VexaMCU;

// The tab's worker: runs one job on the chip it was given.
class MyThread : public QThread {
    Q_OBJECT
public:
    enum Kind { Configure = 0, Download = 1, Upload = 2 };

    explicit MyThread(QObject* owner);

    int kind() const { return m_kind; }
    void setKind(int kind) { m_kind = kind; }
    // The chip the next job works on; set only while no job runs.
    void setChip(std::shared_ptr<VexaMCU> mcu) { m_mcu = std::move(mcu); }
    // Numbers the next job; its end is reported with this number.
    void setSerial(int serial) { m_serial = serial; }

signals:
    void emitLog(QString text, int ok);
    void emitMessage(QString text);
    // The last thing a job does: every line it reported was sent before.
    void jobEnded(int serial);

protected:
    void run() override;

private:
    void fail(const QString& text);
    void runJob(VexaMCU& mcu);
    void configure(VexaMCU& mcu);
    void download(VexaMCU& mcu);
    void upload(VexaMCU& mcu);

    int m_kind = Download;
    int m_serial = 0;
    std::shared_ptr<VexaMCU> m_mcu;
};

class DlgTab_ExProgrammer : public QWidget {
    Q_OBJECT
public:
    static constexpr int kRefreshMs = 10;
    static constexpr char kSettingsGroup[] = "OSPIX_PIN_CONFIG";

    explicit DlgTab_ExProgrammer(QWidget* parent = nullptr);
    ~DlgTab_ExProgrammer() override;

    void setConnected(int connected) { m_connected = connected; }
    int connected() const { return m_connected; }
    void setOperationGuard(OperationGuard guard) { m_guard = std::move(guard); }
    // A job is running (started and not yet seen ended).
    bool isBusy() const { return m_running; }
    // Waits for a running job (its chip's stop request shortens a transfer)
    // and finishes it as the end of the worker would.
    void stopAndWait();

    MyThread* worker() const { return m_worker; }
    bool refreshTimerActive() const;
    int refreshInterval() const;

    // A pin line of the list: six fields separated by single blanks.
    static QString pinLine(const OspiPinConfig& pin);
    // Reads a pin line back; false when any field is not what the lists offer.
    static bool parsePinLine(const QString& line, OspiPinConfig* pin);

public slots:
    void btnClickConfig();
    void btnClickBrowser();
    void btnClickDownload();
    void btnClickUpBrowser();
    void btnClickUpload();
    void btnClickAdd();
    void btnClickDelete();
    void btnClickClearPins();
    void onTimer();
    void OnMessageToUpdateUI(QString text);
    void AddLog(QString text, int ok);
    void btnClickLogClear();
    void OSPIxChanged(int index);
    void DisableUI();
    void EnableUI();

private:
    void FillChoiceLists();
    void RestoreSettings();
    bool SaveSettings();
    // Shows a refused job's tip; the bar shows the refusal (unless a job runs).
    bool refuse(const QString& text);
    void setChunk(bool failed);
    bool readyToStart();
    // Takes the page's guard and the current chip; false (with the tip shown)
    // when either is not to be had.
    std::shared_ptr<VexaMCU> takeChip();
    void releaseGuard();
    void startJob(int kind, std::shared_ptr<VexaMCU> mcu);
    // The end of job serial; an end already taken (or of an older job) is ignored.
    void finishJob(int serial);
    void endJob(int serial, bool mayEndConnection);
    void refreshProgress();

    Ui::DlgTab_ExProgrammer* ui;
    MyThread* m_worker = nullptr;
    QTimer* m_timer = nullptr;
    QDateTime m_started;
    bool m_running = false;
    // The running job's failure, shown when it has ended.
    QString m_failure;
    int m_jobSerial = 0;
    int m_connected = 0;
    std::unique_ptr<ConfigInfo> m_config;
    OperationGuard m_guard;
    bool m_guardTaken = false;
    int m_chunkShown = -1;
    // The chip of the running job, read by the refresh.
    std::shared_ptr<VexaMCU> m_mcu;
};
