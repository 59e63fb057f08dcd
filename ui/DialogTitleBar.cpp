/*
 * Builds a fixed-height title strip as a child of the dialog and appends it to the caller's
 * layout: a caption on the left, a stretch, then the flat buttons. Nothing is connected here, so
 * wiring by object name has to run after build(), once the buttons exist.
 */
#include "ui/DialogTitleBar.h"

#include "ui/IconHelper.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace DialogTitleBar {

void build(QDialog* dialog, QVBoxLayout* layout, const QString& title, bool withMinimise)
{
    auto* bar = new QWidget(dialog);
    // The style sheet below selects the bar by this object name; a different name would lose the
    // blue background.
    bar->setObjectName(QStringLiteral("widget_title"));
    bar->setFixedHeight(33);
    bar->setAttribute(Qt::WA_StyledBackground);
    bar->setStyleSheet(QStringLiteral(
        "QWidget#widget_title{background:rgb(39, 88, 126);}"
        "QPushButton{border-radius:0px;color:#F0F0F0;background-color:rgba(0,0,0,0);border-style:none;}"
        "QPushButton#btnMenu_Min:hover{background-color:qlineargradient(spread:pad,x1:0,y1:1,x2:0,y2:0,"
        "stop:0 rgba(120,120,120,0),stop:1 #8C8C8C);}"
        "QPushButton#btnMenu_Close:hover{background-color:qlineargradient(spread:pad,x1:0,y1:1,x2:0,y2:0,"
        "stop:0 rgba(238,0,0,128),stop:1 rgba(238,44,44,255));}"));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(10, 0, 0, 0);
    row->setSpacing(0);
    auto* label = new QLabel(title, bar);
    label->setObjectName(QStringLiteral("lab_Title"));
    label->setStyleSheet(QStringLiteral("font: 14px \"微软雅黑\"; color: rgb(255, 255, 255);"));
    row->addWidget(label);
    // The stretch takes the spare width and so pushes the buttons to the right edge.
    row->addStretch();
    auto addButton = [&](const char* name, ushort glyph, const char* tip, int width) {
        auto* button = new QPushButton(bar);
        button->setObjectName(QString::fromLatin1(name));
        button->setFlat(true);
        button->setFocusPolicy(Qt::NoFocus);
        button->setCursor(Qt::ArrowCursor);
        button->setMinimumWidth(width);
        button->setFixedHeight(31);
        button->setToolTip(QString::fromUtf8(tip));
        IconHelper::Instance()->SetIcon(button, QChar(glyph), 10);
        row->addWidget(button);
    };
    // Added before the close button so that it stands to its left; the row follows the order of
    // the calls.
    if (withMinimise)
        addButton("btnMenu_Min", 0xF068, "最小化", 31);
    addButton("btnMenu_Close", 0xF00D, "关闭", 40);
    layout->addWidget(bar);
}

} // namespace DialogTitleBar
