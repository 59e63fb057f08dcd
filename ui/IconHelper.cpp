/*
 * Creates the shared helper on first use, registers the embedded font and lends it to labels and
 * buttons. Instance() takes its lock only while no helper is published. An existing application
 * object becomes the parent and deletes the helper, whose destructor then clears s_instance.
 */
#include "ui/IconHelper.h"

#include "platform/Log.h"
#include "ui/UiResources.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QFontDatabase>
#include <QLabel>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>

std::atomic<IconHelper*> IconHelper::s_instance{nullptr};

IconHelper* IconHelper::Instance()
{
    // Pairs with the release store below: a thread that sees the pointer also sees the finished
    // object.
    IconHelper* helper = s_instance.load(std::memory_order_acquire);
    if (helper)
        return helper;
    static QMutex mutex; // function-local static: created once, thread-safely
    QMutexLocker lock(&mutex);
    // Looks again because another thread may have created the helper while this one waited for the
    // lock.
    helper = s_instance.load(std::memory_order_acquire);
    if (!helper) {
        helper = new IconHelper();
        if (QCoreApplication* app = QCoreApplication::instance()) {
            // The application object owns it; it must live on the application's thread.
            if (helper->thread() != app->thread())
                helper->moveToThread(app->thread());
            // Parent and child must live on the same thread, so this has to follow the move.
            helper->setParent(app);
        }
        s_instance.store(helper, std::memory_order_release);
    }
    return helper;
}

IconHelper::IconHelper() : QObject(nullptr)
{
    UiResources::ensureLoaded();
    const int id = QFontDatabase::addApplicationFont(QStringLiteral(":/Tessaly/image/fontawesome-webfont.ttf"));
    const QStringList families = id >= 0 ? QFontDatabase::applicationFontFamilies(id) : QStringList();
    if (!families.isEmpty()) {
        m_family = families.first();
        m_iconFont = QFont(m_family);
    } else {
        // Without the font the glyphs show as boxes; the buttons still work.
        Log::error(QStringLiteral("IconHelper: the embedded icon font could not be registered"));
    }
}

IconHelper::~IconHelper()
{
    IconHelper* self = this;
    // Clears the pointer if it still names this object, so Instance() cannot return a deleted
    // helper.
    s_instance.compare_exchange_strong(self, nullptr);
}

void IconHelper::SetIcon(QLabel* label, QChar glyph, int pointSize)
{
    // The shared font is resized on each call; widgets set earlier keep their size because
    // setFont() stores a copy.
    m_iconFont.setPointSize(pointSize);
    label->setFont(m_iconFont);
    label->setText(glyph);
}

void IconHelper::SetIcon(QAbstractButton* button, QChar glyph, int pointSize)
{
    m_iconFont.setPointSize(pointSize);
    button->setFont(m_iconFont);
    button->setText(glyph);
}
