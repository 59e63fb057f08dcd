#pragma once
// Performs one step of one port's batch run in the port's own thread: opening
// the port and the reset into the boot loader, the handshake, identification,
// the image, erase, program, verify, protection and jump on the serial boot
// loader, or the Xmodem fast path. Every step ends in exactly one resultReady.
#include "ui/batch/PortParam.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <cstdint>
#include <memory>
#include <vector>

class VexaMCU;

// Everything a run takes from the page at launch.
struct SkylarkLaunch {
    QString portName;            // device name or path
    bool xmodem = false;
    bool dapLinkMode = false;
    bool secureBoot = false;
    bool skipErase = false;      // the flash is not erased first: every byte is written
    int baudRate = 57600;
    int dataBits = 8;
    int parity = 2;
    double stopBits = 1.0;
    int bootOption = 0;          // DTR/RTS reset into the boot loader (serial path)
    QString filePath;
    uint32_t startAddress = 0;
    QString loaderPath;
    uint32_t lengthLimit = 0;    // Xmodem: bytes to send, 0 for the whole image
    int xmodemBaud = 921600;
    QByteArray partNumber;       // the page's part-number choice, Latin-1; may be empty
};

class SkylarkWorker : public QObject {
    Q_OBJECT
public:
    static constexpr int kLinkTimeoutMs = 2000;
    static constexpr int kTransferSize = 240;
    static constexpr uint32_t kLoaderAddress = 0x20002000u;
    static constexpr int kXmodemFrame = 2048;

    explicit SkylarkWorker(const QString& portName, QObject* parent = nullptr);
    ~SkylarkWorker() override;

    void setLaunch(const SkylarkLaunch& launch) { m_launch = launch; }
    // The run this worker serves: records of any other run are ignored, so a
    // worker left over from an abandoned run never acts on a new one.
    void bindRecord(const PortParamPtr& record) { m_bound = record; }
    const SkylarkLaunch& launch() const { return m_launch; }
    QString portName() const { return m_portName; }

    // Builds the chip's protocol and stores the link settings of the run.
    static void configureLink(VexaMCU& mcu, const SkylarkLaunch& launch);

public slots:
    void doWork(PortParamPtr record);

signals:
    void resultReady(PortParamPtr record);
    void UpdateProgressUI(QString portName);

private:
    bool perform(PortParam& record, VexaMCU& mcu);
    bool handshake(PortParam& record, VexaMCU& mcu);
    bool identify(PortParam& record);
    bool imageFile(PortParam& record, VexaMCU& mcu);
    bool xmodemFiles(PortParam& record, VexaMCU& mcu);
    bool writeLoader(PortParam& record, VexaMCU& mcu);
    bool digest(PortParam& record, VexaMCU& mcu);
    // Reads the image file whole: raw bytes, or the decoded Intel HEX image
    // (written at the page's address like any other image).
    bool readImage(PortParam& record, std::vector<uint8_t>* image);
    // Refuses an image that runs past the end of the chip's flash.
    bool fitsFlash(PortParam& record, const VexaMCU& mcu, uint32_t length);

    SkylarkLaunch m_launch;
    QString m_portName;
    std::weak_ptr<PortParam> m_bound;
    bool m_linkPrepared = false;
    // Serial-boot-loader path: the image and the bytes actually written.
    std::vector<uint8_t> m_image;
    uint32_t m_address = 0;  // the page's address, or a HEX file's own
    uint32_t m_length = 0;
    uint32_t m_effectiveLength = 0;
    // Xmodem fast path.
    std::vector<uint8_t> m_loader;
    std::vector<uint8_t> m_xmodemImage;
    uint32_t m_sendLength = 0;
};
