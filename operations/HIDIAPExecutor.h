#pragma once
// The executor for chips whose in-application loader is a HID device
// (LinkType HIDIap over the chip's own USB port). It writes and erases with
// the loader's range commands, never erases the whole chip, and keeps
// uploads out of the loader's own flash, whose boundary the loader reports.
#include "operations/CommunicationExecutor.h"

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

private:
    // True when the chunk sizes in force fit the device's reports with room
    // for at least one data byte each.
    bool chunkSizesUsable() const;
};
