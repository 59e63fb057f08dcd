// The logging library: lines from any thread reach the writer's slot on the
// writer's own thread, once each, in order, with level and text.
#include "platform/Log.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace {

class Writer : public QObject {
    Q_OBJECT
public:
    struct Line {
        int level;
        LogContext context;
        QString message;
        // Noted inside the slot, so it is the thread the line was delivered on and not the one
        // that logged it.
        QThread* thread;
    };
    std::vector<Line> lines;

public slots:
    void onLogWrite(int level, LogContext context, QString message)
    {
        lines.push_back({level, context, message, QThread::currentThread()});
    }
};

// Nothing runs an event loop in these tests, so events have to be processed here for lines to
// arrive. After ten seconds it returns without an error, and the caller's check of the count has
// to catch that.
void pumpUntil(const std::function<bool()>& done)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // A little longer, so a duplicate would show.
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

} // namespace

TEST(Logging, WorkerLinesReachTheWriterOnItsThreadOnceInOrder)
{
    Writer writer;
    Logger::instance().installLogWriter(&writer, "1onLogWrite(int, LogContext, QString)");
    Logger::instance().loggerStart();

    constexpr int kLines = 300;
    std::thread worker([] {
        for (int i = 0; i < kLines; ++i) {
            if (i % 3 == 0)
                Logging(nullptr, 0, nullptr).error() << QStringLiteral("[Worker]:line %1").arg(i);
            else
                Logging(nullptr, 0, nullptr).info() << "[Worker]:line " << QString::number(i);
        }
    });
    // The worker has ended before the first event is processed, so its lines must outlast the
    // thread that wrote them.
    worker.join();
    pumpUntil([&] { return writer.lines.size() >= static_cast<size_t>(kLines); });

    ASSERT_EQ(writer.lines.size(), static_cast<size_t>(kLines));
    for (int i = 0; i < kLines; ++i) {
        const auto& l = writer.lines[static_cast<size_t>(i)];
        EXPECT_EQ(l.message, QStringLiteral("[Worker]:line %1").arg(i));
        EXPECT_EQ(l.level, i % 3 == 0 ? LogError : LogInfo);
        EXPECT_EQ(l.thread, QThread::currentThread());
        EXPECT_EQ(l.context.line, 0);
        // The source was given as a null pointer, yet the context that arrives must have some text
        // for it.
        EXPECT_FALSE(l.context.source.isEmpty());
    }
}

TEST(Logging, LinesWithoutAWriterWaitForTheNextOne)
{
    // Held by pointer so that the writer can be destroyed in the middle of the test while the
    // logger carries on.
    auto first = std::make_unique<Writer>();
    Logger::instance().installLogWriter(first.get(), "1onLogWrite(int, LogContext, QString)");
    Logger::instance().loggerStart();
    first.reset();  // the pane is gone

    std::thread worker([] {
        Logging(nullptr, 0, nullptr).info() << "kept 1";
        Logging(nullptr, 0, nullptr).info() << "kept 2";
    });
    // Both lines are certain to be logged before the second writer is installed, which fixes the
    // order expected below.
    worker.join();

    Writer second;
    Logger::instance().installLogWriter(&second, "1onLogWrite(int, LogContext, QString)");
    Logging(nullptr, 0, nullptr).info() << "after";
    pumpUntil([&] { return second.lines.size() >= 3; });
    ASSERT_EQ(second.lines.size(), 3u);
    EXPECT_EQ(second.lines[0].message, QStringLiteral("kept 1"));
    EXPECT_EQ(second.lines[1].message, QStringLiteral("kept 2"));
    EXPECT_EQ(second.lines[2].message, QStringLiteral("after"));
}

int main(int argc, char** argv)
{
    // Must exist before the tests run, as they deliver log lines through its event processing.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

#include "test_log.moc"
