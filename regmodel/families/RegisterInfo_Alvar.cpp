/*
 * Turns the decoded page fields of WRP0 and WRP1 into two inclusive address ranges.
 * onBitFieldParsed stores a named placeholder for each tracked field, updateProtectAreas finds the
 * values again by that name, and isOutsideWrpAreas tests a range against the result.
 * updateProtectAreas has to run after a decode, or the query still answers from the earlier
 * values.
 */
#include "regmodel/families/RegisterInfo_Alvar.h"

RegisterInfo_Alvar::RegisterInfo_Alvar(McuParams params, QObject* parent) : RegisterInfo(parent)
{
    copyMcuParamsFrom(params);
    m_pageUnit = 0x1000;
    m_flashBase = 0x08000000u;
    trackWrpNames(QString());
}

RegisterInfo_Alvar::~RegisterInfo_Alvar() = default;

// Names from an earlier call with another suffix stay in m_trackedNames: their fields still get
// placeholders but no longer set an area.
void RegisterInfo_Alvar::trackWrpNames(const QString& suffix)
{
    m_wrp0StartName = QStringLiteral("WRP0_SPAGE") + suffix;
    m_wrp0EndName = QStringLiteral("WRP0_EPAGE") + suffix;
    m_wrp1StartName = QStringLiteral("WRP1_SPAGE") + suffix;
    m_wrp1EndName = QStringLiteral("WRP1_EPAGE") + suffix;
    m_trackedNames << m_wrp0StartName << m_wrp0EndName << m_wrp1StartName << m_wrp1EndName;
}

int RegisterInfo_Alvar::onBitFieldParsed(BitFieldItem& field)
{
    ProtectArea area;
    clearProtectArea(area);
    if (m_trackedNames.contains(field.name, Qt::CaseSensitive)) {
        area.name = field.name;
        insertProtectArea(fieldKey(field.registerName, field.name), area);
    }
    return 1;
}

void RegisterInfo_Alvar::updateProtectAreas()
{
    const QMap<QString, ProtectArea> areas = protectAreas();
    for (const ProtectArea& area : areas) {
        const quint32 v = quint32(area.value);
        // With 4 KB pages, start page 2 gives 0x08002000 and end page 3 gives 0x08003FFF, the last
        // byte of that page.
        if (area.name == m_wrp0StartName)
            m_wrp0.startAddress = v * m_pageUnit + m_flashBase;
        else if (area.name == m_wrp0EndName)
            m_wrp0.endAddress = m_flashBase + (v + 1u) * m_pageUnit - 1u;
        else if (area.name == m_wrp1StartName)
            m_wrp1.startAddress = v * m_pageUnit + m_flashBase;
        else if (area.name == m_wrp1EndName)
            m_wrp1.endAddress = m_flashBase + (v + 1u) * m_pageUnit - 1u;
    }
}

int RegisterInfo_Alvar::isOutsideWrpAreas(quint32 start, quint32 end) const
{
    // Unsigned 32-bit throughout, as the option bytes give it.
    const auto inside = [&](const ProtectArea& a) {
        // An area never filled in runs from 0 to 0 and fails this test, as 0 is below 0xFFF.
        const bool counts = a.endAddress >= quint32(a.startAddress + m_pageUnit - 1u);
        return counts && start >= a.startAddress && end <= a.endAddress;
    };
    if (inside(m_wrp0))
        return 0;
    if (inside(m_wrp1))
        return 0;
    return 1;
}
