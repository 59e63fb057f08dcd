#pragma once
// Stage text and busy flag of the running operation: written by the worker
// thread, polled by the pages' timers.
#include <QMutex>
#include <QString>
#include <atomic>

// A text that a reader always sees whole.
class GuardedText {
public:
    QString get() const;
    void set(const QString& text);
    GuardedText& operator=(const QString& text)
    {
        set(text);
        return *this;
    }
    operator QString() const { return get(); }

private:
    mutable QMutex m_mutex;
    QString m_text;
};

extern GuardedText g_StatusText;
extern std::atomic<int> g_OperationRunning;

inline QString statusText() { return g_StatusText.get(); }
inline void setStatusText(const QString& text) { g_StatusText.set(text); }
