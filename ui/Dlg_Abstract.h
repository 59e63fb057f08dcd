#pragma once
// Base of the frameless windows: dragging by the mouse, the window icon and
// the filter that keeps double clicks on a title label from doing anything.
#include <QDialog>
#include <QPoint>

class QEvent;
class QMouseEvent;

class Dlg_Abstract : public QDialog {
public:
    explicit Dlg_Abstract(QWidget* parent = nullptr);
    ~Dlg_Abstract() override;

    // Installed on a title label: consumes double clicks, passes the rest on.
    bool eventFilter(QObject* watched, QEvent* event) override;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

    // Moves the window to the middle of the primary screen (or the first screen).
    void centreOnScreen();

private:
    int m_offsetX = 0;
    int m_offsetY = 0;
    bool m_pressed = false;
};
