#include "ui/Tessaly.h"

#include "ui/CMDCheck_TabDlg.h"
#include "ui/IconHelper.h"
#include "ui/Marrow_TabDlg.h"
#include "ui/batch/Skylark_TabDlg.h"
#include "ui/serialPortList.h"
#include "ui_Tessaly.h"

#include <QKeyEvent>

Tessaly::Tessaly(QWidget* parent) : Dlg_Abstract(parent), ui(new Ui::TessalyClass)
{
    ui->setupUi(this);
    centreOnScreen();
    setWindowFlags(Qt::WindowFlags(0xE800));
    setWindowFlags(windowFlags() & ~Qt::WindowMaximizeButtonHint);
    setFixedSize(width(), height());
    initForm();
    createPages();
    ui->Tab_MainDlg->setCurrentIndex(0);
    serialPortList::instance(200)->start();
}

Tessaly::~Tessaly()
{
    // The pages are the tab widget's: the single-device page, made first, is
    // also destroyed first, and its destructor stops and closes the connection.
    delete ui;
}

bool Tessaly::eventFilter(QObject* watched, QEvent* event)
{
    return Dlg_Abstract::eventFilter(watched, event);
}

QString Tessaly::titleText()
{
#ifdef VEXA_VERSION_TEXT
    const QString version = QStringLiteral(VEXA_VERSION_TEXT);
#else
    const QString version = QStringLiteral("None VerSion Supprot");
#endif
    return QStringLiteral("Vexa Marrow Programmer v") + version;
}

void Tessaly::initForm()
{
    ui->lab_Title->installEventFilter(this);
    IconHelper::Instance()->SetIcon(ui->btnMenu_Close, QChar(0xF00D), 10);
    IconHelper::Instance()->SetIcon(ui->btnMenu_Min, QChar(0xF068), 10);
    IconHelper::Instance()->SetIcon(ui->lab_Ico, QChar(0xF015), 12);
    // The menu button has no function; it is kept in the form but not shown.
    ui->btnMenu->hide();
    // The window has a fixed size: nothing to maximise.
    ui->btnMenu_Max->hide();
    ui->lab_Title->setText(titleText());
}

void Tessaly::createPages()
{
    // The single-device page is built first: it initialises the chip database
    // that the other pages read. The batch page goes in at 1 ("SuperBatch").
    m_single = new Marrow_TabDlg(nullptr);
    ui->Tab_MainDlg->insertTab(0, m_single, QStringLiteral("Single"));
    m_batch = new Skylark_TabDlg(nullptr);
    ui->Tab_MainDlg->insertTab(1, m_batch, QStringLiteral("SuperBatch"));
    m_cmdTest = new CMDCheck_TabDlg(nullptr);
    ui->Tab_MainDlg->insertTab(2, m_cmdTest, QStringLiteral("CMDTest"));
}

void Tessaly::keyPressEvent(QKeyEvent* event)
{
    // A dialog closes on Escape; the main window only through its close button,
    // so a stray key press never ends a running operation.
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    Dlg_Abstract::keyPressEvent(event);
}

void Tessaly::on_btnMenu_Close_clicked()
{
    close();
}

void Tessaly::on_btnMenu_Min_clicked()
{
    showMinimized();
}

// The window has a fixed size and no menu: these title buttons do nothing.
void Tessaly::on_btnMenu_Max_clicked() {}

void Tessaly::on_btnMenu_clicked() {}
