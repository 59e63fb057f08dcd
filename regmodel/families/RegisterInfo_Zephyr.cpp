/*
 * Records a fixed set of named fields while the description is parsed, then turns their values
 * into areas and flags that the queries read. Names must be set before parsing, because
 * onBitFieldParsed stores only fields on the tracked list, and updateProtectAreas picks the member
 * to set by the same names. The queries work on the stored addresses alone and return 1 or 0.
 */
#include "regmodel/families/RegisterInfo_Zephyr.h"

RegisterInfo_Zephyr::RegisterInfo_Zephyr(McuParams params, QObject* parent) : RegisterInfo(parent)
{
    copyMcuParamsFrom(params);
    m_smallUnit = 0x1000;
    m_largeUnit = 0x8000;
    m_flashBase = 0x08000000u;
    // The order is fixed: trackNames hands out the names by position.
    trackNames({QStringLiteral("DCRP_AREA_START[10:0]"), QStringLiteral("DCRP_AREA_END[10:0]"),
                QStringLiteral("DCRPLK"), QStringLiteral("DCRP_AREA_START[7:0]"),
                QStringLiteral("DCRP_AREA_END[7:0]"), QStringLiteral("SCR_AREA_START[10:0]"),
                QStringLiteral("SCR_AREA_END[10:0]"), QStringLiteral("SCR_AREA_START[7:0]"),
                QStringLiteral("SCR_AREA_END[7:0]"), QStringLiteral("SPC_H"), QStringLiteral("SPC_L")});
}

RegisterInfo_Zephyr::~RegisterInfo_Zephyr() = default;

void RegisterInfo_Zephyr::trackNames(const QStringList& names)
{
    // A list of any other length is ignored whole, so the earlier names stay in force and at()
    // stays in range.
    if (names.size() != 11)
        return;
    m_dcrpStartName = names.at(0);
    m_dcrpEndName = names.at(1);
    m_dcrpLockName = names.at(2);
    m_dcrp32StartName = names.at(3);
    m_dcrp32EndName = names.at(4);
    m_scrStartName = names.at(5);
    m_scrEndName = names.at(6);
    m_scr32StartName = names.at(7);
    m_scr32EndName = names.at(8);
    m_spcHName = names.at(9);
    m_spcLName = names.at(10);
    m_trackedNames = names;
}

int RegisterInfo_Zephyr::onBitFieldParsed(BitFieldItem& field)
{
    // A 0 from addProtectArea ends the parse step with 0, before the name is looked at.
    if (addProtectArea(field) == 0)
        return 0;
    ProtectArea area;
    clearProtectArea(area);
    if (m_trackedNames.contains(field.name, Qt::CaseSensitive)) {
        area.name = field.name;
        // The key is built from register and field name together; the area itself carries only the
        // field name, which the decode compares.
        insertProtectArea(fieldKey(field.registerName, field.name), area);
    }
    return 1;
}

void RegisterInfo_Zephyr::updateProtectAreas()
{
    // 32-bit arithmetic with wrap-around, as the chip computes it.
    const auto startOf = [this](quint32 v, quint32 unit) { return quint32(v * unit + m_flashBase); };
    // The end is the last byte of unit v: v = 3 with 4 KB units gives 0x08003FFF.
    const auto endOf = [this](quint32 v, quint32 unit) { return quint32(m_flashBase + (v + 1u) * unit - 1u); };
    const QMap<QString, ProtectArea> areas = protectAreas();
    for (const ProtectArea& area : areas) {
        const quint32 v = quint32(area.value);
        const QString& n = area.name;
        if (n == m_dcrpStartName)
            m_dcrp.startAddress = startOf(v, m_smallUnit);
        else if (n == m_dcrpEndName)
            m_dcrp.endAddress = endOf(v, m_smallUnit);
        else if (n == m_dcrpLockName)
            m_dcrpLock = v != 0 ? 1 : 0;
        else if (n == m_dcrp32StartName)
            m_dcrp32.startAddress = startOf(v, m_largeUnit);
        else if (n == m_dcrp32EndName)
            m_dcrp32.endAddress = endOf(v, m_largeUnit);
        else if (n == m_scrStartName)
            m_scr.startAddress = startOf(v, m_smallUnit);
        else if (n == m_scrEndName)
            m_scr.endAddress = endOf(v, m_smallUnit);
        else if (n == m_scr32StartName)
            m_scr32.startAddress = startOf(v, m_largeUnit);
        else if (n == m_scr32EndName)
            m_scr32.endAddress = endOf(v, m_largeUnit);
        else if (n == m_spcHName)
            m_spcH = v != 0 ? 1 : 0;
        else if (n == m_spcLName)
            m_spcL = v != 0 ? 1 : 0;
    }
}

namespace {

// An area whose start and end fields are equal marks the whole flash.
int outsideArea(const ProtectArea& a, quint32 unit, quint32 start, quint32 end)
{
    // Fields 5 and 5 give 0x08005000 to 0x08005FFF, a difference of 0xFFF, so every range counts
    // as inside. This has to come before the overlap test, which would see just one unit.
    if (quint32(a.endAddress - a.startAddress) == unit - 1u)
        return 0;
    if (start <= a.endAddress && end >= a.startAddress)
        return 0;
    return 1;
}

} // namespace

int RegisterInfo_Zephyr::isOutsideDcrpArea(quint32 start, quint32 end) const
{
    return outsideArea(m_dcrp, m_smallUnit, start, end);
}

int RegisterInfo_Zephyr::isOutsideScrArea32K(quint32 start, quint32 end) const
{
    return outsideArea(m_scr32, m_largeUnit, start, end);
}

int RegisterInfo_Zephyr::isScrArea32KSet() const
{
    // Equal fields count as set unless the area begins at the flash base: fields 0 and 0 give 0, 3
    // and 3 give 1. A start field above the end field gives 0.
    const quint32 lastOfFirstUnit = quint32(m_scr32.startAddress + m_largeUnit - 1u);
    if (m_scr32.endAddress == lastOfFirstUnit)
        return m_scr32.startAddress != m_flashBase ? 1 : 0;
    return m_scr32.endAddress > lastOfFirstUnit ? 1 : 0;
}

int RegisterInfo_Zephyr::isScrArea32KLocked() const
{
    // The lock is the DCRP lock bit, which counts only while the 32 KB area is set.
    return isScrArea32KSet() == 1 && m_dcrpLock != 0 ? 1 : 0;
}

int RegisterInfo_Zephyr::isScrAreaSet() const
{
    // Equal fields pass here, even 0 and 0, unlike in isScrArea32KSet.
    return m_scr.endAddress >= quint32(m_scr.startAddress + m_smallUnit - 1u) ? 1 : 0;
}

int RegisterInfo_Zephyr::scrAreaBoundFits(int isStart, quint32 address) const
{
    // With the end at 0x08003FFF, a start of 0x08003000 fits exactly and 0x08004000 does not.
    if (isStart)
        return m_scr.endAddress >= quint32(address + m_smallUnit - 1u) ? 1 : 0;
    return address >= quint32(m_scr.startAddress + m_smallUnit - 1u) ? 1 : 0;
}

int RegisterInfo_Zephyr::scrArea32KBoundFits(int isStart, quint32 address) const
{
    // A bound of the 32 KB area is checked against the other bound of that
    // same area.
    if (isStart)
        return m_scr32.endAddress >= quint32(address + m_largeUnit - 1u) && address != 0 ? 1 : 0;
    // An end of 0x7FFF, the last byte of a unit at address 0, is refused, as a start of 0 is
    // above. The 4 KB check has no such exception.
    return address >= quint32(m_scr32.startAddress + m_largeUnit - 1u) && address != m_largeUnit - 1u ? 1 : 0;
}
