#pragma once
// The log pane: lines of the logging library, coloured by level, with a
// level filter and a bounded history.
#include "platform/Log.h"

#include <QColor>
#include <QTextCharFormat>
#include <QWidget>

#include <memory>

class QAction;
class QMenu;
class QPlainTextEdit;

class LogWidget : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMaxLines = 1000;

    explicit LogWidget(QWidget* parent = nullptr);

    int minimumLevel() const { return m_minLevel; }
    QPlainTextEdit* textPane() const { return m_text; }

    // Colour of a level's lines; invalid for the pane's default colour.
    static QColor levelColour(int level);
    static QString formatLine(int level, const LogContext& context, const QString& message);

    // The context menu, split so it can be driven without a screen.
    std::unique_ptr<QMenu> buildContextMenu();
    void applyMenuChoice(QAction* chosen);

public slots:
    void onLogWrite(int level, LogContext context, QString message);
    void clearLog();
    void onCustomContextMenuRequested(const QPoint& pos);

private:
    void setMinimumLevel(int level);

    QPlainTextEdit* m_text;
    QTextCharFormat m_format;
    int m_minLevel = 0;
};
