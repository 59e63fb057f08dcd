// The log pane: line format, colours, the level filter, the cap, threads.
#include "TestSupport.h"
#include "ui/LogWidget.h"

#include <QAction>
#include <QCoreApplication>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <gtest/gtest.h>
#include <thread>

namespace {

using testsupport::waitFor;

QStringList lines(const LogWidget& pane)
{
    QStringList out;
    for (QTextBlock b = pane.textPane()->document()->begin(); b.isValid(); b = b.next())
        out << b.text();
    if (out.size() == 1 && out.first().isEmpty())
        out.clear();
    return out;
}

QColor lineColour(const LogWidget& pane, int blockIndex)
{
    const QTextBlock block = pane.textPane()->document()->findBlockByNumber(blockIndex);
    const QTextCharFormat format = block.begin().fragment().charFormat();
    return format.hasProperty(QTextFormat::ForegroundBrush) ? format.foreground().color() : QColor();
}

QAction* findAction(QMenu* menu, const QString& text)
{
    for (QAction* a : menu->actions()) {
        if (a->text() == text)
            return a;
        if (a->menu())
            if (QAction* inner = findAction(a->menu(), text))
                return inner;
    }
    return nullptr;
}

TEST(LogWidgetTest, LineFormatAndColourByLevel)
{
    LogWidget pane;
    const struct {
        int level;
        QColor colour; // invalid: the pane's default colour
    } table[] = {
        {0, Qt::black}, {1, Qt::darkBlue}, {2, Qt::blue}, {3, Qt::darkYellow},
        {4, Qt::red},   {5, Qt::darkRed},  {6, QColor()},
    };
    int row = 0;
    for (const auto& t : table) {
        LogContext ctx;
        ctx.source = QStringLiteral("T");
        ctx.line = 0;
        pane.onLogWrite(t.level, ctx, QStringLiteral("M%1").arg(t.level));
        EXPECT_EQ(lines(pane).at(row), QStringLiteral("[ %1 ] [T] [0]: M%1").arg(t.level));
        EXPECT_EQ(lineColour(pane, row), t.colour) << "level " << t.level;
        ++row;
    }
    // A default-colour line right after a red one does not inherit the red.
    LogContext ctx;
    pane.onLogWrite(4, ctx, "red");
    pane.onLogWrite(6, ctx, "plain");
    EXPECT_EQ(lineColour(pane, row + 1), QColor());
    // Substitution happens once: a message with %1 in it stays as it is.
    ctx.source = QStringLiteral("src");
    ctx.line = 42;
    EXPECT_EQ(LogWidget::formatLine(2, ctx, QStringLiteral("100% %1 done")),
              QStringLiteral("[ 2 ] [src] [42]: 100% %1 done"));
}

TEST(LogWidgetTest, LevelFilterThroughTheMenu)
{
    LogWidget pane;
    Logger::instance().installLogWriter(&pane, SLOT(onLogWrite(int, LogContext, QString)));
    Logger::instance().loggerStart();
    // Lines that earlier tests logged before this writer came arrive first.
    QCoreApplication::processEvents();
    pane.clearLog();

    std::unique_ptr<QMenu> menu = pane.buildContextMenu();
    QAction* level3 = findAction(menu.get(), "3");
    ASSERT_NE(level3, nullptr);
    EXPECT_TRUE(findAction(menu.get(), "0")->isChecked());
    EXPECT_FALSE(level3->isChecked());
    pane.applyMenuChoice(level3);
    EXPECT_EQ(pane.minimumLevel(), 3);
    // The level-change line was logged while the old level was in force.
    EXPECT_EQ(lines(pane), QStringList({"[ 2 ] [Log] [0]: change log level to: 3"}));

    pane.clearLog();
    LogContext ctx;
    pane.onLogWrite(2, ctx, "hidden");
    pane.onLogWrite(3, ctx, "shown");
    pane.onLogWrite(6, ctx, "fatal");
    EXPECT_EQ(lines(pane), QStringList({"[ 3 ] [] [0]: shown", "[ 6 ] [] [0]: fatal"}));

    // The menu shows the current level checked and no other.
    menu = pane.buildContextMenu();
    for (int l = 0; l <= 6; ++l)
        EXPECT_EQ(findAction(menu.get(), QString::number(l))->isChecked(), l == 3) << l;

    // Back to 0 from 5: the change line (an info line) is filtered by the old level.
    pane.applyMenuChoice(findAction(menu.get(), "5"));
    pane.clearLog();
    menu = pane.buildContextMenu();
    pane.applyMenuChoice(findAction(menu.get(), "0"));
    QCoreApplication::processEvents();
    EXPECT_TRUE(lines(pane).isEmpty());
    EXPECT_EQ(pane.minimumLevel(), 0);

    // "Clear" empties the pane and keeps the level.
    pane.onLogWrite(1, ctx, "x");
    menu = pane.buildContextMenu();
    pane.applyMenuChoice(findAction(menu.get(), "Clear"));
    EXPECT_TRUE(lines(pane).isEmpty());
    EXPECT_EQ(pane.minimumLevel(), 0);
    Logger::instance().installLogWriter(nullptr, nullptr);
}

TEST(LogWidgetTest, KeepsTheNewestThousandLines)
{
    LogWidget pane;
    LogContext ctx;
    for (int i = 0; i < LogWidget::kMaxLines + 1; ++i)
        pane.onLogWrite(2, ctx, QString::number(i));
    const QStringList shown = lines(pane);
    ASSERT_EQ(shown.size(), LogWidget::kMaxLines);
    EXPECT_EQ(shown.first(), QStringLiteral("[ 2 ] [] [0]: 1"));
    EXPECT_EQ(shown.last(), QStringLiteral("[ 2 ] [] [0]: 1000"));
}

TEST(LogWidgetTest, LinesFromAnotherThreadArriveInOrderOnTheGuiThread)
{
    LogWidget pane;
    Logger::instance().installLogWriter(&pane, SLOT(onLogWrite(int, LogContext, QString)));
    Logger::instance().loggerStart();
    // Lines that earlier tests logged before this writer came arrive first.
    QCoreApplication::processEvents();
    pane.clearLog();
    constexpr int kLines = 300;
    std::thread writer([] {
        for (int i = 0; i < kLines; ++i) {
            if (i % 2)
                Logging(nullptr, 0, nullptr).error() << QString::number(i);
            else
                Logging(nullptr, 0, nullptr).info() << QString::number(i);
        }
    });
    writer.join();
    ASSERT_TRUE(waitFor([&] { return lines(pane).size() >= kLines; }));
    const QStringList shown = lines(pane);
    ASSERT_EQ(shown.size(), kLines);
    for (int i = 0; i < kLines; ++i)
        EXPECT_EQ(shown.at(i), QStringLiteral("[ %1 ] [Log] [0]: %2").arg(i % 2 ? 4 : 2).arg(i)) << i;
    Logger::instance().installLogWriter(nullptr, nullptr);
}

} // namespace
