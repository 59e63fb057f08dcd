/*
 * Drives one boot-loader connection over the adapter: connect initialises the library, configures
 * and opens the link, synchronises, then identifies the chip and rereads it. Each step needs the
 * one before, so a failure to open or to synchronise undoes what was done so far in reverse.
 * m_synchronised ties connect to initInterface, which uses it to choose between the default and
 * the requested speed for CAN and LIN. The disconnect slot and the destructor end a connection in
 * the same order, link before library.
 */
#include "operations/ISPBridgeExecutor.h"

#include "adapter/VexaUSBAdapter.h"
#include "chip/VexaMCU.h"
#include "link/InterfaceAbstract.h"
#include "link/QzUSBAdapter2CAN_Interface.h"
#include "link/QzUSBAdapter2UART_Interface.h"
#include "operations/OperationCodes.h"
#include "protocol/FuntionProtocolAbstract.h"
#include "protocol/ProtocolGlobals.h"
#include "protocol/SPI_BLProtocol.h"

#include <QDebug>
#include <QVariantMap>

namespace {

QString key(const char* k) { return QString::fromUtf8(k); }

constexpr int kCanDefaultRate = 125000;
constexpr int kLinDefaultRate = 19200;

} // namespace

ISPBridgeExecutor::~ISPBridgeExecutor()
{
    // An executor the service gave up on leaves the library to the one after it.
    if (isAbandoned())
        return;
    // The link goes before the library it runs on.
    if (std::shared_ptr<VexaMCU> mcu = ownChip()) {
        if (mcu->linkOpened) {
            if (InterfaceAbstract* link = linkOf(mcu.get()))
                link->Close();
            mcu->linkOpened = 0;
        }
    }
    releaseLibrary();
}

void ISPBridgeExecutor::initLibrary()
{
    // Once per connection attempt: a library still held from an earlier
    // attempt of this executor is not initialised twice.
    if (m_libraryHeld)
        return;
    VEXAUSBADAPTER_Init();
    m_libraryHeld = true;
}

void ISPBridgeExecutor::releaseLibrary()
{
    // The failure paths, disconnect and the destructor may follow one another; the flag lets only
    // the first of them reach VEXAUSBADAPTER_DeInit, so one initialisation is not undone twice.
    if (!m_libraryHeld)
        return;
    VEXAUSBADAPTER_DeInit();
    m_libraryHeld = false;
}

void ISPBridgeExecutor::initInterface()
{
    std::shared_ptr<VexaMCU> mcu = chip();
    if (!mcu)
        return;
    // The protocol is created first, as the lines below fetch it and give up without a report when
    // it is null.
    mcu->CreateProtocol(params.protocol, params.interfaceType);
    mcu->Qz_BL_SetPacketSize(params.protocol);
    FuntionProtocolAbstract* protocol = mcu->blProtocol.get();
    InterfaceAbstract* link = linkOf(mcu.get());
    if (!protocol || !link)
        return;

    // The adapter's serial string, up to its first zero byte.
    QByteArray serial = params.getValue(key(ParamKey::DevicePath), QByteArray());
    // indexOf gives -1 without a zero byte, and the serial then stays whole; for "AB12" followed
    // by two zeros it gives 4, and truncate keeps "AB12".
    const int zero = serial.indexOf('\0');
    if (zero >= 0)
        serial.truncate(zero);
    const QStringList names{QString::fromLatin1(serial)};
    const int timeoutMs = params.getValue(key(ParamKey::Timeout), 1000);

    switch (params.protocol) {
    case LinkType::UART:
        protocol->SetDownloadSize(params.getValue(key(ParamKey::DownloadSize), 240));
        protocol->SetUploadSize(params.getValue(key(ParamKey::UploadSize), 240));
        link->ConfigUART(names, uchar(params.getValue(key(ParamKey::IndexType), 0)),
                         quint16(params.getValue(key(ParamKey::Voltage), 0)),
                         uchar(params.getValue(key(ParamKey::DataBits), 0)),
                         uchar(params.getValue(key(ParamKey::StopBits), 0)),
                         uchar(params.getValue(key(ParamKey::Parity), 0)), 0,
                         params.getValue(key(ParamKey::BaudRate), 0));
        // The connection's time-out, not the link's own five seconds: the
        // configured value and the reads' wait both.
        if (timeoutMs > 0) {
            link->timeoutMs = timeoutMs;
            link->SetTimeOut(timeoutMs);
        }
        break;
    case LinkType::I2C: {
        protocol->SetDownloadSize(params.getValue(key(ParamKey::DownloadSize), 16));
        protocol->SetUploadSize(params.getValue(key(ParamKey::UploadSize), 16));
        QVariantMap config;
        config.insert(key(ParamKey::Voltage), params.getValue(key(ParamKey::Voltage), 0));
        config.insert(key(ParamKey::Clock), params.getValue(key(ParamKey::Clock), 0));
        config.insert(key(ParamKey::SlaveAddress), params.getValue(key(ParamKey::SlaveAddress), 0));
        link->ConfigIIC(names, uchar(params.getValue(key(ParamKey::IndexType), 0)), config);
        break;
    }
    case LinkType::CAN:
        link->SetDeviceName(names);
        link->SetBaudRate(params.getValue(key(ParamKey::BaudRate), 0));
        // The cast gives null for a link of another class, and the supply request is then passed
        // over. A refused voltage is only logged and does not stop the connection.
        if (auto* can = dynamic_cast<QzUSBAdapter2CAN_Interface*>(link)) {
            // The target's supply follows the request; without one it stays at 3.3 V.
            if (params.contains(key(ParamKey::Voltage)) &&
                !can->SetVoltage(params.getValue(key(ParamKey::Voltage), 3)))
                qDebug() << "CAN: voltage code out of range, keeping" << can->voltageCode();
        }
        // 1 on the first open, since connect clears m_synchronised before calling initInterface; 0
        // once the boot loader has answered, so a link configured again uses the BaudRate set
        // above.
        link->useDefaultRate = m_synchronised ? 0 : 1;
        break;
    case LinkType::LIN:
        protocol->SetDownloadSize(params.getValue(key(ParamKey::DownloadSize), 240));
        protocol->SetUploadSize(params.getValue(key(ParamKey::UploadSize), 240));
        link->SetBaudRate(params.getValue(key(ParamKey::BaudRate), 0));
        link->SetDeviceName(names);
        link->useDefaultRate = m_synchronised ? 0 : 1;
        break;
    case LinkType::SPI:
        if (auto* spi = dynamic_cast<SPI_BLProtocol*>(protocol))
            spi->SetTimeOut(params.getValue(key(ParamKey::AdapterTimeOut), 1000));
        link->SetDeviceName(names);
        break;
    default:
        break;
    }
}

void ISPBridgeExecutor::connect(const CommunicationParams& p)
{
    setParams(p);
    m_synchronised = false;
    initLibrary();

    initInterface();
    std::shared_ptr<VexaMCU> mcu = chip();
    InterfaceAbstract* link = linkOf(mcu.get());
    if (!link || !link->Open()) {
        report(Task::Connect, Step::LinkOpen, false, key(Msg::ConnectFailed));
        releaseLibrary();
        return;
    }
    mcu->linkOpened = 1;

    if (mcu->Connect() != 0) {
        report(Task::Connect, Step::Sync, false, key(Msg::NoResponse));
        link->Close();
        mcu->linkOpened = 0;
        releaseLibrary();
        return;
    }
    // Set before identifyChip, which may reopen the link: initInterface would otherwise choose the
    // default speed again for CAN or LIN.
    m_synchronised = true;
    // ReadCommandList runs first, and when it fails the second call is skipped. A false result is
    // only reported; the connection continues.
    report(Task::Connect, Step::CommandList, mcu->ReadCommandList() && mcu->Qz_BL_NoEraseCommand() != 0, QString());

    const Identified identified = identifyChip(*mcu);
    // NotReopened ends the connection, so link and library are given up here. After another
    // identification failure this method just returns and leaves both for disconnect or the
    // destructor.
    if (identified == Identified::NotReopened) {
        // Fetched afresh, because identifyChip may have put another chip object in place of the
        // one mcu holds.
        if (std::shared_ptr<VexaMCU> now = ownChip()) {
            if (InterfaceAbstract* l = linkOf(now.get()))
                l->Close();
            now->linkOpened = 0;
        }
        releaseLibrary();
    }
    if (identified != Identified::Ok)
        return;

    mcu = ownChip();  // the family object, when the series has one
    if (!mcu)
        return;
    rereadChip(*mcu, Task::Connect, true, key(Msg::InitFlashOk), false);
}

void ISPBridgeExecutor::disconnect()
{
    std::shared_ptr<VexaMCU> mcu = chip();
    // Without an open link there is nothing to switch back or close: this reports failure, yet a
    // library still held is released.
    if (!mcu || !mcu->linkOpened) {
        report(Task::Disconnect, Step::Sync, false, QString());
        releaseLibrary();
        return;
    }
    InterfaceAbstract* link = linkOf(mcu.get());
    if (link && mcu->blProtocol) {
        // Leave the boot loader at the speed the next connection starts at.
        const int defaultRate = mcu->linkType == LinkType::CAN   ? kCanDefaultRate
                                : mcu->linkType == LinkType::LIN ? kLinDefaultRate
                                                                 : 0;
        // A CAN link at 500000 bit/s differs from 125000, so the boot loader is switched; at
        // 125000 nothing is sent. UART, I2C and SPI get 0 and skip this. The switch needs the
        // link, so it comes before Close, and its failure is only logged.
        if (defaultRate != 0 && link->bitRate != defaultRate) {
            link->bitRate = defaultRate;
            if (mcu->blProtocol->BL_SetBaudRate(defaultRate) != 0)
                qDebug() << "The boot loader did not return to" << defaultRate << "bit/s";
        }
        link->Close();
    }
    // Cleared so that the destructor does not close the link a second time.
    mcu->linkOpened = 0;
    m_synchronised = false;
    releaseLibrary();
    report(Task::Disconnect, Step::Sync, true, QString());
}
