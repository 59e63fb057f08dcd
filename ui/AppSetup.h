#pragma once
// Application-wide settings that main applies before the window is built.
#include <QApplication>
#include <QFont>

namespace AppSetup {

inline QFont applicationFont()
{
    QFont font(QStringLiteral("Tahoma"));
    font.setPixelSize(12);
    return font;
}

inline void applyApplicationFont()
{
    QApplication::setFont(applicationFont());
}

} // namespace AppSetup
