#pragma once
// The executor for chips on a serial port: the UART boot loader, its OSPI
// variant and the I2C boot loader behind a serial-to-I2C bridge.
#include "operations/CommunicationExecutor.h"

#include <QStringList>

class COMInterface;
class InterfaceAbstract;
class COM2IIC_Interface;

class COMExecutor : public CommunicationExecutor {
    Q_OBJECT
public:
    explicit COMExecutor(QObject* parent = nullptr) : CommunicationExecutor(parent) {}

    void initInterface() override;

    // Boot options 0 to 12: how DTR and RTS reset the chip into its boot
    // loader. The names are the ones the serial link page lists.
    static constexpr int kBootOptionCount = 13;
    static QStringList bootOptionNames();
    // Plays the sequence of a boot option on an open port; 0 and values
    // outside 1 to 12 drive no line.
    static void applyBootOption(COMInterface* port, int option);
    // Why a serial port did not open, for the line under the connect failure
    // ("no such port", "permission denied", "the port is in use ..."); empty
    // for a link that is not a serial port or when nothing is known.
    static QString openFailureCause(InterfaceAbstract* link);
    static void applyBootOption(COM2IIC_Interface* bridge, int option);
    // The reply buffer of the extend-configuration exchange.
    static constexpr int kMaxReplyLength = 1024;

public slots:
    void connect(const CommunicationParams& p) override;
    // The extend-configuration exchange; nonzero when the reply matched.
    int extendConfiguration(const CommunicationParams& p);
};
