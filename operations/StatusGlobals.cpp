/*
 * Defines the shared stage text and busy flag; a mutex guards the text's copies.
 */
#include "operations/StatusGlobals.h"

#include <QMutexLocker>

GuardedText g_StatusText;
std::atomic<int> g_OperationRunning{0};

QString GuardedText::get() const
{
    QMutexLocker lock(&m_mutex);
    return m_text;
}

void GuardedText::set(const QString& text)
{
    QMutexLocker lock(&m_mutex);
    m_text = text;
}
