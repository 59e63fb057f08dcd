#pragma once
// A chip's flash as numbered pages, read from a flash-layout file chosen by
// series code or part number (variant picked by flash and RRAM size and, for
// some series, by option-byte bits). Transfers find pages by address here and
// protection sets the pages' writable and readable flags.
#include "regmodel/McuParams.h"
#include "regmodel/RegisterTypes.h"

#include <QList>
#include <QMap>
#include <QString>
#include <cstdint>

namespace tinyxml2 { class XMLElement; }

struct FlashPage {
    uint32_t start = 0;
    uint32_t end = 0;
    uint32_t size = 0;
    int bank = 0;
    int writable = 1;
    int readable = 1;
    QString type;
};

struct FlashRegion {
    int startIndex = 0;
    int endIndex = 0;
    uint32_t startAddress = 0;
    uint32_t endAddress = 0;
    int pageSize = 0;
    int bank = 0;
    QString type;
};

struct ArchCondition {
    QString name;
    uint32_t baseAddress = 0;
    int byteOffset = 0;
    int bitOffset = 0;
    int bitWidth = 0;
    uint8_t value = 0;
};

class FlashPageMap {
public:
    // Page indexes travel as 16 bits; a layout may not number pages beyond that.
    static constexpr int kMaxPageIndex = 0xFFFF;

    explicit FlashPageMap(const McuParams& params = McuParams());

    int SetParams(const McuParams& params);
    // 1 when a variant of the chip's layout file matched and its pages are built.
    int LoadFlashXml(McuParams params, OPBMap optionBytes);
    // Reads one variant; false when its layout cannot be used.
    bool ParseLayout(const tinyxml2::XMLElement* variant, const OPBMap& optionBytes);
    void AddCondition(const ArchCondition& condition);
    bool PageOfAddress(uint32_t address, uint16_t* index) const;
    bool LastPageOfRange(uint32_t address, uint32_t length, uint16_t* index) const;
    // false (and no pages) when the region does not fit the address space or
    // the 16-bit page numbering.
    bool ExpandRegion(const FlashRegion& region);

    // File name (without folder) of the layout for these parameters; empty when
    // the part number cannot name a file.
    static QString LayoutFileName(const McuParams& params);
    // Last error text of LoadFlashXml, for the log and the tests.
    QString lastError() const { return m_lastError; }

    int size = 0;
    uint32_t base = 0x08000000u;
    int pageCount = 0;
    QMap<int, FlashPage> pages;
    QMap<QString, ArchCondition> conditions;
    McuParams params;
    QMap<int, FlashRegion> regions;
    QList<FlashRegion> regionList;

private:
    bool expandInto(const FlashRegion& region);
    // What is wrong with the regions just read; empty when they can be used.
    QString checkRegions() const;
    // Which memory of the chip (main flash, data flash, CNVM) its pages do
    // not cover; empty when every one the chip has is covered.
    QString uncoveredMemory(const McuParams& p) const;
    QString m_lastError;
};
