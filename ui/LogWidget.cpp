/*
 * Shows log lines in a read-only text pane of limited length and drops those below a threshold
 * level. Lines enter through onLogWrite, which filters on m_minLevel, picks a colour and appends
 * the formatted text. The context menu is built, shown and interpreted in separate steps, and its
 * result either empties the pane or moves the threshold. The threshold is tested on arrival, so
 * raising it leaves shown lines in place and lowering it brings no dropped line back.
 */
#include "ui/LogWidget.h"

#include <QAction>
#include <QActionGroup>
#include <QCoreApplication>
#include <QCursor>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QVBoxLayout>
#include <QVector>

namespace {

const char kClearRole[] = "clear";

} // namespace

LogWidget::LogWidget(QWidget* parent) : QWidget(parent), m_text(new QPlainTextEdit(this))
{
    // A queued signal copies its arguments through the meta-type system, so LogContext must be
    // registered before a line can cross an event queue.
    qRegisterMetaType<LogContext>("LogContext");
    m_format.setFont(QFont(QStringLiteral("Microsoft YaHei"), 8));

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(0);
    layout->setContentsMargins(0, 0, 0, 0);

    auto* title = new QLabel(QStringLiteral("Log"), this);
    title->setFixedHeight(20);
    title->setStyleSheet(QStringLiteral(
        "background-color:rgb(103,138,168);font:14px; font-family:Microsoft YaHei;color:rgb(255,255,255)"));
    layout->addWidget(title);

    m_text->setLineWrapMode(QPlainTextEdit::NoWrap);
    // Beyond this count the text edit discards its oldest blocks, which bounds memory in a long
    // session.
    m_text->setMaximumBlockCount(kMaxLines);
    m_text->setReadOnly(true);
    m_text->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_text, &QPlainTextEdit::customContextMenuRequested, this, &LogWidget::onCustomContextMenuRequested);
    layout->addWidget(m_text);
}

QColor LogWidget::levelColour(int level)
{
    // The level is the index: 0 is black, 4 is red. Entry 6 is an invalid colour, which onLogWrite
    // treats as it does an out-of-range level.
    static const QVector<QColor> colours = {
        QColor(Qt::black), QColor(Qt::darkBlue), QColor(Qt::blue), QColor(Qt::darkYellow),
        QColor(Qt::red),   QColor(Qt::darkRed),  QColor(),
    };
    if (level < 0 || level >= colours.size())
        return QColor();
    return colours.at(level);
}

QString LogWidget::formatLine(int level, const LogContext& context, const QString& message)
{
    return QStringLiteral("[ %1 ] [%2] [%3]: %4")
        .arg(level)
        .arg(context.source)
        .arg(context.line)
        .arg(message);
}

void LogWidget::onLogWrite(int level, LogContext context, QString message)
{
    if (level < m_minLevel)
        return;
    const QColor colour = levelColour(level);
    // The current format still carries the previous line's colour, so both branches below must act
    // on the foreground; otherwise an uncoloured line would inherit it.
    QTextCharFormat format = m_text->currentCharFormat();
    format.merge(m_format);
    if (colour.isValid())
        format.setForeground(QBrush(colour));
    else
        format.clearForeground(); // the pane's own text colour
    m_text->setCurrentCharFormat(format);
    m_text->appendPlainText(formatLine(level, context, message));
    m_text->moveCursor(QTextCursor::End);
}

void LogWidget::clearLog()
{
    m_text->clear();
}

std::unique_ptr<QMenu> LogWidget::buildContextMenu()
{
    auto menu = std::make_unique<QMenu>();
    QMenu* levels = menu->addMenu(QStringLiteral("Log Level"));
    auto* group = new QActionGroup(levels);
    for (int level = 0; level <= 6; ++level) {
        QAction* action = levels->addAction(QString::number(level));
        action->setCheckable(true);
        // Levels carry an int and Clear a string; applyMenuChoice tells them apart by that type.
        action->setData(level);
        action->setChecked(level == m_minLevel);
        group->addAction(action);
    }
    QAction* clear = menu->addAction(QStringLiteral("Clear"));
    clear->setData(QString::fromLatin1(kClearRole));
    return menu;
}

void LogWidget::applyMenuChoice(QAction* chosen)
{
    if (!chosen)
        return;
    const QVariant data = chosen->data();
    if (data.type() == QVariant::String && data.toString() == QLatin1String(kClearRole)) {
        clearLog();
        return;
    }
    if (data.type() == QVariant::Int)
        setMinimumLevel(data.toInt());
}

void LogWidget::onCustomContextMenuRequested(const QPoint& pos)
{
    Q_UNUSED(pos);
    // The menu owns its actions, so it must outlive applyMenuChoice. exec returns null when the
    // menu is dismissed.
    const std::unique_ptr<QMenu> menu = buildContextMenu();
    QAction* chosen = menu->exec(QCursor::pos());
    applyMenuChoice(chosen);
}

void LogWidget::setMinimumLevel(int level)
{
    Log::info(QStringLiteral("change log level to: %1").arg(level));
    // The library hands lines over queued; let this one reach the pane while
    // the old level is still in force.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    m_minLevel = level;
}
