#pragma once
// The executor for chips whose in-application loader is a HID device
// (LinkType HIDIap over the chip's own USB port). It writes and erases with
// the loader's range commands, never erases the whole chip, and keeps
// uploads out of the loader's own flash, whose boundary the loader reports.
#include "operations/CommunicationExecutor.h"

#include <cstdint>

class HIDIAPExecutor : public CommunicationExecutor {
    Q_OBJECT
public:
    explicit HIDIAPExecutor(QObject* parent = nullptr) : CommunicationExecutor(parent) {}

    void initInterface() override;

public slots:
    void connect(const CommunicationParams& p) override;
    void download(const CommunicationParams& p) override;
    void erase(const CommunicationParams& p) override;
    void upload(const CommunicationParams& p) override;

protected:
    // The loader's own protection query; a query left unanswered is a chip
    // that does not answer (reported at the synchronisation step), never a
    // reason to offer removing protection, which erases the flash.
    QString readProtectionRefusal(VexaMCU& mcu, int* step) override;
    // The loader's boundary, which must start a flash page.
    bool completeChipResult(VexaMCU& mcu, CommunicationParams* result, QString* cause) override;

private:
    // The boundary the loader reports; false with the cause when it gives
    // none or one that does not start a flash page.
    static bool bootBoundary(VexaMCU& mcu, uint32_t* boundary, QString* cause);
    // False when a report came that answers no request (see
    // IAP_BLProtocol::SettleAnswers); the protocol's failure reason names it.
    static bool answersSettled(VexaMCU& mcu);
    // Ends a failed operation with the message and, on the next line, the
    // cause (the protocol's failure reason when none is given). When the
    // device has gone, the connection ends with it (link closed, chip no
    // longer connected) before the report.
    void failHid(VexaMCU* m, int task, int step, const char* message, QString cause = QString(),
                 const QString& stage = QStringLiteral("Failed"));
    // The download's end once the image is written and its answers settled:
    // verify (with its answers settled too), jump, success report.
    void finishDownload(VexaMCU* m, const uint8_t* data, uint32_t length, uint32_t address, bool verify, bool jump);
    // True when the chunk sizes in force fit the device's reports with room
    // for at least one data byte each.
    bool chunkSizesUsable() const;
};
