/*
 * Brings up a chip behind a serial port or a serial-to-I2C bridge. connect() stores the
 * parameters, builds the protocol and its link, opens it, runs the optional extend-configuration
 * exchange, plays the reset and boot lines, synchronises, and leaves identification and rereading
 * to the base class. Identification may put another chip object in place and run initInterface()
 * again on it, so a chip or link pointer taken earlier can be stale afterwards.
 */
#include "operations/COMExecutor.h"

#include "platform/Log.h"
#include "chip/VexaMCU.h"
#include "link/COM2IIC_Interface.h"
#include "link/COMInterface.h"
#include "platform/Sleep.h"
#include "operations/OperationCodes.h"
#include "operations/StatusGlobals.h"
#include "protocol/FuntionProtocolAbstract.h"
#include "protocol/ProtocolGlobals.h"

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

QString key(const char* k) { return QString::fromUtf8(k); }

enum class Line { Dtr, Rts };

struct BootStep {
    Line line;
    bool level;  // true: asserted
};

// Reset line to its reset level, the other line (if named) to its boot level,
// 50 ms, the reset line to the opposite level.
struct BootSequence {
    const char* name;
    Line reset;
    bool resetLevel;
    // Held as int so that a negative value can stand for no second line; playBootOption() tests
    // only the sign, and the Line values themselves are 0 and 1.
    int bootLine;  // -1 none, else Line
    bool bootLevel;
};

// The row index is the boot option number and also the position in bootOptionNames(), so moving a
// row changes what a stored option does. Row 0 supplies only its name; playBootOption() refuses
// it.
const BootSequence kBootOptions[COMExecutor::kBootOptionCount] = {
    {"No RTS,DTR", Line::Dtr, false, -2, false},
    {"DTR low level reset, no RTS", Line::Dtr, false, -1, false},
    {"DTR low level reset, RTS low level into BL", Line::Dtr, false, int(Line::Rts), false},
    {"DTR low level reset, RTS high level into BL", Line::Dtr, false, int(Line::Rts), true},
    {"DTR high level reset, no RTS", Line::Dtr, true, -1, false},
    {"DTR high level reset, RTS low level into BL", Line::Dtr, true, int(Line::Rts), false},
    {"DTR high level reset, RTS high level into BL", Line::Dtr, true, int(Line::Rts), true},
    {"RTS low level reset, no DTR", Line::Rts, false, -1, false},
    {"RTS low level reset, DTR low level into BL", Line::Rts, false, int(Line::Dtr), false},
    {"RTS low level reset, DTR high level into BL", Line::Rts, false, int(Line::Dtr), true},
    {"RTS high level reset, no DTR", Line::Rts, true, -1, false},
    {"RTS high level reset, DTR low level into BL", Line::Rts, true, int(Line::Dtr), false},
    {"RTS high level reset, DTR high level into BL", Line::Rts, true, int(Line::Dtr), true},
};

// A template, so that the serial port and the bridge can share the sequences; Port needs nothing
// but setDTR() and setRTS().
template <class Port>
void drive(Port* port, Line line, bool level)
{
    // The result is not used: a port without line control still gets its chance.
    if (line == Line::Dtr)
        port->setDTR(level);
    else
        port->setRTS(level);
}

// Two upper-case hex digits and a space per byte, so 0x0A, 0xFF becomes "0A FF " with the space at
// the end kept. Zero bytes give an empty text.
QString hexBytes(const uchar* bytes, int n)
{
    QString text;
    for (int i = 0; i < n; ++i)
        text += QStringLiteral("%1 ").arg(bytes[i], 2, 16, QLatin1Char('0')).toUpper();
    return text;
}

} // namespace

QStringList COMExecutor::bootOptionNames()
{
    QStringList names;
    for (const BootSequence& s : kBootOptions)
        names << QString::fromUtf8(s.name);
    return names;
}

namespace {

template <class Port>
void playBootOption(Port* port, int option)
{
    // A null port is an ordinary case: connect() passes the result of a dynamic_cast, which is
    // null for a link of another kind.
    if (!port || option < 1 || option >= COMExecutor::kBootOptionCount)
        return;
    const BootSequence& s = kBootOptions[option];
    // Option 3, for example: DTR goes to false, RTS to true, 50 ms pass, then DTR goes to true.
    drive(port, s.reset, s.resetLevel);
    if (s.bootLine >= 0)
        drive(port, Line(s.bootLine), s.bootLevel);
    Sleep::pause(50);
    // Only the reset line is turned back. The boot line keeps its level, so it still stands when
    // the chip leaves reset.
    drive(port, s.reset, !s.resetLevel);
}

} // namespace

void COMExecutor::applyBootOption(COMInterface* port, int option) { playBootOption(port, option); }

// A bridge whose port lines reach the chip's reset and boot pins resets it the same way.
void COMExecutor::applyBootOption(COM2IIC_Interface* bridge, int option) { playBootOption(bridge, option); }

QString COMExecutor::openFailureCause(InterfaceAbstract* link)
{
    // The cast also yields null for a null link, so callers may pass a link that was never built.
    auto* com = dynamic_cast<COMInterface*>(link);
    if (!com)
        return QString();
    const QString port = com->portName();
    // The settings are judged before the error code, so settings that cannot work are named as the
    // cause whatever code the port holds.
    if (!COMInterface::settingsValid(port, com->baudRate(), com->dataBits(), com->parity(), com->stopBits()))
        return QStringLiteral("%1: the port name or line settings are not valid (baud rate %2, %3 data bits, "
                              "%4 stop bits)")
            .arg(port)
            .arg(com->baudRate())
            .arg(com->dataBits())
            .arg(com->stopBits());
    const int code = com->lastError();
    switch (code) {
    case 0:
        return QString();
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return QStringLiteral("%1: no such port").arg(port);
    case EACCES:
    case EPERM:
        return QStringLiteral("%1: permission denied").arg(port);
    case EBUSY:
        return QStringLiteral("%1: the port is in use by another program").arg(port);
    default:
        // One arg() call fills in both texts, so a percent sign in the port name cannot be taken
        // for a place marker.
        return QStringLiteral("%1: %2").arg(port, QString::fromLocal8Bit(std::strerror(code)));
    }
}

void COMExecutor::initInterface()
{
    std::shared_ptr<VexaMCU> mcu = chip();
    if (!mcu)
        return;
    // The protocol has to come first: linkOf() finds the link through the protocol, and the packet
    // size is set for that protocol.
    mcu->CreateProtocol(params.protocol, params.interfaceType);
    mcu->Qz_BL_SetPacketSize(params.protocol);
    InterfaceAbstract* link = linkOf(mcu.get());
    if (!link)
        return;
    SerialPortSettings s;
    // These defaults apply to keys the request lacks. createChipBySeries() gets here again through
    // openInterface(), so the reopened link receives the same stored settings.
    s.portName = params.getValue(key(ParamKey::PortName), "COM1");
    s.baudRate = int(params.getValue(key(ParamKey::BaudRate), 57600L));
    s.dataBits = params.getValue(key(ParamKey::DataBits), 8);
    s.parity = params.getValue(key(ParamKey::Parity), 2);
    s.stopBits = float(params.getValue(key(ParamKey::StopBits), 1.0));
    s.timeoutMs = int(params.getValue(key(ParamKey::Timeout), 1000UL));
    // A plain serial port takes the settings as one structure; other links get the same six values
    // through the general setter.
    if (auto* com = dynamic_cast<COMInterface*>(link))
        com->setParam(s);
    else
        link->SetSerialParams(s.portName, s.baudRate, s.dataBits, s.parity, s.stopBits, s.timeoutMs);
    // The transfer sizes belong to the I2C loader alone, 16 each unless the request says
    // otherwise.
    if (params.protocol == LinkType::I2C && mcu->blProtocol) {
        mcu->blProtocol->SetDownloadSize(int(params.getValue(key(ParamKey::DownloadSize), 16L)));
        mcu->blProtocol->SetUploadSize(int(params.getValue(key(ParamKey::UploadSize), 16L)));
        if (auto* bridge = dynamic_cast<COM2IIC_Interface*>(link))
            bridge->setSingleByteLength(params.getValue(key(ParamKey::SingleByteLen), 0));
    }
}

void COMExecutor::connect(const CommunicationParams& p)
{
    setParams(p);
    initInterface();
    std::shared_ptr<VexaMCU> mcu = chip();
    InterfaceAbstract* link = linkOf(mcu.get());
    // Without a chip or protocol the link is null; that ends in the same report as a failed open,
    // with no cause line.
    if (!link || !link->Open()) {
        const QString cause = openFailureCause(link);
        report(Task::Connect, Step::LinkOpen, false, withCause(Msg::ConnectFailed, cause));
        return;
    }
    mcu->linkOpened = 1;

    // The exchange runs before the boot lines are played and before synchronising.
    if (params.getValue(key(ParamKey::IfExtendConfig), 0) != 0) {
        const unsigned long wait = params.getValue(key(ParamKey::WaitTime), 0UL);
        const int ok = extendConfiguration(params);
        // The wait is kept even when the exchange failed. The cap of 600000 ms, ten minutes, also
        // makes the conversion to int fit.
        Sleep::pause(int(qMin<unsigned long>(wait, 600000UL)));
        if (!ok)
            return;
    }

    const int bootOption = params.getValue(key(ParamKey::BootOption), 0);
    if (auto* bridge = dynamic_cast<COM2IIC_Interface*>(link))
        applyBootOption(bridge, bootOption);
    else
        applyBootOption(dynamic_cast<COMInterface*>(link), bootOption);

    // Zero is success here, unlike the nonzero success of extendConfiguration().
    if (mcu->Connect() != 0) {
        report(Task::Connect, Step::Sync, false, key(Msg::NoResponse));
        return;
    }
    // The outcome is reported but does not stop the connect.
    report(Task::Connect, Step::CommandList, mcu->Qz_BL_NoEraseCommand() != 0, QString());

    // identifyChip() has already reported any failure, so returning is enough.
    if (identifyChip(*mcu) != Identified::Ok)
        return;

    mcu = ownChip();  // the family object, when the series has one
    if (!mcu)
        return;
    // The last argument is false because this connect does not run as a busy operation, so
    // rereadChip() leaves the status text and the busy flag alone.
    rereadChip(*mcu, Task::Connect, true, key(Msg::InitFlashOk), false);
}

int COMExecutor::extendConfiguration(const CommunicationParams& p)
{
    // The busy flag must be cleared on each way out; fail() does it for the failures below.
    g_OperationRunning = 1;
    std::shared_ptr<VexaMCU> mcu = chip();
    if (!isConnected(mcu.get()) || !linkOf(mcu.get())) {
        Log::error(QStringLiteral("MCU Chip object is not initialized."));
        g_StatusText = QString::fromUtf8(Stage::Failed);
        g_OperationRunning = 0;
        report(Task::Connect, Step::ExtendConfig, false, key(Msg::ConnectFirst));
        return 0;
    }
    // Sets the flags before reporting, and returns 0 so that a caller can return its result
    // directly.
    const auto fail = [&](const char* message) {
        g_StatusText = QString::fromUtf8(Stage::Failed);
        mcu->errorFlag = 1;
        g_OperationRunning = 0;
        report(Task::Connect, Step::ExtendConfig, false, key(message));
        return 0;
    };

    // The bytes travel in the request; never send more than it holds.
    const QByteArray sendData = p.getValue(key(ParamKey::SendData), QByteArray());
    // A SendLength of 8 with 5 bytes held sends 5. A missing or negative length ends as empty send
    // data.
    const int sendLength = qMin(p.getValue(key(ParamKey::SendLength), 0), sendData.size());
    if (sendLength <= 0)
        return fail(Msg::SendDataEmpty);
    // A length of 1024 still fits the reply buffer, 1025 is refused. A negative receive length
    // passes this test and is raised to 0 below.
    const long receiveLength = p.getValue(key(ParamKey::ReceiveLength), 0L);
    if (receiveLength > kMaxReplyLength || sendLength > kMaxReplyLength)
        return fail(Msg::ExtendConfigFailed);

    std::vector<uchar> reply(kMaxReplyLength, 0);
    // Goes in as the number of bytes wanted and comes back as the number read.
    int got = int(qMax(0L, receiveLength));
    g_StatusText = QString::fromUtf8(Stage::ExtendConfiguring);
    const int rc = mcu->Qz_BL_SendRawCommand(reinterpret_cast<const uint8_t*>(sendData.constData()), sendLength,
                                             reply.data(), &got);
    // 1: the reply arrived whole; 20: not as many bytes as asked (none on a
    // silent line); 0 with nothing read: no reply was asked for.
    if (rc == BLStatus::Fail || (rc == 0 && got == 0)) {
        Log::error(QStringLiteral("Receive timeout or empty data"));
        return fail(Msg::ReceiveTimeout);
    }
    // The count is checked again because the copy below trusts it as a length within the buffer.
    if (rc != 1 || got <= 0 || got > kMaxReplyLength)
        return fail(Msg::ExtendConfigFailed);
    const RecDataList accepted = p.getValue(key(ParamKey::ReceiveDataList), RecDataList());
    const QByteArray received(reinterpret_cast<const char*>(reply.data()), got);
    bool match = false;
    // An entry matches only when length and content are both equal, so a reply that merely starts
    // with an accepted entry fails, and an empty list accepts nothing.
    for (const RecDataStru& entry : accepted) {
        if (entry.data == received) {
            match = true;
            break;
        }
    }
    const QString message = key(Msg::ReceivedPrefix) + hexBytes(reply.data(), got);
    Log::info(message);
    // The received bytes are reported before the comparison counts, so a reply that matches no
    // entry is followed by a second report, the failure.
    report(Task::Connect, Step::ExtendConfig, true, message);
    if (match) {
        g_OperationRunning = 0;
        return 1;
    }
    return fail(Msg::ReplyMismatch);
}
