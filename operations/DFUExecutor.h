#pragma once
// Executors for chips on their own USB port in DFU mode. DFUExecutor
// identifies the chip by the ID in its string descriptor and then works like
// the serial executor through the chip database's layout; DFUIAPExecutor
// ("DFU IAP Ex") takes the flash layout from the device's memory descriptors
// and writes into the memory the request names.
#include "operations/CommunicationExecutor.h"

#include <functional>

class DFU_BLProtocol;

class DFUExecutor : public CommunicationExecutor {
    Q_OBJECT
public:
    explicit DFUExecutor(QObject* parent = nullptr) : CommunicationExecutor(parent) {}

    void initInterface() override;

public slots:
    void connect(const CommunicationParams& p) override;
    void removeProtection() override;
    // The base operations, ending the device's block stream once they are done.
    void download(const CommunicationParams& p) override;
    void erase(const CommunicationParams& p) override;
    void upload(const CommunicationParams& p) override;

protected:
    // Option bytes that could not be read where no memory of the device
    // holds them say nothing of read protection: the connect fails naming
    // the address instead.
    QString readProtectionRefusal(VexaMCU& mcu, int* step) override;
    // Opens the link, takes the device's transfer size for the chip's
    // transfers and reports whether the boot loader lists an erase command
    // (step 15); false after the failure report.
    bool openAndCheck(const CommunicationParams& p);
    static DFU_BLProtocol* dfuOf(VexaMCU* mcu);
    static void endStream(VexaMCU* mcu);
    // The operation between a fresh cause and the end of its block stream.
    void runAndEndStream(const std::function<void()>& operation);
};

class DFUIAPExecutor : public DFUExecutor {
    Q_OBJECT
public:
    explicit DFUIAPExecutor(QObject* parent = nullptr) : DFUExecutor(parent) {}

public slots:
    void connect(const CommunicationParams& p) override;
    void download(const CommunicationParams& p) override;
    // A full erase erases the writable pages of the memory the request
    // names; the other erases as the base does them, in that memory.
    void erase(const CommunicationParams& p) override;
    // The base upload, from the memory the request names (its selected
    // pages, or the whole memory).
    void upload(const CommunicationParams& p) override;

private:
    // The memory the request names ("FlashType") for what follows, when the
    // chip is connected and the request names one.
    void useRequestedMemory(const CommunicationParams& p);
    void downloadImage(VexaMCU* m, const CommunicationParams& p);
    // Gives the chip its own copy of the named memory's map and selects that
    // memory for what follows; false when the device has no such memory.
    static bool useNamedMemory(VexaMCU* m, const QString& memory);
    // Erases the writable pages of the chip's map; the cause when it did not.
    static bool eraseWritablePages(VexaMCU* m, QString* cause);
};
