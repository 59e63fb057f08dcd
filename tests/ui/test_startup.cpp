// Start-up of the program: main window, title bar, fonts, the port watcher.
#include "TestSupport.h"
#include "operations/AppPaths.h"
#include "ui/AppSetup.h"
#include "ui/IconHelper.h"
#include "ui/Tessaly.h"
#include "ui/serialPortList.h"

#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <vector>

namespace {

// Builds the main window the way the program starts and checks its title bar, window flags, pages,
// dragging and closing. The fixture redirects the application paths, applies the application font
// and only then creates the window, which in turn starts the port watcher. That watcher and the
// icon helper are single instances for the whole process, so they outlive a window and the watcher
// has to be stopped after each test. Mouse and key events are built by hand and delivered
// synchronously, so their effect can be checked on the next line. A separate test without a window
// covers access to the icon helper from several threads.
class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        AppPaths::setOverrides(dir.path(), dir.path());
        // Applied before the window is constructed, so its widgets are created with this font
        // already in force.
        AppSetup::applyApplicationFont();
        window = std::make_unique<Tessaly>();
    }
    void TearDown() override
    {
        window.reset();
        // The watcher does not end with the window. Without the stop it would run on into the next
        // test, after the path overrides are gone.
        serialPortList::instance(200)->stop();
        AppPaths::setOverrides(QString(), QString());
    }

    template <typename T>
    T* child(const char* name) const
    {
        return window->findChild<T*>(QString::fromLatin1(name));
    }

    QTemporaryDir dir;
    std::unique_ptr<Tessaly> window;
};

TEST_F(MainWindowTest, TitleBarShowsVersionGlyphsAndTips)
{
    QLabel* title = child<QLabel>("lab_Title");
    ASSERT_NE(title, nullptr);
    // The version macro has to be a string literal, as it is joined to the title at compile time.
    EXPECT_EQ(title->text(), QStringLiteral("Vexa Marrow Programmer v" VEXA_VERSION_TEXT));
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Tessaly"));

    struct Glyph {
        const char* name;
        // A private-use code point, which has a meaningful shape only in the embedded icon font;
        // that is why the button's font family is checked along with its text.
        ushort code;
        const char* tip;
    };
    const Glyph buttons[] = {{"btnMenu_Close", 0xF00D, "关闭"}, {"btnMenu_Min", 0xF068, "最小化"}};
    for (const Glyph& g : buttons) {
        auto* button = child<QPushButton>(g.name);
        ASSERT_NE(button, nullptr) << g.name;
        EXPECT_EQ(button->text(), QString(QChar(g.code))) << g.name;
        EXPECT_EQ(button->toolTip(), QString::fromUtf8(g.tip)) << g.name;
        EXPECT_EQ(button->focusPolicy(), Qt::NoFocus) << g.name;
        EXPECT_EQ(button->font().family(), IconHelper::Instance()->fontFamily()) << g.name;
    }
    EXPECT_EQ(child<QLabel>("lab_Ico")->text(), QString(QChar(0xF015)));
    // Needed beside the comparison above, which two empty family names could also satisfy.
    EXPECT_FALSE(IconHelper::Instance()->fontFamily().isEmpty()) << "embedded icon font not registered";
}

TEST_F(MainWindowTest, FramelessFixedAndNotMaximisable)
{
    const Qt::WindowFlags flags = window->windowFlags();
    EXPECT_TRUE(flags & Qt::FramelessWindowHint);
    EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    EXPECT_EQ(window->size(), QSize(987, 779));
    // Equal minimum and maximum sizes are what make the window fixed.
    EXPECT_EQ(window->minimumSize(), window->maximumSize());
    EXPECT_FALSE(window->windowIcon().isNull());

    // The maximise and menu slots exist and change nothing.
    const QRect before = window->geometry();
    // Geometry and state are compared separately, because a window can change its state without a
    // new geometry being reported at once.
    const Qt::WindowStates state = window->windowState();
    // The slots are called by name; invokeMethod() returns false when no such slot exists, so a
    // renamed slot is noticed.
    for (const char* slot : {"on_btnMenu_Max_clicked", "on_btnMenu_clicked"}) {
        EXPECT_TRUE(QMetaObject::invokeMethod(window.get(), slot)) << slot;
        EXPECT_EQ(window->geometry(), before) << slot;
        EXPECT_EQ(window->windowState(), state) << slot;
    }
}

TEST_F(MainWindowTest, ApplicationFontAndWatcherStarted)
{
    const QFont font = QApplication::font();
    EXPECT_EQ(font.family(), QStringLiteral("Tahoma"));
    // pixelSize() is -1 for a font set in points, so this also pins down the unit.
    EXPECT_EQ(font.pixelSize(), 12);
    // The watcher exists already (the window started it): the argument here
    // is ignored, and the period is the one the program asked for.
    EXPECT_TRUE(serialPortList::instance(1)->isRunning());
    EXPECT_EQ(serialPortList::instance(1)->period(), 200);
}

TEST_F(MainWindowTest, PagesInOrderWithFirstSelected)
{
    auto* tabs = child<QTabWidget>("Tab_MainDlg");
    ASSERT_NE(tabs, nullptr);
    const QStringList expected = {"Single", "SuperBatch", "CMDTest"};
    QStringList shown;
    for (int i = 0; i < tabs->count(); ++i)
        shown << tabs->tabText(i);
    EXPECT_EQ(shown, expected);
    // An empty tab widget has the current index -1; the list comparison has then already reported
    // the failure.
    if (tabs->count() > 0) {
        EXPECT_EQ(tabs->currentIndex(), 0);
    }
}

// The double click must be swallowed by the filter, while a single press must pass through it.
TEST_F(MainWindowTest, TitleDoubleClickConsumedAndLeftDragMoves)
{
    QLabel* title = child<QLabel>("lab_Title");
    QMouseEvent dbl(QEvent::MouseButtonDblClick, QPointF(5, 5), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    EXPECT_TRUE(window->eventFilter(title, &dbl));
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    EXPECT_FALSE(window->eventFilter(title, &press));

    window->move(100, 100);
    // Read back instead of assumed, since the window system may place the window elsewhere; the
    // later positions are relative to it.
    const QPoint start = window->pos();
    // button is the one that changed and held are those still down, so a move passes NoButton with
    // the held button beside it.
    auto send = [&](QEvent::Type type, QPoint global, Qt::MouseButton button, Qt::MouseButtons held) {
        QMouseEvent e(type, QPointF(window->mapFromGlobal(global)), QPointF(global), button, held, Qt::NoModifier);
        QCoreApplication::sendEvent(window.get(), &e);
    };
    // Right button: no drag.
    send(QEvent::MouseButtonPress, start + QPoint(20, 10), Qt::RightButton, Qt::RightButton);
    send(QEvent::MouseMove, start + QPoint(70, 40), Qt::NoButton, Qt::RightButton);
    send(QEvent::MouseButtonRelease, start + QPoint(70, 40), Qt::RightButton, Qt::NoButton);
    EXPECT_EQ(window->pos(), start);
    // Left button: the window follows the cursor.
    send(QEvent::MouseButtonPress, start + QPoint(20, 10), Qt::LeftButton, Qt::LeftButton);
    send(QEvent::MouseMove, start + QPoint(70, 40), Qt::NoButton, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, start + QPoint(70, 40), Qt::LeftButton, Qt::NoButton);
    // The cursor went from (20, 10) to (70, 40), so the window moves by (50, 30).
    EXPECT_EQ(window->pos(), start + QPoint(50, 30));
    // After release, moving no longer drags.
    send(QEvent::MouseMove, start + QPoint(90, 90), Qt::NoButton, Qt::NoButton);
    // Had the drag survived the release, the cursor at (90, 90) would have moved the window by
    // (70, 80) from its start.
    EXPECT_EQ(window->pos(), start + QPoint(50, 30));
}

TEST_F(MainWindowTest, CloseButtonEndsTheEventLoopAndMinimiseMinimises)
{
    window->show();
    QCoreApplication::processEvents();
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(window.get(), &escape);
    EXPECT_TRUE(window->isVisible()) << "Escape does not close the main window";
    child<QPushButton>("btnMenu_Min")->click();
    EXPECT_TRUE(window->windowState() & Qt::WindowMinimized);
    // Brings the window back from the minimised state before the close is tried.
    window->showNormal();
    // Closing the window ends the running event loop (a guard ends it otherwise).
    bool guardFired = false;
    // Keeps the test from hanging: if the close does not end the loop, the timer does so after 20
    // seconds, and the flag tells the two endings apart.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [&guardFired] {
        guardFired = true;
        QCoreApplication::quit();
    });
    guard.start(20000);
    // Queued so that the click happens inside exec(); a quit requested before the loop runs would
    // have no effect.
    QTimer::singleShot(0, [this] { child<QPushButton>("btnMenu_Close")->click(); });
    QApplication::exec();
    EXPECT_FALSE(guardFired);
    EXPECT_FALSE(window->isVisible());
}

TEST(IconHelperTest, OneInstanceFromManyThreads)
{
    // One slot per thread and no resizing afterwards, so the threads write without a lock.
    std::vector<IconHelper*> seen(8, nullptr);
    std::vector<std::unique_ptr<QThread>> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back(QThread::create([&seen, i] { seen[i] = IconHelper::Instance(); }));
    for (auto& t : threads)
        t->start();
    // Every thread must have finished before its slot is read.
    for (auto& t : threads)
        t->wait();
    IconHelper* mine = IconHelper::Instance();
    for (IconHelper* p : seen)
        EXPECT_EQ(p, mine);
    EXPECT_EQ(mine->parent(), QCoreApplication::instance());
    // Whichever thread asks first, the helper must belong to the application's thread, which its
    // parent also requires.
    EXPECT_EQ(mine->thread(), QCoreApplication::instance()->thread());
}

} // namespace
