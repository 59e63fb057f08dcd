#pragma once
// The dialogs' title bar built in code: label and flat icon-font buttons
// named as the slots "on_btnMenu_Close_clicked" and "on_btnMenu_Min_clicked" expect.
#include <QString>

class QDialog;
class QVBoxLayout;

namespace DialogTitleBar {
void build(QDialog* dialog, QVBoxLayout* layout, const QString& title, bool withMinimise);
}
