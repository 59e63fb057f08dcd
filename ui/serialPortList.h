#pragma once
// The process-wide watcher of the serial ports present on the machine. It polls
// in its own thread and reports the names that appeared or disappeared.
#include <QObject>
#include <QSet>
#include <QStringList>
#include <atomic>
#include <functional>
#include <mutex>

class QThread;
class QTimer;

class serialPortList : public QObject {
    Q_OBJECT
public:
    using PortSource = std::function<QStringList()>;

    // The one watcher; created on the first call with that period, later
    // arguments are ignored. The thread is not started here.
    static serialPortList* instance(int periodMs);

    // Own watchers are for tests; the program uses instance().
    explicit serialPortList(int periodMs, QObject* parent = nullptr);
    ~serialPortList() override;

    void start();
    void stop();
    bool isRunning() const { return m_running.load(); }
    int period() const { return m_periodMs; }

    // Replaces the port listing (QSerialPortInfo by default), at any time:
    // once this returns, the old source is never called again.
    void setPortSource(PortSource source);

    // Names of newSet missing from oldSet, then names of oldSet missing from newSet.
    static QStringList changedPorts(const QSet<QString>& newSet, const QSet<QString>& oldSet);

signals:
    void onNewSerialPort(QStringList changed);

public slots:
    void performScan();

private slots:
    void scanOnce();

private:
    QSet<QString> m_lastSet;
    int m_periodMs;
    QThread* m_thread;
    std::atomic<bool> m_running{false};
    QTimer* m_timer = nullptr;
    std::mutex m_sourceMutex;  // guards m_source; held while a scan calls it
    PortSource m_source;
};
