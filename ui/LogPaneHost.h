#pragma once
// Sub-tab of the single-device page that holds the log pane. The SRAM sub-tab
// takes this place later: it puts its own form above the pane in the splitter.
#include <QWidget>

class LogWidget;
class QSplitter;

class LogPaneHost : public QWidget {
    Q_OBJECT
public:
    // Builds the pane, installs it as the logging library's writer and starts
    // the logger.
    explicit LogPaneHost(QWidget* parent = nullptr);

    LogWidget* logWidget() const { return m_log; }
    QSplitter* splitter() const { return m_splitter; }

private:
    QSplitter* m_splitter;
    LogWidget* m_log;
};
