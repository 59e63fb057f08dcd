#include "ui/batch/serialportHelper.h"

#include "chip/VexaMCU.h"
#include "link/InterfaceAbstract.h"
#include "operations/CommunicationExecutor.h"
#include "protocol/FuntionProtocolAbstract.h"
#include "ui/batch/SkylarkWorker.h"

#include <QThread>

PortParam::~PortParam() = default;

void registerBatchTypes()
{
    static const int id = qRegisterMetaType<PortParamPtr>("PortParamPtr");
    (void)id;
}

serialportHelper::serialportHelper() : m_mcu(std::make_shared<VexaMCU>())
{
    registerBatchTypes();
    m_thread = new QThread;
    m_record = std::make_shared<PortParam>();
    m_record->setMcu(m_mcu);
}

serialportHelper::~serialportHelper()
{
    if (m_inFlight)
        abandonRun();
    else
        closePort();
    releaseWorker();
    m_thread->quit();
    // The worker's step, if any, returns at its next stop check or link
    // time-out; deferred deletions run as the thread finishes.
    m_thread->wait();
    delete m_thread;
    m_record.reset();
}

void serialportHelper::setMcu(std::shared_ptr<VexaMCU> mcu)
{
    m_mcu = std::move(mcu);
    if (m_record)
        m_record->setMcu(m_mcu);
}

void serialportHelper::setPortName(const QString& name)
{
    m_portName = name;
    if (m_record)
        m_record->setPortName(name);
}

PortParamPtr serialportHelper::newPortParam(int step)
{
    m_record = std::make_shared<PortParam>();
    m_record->setPortName(m_portName);
    m_record->setMcu(m_mcu);
    m_record->setStep(step);
    return m_record;
}

void serialportHelper::releaseWorker()
{
    if (!m_worker)
        return;
    // No new step reaches it and none of its results reaches the page; it is
    // deleted on its own thread after whatever it is running has returned.
    m_worker->disconnect();
    m_worker->deleteLater();
    m_worker = nullptr;
}

bool serialportHelper::createWorker()
{
    releaseWorker();
    m_worker = new SkylarkWorker(m_portName);
    m_worker->moveToThread(m_thread);
    return true;
}

void serialportHelper::closePort()
{
    if (m_inFlight) {
        abandonRun();
        return;
    }
    if (m_mcu && m_mcu->linkOpened) {
        if (InterfaceAbstract* link = CommunicationExecutor::linkOf(m_mcu.get()))
            link->Close();
    }
    if (m_mcu)
        m_mcu->linkOpened = 0;
    releaseWorker();
}

void serialportHelper::abandonRun()
{
    if (m_record) {
        m_record->cancel();
        if (std::shared_ptr<VexaMCU> running = m_record->getMcu())
            running->stopRequested = 1;  // a family object made by the step itself
    }
    if (m_mcu)
        m_mcu->stopRequested = 1;
    releaseWorker();
    m_inFlight = false;
    // The old record and chip object stay with the abandoned step, untouched
    // from here on; the next run starts on fresh ones, so the two never share
    // a link.
    m_mcu = std::make_shared<VexaMCU>();
    newPortParam(0);
}

bool serialportHelper::isPortOpen() const
{
    return m_mcu && m_mcu->linkOpened;
}
