#pragma once
// Collects the lines the logging library delivers, for tests that check the
// exact log texts.
#include "platform/Log.h"

#include <QCoreApplication>
#include <QObject>
#include <QStringList>

class LogCatcher : public QObject {
    Q_OBJECT
public:
    // Installs this object as the process's log writer (once per process).
    void install()
    {
        Logger::instance().installLogWriter(this, SLOT(onLogWrite(int, LogContext, QString)));
        Logger::instance().loggerStart();
    }
    // Lets queued lines arrive, then hands back those that contain text.
    QStringList take(const QString& text)
    {
        QCoreApplication::processEvents();
        QStringList out;
        for (const QString& line : lines)
            if (line.contains(text))
                out << line;
        lines.clear();
        return out;
    }
    QStringList lines;

public slots:
    void onLogWrite(int level, LogContext, QString message) { lines << QStringLiteral("%1 %2").arg(level).arg(message); }
};
