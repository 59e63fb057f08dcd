/*
 * Puts one log pane into a margin-free vertical splitter and connects it to the logger.
 */
#include "ui/LogPaneHost.h"

#include "platform/Log.h"
#include "ui/LogWidget.h"

#include <QSplitter>
#include <QVBoxLayout>

LogPaneHost::LogPaneHost(QWidget* parent) : QWidget(parent), m_splitter(new QSplitter(Qt::Vertical, this))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_splitter);
    m_log = new LogWidget(this);
    m_splitter->addWidget(m_log);
    if (m_log)
        Logger::instance().installLogWriter(m_log, SLOT(onLogWrite(int, LogContext, QString)));
    // Started last, so the pane is already installed as writer when logging begins.
    Logger::instance().loggerStart();
}
