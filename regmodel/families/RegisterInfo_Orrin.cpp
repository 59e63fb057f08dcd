/*
 * Translates the start and end fields of the DCRP and WP areas into addresses from one flash base
 * and tests ranges against them. updateProtectAreas has to run before the queries say anything
 * about the chip, since they read only the stored areas.
 */
#include "regmodel/families/RegisterInfo_Orrin.h"

#include "regmodel/families/AreaRules.h"

using namespace arearules;

// The bit range is part of each name and must match the description's spelling exactly, or that
// bound is never set.
RegisterInfo_Orrin::RegisterInfo_Orrin(RegisterInfo* inner, QObject* parent)
    : RegisterInfoOTP(inner, parent),
      m_dcrp0Start(QStringLiteral("DCRP0_SADDR[7:0]")),
      m_dcrp0End(QStringLiteral("DCRP0_EADDR[7:0]")),
      m_wp0Start(QStringLiteral("WP0_SADDR[7:0]")),
      m_wp0End(QStringLiteral("WP0_EADDR[7:0]")),
      m_dcrp1Start(QStringLiteral("DCRP1_SADDR[7:0]")),
      m_dcrp1End(QStringLiteral("DCRP1_EADDR[7:0]")),
      m_wp1Start(QStringLiteral("WP1_SADDR[7:0]")),
      m_wp1End(QStringLiteral("WP1_EADDR[7:0]")),
      m_dcrp0(emptyArea()),
      m_dcrp1(emptyArea()),
      m_wp0(emptyArea()),
      m_wp1(emptyArea())
{
}

RegisterInfo_Orrin::~RegisterInfo_Orrin() = default;

void RegisterInfo_Orrin::updateProtectAreas()
{
    const quint32 b = m_flashBase;
    const QMap<QString, ProtectArea> areas = protectAreas();
    // Start and end arrive as separate entries in key order, so each branch sets one bound alone.
    // A field missing from this decode leaves its earlier bound in place.
    for (const ProtectArea& area : areas) {
        const quint32 v = quint32(area.value);
        const QString& n = area.name;
        if (n == m_dcrp0Start)
            m_dcrp0.startAddress = startOf(b, v, m_dcrpUnit);
        else if (n == m_dcrp0End)
            m_dcrp0.endAddress = endOf(b, v, m_dcrpUnit);
        else if (n == m_dcrp1Start)
            m_dcrp1.startAddress = startOf(b, v, m_dcrpUnit);
        else if (n == m_dcrp1End)
            m_dcrp1.endAddress = endOf(b, v, m_dcrpUnit);
        else if (n == m_wp0Start)
            m_wp0.startAddress = startOf(b, v, m_wpUnit);
        else if (n == m_wp0End)
            m_wp0.endAddress = endOf(b, v, m_wpUnit);
        else if (n == m_wp1Start)
            m_wp1.startAddress = startOf(b, v, m_wpUnit);
        else if (n == m_wp1End)
            m_wp1.endAddress = endOf(b, v, m_wpUnit);
    }
}

int RegisterInfo_Orrin::isOutsideDcrpAreas(quint32 start, quint32 end, int) const
{
    return outsideOverlapping({&m_dcrp0, &m_dcrp1}, m_dcrpUnit, start, end);
}

int RegisterInfo_Orrin::isOutsideWpAreas(quint32 start, quint32 end) const
{
    // Here one area must hold the whole range, while the DCRP query reacts to any overlap; a range
    // half inside an area that counts gives 1 here but 0 there.
    return outsideContaining({&m_wp0, &m_wp1}, m_wpUnit, start, end);
}
