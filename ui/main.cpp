/*
 * Sets up Qt, shows the main window and returns the event loop's exit code.
 */
#include "ui/AppSetup.h"
#include "ui/Tessaly.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    // Qt needs this attribute before the application object exists.
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    QApplication app(argc, argv);
    AppSetup::applyApplicationFont();

    Tessaly window;
    window.setWindowTitle(QStringLiteral("Vexa Marrow Programmer"));
    window.show();
    return app.exec();
}
