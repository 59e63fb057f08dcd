#pragma once
// Executors for chips on their own USB port in DFU mode. DFUExecutor
// identifies the chip by the ID in its string descriptor and then works like
// the serial executor through the chip database's layout; DFUIAPExecutor
// ("DFU IAP Ex") takes the flash layout from the device's memory descriptors
// and writes into the memory the request names.
#include "operations/CommunicationExecutor.h"

class DFUExecutor : public CommunicationExecutor {
    Q_OBJECT
public:
    explicit DFUExecutor(QObject* parent = nullptr) : CommunicationExecutor(parent) {}

    void initInterface() override;

public slots:
    void connect(const CommunicationParams& p) override;
    void removeProtection() override;

protected:
    // Opens the link and reports whether the boot loader lists an erase
    // command (step 15); false after the failure report.
    bool openAndCheck(const CommunicationParams& p);
};

class DFUIAPExecutor : public DFUExecutor {
    Q_OBJECT
public:
    explicit DFUIAPExecutor(QObject* parent = nullptr) : DFUExecutor(parent) {}

public slots:
    void connect(const CommunicationParams& p) override;
    void download(const CommunicationParams& p) override;
};
