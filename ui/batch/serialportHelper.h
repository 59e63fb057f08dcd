#pragma once
// One serial port of the batch page: its chip object, its thread, the worker
// of its current run and the run's record, and its own busy flag and progress
// timer. The page owns it; it lives on the page's thread.
#include "ui/batch/PortParam.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <memory>

class QThread;
class SkylarkWorker;
class VexaMCU;

class serialportHelper : public QObject {
    Q_OBJECT
public:
    serialportHelper();
    // Ends the current run (see abandonRun) and stops the port's thread; a
    // step still running there ends at its next stop check or time-out.
    ~serialportHelper() override;

    // Disposes of the previous worker on its own thread and makes a new one
    // for the port, living in the port's thread. True.
    bool createWorker();
    // Closes the link of a run that has no step running and drops the worker.
    // A run with a step in flight is abandoned instead (see abandonRun).
    void closePort();
    bool isPortOpen() const;
    // The run has a step queued or running in the port's thread.
    bool isInFlight() const { return m_inFlight; }
    void setInFlight(bool f) { m_inFlight = f; }
    // Leaves a run with a step in flight to its worker: the record is marked
    // cancelled and the chip asked to stop, the worker is disconnected and
    // deleted on its own thread once the step returns (it closes the link
    // there), and the port takes a fresh chip object for its next run.
    void abandonRun();

    std::shared_ptr<VexaMCU> getMcu() const { return m_mcu; }
    void setMcu(std::shared_ptr<VexaMCU> mcu);
    QString getPortName() const { return m_portName; }
    void setPortName(const QString& name);
    bool isBusy() const { return m_busy != 0; }
    void setBusy(bool busy) { m_busy = busy ? 1 : 0; }
    // The record of the current run (a new one for every launch).
    PortParamPtr getPortParam() const { return m_record; }
    PortParamPtr newPortParam(int step);
    SkylarkWorker* getWorker() const { return m_worker; }
    QThread* thread() const { return m_thread; }
    int getTimerId() const { return m_timerId; }
    void setTimerId(int id) { m_timerId = id; }
    QDateTime getStartTime() const { return m_startTime; }
    void setStartTime(const QDateTime& t) { m_startTime = t; }
    int retryCount() const { return m_retryCount; }
    void setRetryCount(int n) { m_retryCount = n; }
    // A port added by typing its path, not reported by the watcher.
    bool isTyped() const { return m_typed; }
    void setTyped(bool typed) { m_typed = typed; }

private:
    void releaseWorker();

    int m_retryCount = 0;
    SkylarkWorker* m_worker = nullptr;
    QThread* m_thread = nullptr;
    PortParamPtr m_record;
    QString m_portName;
    unsigned char m_busy = 0;
    std::shared_ptr<VexaMCU> m_mcu;
    int m_timerId = 0;
    QDateTime m_startTime;
    bool m_inFlight = false;
    bool m_typed = false;
};
