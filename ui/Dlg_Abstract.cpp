/*
 * Lets windows without a native frame be dragged by their surface. A left press stores where the
 * cursor took hold, moves keep the window under that point, and a release of any button ends the
 * drag. The three handlers share m_pressed and the two offsets.
 */
#include "ui/Dlg_Abstract.h"

#include "ui/UiResources.h"

#include <QGuiApplication>
#include <QIcon>
#include <QMouseEvent>
#include <QScreen>

Dlg_Abstract::Dlg_Abstract(QWidget* parent) : QDialog(parent, Qt::WindowFlags())
{
    UiResources::ensureLoaded();
    setWindowFlags(Qt::WindowFlags(0xE800)); // frameless, system menu, minimise and maximise hints
    setWindowIcon(QIcon(QStringLiteral(":/Tessaly/image/Lodestar.png")));
}

Dlg_Abstract::~Dlg_Abstract() = default;

bool Dlg_Abstract::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::MouseButtonDblClick)
        return true;
    return QDialog::eventFilter(watched, event);
}

void Dlg_Abstract::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    m_pressed = true;
    // A press at (500,300) on a window at (420,260) stores (80,40); a move to (510,300) then puts
    // the window at (430,260).
    const QPoint offset = event->globalPos() - pos();
    m_offsetX = offset.x();
    m_offsetY = offset.y();
    event->accept();
}

void Dlg_Abstract::mouseReleaseEvent(QMouseEvent* event)
{
    Q_UNUSED(event);
    m_pressed = false;
}

void Dlg_Abstract::mouseMoveEvent(QMouseEvent* event)
{
    if (m_pressed && event->buttons() != Qt::NoButton) {
        move(event->globalPos() - QPoint(m_offsetX, m_offsetY));
        event->accept();
    }
}

void Dlg_Abstract::centreOnScreen()
{
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen && !QGuiApplication::screens().isEmpty())
        screen = QGuiApplication::screens().first();
    if (!screen)
        return;
    const QRect area = screen->geometry();
    // The screen's origin is added because its geometry need not start at (0,0).
    move(area.x() + (area.width() - width()) / 2, area.y() + (area.height() - height()) / 2);
}
