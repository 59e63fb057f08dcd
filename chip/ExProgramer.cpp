/*
 * Gathers the settings that callers hand over piece by piece and does one calculation on them, the
 * sector number of an address in the two OSPI windows. The setters overwrite shared public fields,
 * so the last call counts, except that a pin record stays until it is deleted.
 */
#include "chip/ExProgramer.h"

ExProgramer::ExProgramer(QObject* parent) : QObject(parent) {}

int ExProgramer::AddPin(const OspiPinConfig& pin)
{
    if (pins.contains(pin.function))
        return 0;
    pins.insert(pin.function, pin);
    return 1;
}

void ExProgramer::DeletePin(uint8_t pinFunction)
{
    pins.remove(pinFunction);
}

void ExProgramer::SetDownloadData(const uint8_t* data, int length, uint32_t address)
{
    downloadData.clear();
    downloadLength = 0;
    if (data && length > 0) {
        downloadData = QByteArray(reinterpret_cast<const char*>(data), length);
        downloadLength = length;
    }
    // The address is taken even when no data was kept.
    downloadAddress = address;
}

void ExProgramer::SetConfig(const QStringList& items)
{
    if (items.size() < 2)
        return;
    busType = static_cast<uint8_t>(items.at(0).toInt());
    divider = static_cast<uint8_t>(items.at(1).toInt());
    // The OSPI index is taken only when the list carries it.
    if (items.size() > 2)
        ospiIndex = static_cast<uint8_t>(items.at(2).toInt());
}

void ExProgramer::SetUpload(const QString& path, uint32_t start, uint32_t end)
{
    uploadPath = path;
    uploadStart = start;
    uploadEnd = end;
}

int ExProgramer::SectorIndexOf(uint32_t address, uint32_t* index)
{
    if (address >= kOspi0Base && address <= kOspi0End)
        windowBase = kOspi0Base;
    else if (address >= kOspi1Base && address <= kOspi1End)
        windowBase = kOspi1Base;
    else
        return 0;
    // Example: 0x90003000 is 0x3000 into the first window, so sector 3. windowBase keeps the
    // window found here.
    if (index)
        *index = (address - windowBase) / kSectorSize;
    return 1;
}
