/*
 * Runs device operations on a worker thread so that the caller's thread never executes them. A
 * connect retires the previous executor, gets a new one from the factory, moves it to the worker
 * and wires it up. Later requests are plain signals that Qt queues to that executor, and its
 * reports return the same way and are passed on to the UI. Only a connect wires an executor, so it
 * has to come before the other requests.
 */
#include "operations/CommunicationService.h"

#include "operations/CommunicationExecutor.h"
#include "operations/OperationCodes.h"
#include "platform/Log.h"

#include <QMetaObject>
#include <QThread>

// The thread gets no parent because a stuck one must be able to outlive the service; a parent
// would delete it while it still runs.
CommunicationService::CommunicationService(QObject* parent)
    : QObject(parent), m_thread(new QThread()), m_factory(new CommunicationExecutorFactory(this))
{
    // Queued signals copy their arguments by meta type, so the types must be registered before the
    // first request is emitted.
    registerCommunicationTypes();
    m_thread->setObjectName(QStringLiteral("CommunicationWorker"));
}

CommunicationService::~CommunicationService()
{
    // After a timeout m_thread already holds a new thread that was never started, so the delete
    // below does not hit the stuck one.
    const bool stopped = retireExecutor();
    delete m_factory;
    m_factory = nullptr;
    if (stopped || !m_thread->isRunning())
        delete m_thread;
    // else: retireExecutor already left the old thread to end on its own.
    m_thread = nullptr;
    Log::info(QStringLiteral("Communication service stopped"));
}

void CommunicationService::setFactory(CommunicationExecutorFactory* factory)
{
    // Without the second test, passing the current factory again would delete it and then keep the
    // dangling pointer.
    if (!factory || factory == m_factory)
        return;
    delete m_factory;
    m_factory = factory;
    m_factory->setParent(this);
}

bool CommunicationService::retireExecutor()
{
    CommunicationExecutor* old = m_executor;
    m_executor = nullptr;
    if (old) {
        // Nothing more from or to the old executor.
        QObject::disconnect(this, nullptr, old, nullptr);
        QObject::disconnect(old, nullptr, this, nullptr);
        old->requestStop();
    }
    // With no thread running, no slot of the executor can be active, so it is deleted directly;
    // before the first connect it is null, which delete accepts.
    if (!m_thread->isRunning()) {
        delete old;
        return true;
    }
    // quit() takes effect only once the current slot returns to the event loop, so the wait covers
    // the rest of the running operation; the stop request above is what shortens it.
    m_thread->quit();
    // The clamp matters because -1 cast to unsigned long would be Qt's value for waiting without
    // limit; 0 just checks whether the thread has ended.
    if (m_thread->wait(static_cast<unsigned long>(qMax(0, m_stopWaitMs)))) {
        delete old;
        return true;
    }
    // The operation did not return in time. It keeps its thread, which deletes
    // the executor when it finally ends; the executor no longer touches the
    // current chip, and a new thread serves whatever comes next.
    const QString gaveUp = QStringLiteral("The running operation did not stop within %1 ms; "
                                          "leaving it to finish on its own")
                               .arg(m_stopWaitMs);
    Log::error(QStringLiteral("Communication service: %1").arg(gaveUp));
    QThread* stuck = m_thread;
    if (old) {
        old->abandon();
        QObject::connect(stuck, &QThread::finished, old, &QObject::deleteLater);
    }
    // The QThread object belongs to the thread that created it, not to the one it runs, so its
    // deletion is queued to the creator's event loop.
    QObject::connect(stuck, &QThread::finished, stuck, &QObject::deleteLater);
    m_thread = new QThread();
    m_thread->setObjectName(QStringLiteral("CommunicationWorker"));
    return false;
}

// Qt picks direct or queued delivery at each emit from the receiver's thread, so requests queue to
// the worker and reports queue back. A new operation needs a line here or its signal reaches no
// executor.
void CommunicationService::wire(CommunicationExecutor* e)
{
    QObject::connect(this, &CommunicationService::startConnect, e, &CommunicationExecutor::connect);
    QObject::connect(this, &CommunicationService::startDisconnect, e, &CommunicationExecutor::disconnect);
    QObject::connect(this, &CommunicationService::startDownload, e, &CommunicationExecutor::download);
    QObject::connect(this, &CommunicationService::startErase, e, &CommunicationExecutor::erase);
    QObject::connect(this, &CommunicationService::startUpload, e, &CommunicationExecutor::upload);
    QObject::connect(this, &CommunicationService::startGetOptionBytes, e, &CommunicationExecutor::getOptionBytes);
    QObject::connect(this, &CommunicationService::startGetOTP, e, &CommunicationExecutor::getOTP);
    QObject::connect(this, &CommunicationService::startRemoveProtection, e, &CommunicationExecutor::removeProtection);
    QObject::connect(this, &CommunicationService::startMCUPartNoChanged, e,
                     &CommunicationExecutor::editMCUPartNoChanged);
    QObject::connect(this, &CommunicationService::startApplyOptionBytes, e, &CommunicationExecutor::applyOptionBytes);
    QObject::connect(this, &CommunicationService::startApplyOTP, e, &CommunicationExecutor::applyOTP);
    QObject::connect(this, &CommunicationService::startApplyAESIV, e, &CommunicationExecutor::applyAESIV);
    QObject::connect(this, &CommunicationService::startDownloadOTP, e, &CommunicationExecutor::downloadOTP);
    QObject::connect(e, &CommunicationExecutor::operationComplete, this, &CommunicationService::operationComplete);
}

void CommunicationService::requestConnect(const CommunicationParams& params)
{
    retireExecutor();
    m_executor = m_factory ? m_factory->createExecutor(params) : nullptr;
    if (!m_executor) {
        // No executor fits this link: say so, as a connect that failed at the link.
        QMetaObject::invokeMethod(
            this,
            [this] {
                emit emitOperationCompleteToUI(Task::Connect, Step::LinkOpen, false,
                                               QString::fromUtf8(Msg::ConnectFailed), CommunicationParams());
            },
            Qt::QueuedConnection);
        return;
    }
    // Must come before the emit below, or the connect would run in the caller's thread. Qt refuses
    // to move an object that has a parent, so the factory must return one without.
    m_executor->moveToThread(m_thread);
    wire(m_executor);
    // After a clean retire the same QThread object has finished and is started again here.
    if (!m_thread->isRunning())
        m_thread->start(QThread::InheritPriority);
    // The event waits in the worker's queue until its loop runs, so emitting right after the start
    // loses nothing.
    emit startConnect(params);
}

void CommunicationService::requestDisconnect() { emit startDisconnect(); }
void CommunicationService::requestDownload(const CommunicationParams& params) { emit startDownload(params); }
void CommunicationService::requestUpload(const CommunicationParams& params) { emit startUpload(params); }
void CommunicationService::requestGetOptionBytes(const CommunicationParams& params) { emit startGetOptionBytes(params); }
void CommunicationService::requestGetOTP() { emit startGetOTP(); }
void CommunicationService::requestRemoveProtection() { emit startRemoveProtection(); }
void CommunicationService::requestMCUPartNoChanged(const CommunicationParams& params)
{
    emit startMCUPartNoChanged(params);
}
void CommunicationService::requestApplyAESIV(const CommunicationParams& params) { emit startApplyAESIV(params); }
void CommunicationService::requestApplyOTP(const CommunicationParams& params) { emit startApplyOTP(params); }
void CommunicationService::requestDownloadOTP(const CommunicationParams& params) { emit startDownloadOTP(params); }

// Called directly from the caller's thread: a queued stop would sit behind the very operation it
// is meant to end.
void CommunicationService::requestStop()
{
    if (m_executor)
        m_executor->requestStop();
}

void CommunicationService::operationComplete(int task, int stepState, bool ok, QString message,
                                             CommunicationParams result)
{
    emit emitOperationCompleteToUI(task, stepState, ok, message, result);
}
