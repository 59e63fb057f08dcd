/*
 * Fills three fields from Config and, on OK, hands the results over by two routes: the pause
 * through the constructor's pointer, the send and reply texts through EmitDataStr. Closing by the
 * title button rejects and uses neither route. The destructor writes the fields back to Config in
 * both cases, so the int behind the pointer must stay valid while OK can be pressed, and the saved
 * fields can differ from what was accepted.
 */
#include "ui/ExtendConfigDlg.h"

#include "operations/Config.h"
#include "platform/Log.h"
#include "ui/IconHelper.h"
#include "ui/UiPrompts.h"
#include "ui_ExtendConfigDlg.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>

ExtendConfigDlg::ExtendConfigDlg(int* waitTimeMs, QWidget* parent)
    : QDialog(parent), ui(new Ui::ExtendConfigDlg), m_waitTime(waitTimeMs), m_config(new Config)
{
    ui->setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint);
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen && !QGuiApplication::screens().isEmpty())
        screen = QGuiApplication::screens().first();
    if (screen) {
        const QRect area = screen->geometry();
        move(area.x() + (area.width() - width()) / 2, area.y() + (area.height() - height()) / 2);
    }
    ui->lEdit_SendData->setText(m_config->sendData);
    ui->lEdit_ReceiveData->setPlainText(m_config->receiveData);
    ui->lEdit_WaitTime->setText(m_config->waitTime);
    IconHelper::Instance()->SetIcon(ui->btnMenu_Close, QChar(0xF00D), 10);
    connect(ui->Btn_OK, &QPushButton::clicked, this, &ExtendConfigDlg::OnBtnOkClicked);
}

ExtendConfigDlg::~ExtendConfigDlg()
{
    // The field widgets are children that the base class destructor deletes later, so their text
    // can still be read here. A failed save can only be logged, since the dialog is already going
    // away.
    m_config->sendData = ui->lEdit_SendData->text();
    m_config->receiveData = ui->lEdit_ReceiveData->toPlainText();
    m_config->waitTime = ui->lEdit_WaitTime->text();
    if (!m_config->saveExtendConfig())
        Log::error(m_config->lastError());
    delete m_config;
    delete ui;
}

void ExtendConfigDlg::OnBtnOkClicked()
{
    const QString sendText = ui->lEdit_SendData->text();
    const QString receiveText = ui->lEdit_ReceiveData->toPlainText();
    const QString waitText = ui->lEdit_WaitTime->text();
    // Stored before the texts are checked, so the caller's pause changes even when an empty text
    // keeps the dialog open. Text that is no number gives 0, and " 250 " gives 250.
    if (m_waitTime) {
        bool ok = false;
        const uint wait = waitText.trimmed().toUInt(&ok, 10);
        // Kept within int: the page stores the pause as a signed count.
        *m_waitTime = ok ? int(qMin<uint>(wait, uint(INT_MAX))) : 0;
    }
    if (sendText.isEmpty() || receiveText.isEmpty()) {
        UiPrompts::tips(this, QStringLiteral("Please input valid data!"));
        return;
    }
    // Emitted before accept(), so a directly connected receiver has the texts by the time exec()
    // returns.
    emit EmitDataStr(sendText, receiveText);
    accept();
}

void ExtendConfigDlg::on_btnMenu_Close_clicked()
{
    reject();
}

void ExtendConfigDlg::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        m_dragging = true;
        m_dragOffset = event->globalPos() - pos();
        event->accept();
    }
}

void ExtendConfigDlg::mouseMoveEvent(QMouseEvent* event)
{
    if (m_dragging && event->buttons() != Qt::NoButton) {
        move(event->globalPos() - m_dragOffset);
        event->accept();
    }
}

void ExtendConfigDlg::mouseReleaseEvent(QMouseEvent* event)
{
    Q_UNUSED(event);
    m_dragging = false;
}
