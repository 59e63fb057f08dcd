/*
 * Polls the serial ports in a dedicated thread and signals the names that came or went since the
 * last reported state. start() launches the thread, whose started signal runs performScan(); that
 * scans once and arms a timer for the later scans. The object itself lives in that thread, so the
 * timer's slot runs there. An atomic flag and a mutex guard what start(), stop() and
 * setPortSource() share with the scans.
 */
#include "ui/serialPortList.h"

#include <QMutex>
#include <QMutexLocker>
#include <QSerialPortInfo>
#include <QThread>
#include <QTimer>

namespace {

QStringList systemPorts()
{
    QStringList names;
    const auto ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo& info : ports)
        names << info.portName();
    return names;
}

} // namespace

serialPortList* serialPortList::instance(int periodMs)
{
    static QMutex mutex;
    static serialPortList* watcher = nullptr;
    // Two threads making the first call together still get the same watcher.
    QMutexLocker lock(&mutex);
    if (!watcher)
        watcher = new serialPortList(periodMs); // lives as long as the process
    return watcher;
}

serialPortList::serialPortList(int periodMs, QObject* parent)
    : QObject(parent), m_periodMs(periodMs), m_thread(new QThread), m_source(systemPorts)
{
    // Qt moves only objects without a parent to another thread.
    moveToThread(m_thread);
    connect(m_thread, &QThread::started, this, &serialPortList::performScan);
    // The timer belongs to the watcher's thread: stop it there, as the thread ends.
    connect(m_thread, &QThread::finished, this, [this] {
        if (m_timer)
            m_timer->stop();
    }, Qt::DirectConnection);
}

serialPortList::~serialPortList()
{
    // The thread must have ended before its timer and the thread object are deleted.
    stop();
    m_thread->quit();
    m_thread->wait();
    delete m_timer;
    delete m_thread;
}

void serialPortList::setPortSource(PortSource source)
{
    PortSource old;
    // Waits for a scan that is using the old source. The mutex is not recursive, so a source must
    // not call this function.
    std::unique_lock<std::mutex> lock(m_sourceMutex);
    old.swap(m_source);
    m_source = source ? std::move(source) : PortSource(systemPorts);
    lock.unlock();
    // The old source (and what it holds) goes outside the lock.
}

void serialPortList::start()
{
    if (m_running.exchange(true))
        return;
    m_thread->start(QThread::InheritPriority);
}

// Call it from outside the watcher's thread, since it waits for that thread to end.
void serialPortList::stop()
{
    if (!m_running.exchange(false))
        return;
    m_thread->requestInterruption();
    m_thread->quit();
    // The watcher never sleeps: its thread leaves the event loop at once, so
    // this wait lasts at most one scan.
    m_thread->wait();
}

void serialPortList::performScan()
{
    // Created here because a timer can only be started from its own thread; a restart reuses it.
    if (!m_timer) {
        m_timer = new QTimer(this);
        connect(m_timer, &QTimer::timeout, this, &serialPortList::scanOnce);
    }
    scanOnce();
    m_timer->start(m_periodMs);
}

void serialPortList::scanOnce()
{
    if (!m_running.load() || QThread::currentThread()->isInterruptionRequested()) {
        m_timer->stop();
        return;
    }
    QStringList names;
    {
        std::lock_guard<std::mutex> lock(m_sourceMutex);
        names = m_source();
    }
    const QSet<QString> current(names.begin(), names.end());
    const QStringList changed = changedPorts(current, m_lastSet);
    // The remembered set starts empty, so the first scan reports all ports present. It survives
    // stop(), so a restart reports only differences.
    if (!changed.isEmpty()) {
        m_lastSet = current;
        emit onNewSerialPort(changed);
    }
}

QStringList serialPortList::changedPorts(const QSet<QString>& newSet, const QSet<QString>& oldSet)
{
    // From COM1 and COM2 to COM2 and COM3 gives COM3, then COM1; within each group the order is
    // unspecified.
    QStringList changed;
    for (const QString& name : newSet) {
        if (!oldSet.contains(name))
            changed << name;
    }
    for (const QString& name : oldSet) {
        if (!newSet.contains(name))
            changed << name;
    }
    return changed;
}
