#pragma once
// The single entry point through which the single-device page and its dialogs
// start operations: one worker thread, at most one executor, every request
// queued onto the executor in the order it was made.
#include "operations/CommunicationParams.h"

#include <QObject>

class QThread;
class CommunicationExecutor;
class CommunicationExecutorFactory;

class CommunicationService : public QObject {
    Q_OBJECT
public:
    explicit CommunicationService(QObject* parent = nullptr);
    // Stops the running operation, waits for the worker (bounded), deletes the
    // executor (closing a connected link) and the factory.
    ~CommunicationService() override;

    // Replaces the executor by a fresh one for this request and starts a connect.
    void requestConnect(const CommunicationParams& params);
    void requestDisconnect();
    void requestDownload(const CommunicationParams& params);
    void requestUpload(const CommunicationParams& params);
    void requestGetOptionBytes(const CommunicationParams& params);
    void requestGetOTP();
    void requestRemoveProtection();
    void requestMCUPartNoChanged(const CommunicationParams& params);
    void requestApplyAESIV(const CommunicationParams& params);
    void requestApplyOTP(const CommunicationParams& params);
    void requestDownloadOTP(const CommunicationParams& params);
    // Sets the current chip's stop request at once (not queued).
    void requestStop();

    // How long a connect or the destructor waits for a running operation to
    // return after asking it to stop; past that the worker is left to finish
    // on its own and the service goes on without it.
    void setStopWaitMs(int ms) { m_stopWaitMs = ms; }
    int stopWaitMs() const { return m_stopWaitMs; }
    static constexpr int kDefaultStopWaitMs = 10000;

    // Takes ownership of another factory (tests).
    void setFactory(CommunicationExecutorFactory* factory);
    CommunicationExecutor* executor() const { return m_executor; }
    QThread* workerThread() const { return m_thread; }

signals:
    void startConnect(CommunicationParams params);
    void startDisconnect();
    void startDownload(CommunicationParams params);
    void startErase(CommunicationParams params);
    void startUpload(CommunicationParams params);
    void startGetOptionBytes(CommunicationParams params);
    void startGetOTP();
    void startRemoveProtection();
    void startMCUPartNoChanged(CommunicationParams params);
    void startApplyOptionBytes(CommunicationParams params);
    void startApplyAESIV(CommunicationParams params);
    void startApplyOTP(CommunicationParams params);
    void startDownloadOTP(CommunicationParams params);
    void emitOperationCompleteToUI(int task, int stepState, bool ok, QString message, CommunicationParams result);

public slots:
    void operationComplete(int task, int stepState, bool ok, QString message,
                           CommunicationParams result = CommunicationParams());

private:
    // Stops and retires the current executor; false when its thread had to be
    // left running (a new thread then takes its place).
    bool retireExecutor();
    void wire(CommunicationExecutor* executor);

    QThread* m_thread = nullptr;
    CommunicationExecutor* m_executor = nullptr;
    CommunicationExecutorFactory* m_factory = nullptr;
    int m_stopWaitMs = kDefaultStopWaitMs;
};
