#pragma once
// Every message box, file dialog and modal dialog run of the program goes
// through here, so that headless tests can answer them without a screen.
#include <QString>
#include <functional>

class QDialog;
class QWidget;

namespace UiPrompts {

enum class MessageKind { Information, Warning, Question, Critical };

struct Message {
    MessageKind kind;
    QString title;
    QString text;
    // A question with a check box: its text, and where the handler puts its state.
    QString checkText = QString();
    bool* checked = nullptr;
};

enum class FileKind { Open, Save };

struct FileRequest {
    FileKind kind;
    QString caption;
    QString dir;
    QString filter;
};

// Title of every notice and question of the pages.
inline QString tipsTitle() { return QStringLiteral("Tips"); }

// Information box with one OK button.
void information(QWidget* parent, const QString& title, const QString& text);
inline void tips(QWidget* parent, const QString& text) { information(parent, tipsTitle(), text); }
// Information box whose one button reads buttonText ("BACK", say).
void informationWith(QWidget* parent, const QString& title, const QString& text, const QString& buttonText);
// Warning box with one OK button.
void warning(QWidget* parent, const QString& title, const QString& text);
// Critical box with one OK button.
void critical(QWidget* parent, const QString& title, const QString& text);
// Question with the buttons "YES" (default) and "NO"; true for "YES".
bool question(QWidget* parent, const QString& title, const QString& text);
// The same with a check box below the text; *checked receives its state.
bool questionWithCheck(QWidget* parent, const QString& title, const QString& text, const QString& checkText,
                       bool* checked);

QString openFileName(QWidget* parent, const QString& caption, const QString& dir, const QString& filter);
QString saveFileName(QWidget* parent, const QString& caption, const QString& dir, const QString& filter);

// Runs a dialog modally and returns its result code.
int exec(QDialog* dialog);

// Handlers replace the real boxes and dialogs; an empty function restores them.
// For a question the handler's result is the answer; for notices it is ignored.
using MessageHandler = std::function<bool(const Message&)>;
using FileHandler = std::function<QString(const FileRequest&)>;
using DialogHandler = std::function<int(QDialog*)>;

void setMessageHandler(MessageHandler handler);
void setFileHandler(FileHandler handler);
void setDialogHandler(DialogHandler handler);

} // namespace UiPrompts
