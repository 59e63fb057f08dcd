#pragma once
// Logging library: lines from any thread reach the installed writer's slot on
// the writer's own thread, one call per line, in the order they were logged.
#include <QMetaType>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QString>
#include <deque>

struct LogContext {
    int line = 0;        // the integer the log pane shows
    QString source;      // the text the log pane shows
};
Q_DECLARE_METATYPE(LogContext)

enum LogLevel { LogTrace = 0, LogDebug = 1, LogInfo = 2, LogWarning = 3, LogError = 4, LogCritical = 5, LogFatal = 6 };

class Logger {
public:
    static Logger& instance();
    // member is a slot signature as SLOT() makes it, e.g. "1onLogWrite(int, LogContext, QString)".
    void installLogWriter(QObject* writer, const char* member);
    bool loggerStart();
    void write(int level, const LogContext& context, const QString& message);

    // Lines kept while no writer is installed or the logger is not started yet.
    static constexpr int kBacklogLimit = 2000;

private:
    Logger() = default;
    void deliver(int level, const LogContext& context, const QString& message);

    struct Pending { int level; LogContext context; QString message; };
    QMutex m_mutex;
    QPointer<QObject> m_writer;
    QByteArray m_method;
    bool m_started = false;
    std::deque<Pending> m_backlog;  // dropping the oldest line stays cheap
};

class Trace {
public:
    Trace(int level, LogContext context);
    Trace(const Trace&) = delete;
    Trace& operator=(const Trace&) = delete;
    Trace(Trace&& other) noexcept;
    ~Trace();
    Trace& operator<<(const QString& text);
    Trace& operator<<(const char* text);

private:
    int m_level;
    LogContext m_context;
    QString m_text;
    bool m_active = true;
};

class Logging {
public:
    Logging(const char* file, int line, const char* function);
    ~Logging() = default;
    Trace info() const;
    Trace error() const;

private:
    LogContext m_context;
};

// The one way product code logs a line of its own.
namespace Log {
void info(const QString& text);
void error(const QString& text);
} // namespace Log
