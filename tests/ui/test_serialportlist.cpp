// The serial-port watcher: change detection, its thread, start and stop.
#include "TestSupport.h"
#include "ui/serialPortList.h"

#include <QMutex>
#include <QScopeGuard>
#include <atomic>
#include <chrono>
#include <thread>
#include <gtest/gtest.h>

namespace {

using testsupport::waitFor;

TEST(SerialPortListTest, ChangedPortsListsArrivalsThenRemovals)
{
    struct Case {
        QStringList now, before, expected;
    };
    const Case cases[] = {
        {{"ttyS0", "ttyUSB0"}, {}, {"ttyS0", "ttyUSB0"}},
        {{"ttyS0"}, {"ttyS0"}, {}},
        {{"ttyS0", "ttyUSB1"}, {"ttyS0", "ttyUSB0"}, {"ttyUSB1", "ttyUSB0"}},
        {{}, {"ttyACM0"}, {"ttyACM0"}},
    };
    for (const Case& c : cases) {
        const QSet<QString> now(c.now.begin(), c.now.end());
        const QSet<QString> before(c.before.begin(), c.before.end());
        QStringList changed = serialPortList::changedPorts(now, before);
        // Arrivals come before removals; within each part the order is the set's.
        const int arrivals = int(std::count_if(changed.begin(), changed.end(),
                                               [&](const QString& n) { return !before.contains(n); }));
        for (int i = 0; i < changed.size(); ++i)
            EXPECT_EQ(i < arrivals, !before.contains(changed.at(i))) << changed.join(',').toStdString();
        QStringList sortedChanged = changed, sortedExpected = c.expected;
        sortedChanged.sort();
        sortedExpected.sort();
        EXPECT_EQ(sortedChanged, sortedExpected);
    }
}

// Receives the watcher's lists on the test's thread (queued, as the pages do).
class Collector : public QObject {
public:
    explicit Collector(serialPortList* watcher)
    {
        connect(watcher, &serialPortList::onNewSerialPort, this, [this](QStringList l) { lists << l; });
    }
    int count() const { return lists.size(); }
    QStringList at(int i) const { return lists.at(i); }
    QList<QStringList> lists;
};

// A watcher over a port list the test controls, counting its scans.
class FakePorts {
public:
    serialPortList::PortSource source()
    {
        return [this] {
            QMutexLocker lock(&mutex);
            ++scans;
            return ports;
        };
    }
    void set(const QStringList& list)
    {
        QMutexLocker lock(&mutex);
        ports = list;
    }
    int scanCount() const { return scans.load(); }

private:
    QMutex mutex;
    QStringList ports;
    std::atomic<int> scans{0};
};

TEST(SerialPortListTest, ReportsFirstListThenOnlyChanges)
{
    FakePorts fake;
    fake.set({"ttyS0", "ttyS1"});
    serialPortList watcher(5);
    watcher.setPortSource(fake.source());
    Collector spy(&watcher);
    watcher.start();

    ASSERT_TRUE(waitFor([&] { return spy.count() >= 1; }));
    QStringList first = spy.at(0);
    first.sort();
    EXPECT_EQ(first, QStringList({"ttyS0", "ttyS1"}));

    // Several scans without a change: no further signal.
    const int scans = fake.scanCount();
    ASSERT_TRUE(waitFor([&] { return fake.scanCount() >= scans + 3; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(spy.count(), 1);

    // One port added and one removed within a period: one signal, added first.
    fake.set({"ttyS0", "ttyUSB0"});
    ASSERT_TRUE(waitFor([&] { return spy.count() >= 2; }));
    EXPECT_EQ(spy.at(1), QStringList({"ttyUSB0", "ttyS1"}));

    watcher.stop();
    EXPECT_FALSE(watcher.isRunning());
}

TEST(SerialPortListTest, SecondStartIgnoredStopIsPromptAndRestartResumes)
{
    FakePorts fake;
    fake.set({"ttyS0"});
    serialPortList watcher(5);
    watcher.setPortSource(fake.source());
    Collector spy(&watcher);
    watcher.start();
    watcher.start();
    ASSERT_TRUE(waitFor([&] { return spy.count() >= 1; }));
    watcher.stop();
    watcher.stop();
    EXPECT_FALSE(watcher.isRunning());

    // No scans while stopped.
    const int stoppedAt = fake.scanCount();
    QCoreApplication::processEvents();
    EXPECT_EQ(fake.scanCount(), stoppedAt);

    // A restart goes on from the last set: only the change is reported.
    fake.set({"ttyS0", "ttyS9"});
    watcher.start();
    ASSERT_TRUE(waitFor([&] { return spy.count() >= 2; }));
    EXPECT_EQ(spy.at(1), QStringList({"ttyS9"}));
    watcher.stop();
}

// The source may be replaced while the watcher scans: once setPortSource
// returns, the old source is never called again (its owner may be gone).
TEST(SerialPortListTest, ReplacedSourceIsNeverCalledAgain)
{
    serialPortList watcher(1);
    const auto stop = qScopeGuard([&watcher] {
        watcher.stop();
        watcher.setPortSource({});
    });
    std::atomic<int> retired{-1};  // sources below this number are replaced
    std::atomic<int> lateCalls{0};
    std::atomic<int> calls{0};
    const auto numbered = [&](int n) -> serialPortList::PortSource {
        return [&, n] {
            // A scan that takes a while: a replacement must wait for it.
            std::this_thread::sleep_for(std::chrono::microseconds(300));
            if (n < retired.load())
                ++lateCalls;
            ++calls;
            return QStringList{QStringLiteral("ttyN%1").arg(n)};
        };
    };
    watcher.setPortSource(numbered(0));
    watcher.start();
    for (int n = 1; n <= 200; ++n) {
        const int before = calls.load();
        watcher.setPortSource(numbered(n));
        retired = n;
        // Let the watcher scan with the new source before replacing it again.
        ASSERT_TRUE(waitFor([&] { return calls.load() > before; }, 10000));
    }
    EXPECT_EQ(lateCalls.load(), 0);
}

TEST(SerialPortListTest, InstanceIsSharedAndKeepsItsFirstPeriod)
{
    serialPortList* a = serialPortList::instance(200);
    serialPortList* b = serialPortList::instance(500);
    EXPECT_EQ(a, b);
    EXPECT_EQ(b->period(), 200);
    EXPECT_FALSE(a->isRunning()) << "instance() must not start the thread";
}

} // namespace
