#pragma once
// How a page names a connect that got no answer: the boot loader, the link
// and the time-out, the usual causes being a wrong choice among them.
#include <QString>

namespace connectattempt {

inline QString timeoutText(int ms)
{
    return ms % 1000 == 0 ? QStringLiteral("%1 s").arg(ms / 1000) : QStringLiteral("%1 ms").arg(ms);
}

// "the "I2C" boot loader on serial port /dev/ttyUSB0 at 115200 baud (time-out 5 s)"
inline QString serial(const QString& bootLoader, const QString& port, long baud, int timeoutMs)
{
    return QStringLiteral("the \"%1\" boot loader on serial port %2 at %3 baud (time-out %4)")
        .arg(bootLoader, port)
        .arg(baud)
        .arg(timeoutText(timeoutMs));
}

// The same for a boot loader found by trial reads, each with its own wait
// whatever the link's time-out: "the "I2C" boot loader on serial port
// /dev/ttyUSB0 at 115200 baud (11 trial reads, each waiting up to 600 ms)"
inline QString serialTrialReads(const QString& bootLoader, const QString& port, long baud, int reads, int waitMs)
{
    return QStringLiteral("the \"%1\" boot loader on serial port %2 at %3 baud (%4 trial reads, each waiting up to %5)")
        .arg(bootLoader, port)
        .arg(baud)
        .arg(reads)
        .arg(timeoutText(waitMs));
}

// The line added to the no-answer message.
inline QString noAnswerLine(const QString& attempt)
{
    return QStringLiteral("No answer from ") + attempt + QLatin1Char('.');
}

// The message when a connection's serial port went away under it.
inline QString portClosed()
{
    return QStringLiteral("The serial port was closed.");
}

} // namespace connectattempt
