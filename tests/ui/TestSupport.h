#pragma once
// Helpers shared by the GUI tests: answering prompts, waiting for events.
#include "ui/UiPrompts.h"

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStringList>
#include <QThread>
#include <functional>
#include <initializer_list>
#include <ostream>
#include <vector>

// Readable Qt texts in test failure messages.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QStringList& list, std::ostream* os)
{
    *os << '[' << list.join(QStringLiteral("|")).toStdString() << ']';
}
QT_END_NAMESPACE

namespace testsupport {

// The widget of that object name below root; null when there is none.
template <typename T = QWidget>
T* namedChild(const QObject* root, const char* name)
{
    return root->findChild<T*>(QString::fromLatin1(name));
}

// What the label, button or line edit of that name shows; empty when none.
inline QString shownText(const QObject* root, const char* name)
{
    if (auto* label = namedChild<QLabel>(root, name))
        return label->text();
    if (auto* button = namedChild<QAbstractButton>(root, name))
        return button->text();
    if (auto* edit = namedChild<QLineEdit>(root, name))
        return edit->text();
    return QString();
}

// The names, of those given, of the buttons below root that are checked.
inline QStringList checkedButtons(const QObject* root, std::initializer_list<const char*> names)
{
    QStringList out;
    for (const char* name : names) {
        const auto* b = namedChild<QAbstractButton>(root, name);
        if (b && b->isChecked())
            out << QString::fromLatin1(name);
    }
    return out;
}

// Records every message box and answers questions with a fixed answer;
// file dialogs are answered from a queue of paths (empty when it runs out).
class ScopedPrompts {
public:
    explicit ScopedPrompts(bool answer = true) : m_answer(answer)
    {
        UiPrompts::setMessageHandler([this](const UiPrompts::Message& m) {
            messages.push_back(m);
            return m_answer;
        });
        UiPrompts::setFileHandler([this](const UiPrompts::FileRequest& r) {
            fileRequests.push_back(r);
            if (files.isEmpty())
                return QString();
            return files.takeFirst();
        });
    }
    ~ScopedPrompts()
    {
        UiPrompts::setMessageHandler({});
        UiPrompts::setFileHandler({});
        UiPrompts::setDialogHandler({});
    }
    ScopedPrompts(const ScopedPrompts&) = delete;
    ScopedPrompts& operator=(const ScopedPrompts&) = delete;

    // Texts of the boxes shown so far.
    QStringList texts() const
    {
        QStringList out;
        for (const auto& m : messages)
            out << m.text;
        return out;
    }
    void onDialog(std::function<int(QDialog*)> handler) { UiPrompts::setDialogHandler(std::move(handler)); }
    // The answer to the questions from now on.
    void answer(bool yes) { m_answer = yes; }

    std::vector<UiPrompts::Message> messages;
    std::vector<UiPrompts::FileRequest> fileRequests;
    QStringList files;

private:
    bool m_answer;
};

// Processes events until the condition holds; false when it never did within
// the (generous) limit, which only guards against a hang.
inline bool waitFor(const std::function<bool()>& condition, int limitMs = 20000)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > limitMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

} // namespace testsupport
