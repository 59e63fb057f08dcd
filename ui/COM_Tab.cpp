/*
 * Fills the form with its serial link choices, hands the current selection out as text or as
 * numbers, and restores it from a list of seven texts. The constructor subscribes to a shared port
 * watcher, whose change reports keep the port box current. A second path holds an optional
 * exchange: a dialog supplies the bytes to send, the accepted replies and a wait time, a caller
 * fetches them through getExtendConfig, and matchReply compares what came back. The box contents
 * are the state for most settings, so order and text of the entries matter.
 */
#include "ui/COM_Tab.h"

#include "ui/ExtendConfigDlg.h"
#include "ui/UiPrompts.h"
#include "ui/serialPortList.h"
#include "ui_COM_Tab.h"

#include <QFileInfo>
#include <QKeyEvent>
#include <QRegularExpression>
#include <QtMath>
#include <algorithm>
#include <cstring>

namespace {

// getBootOption returns the index into this table, so the order is part of the interface: a new
// entry belongs at the end, or the numbers callers receive change meaning.
const char* const kBootOptions[] = {
    "No RTS,DTR",
    "DTR low level reset, no RTS",
    "DTR low level reset, RTS low level into BL",
    "DTR low level reset, RTS high level into BL",
    "DTR high level reset, no RTS",
    "DTR high level reset, RTS low level into BL",
    "DTR high level reset, RTS high level into BL",
    "RTS low level reset, no DTR",
    "RTS low level reset, DTR low level into BL",
    "RTS low level reset, DTR high level into BL",
    "RTS high level reset, no DTR",
    "RTS high level reset, DTR low level into BL",
    "RTS high level reset, DTR high level into BL",
};

// Any white space separates bytes: the reply field is a multi-line editor,
// where a line break or a tab is as much a blank as a space.
QStringList splitBlanks(const QString& text)
{
    // Static, so the pattern is compiled once. Skipping empty parts means leading, trailing or
    // repeated blanks yield no empty byte.
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    return text.split(blanks, Qt::SkipEmptyParts);
}

} // namespace

COM_Tab::COM_Tab(QWidget* parent) : QDialog(parent), ui(new Ui::COM_Tab)
{
    ui->setupUi(this);

    // Besides the listed ports, a device path can be typed (a pseudo-terminal,
    // a /dev/serial/by-id link): not every port shows in the list.
    ui->ComboBox_PortName->setEditable(true);
    // Without this, Enter would add the typed path to the list, and onNewPortList would then take
    // it for a listed port and drop it at the next update.
    ui->ComboBox_PortName->setInsertPolicy(QComboBox::NoInsert);

    ui->ComboBox_Parity->addItems({"NONE", "ODD", "EVEN"});
    // Callers get the index, not the text: 0 none, 1 odd, 2 even. Even is the default here.
    ui->ComboBox_Parity->setCurrentIndex(2);
    ui->ComboBox_BaudRate->setEditable(true);
    ui->ComboBox_BaudRate->addItems({"921600", "512000", "460800", "256000", "128000", "115200", "57600", "56000",
                                     "38400", "19200", "14400", "9600", "4800", "2400", "1200"});
    // Index 6 is 57600; adding a rate above it in the list shifts this default.
    ui->ComboBox_BaudRate->setCurrentIndex(6);
    ui->ComboBox_DataBits->addItem("8");
    ui->ComboBox_StopBits->addItems({"1", "1.5", "2"});
    for (int s = 1; s <= 10; ++s)
        ui->ComboBox_Timeout->addItem(QString::number(s));
    ui->ComboBox_Timeout->addItems({"20", "30", "40", "50", "60", "90", "120"});
    // Index 4 is 5 seconds, handed out as 5000 ms.
    ui->ComboBox_Timeout->setCurrentIndex(4);
    ui->ComboBox_DownloadSize->addItems({"16", "128", "256"});
    // Hidden, but getSerialParamsByName still reads this box for the download size, so it has to
    // keep its entries.
    ui->ComboBox_DownloadSize->hide();
    ui->label_DownloadSize->hide();
    for (const char* text : kBootOptions)
        ui->ComboBox_BootOption->addItem(QString::fromLatin1(text));
    ui->ComboBox_BootOption->setCurrentIndex(0);

    // clicked fires for the user's action only, so unchecking the box from code does not run the
    // handler again. The next box uses toggled because setSettingsList changes it from code and
    // m_oldIIC must follow.
    connect(ui->checkBox_ExtendConfig, &QCheckBox::clicked, this, &COM_Tab::CheckBoxExtendConfigClicked);
    connect(ui->checkBox_OldIIC, &QCheckBox::toggled, this, &COM_Tab::CheckBoxOldIICClicked);

    m_watcher = serialPortList::instance(200);
    connect(m_watcher, &serialPortList::onNewSerialPort, this, &COM_Tab::onNewPortList);
}

COM_Tab::~COM_Tab()
{
    // The watcher is shared: this ends scanning for the whole program.
    if (m_watcher)
        m_watcher->stop();
    // Frees only the struct of pointers; the widgets are children of this dialog and go with the
    // base class.
    delete ui;
}

void COM_Tab::keyPressEvent(QKeyEvent* event)
{
    // QDialog would reject on Escape and hide the whole page inside its tab;
    // the key goes on to the window instead.
    if (event->matches(QKeySequence::Cancel)) {
        event->ignore();
        return;
    }
    QDialog::keyPressEvent(event);
}

// The order is a contract with setSettingsList, which reads the same seven positions: baud rate,
// data bits, old IIC, parity, port, stop bits, timeout.
QStringList COM_Tab::getSettingsList() const
{
    return {ui->ComboBox_BaudRate->currentText(),
            ui->ComboBox_DataBits->currentText(),
            m_oldIIC ? QStringLiteral("1") : QStringLiteral("0"),
            ui->ComboBox_Parity->currentText(),
            ui->ComboBox_PortName->currentText(),
            ui->ComboBox_StopBits->currentText(),
            ui->ComboBox_Timeout->currentText()};
}

// Takes whole decimal numbers only: empty text or "9600.5" fails the parse. Both limits are
// themselves usable.
bool COM_Tab::isUsableBaudRate(const QString& text)
{
    bool ok = false;
    const qlonglong baud = text.trimmed().toLongLong(&ok, 10);
    return ok && baud >= kMinBaudRate && baud <= kMaxBaudRate;
}

void COM_Tab::setSettingsList(const QStringList& values)
{
    // A list of any other length is ignored whole, since its positions could not be trusted.
    if (values.size() != 7)
        return;
    // Values come from a file anyone can edit: each one that is not a choice
    // of this page keeps the page's default (or what it shows now).
    const auto choose = [](QComboBox* box, const QString& text) {
        // The match is exact and case-sensitive: "even" does not select "EVEN".
        const int index = box->findText(text.trimmed());
        if (index >= 0)
            box->setCurrentIndex(index);
    };
    // This box is editable, so the rate is checked by range and need not be in the list.
    if (isUsableBaudRate(values.at(0)))
        ui->ComboBox_BaudRate->setCurrentText(values.at(0).trimmed());
    choose(ui->ComboBox_DataBits, values.at(1));
    const QString oldIIC = values.at(2).trimmed();
    if (oldIIC == QLatin1String("0") || oldIIC == QLatin1String("1"))
        ui->checkBox_OldIIC->setChecked(oldIIC == QLatin1String("1"));
    choose(ui->ComboBox_Parity, values.at(3));
    // A port that is not present now leaves the selection as it is; a device
    // path the user typed comes back while it still exists.
    const QString portName = values.at(4).trimmed();
    const int port = ui->ComboBox_PortName->findText(portName);
    if (port >= 0)
        ui->ComboBox_PortName->setCurrentIndex(port);
    else if (portName.startsWith(QLatin1Char('/')) && QFileInfo::exists(portName))
        ui->ComboBox_PortName->setEditText(portName);
    choose(ui->ComboBox_StopBits, values.at(5));
    choose(ui->ComboBox_Timeout, values.at(6));
}

int COM_Tab::getBootOption() const
{
    return ui->ComboBox_BootOption->currentIndex();
}

void COM_Tab::getSerialParamsByName(QString& portName, int& baudRate, int& dataBits, int& parity, double& stopBits,
                                    int& timeoutMs, int& downloadSize) const
{
    portName = ui->ComboBox_PortName->currentText().trimmed();
    // Typed text that is not a whole number arrives here as 0.
    baudRate = ui->ComboBox_BaudRate->currentText().trimmed().toInt();
    dataBits = ui->ComboBox_DataBits->currentText().toInt();
    parity = ui->ComboBox_Parity->currentIndex();
    stopBits = qRound(ui->ComboBox_StopBits->currentText().toDouble() * 10.0) / 10.0;
    timeoutMs = ui->ComboBox_Timeout->currentText().toInt() * 1000;
    downloadSize = ui->ComboBox_DownloadSize->currentText().toInt();
}

// Same values, with the port as a number: the first three characters are cut, so "COM12" gives 12,
// while a name such as "/dev/ttyUSB0" gives 0.
void COM_Tab::getSerialParams(int& portNumber, int& baudRate, int& dataBits, int& parity, double& stopBits,
                              int& timeoutMs, int& downloadSize) const
{
    QString name;
    getSerialParamsByName(name, baudRate, dataBits, parity, stopBits, timeoutMs, downloadSize);
    portNumber = name.mid(3).toInt();
}

bool COM_Tab::isExtendConfigChecked() const
{
    return ui->checkBox_ExtendConfig->isChecked();
}

// sendCount is the number of bytes really copied, cut to capacity, and 0 for a null destination.
// The longest reply and the wait time are set in either case, so a caller can size its read.
void COM_Tab::getExtendConfig(unsigned char* destination, int capacity, int& sendCount, int& longestReply,
                              int& waitMs) const
{
    sendCount = destination ? std::min(std::max(capacity, 0), int(m_sendData.size())) : 0;
    if (sendCount > 0)
        std::memcpy(destination, m_sendData.constData(), size_t(sendCount));
    longestReply = m_longestReply;
    waitMs = m_waitTime;
}

// A reply counts only when it equals one accepted reply in full; a prefix or an extra byte gives
// 0. Either way the label shows the outcome.
int COM_Tab::matchReply(const unsigned char* reply, int length)
{
    if (length < 1 || !reply) {
        setRecText(QStringLiteral("timeout"));
        return 0;
    }
    const QByteArray received(reinterpret_cast<const char*>(reply), length);
    const bool matched = m_replies.contains(received);
    QString shown = QStringLiteral("Rec:");
    // toUpper applies to this byte's text alone, so 0x7a becomes "7A " and the "Rec:" prefix keeps
    // its case.
    for (int i = 0; i < length; ++i)
        shown += QStringLiteral("%1 ").arg(uint(reply[i]), 2, 16, QLatin1Char('0')).toUpper();
    setRecText(shown);
    return matched ? 1 : 0;
}

void COM_Tab::setRecText(const QString& text)
{
    ui->label_Rec->clear();
    ui->label_Rec->setText(text);
}

QString COM_Tab::recText() const
{
    return ui->label_Rec->text();
}

void COM_Tab::setOldIICVisible(bool visible)
{
    ui->checkBox_OldIIC->setVisible(visible);
}

// Returns the number of bytes stored. Parts over two characters are dropped without using a slot,
// while a short part that is not hex is stored as 0: "79 1FF zz 5" gives 79 00 05.
int COM_Tab::parseHexBytes(const QString& text, unsigned char* destination, int capacity)
{
    int count = 0;
    const QStringList parts = splitBlanks(text);
    for (const QString& part : parts) {
        if (part.size() > 2)
            continue;
        // Checked before each write, so extra input is cut at capacity and a null destination
        // yields 0.
        if (!destination || count >= capacity)
            break;
        bool ok = false;
        const uint value = part.toUInt(&ok, 16);
        destination[count++] = ok ? static_cast<unsigned char>(value) : 0;
    }
    return count;
}

// Works in a buffer of the largest exchange size, then shrinks it to the bytes found; longer input
// is cut there.
QByteArray COM_Tab::parseHexBytes(const QString& text)
{
    QByteArray bytes(kMaxExchangeBytes, '\0');
    const int count = parseHexBytes(text, reinterpret_cast<unsigned char*>(bytes.data()), bytes.size());
    bytes.truncate(count);
    return bytes;
}

void COM_Tab::CheckBoxExtendConfigClicked(bool checked)
{
    if (!checked)
        return;
    // The dialog receives the address of m_waitTime, while the texts arrive through GetConfigData.
    // Unchecking the box later leaves the stored exchange in place, so callers need
    // isExtendConfigChecked to know whether it applies.
    ExtendConfigDlg dialog(&m_waitTime);
    connect(&dialog, &ExtendConfigDlg::EmitDataStr, this, &COM_Tab::GetConfigData);
    if (UiPrompts::exec(&dialog) != QDialog::Accepted)
        ui->checkBox_ExtendConfig->setChecked(false);
}

void COM_Tab::CheckBoxOldIICClicked(bool checked)
{
    m_oldIIC = checked ? 1 : 0;
}

// Commas separate alternative replies, blanks the bytes within one: "79, 1F 00," gives two replies
// and a longest length of 2. The new set replaces the old one entirely.
void COM_Tab::GetConfigData(QString sendText, QString replyText)
{
    QByteArray send = parseHexBytes(sendText);
    QList<QByteArray> replies;
    int longest = 0;
    const QStringList parts = replyText.split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString& part : parts) {
        const QByteArray reply = parseHexBytes(part);
        // A part with nothing readable in it accepts no reply; it is not kept.
        if (reply.isEmpty())
            continue;
        replies << reply;
        longest = std::max(longest, int(reply.size()));
    }
    m_sendData = send;
    m_replies = replies;
    m_longestReply = longest;
}

void COM_Tab::onNewPortList(QStringList changed)
{
    // The list holds changes, not the full set: a known name has gone, an unknown one has
    // appeared. With COM3 and COM4 known, a report of COM4 and COM5 leaves COM3 and COM5.
    for (const QString& name : changed) {
        if (m_knownPorts.contains(name))
            m_knownPorts.removeAll(name);
        else
            m_knownPorts.append(name);
    }
    QComboBox* box = ui->ComboBox_PortName;
    // A typed device path stays in the box across list updates.
    const QString current = box->currentText();
    // Must be decided before clear(), against the old entries: a port that was listed and has now
    // gone is then not mistaken for a typed path.
    const bool typed = !current.isEmpty() && box->findText(current) < 0;
    box->clear();
    box->addItems(m_knownPorts);
    if (typed)
        box->setEditText(current);
    else
        box->setCurrentIndex(box->count() > 0 ? 0 : -1);
}
