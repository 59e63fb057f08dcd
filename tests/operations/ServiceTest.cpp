#include "chip/VexaMCU.h"
#include "operations/COMExecutor.h"
#include "operations/CommunicationExecutor.h"
#include "operations/CommunicationService.h"
#include "platform/Sleep.h"
#include "operations/OperationCodes.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QThread>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

struct Report {
    int task, step;
    bool ok;
    QString message;
    CommunicationParams result;
};

std::vector<Report> reportsOf(const QSignalSpy& spy)
{
    std::vector<Report> out;
    for (const QList<QVariant>& args : spy)
        out.push_back(Report{args[0].toInt(), args[1].toInt(), args[2].toBool(), args[3].toString(),
                             args[4].value<CommunicationParams>()});
    return out;
}

// Runs the event loop until the spy holds n signals (or a generous limit passes).
bool waitFor(QSignalSpy& spy, int n, int limitMs = 10000)
{
    QElapsedTimer t;
    t.start();
    while (spy.count() < n && t.elapsed() < limitMs)
        spy.wait(50);
    return spy.count() >= n;
}

// What the fake executors saw, shared with the test.
struct Journal {
    std::mutex mutex;
    std::vector<QString> calls;
    std::vector<QThread*> threads;
    std::atomic<int> destroyed{0};
    std::atomic<bool> release{false};  // ends a hanging operation

    std::vector<QString> reports;  // every report an executor made, heard or not

    void noteReport(const QString& message)
    {
        std::lock_guard<std::mutex> lock(mutex);
        reports.push_back(message);
    }
    void note(const QString& call)
    {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(call);
        threads.push_back(QThread::currentThread());
    }
};

// True once the executors have logged n calls; false after limitMs.
bool waitForCalls(Journal& journal, size_t n, int limitMs = 10000)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < limitMs) {
        {
            std::lock_guard<std::mutex> lock(journal.mutex);
            if (journal.calls.size() >= n)
                return true;
        }
        QThread::msleep(2);
    }
    return false;
}

// An executor that reports each request with recognisable codes.
class FakeExecutor : public CommunicationExecutor {
public:
    FakeExecutor(std::shared_ptr<Journal> journal, int id) : m_journal(std::move(journal)), m_id(id)
    {
        // Every report this executor makes, whether or not the service still listens.
        QObject::connect(
            this, &CommunicationExecutor::operationComplete, this,
            [j = m_journal](int, int, bool, const QString& message) { j->noteReport(message); },
            Qt::DirectConnection);
    }
    ~FakeExecutor() override { ++m_journal->destroyed; }

    void connect(const CommunicationParams& p) override
    {
        setParams(p);
        m_journal->note(QStringLiteral("connect%1").arg(m_id));
        report(Task::Connect, Step::CommandList, true, QString());
        CommunicationParams r;
        r.setValue("FlashSize", 64 * m_id);
        report(Task::Connect, Step::Final, true, QStringLiteral("connected %1").arg(m_id), r);
    }
    void disconnect() override
    {
        m_journal->note(QStringLiteral("disconnect%1").arg(m_id));
        report(Task::Disconnect, Step::Sync, true, QString());
    }
    void download(const CommunicationParams& p) override
    {
        m_journal->note(QStringLiteral("download%1").arg(m_id));
        const QString mode = p.getValue("Mode", QString());
        if (mode == "untilStop") {
            // Like a chunked loop: ends at the next chunk after a stop request.
            for (int i = 0; i < 2000; ++i) {
                if (chip() && chip()->stopRequested)
                    break;
                QThread::msleep(5);
            }
            report(Task::Download, 5, false, chip() && chip()->stopRequested ? "stopped" : "ran out");
            return;
        }
        if (mode == "hang") {
            // Ignores the stop request until the test lets it go.
            for (int i = 0; i < 2000 && !m_journal->release; ++i)
                QThread::msleep(5);
            // An abandoned executor must not touch the current chip: neither
            // replace it nor resynchronise it after an option-byte write.
            createChipBySeries(21, "");
            refreshAfterWrite(Task::ApplyOptionBytes);
            report(Task::Download, 5, false, "late");
            return;
        }
        report(Task::Download, Step::Final, true, QString::fromUtf8(Msg::DownloadOk));
    }
    void erase(const CommunicationParams&) override { m_journal->note(QStringLiteral("erase%1").arg(m_id)); }
    void upload(const CommunicationParams&) override { m_journal->note(QStringLiteral("upload%1").arg(m_id)); }
    void getOptionBytes(const CommunicationParams&) override { m_journal->note("getOptionBytes"); }
    void getOTP() override { m_journal->note("getOTP"); }
    void removeProtection() override { m_journal->note("removeProtection"); }
    void editMCUPartNoChanged(const CommunicationParams&) override { m_journal->note("editMCUPartNoChanged"); }

private:
    std::shared_ptr<Journal> m_journal;
    int m_id;
};

class FakeFactory : public CommunicationExecutorFactory {
public:
    explicit FakeFactory(std::shared_ptr<Journal> journal) : m_journal(std::move(journal)) {}
    CommunicationExecutor* createExecutor(const CommunicationParams& p) override
    {
        if (p.interfaceType == 1)
            return nullptr;
        return new FakeExecutor(m_journal, ++m_made);
    }

private:
    std::shared_ptr<Journal> m_journal;
    int m_made = 0;
};

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        journal = std::make_shared<Journal>();
        service = std::make_unique<CommunicationService>();
        service->setFactory(new FakeFactory(journal));
        spy = std::make_unique<QSignalSpy>(service.get(), &CommunicationService::emitOperationCompleteToUI);
    }
    void TearDown() override
    {
        journal->release = true;
        spy.reset();
        service.reset();
    }
    // Connects, then starts a download in `mode` and gives the worker a
    // bounded time to begin it.
    void startDownload(const QString& mode)
    {
        CommunicationParams p;
        service->requestConnect(p);
        ASSERT_TRUE(waitFor(*spy, 2));
        CommunicationParams d;
        d.setValue("Mode", mode);
        service->requestDownload(d);
        ASSERT_TRUE(waitForCalls(*journal, 2)) << "the worker never began the download";
    }

    std::shared_ptr<Journal> journal;
    std::unique_ptr<CommunicationService> service;
    std::unique_ptr<QSignalSpy> spy;
};

} // namespace

TEST(ExecutorFactory, ChoosesByInterfaceKindAndProtocol)
{
    CommunicationExecutorFactory factory;
    struct Case {
        int kind, protocol;
        const char* expected;  // "COM", "base" or null
    };
    const Case cases[] = {
        {0, 0, "COM"}, {0, 1, "COM"}, {0, 8, "COM"}, {1, 0, nullptr}, {1, 5, nullptr}, {3, 0, "base"}, {-1, 2, "base"},
    };
    for (const Case& c : cases) {
        CommunicationParams p;
        p.interfaceType = c.kind;
        p.protocol = c.protocol;
        std::unique_ptr<CommunicationExecutor> e(factory.createExecutor(p));
        if (!c.expected) {
            EXPECT_EQ(e, nullptr) << c.kind << "/" << c.protocol;
            continue;
        }
        ASSERT_NE(e, nullptr) << c.kind << "/" << c.protocol;
        EXPECT_EQ(dynamic_cast<COMExecutor*>(e.get()) != nullptr, QString(c.expected) == "COM");
        EXPECT_EQ(e->parent(), nullptr);
    }
}

TEST(ExecutorBase, OwnsTheCurrentChipForItsLifetime)
{
    std::shared_ptr<VexaMCU> before = g_CurrentMcu.get();
    std::weak_ptr<VexaMCU> first;
    {
        CommunicationExecutor e;
        std::shared_ptr<VexaMCU> mine = g_CurrentMcu.get();
        ASSERT_NE(mine, nullptr);
        EXPECT_NE(mine, before) << "a fresh plain chip per executor";
        first = mine;

        // A series without a family class keeps the chip and reports nothing.
        QSignalSpy reports(&e, &CommunicationExecutor::operationComplete);
        EXPECT_NE(e.createChipBySeries(33, "X"), 0);
        EXPECT_EQ(g_CurrentMcu.get(), mine);
        EXPECT_EQ(reports.count(), 0);

        // A family series replaces the chip; with no link to open the connect fails at step 1.
        EXPECT_EQ(e.createChipBySeries(21, "X"), 0);
        EXPECT_NE(g_CurrentMcu.get(), mine);
        ASSERT_EQ(reports.count(), 1);
        EXPECT_EQ(reports[0][0].toInt(), 1);
        EXPECT_EQ(reports[0][1].toInt(), 1);
        EXPECT_EQ(reports[0][3].toString(), QString::fromUtf8(Msg::ConnectFailed));
        mine.reset();
        EXPECT_TRUE(first.expired()) << "the replaced chip is gone once nobody holds it";

        // The stop request lands on the current chip.
        e.requestStop();
        EXPECT_EQ(g_CurrentMcu.get()->stopRequested.load(), 1);

        // A plain executor's connect stores the record and reports nothing.
        CommunicationParams p;
        p.protocol = 4;
        p.setValue("portname", QString("x"));
        e.connect(p);
        EXPECT_EQ(e.storedParams().protocol, 4);
        EXPECT_EQ(reports.count(), 1);

        // A disconnect without a connected link reports (2, 2, false).
        e.disconnect();
        ASSERT_EQ(reports.count(), 2);
        EXPECT_EQ(reports[1][0].toInt(), 2);
        EXPECT_FALSE(reports[1][2].toBool());
    }
    EXPECT_EQ(g_CurrentMcu.get(), nullptr) << "the executor lets go of the chip";
}

TEST(ExecutorBase, SeriesTableReplacesTheChipOfFamilySeriesOnly)
{
    const int families[] = {7,  12, 31, 13, 16, 20, 21, 22, 23, 24, 25, 26, 27, 28,
                            29, 30, 34, 35, 36, 37, 44, 38, 39, 40, 41, 43, 45, 46, 47, 49};
    const int plain[] = {-1, 0, 6, 8, 9, 10, 11, 14, 15, 17, 18, 19, 32, 33, 42, 48, 50, 1000};
    {
        CommunicationExecutor e;
        for (int s : plain) {
            const std::shared_ptr<VexaMCU> before = g_CurrentMcu.get();
            EXPECT_EQ(e.createChipBySeries(s, "VexaB103C8T6"), 1) << s;
            EXPECT_EQ(g_CurrentMcu.get(), before) << s << ": the plain chip stays";
        }
        for (int s : families) {
            const std::shared_ptr<VexaMCU> before = g_CurrentMcu.get();
            // The base executor has no link to reopen: the new chip stays, the reopen fails.
            EXPECT_EQ(e.createChipBySeries(s, "VexaB103C8T6"), 0) << s;
            ASSERT_NE(g_CurrentMcu.get(), nullptr) << s;
            EXPECT_NE(g_CurrentMcu.get(), before) << s << ": a new chip object for the family";
        }
    }
    EXPECT_EQ(g_CurrentMcu.get(), nullptr);
}

TEST_F(ServiceTest, RequestsRunInOrderOnTheWorkerAndReportsComeBack)
{
    CommunicationParams connect;
    connect.protocol = 0;
    service->requestConnect(connect);
    CommunicationParams d;
    service->requestDownload(d);  // queued behind the connect
    service->requestDisconnect();
    ASSERT_TRUE(waitFor(*spy, 4));
    const std::vector<Report> r = reportsOf(*spy);
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].task, 1);
    EXPECT_EQ(r[0].step, 15);
    EXPECT_EQ(r[1].task, 1);
    EXPECT_EQ(r[1].step, 11);
    EXPECT_EQ(r[1].message, QString("connected 1"));
    EXPECT_EQ(r[1].result.getValue("FlashSize", 0), 64);
    EXPECT_EQ(r[2].task, 5);
    EXPECT_EQ(r[2].step, 11);
    EXPECT_EQ(r[3].task, 2);
    EXPECT_TRUE(r[0].result.params.isEmpty()) << "a report without values carries an empty record";

    std::lock_guard<std::mutex> lock(journal->mutex);
    ASSERT_EQ(journal->calls.size(), 3u);
    EXPECT_EQ(journal->calls[0], QString("connect1"));
    EXPECT_EQ(journal->calls[1], QString("download1"));
    for (QThread* t : journal->threads) {
        EXPECT_EQ(t, service->workerThread());
        EXPECT_NE(t, QCoreApplication::instance()->thread());
    }
}

TEST_F(ServiceTest, SecondConnectReplacesTheExecutor)
{
    CommunicationParams p;
    service->requestConnect(p);
    ASSERT_TRUE(waitFor(*spy, 2));
    std::weak_ptr<VexaMCU> firstChip = g_CurrentMcu.get();

    service->requestConnect(p);
    EXPECT_EQ(journal->destroyed.load(), 1) << "the first executor is deleted before the second exists";
    EXPECT_TRUE(firstChip.expired()) << "and its chip with it";
    ASSERT_TRUE(waitFor(*spy, 4));
    EXPECT_EQ(reportsOf(*spy)[3].message, QString("connected 2"));

    service->requestDownload(p);
    ASSERT_TRUE(waitFor(*spy, 5));
    std::lock_guard<std::mutex> lock(journal->mutex);
    EXPECT_EQ(journal->calls.back(), QString("download2")) << "only the new executor gets requests";
}

TEST_F(ServiceTest, StopRequestReachesTheRunningOperation)
{
    // Once the download runs, stop it from this (the GUI) thread.
    ASSERT_NO_FATAL_FAILURE(startDownload(QString("untilStop")));
    service->requestStop();
    ASSERT_TRUE(waitFor(*spy, 3));
    EXPECT_EQ(reportsOf(*spy)[2].message, QString("stopped"));
}

TEST_F(ServiceTest, NoExecutorForTheLinkReportsAFailedConnect)
{
    CommunicationParams p;
    p.interfaceType = 1;
    p.protocol = 0;
    service->requestConnect(p);
    EXPECT_EQ(service->executor(), nullptr);
    ASSERT_TRUE(waitFor(*spy, 1));
    const Report r = reportsOf(*spy)[0];
    EXPECT_EQ(r.task, 1);
    EXPECT_EQ(r.step, 1);
    EXPECT_FALSE(r.ok);
    // Requests without an executor reach nobody.
    service->requestDisconnect();
    service->requestStop();
    QCoreApplication::processEvents();
    EXPECT_EQ(spy->count(), 1);
}

TEST_F(ServiceTest, HungOperationIsLeftBehindAfterABoundedWait)
{
    Sleep::setHook([](int) {});
    struct RestoreSleep {
        ~RestoreSleep() { Sleep::setHook({}); }
    } restoreSleep;
    service->setStopWaitMs(100);
    ASSERT_NO_FATAL_FAILURE(startDownload(QString("hang")));
    QThread* hungThread = service->workerThread();
    CommunicationParams p;
    service->requestConnect(p);  // returns although the download has not
    EXPECT_NE(service->workerThread(), hungThread);
    ASSERT_TRUE(waitFor(*spy, 4));
    EXPECT_EQ(reportsOf(*spy)[3].message, QString("connected 2"));
    std::shared_ptr<VexaMCU> current = g_CurrentMcu.get();

    // The old operation ends later; its report and its chip changes go nowhere.
    journal->release = true;
    for (int i = 0; i < 400 && journal->destroyed < 1; ++i) {
        QCoreApplication::processEvents();
        QThread::msleep(5);
    }
    EXPECT_EQ(journal->destroyed.load(), 1);
    EXPECT_EQ(g_CurrentMcu.get(), current) << "the abandoned executor left the current chip alone";
    {
        std::lock_guard<std::mutex> lock(journal->mutex);
        for (const QString& message : journal->reports)
            EXPECT_NE(message, QString("Device Init Failed")) << "it resynchronised the next executor's chip";
        EXPECT_NE(std::find(journal->reports.begin(), journal->reports.end(), QString("late")),
                  journal->reports.end());
    }
    QCoreApplication::processEvents();
    for (const Report& r : reportsOf(*spy))
        EXPECT_NE(r.message, QString("late"));
}

TEST(ServiceLifetime, DestructionWaitsForTheRunningOperation)
{
    auto journal = std::make_shared<Journal>();
    {
        CommunicationService service;
        service.setFactory(new FakeFactory(journal));
        QSignalSpy spy(&service, &CommunicationService::emitOperationCompleteToUI);
        CommunicationParams p;
        service.requestConnect(p);
        ASSERT_TRUE(waitFor(spy, 2));
        CommunicationParams d;
        d.setValue("Mode", QString("untilStop"));
        service.requestDownload(d);
        // The download is under way when the service goes.
        ASSERT_TRUE(waitForCalls(*journal, 2)) << "the worker never began the download";
    }
    // The destructor stopped the download, waited for it, then deleted the executor.
    EXPECT_EQ(journal->destroyed.load(), 1);
    std::lock_guard<std::mutex> lock(journal->mutex);
    EXPECT_EQ(journal->calls.back(), QString("download1"));
}

TEST(CurrentChip, ReadersNeverSeeAFreedChip)
{
    // Readers on other threads hold the chip while an executor replaces it
    // over and over (the sanitizer build turns any use after free into a failure).
    CommunicationExecutor e;
    std::atomic<bool> done{false};
    std::atomic<long> reads{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!done) {
                if (std::shared_ptr<VexaMCU> m = g_CurrentMcu.get()) {
                    reads += m->bytesDone + m->percent + m->stopRequested + 1;
                    m->stopRequested = 0;
                }
            }
        });
    }
    // At least 300 replacements, and on until the readers have had their turn
    // (a loaded machine may not schedule them at once).
    for (long i = 0; (i < 300 || reads.load() == 0) && i < 50000000L; ++i) {
        e.createChipBySeries(21, "");
        e.requestStop();
        if (i >= 300)
            std::this_thread::yield();
    }
    done = true;
    for (std::thread& t : readers)
        t.join();
    EXPECT_GT(reads.load(), 0);
}
