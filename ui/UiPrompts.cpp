/*
 * Shows message boxes and file dialogs and runs modal dialogs, or hands the request to an
 * installed handler instead. Three handler slots, for messages, files and dialogs, are shared by
 * the whole program and start empty. Each prompt tests its slot first, since calling an empty
 * std::function throws; a filled slot means that nothing is shown here.
 */
#include "ui/UiPrompts.h"

#include <QCheckBox>
#include <QDialog>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>

namespace UiPrompts {
namespace {

// The local static is built on first use, so the slot exists even if another static object's
// constructor asks for it. Returning a reference lets the setter assign to the very object the
// prompts test.
MessageHandler& messageHandler()
{
    static MessageHandler handler;
    return handler;
}

FileHandler& fileHandler()
{
    static FileHandler handler;
    return handler;
}

DialogHandler& dialogHandler()
{
    static DialogHandler handler;
    return handler;
}

void notice(QWidget* parent, QMessageBox::Icon icon, MessageKind kind, const QString& title, const QString& text)
{
    if (messageHandler()) {
        messageHandler()(Message{kind, title, text});
        return;
    }
    QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
    box.exec();
}

} // namespace

void information(QWidget* parent, const QString& title, const QString& text)
{
    notice(parent, QMessageBox::Information, MessageKind::Information, title, text);
}

void informationWith(QWidget* parent, const QString& title, const QString& text, const QString& buttonText)
{
    // The handler gets the same message as from information; the button text is not part of it.
    if (messageHandler()) {
        messageHandler()(Message{MessageKind::Information, title, text});
        return;
    }
    QMessageBox box(QMessageBox::Information, title, text, QMessageBox::NoButton, parent);
    box.addButton(buttonText, QMessageBox::AcceptRole);
    box.exec();
}

void warning(QWidget* parent, const QString& title, const QString& text)
{
    notice(parent, QMessageBox::Warning, MessageKind::Warning, title, text);
}

void critical(QWidget* parent, const QString& title, const QString& text)
{
    notice(parent, QMessageBox::Critical, MessageKind::Critical, title, text);
}

bool question(QWidget* parent, const QString& title, const QString& text)
{
    if (messageHandler())
        return messageHandler()(Message{MessageKind::Question, title, text});
    QMessageBox box(QMessageBox::Information, title, text, QMessageBox::NoButton, parent);
    QPushButton* yes = box.addButton(QStringLiteral("YES"), QMessageBox::YesRole);
    box.addButton(QStringLiteral("NO"), QMessageBox::NoRole);
    box.setDefaultButton(yes);
    box.exec();
    // Leaving the box by anything but YES, Escape for instance, counts as NO.
    return box.clickedButton() == yes;
}

bool questionWithCheck(QWidget* parent, const QString& title, const QString& text, const QString& checkText,
                       bool* checked)
{
    // The caller's pointer goes to the handler as it is, null included, and writing the tick state
    // is then the handler's part.
    if (messageHandler())
        return messageHandler()(Message{MessageKind::Question, title, text, checkText, checked});
    QMessageBox box(QMessageBox::Information, title, text, QMessageBox::NoButton, parent);
    QPushButton* yes = box.addButton(QStringLiteral("YES"), QMessageBox::AcceptRole);
    box.addButton(QStringLiteral("NO"), QMessageBox::RejectRole);
    box.setDefaultButton(yes);
    auto* check = new QCheckBox(checkText, &box);
    box.setCheckBox(check);
    box.exec();
    // The state is reported for NO as well as for YES, and has to be read here because the check
    // box is destroyed with the box.
    if (checked)
        *checked = check->isChecked();
    return box.clickedButton() == yes;
}

// A cancelled file dialog gives an empty string, which callers have to test for.
QString openFileName(QWidget* parent, const QString& caption, const QString& dir, const QString& filter)
{
    if (fileHandler())
        return fileHandler()(FileRequest{FileKind::Open, caption, dir, filter});
    return QFileDialog::getOpenFileName(parent, caption, dir, filter);
}

QString saveFileName(QWidget* parent, const QString& caption, const QString& dir, const QString& filter)
{
    if (fileHandler())
        return fileHandler()(FileRequest{FileKind::Save, caption, dir, filter});
    return QFileDialog::getSaveFileName(parent, caption, dir, filter);
}

// The dialog stays the caller's: nothing here deletes it, and a handler works on the same object.
int exec(QDialog* dialog)
{
    if (dialogHandler())
        return dialogHandler()(dialog);
    return dialog->exec();
}

// The previous handler is dropped, not returned, so whoever wants it back must keep a copy.
void setMessageHandler(MessageHandler handler) { messageHandler() = std::move(handler); }
void setFileHandler(FileHandler handler) { fileHandler() = std::move(handler); }
void setDialogHandler(DialogHandler handler) { dialogHandler() = std::move(handler); }

} // namespace UiPrompts
