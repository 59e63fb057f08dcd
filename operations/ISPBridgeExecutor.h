#pragma once
// The executor for chips reached through the maker's USB adapter (interface
// kind 2), over its UART, I2C, SPI, CAN or LIN channel. It configures the
// adapter link from the request, holds the adapter library initialised for
// the life of the connection, and puts a CAN or LIN boot loader back to its
// default speed when it disconnects.
#include "operations/CommunicationExecutor.h"

class ISPBridgeExecutor : public CommunicationExecutor {
    Q_OBJECT
public:
    explicit ISPBridgeExecutor(QObject* parent = nullptr) : CommunicationExecutor(parent) {}
    // Releases the adapter library when a connection is still held.
    ~ISPBridgeExecutor() override;

    void initInterface() override;

    // True while this executor holds the adapter library initialised.
    bool adapterLibraryHeld() const { return m_libraryHeld; }

public slots:
    void connect(const CommunicationParams& p) override;
    void disconnect() override;

private:
    void initLibrary();
    void releaseLibrary();

    std::atomic<bool> m_libraryHeld{false};
    // The boot loader answered once in this connection: it may already run at
    // the requested speed, so a reopened CAN or LIN link must not fall back to
    // the default one.
    bool m_synchronised = false;
};
