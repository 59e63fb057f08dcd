#pragma once
// Parameters of one external OSPI flash job: the image and where it goes, the
// upload range and file, the controller settings and the pin records. The
// external-flash sub-tab fills it; the chip's external-flash operations read it.
#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <cstdint>

// One OSPI pin assignment, sent to the boot loader as these five bytes in order.
struct OspiPinConfig {
    uint8_t function = 0;   // 0 clock, 1 chip select, 2..9 data 0..7, 10 data strobe
    uint8_t port = 0;       // 0 port A .. 7 port H
    uint8_t pin = 0;        // 0..15
    uint8_t alternate = 0;  // alternate-function number 0..15
    uint8_t speed = 0;      // speed code 0..3
};
static_assert(sizeof(OspiPinConfig) == 5, "pin records travel as five bytes");

class ExProgramer : public QObject {
    Q_OBJECT
public:
    static constexpr uint32_t kOspi0Base = 0x90000000u;
    static constexpr uint32_t kOspi0End = 0x9FFFFFFFu;
    static constexpr uint32_t kOspi1Base = 0x70000000u;
    static constexpr uint32_t kOspi1End = 0x7FFFFFFFu;
    static constexpr uint32_t kSectorSize = 4096u;

    explicit ExProgramer(QObject* parent = nullptr);

    // 0 when a record for that pin function is already there (the first one stays).
    int AddPin(const OspiPinConfig& pin);
    void DeletePin(uint8_t pinFunction);
    // Keeps a copy of the image; a null pointer or a negative length keeps nothing.
    void SetDownloadData(const uint8_t* data, int length, uint32_t address);
    // Items: bus type, clock divider, OSPI index (decimal). Fewer than two items change nothing.
    void SetConfig(const QStringList& items);
    void SetUpload(const QString& path, uint32_t start, uint32_t end);
    // 4 KB sector of address within its OSPI window. 0 (index untouched) when the
    // address lies in neither window, so callers never get a wrapped count.
    int SectorIndexOf(uint32_t address, uint32_t* index);

    QByteArray downloadData;
    int downloadLength = 0;
    uint32_t windowBase = kOspi0Base;
    uint32_t downloadAddress = kOspi0Base;
    QString uploadPath;
    uint32_t uploadStart = kOspi0Base;
    uint32_t uploadEnd = kOspi0End;
    uint8_t busType = 0;
    uint8_t divider = 0;
    uint8_t ospiIndex = 0;
    int useDefaultPins = 0;
    QMap<uint8_t, OspiPinConfig> pins;
};
