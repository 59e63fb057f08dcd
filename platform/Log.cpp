/*
 * Collects log lines from any thread and hands them to one writer object through queued Qt calls.
 * A Trace gathers text and, on destruction, passes it to the shared Logger, which delivers it or
 * keeps it in a bounded backlog until it is started and has a writer. One mutex guards the writer,
 * the started flag and the backlog, and keeps the lines in order.
 */
#include "platform/Log.h"

#include <QMetaObject>
#include <QMutexLocker>

Logger& Logger::instance()
{
    static Logger logger;
    return logger;
}

void Logger::installLogWriter(QObject* writer, const char* member)
{
    // Queued calls copy their arguments, so Qt must know this type by name before the first
    // delivery.
    qRegisterMetaType<LogContext>("LogContext");
    QByteArray sig(member ? member : "");
    // SLOT() prefixes the signature with a code digit.
    if (!sig.isEmpty() && sig.at(0) >= '0' && sig.at(0) <= '9')
        sig.remove(0, 1);
    // invokeMethod wants the bare name: "1onLogWrite(int, LogContext, QString)" becomes
    // "onLogWrite".
    const int paren = sig.indexOf('(');
    QMutexLocker lock(&m_mutex);
    m_writer = writer;
    m_method = paren > 0 ? sig.left(paren).trimmed() : sig.trimmed();
    // A writer installed after the start still gets what was kept for it.
    if (m_started && m_writer) {
        std::deque<Pending> backlog;
        backlog.swap(m_backlog);
        for (const Pending& p : backlog)
            deliver(p.level, p.context, p.message);
    }
}

bool Logger::loggerStart()
{
    std::deque<Pending> backlog;
    {
        QMutexLocker lock(&m_mutex);
        m_started = true;
        if (!m_writer)
            return true;
        backlog.swap(m_backlog);
        // Deliver under the lock so later lines cannot overtake the backlog.
        for (const Pending& p : backlog)
            deliver(p.level, p.context, p.message);
    }
    return true;
}

void Logger::write(int level, const LogContext& context, const QString& message)
{
    QMutexLocker lock(&m_mutex);
    // A destroyed writer turns the QPointer null, so lines are kept again until another is
    // installed.
    if (!m_started || !m_writer) {
        if (m_backlog.size() >= kBacklogLimit)
            m_backlog.pop_front();
        m_backlog.push_back({level, context, message});
        return;
    }
    deliver(level, context, message);
}

// Callers hold m_mutex and have checked m_writer.
void Logger::deliver(int level, const LogContext& context, const QString& message)
{
    // Queued even on the writer's own thread, so a line never re-enters the pane.
    QMetaObject::invokeMethod(m_writer.data(), m_method.constData(), Qt::QueuedConnection,
                              Q_ARG(int, level), Q_ARG(LogContext, context), Q_ARG(QString, message));
}

Trace::Trace(int level, LogContext context) : m_level(level), m_context(std::move(context)) {}

Trace::Trace(Trace&& other) noexcept
    : m_level(other.m_level), m_context(std::move(other.m_context)), m_text(std::move(other.m_text)),
      m_active(other.m_active)
{
    // The moved-from object must stay silent, or the line would be written twice.
    other.m_active = false;
}

Trace::~Trace()
{
    if (m_active)
        Logger::instance().write(m_level, m_context, m_text);
}

Trace& Trace::operator<<(const QString& text)
{
    m_text += text;
    return *this;
}

Trace& Trace::operator<<(const char* text)
{
    if (text)
        m_text += QString::fromUtf8(text);
    return *this;
}

Logging::Logging(const char* file, int line, const char* function)
{
    m_context.line = line;
    if (function)
        m_context.source = QString::fromUtf8(function);
    else if (file)
        m_context.source = QString::fromUtf8(file);
    else
        m_context.source = QStringLiteral("Log");
}

Trace Logging::info() const { return Trace(LogInfo, m_context); }
Trace Logging::error() const { return Trace(LogError, m_context); }

// With no file or function the source is "Log"; the temporary Trace writes the line when the
// statement ends.
void Log::info(const QString& text)
{
    Logging(nullptr, 0, nullptr).info() << text;
}

void Log::error(const QString& text)
{
    Logging(nullptr, 0, nullptr).error() << text;
}
