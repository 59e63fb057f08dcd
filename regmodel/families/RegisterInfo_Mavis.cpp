/*
 * Converts the decoded start, end and page-count fields into address areas and tests ranges
 * against them. updateProtectAreas fills the areas, and the three queries only read them, so they
 * answer for the last decode. DCRP bounds and WP bounds use different units, and each query passes
 * on the unit its areas were built with.
 */
#include "regmodel/families/RegisterInfo_Mavis.h"

#include "regmodel/families/AreaRules.h"

using namespace arearules;

RegisterInfo_Mavis::RegisterInfo_Mavis(RegisterInfo* inner, QObject* parent)
    : RegisterInfoOTP(inner, parent),
      m_dcrp0Start(QStringLiteral("DCRP0_SADDR[6:0]")),
      m_dcrp0End(QStringLiteral("DCRP0_EADDR[6:0]")),
      m_wp0Start(QStringLiteral("WP0_SADDR[5:0]")),
      m_wp0End(QStringLiteral("WP0_EADDR[5:0]")),
      m_dcrp1Start(QStringLiteral("DCRP1_SADDR[6:0]")),
      m_dcrp1End(QStringLiteral("DCRP1_EADDR[6:0]")),
      m_wp1Start(QStringLiteral("WP1_SADDR[5:0]")),
      m_wp1End(QStringLiteral("WP1_EADDR[5:0]")),
      m_securePages(QStringLiteral("SCR_PAGE_CNT[6:0]")),
      m_dcrp0(emptyArea()),
      m_dcrp1(emptyArea()),
      m_wp0(emptyArea()),
      m_wp1(emptyArea()),
      m_secure(emptyArea())
{
}

RegisterInfo_Mavis::~RegisterInfo_Mavis() = default;

// Gives out the very strings updateProtectAreas compares with, bit ranges included, so a caller
// sees exactly the names that are matched. Callers tell the entries apart by position.
QStringList RegisterInfo_Mavis::fieldNames() const
{
    return {m_dcrp0Start, m_dcrp0End, m_wp0Start, m_wp0End, m_dcrp1Start,
            m_dcrp1End, m_wp1Start, m_wp1End, m_securePages};
}

void RegisterInfo_Mavis::updateProtectAreas()
{
    // An area whose field is missing this time keeps its bound.
    const quint32 b = m_flashBase;
    const QMap<QString, ProtectArea> areas = protectAreas();
    // The map runs in key order, not in start and end pairs, so an end may come before its start;
    // each branch therefore sets its bound without reading the other.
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
        else if (n == m_securePages) {
            m_secure.startAddress = b;
            // The count is in WP units, not DCRP units: 2 pages end at 0x08000000 + 2 * 1024 - 1 =
            // 0x080007FF.
            m_secure.endAddress = b + v * m_wpUnit - 1u;
        }
    }
}

int RegisterInfo_Mavis::isOutsideDcrpAreas(quint32 start, quint32 end, int) const
{
    return outsideOverlapping({&m_dcrp0, &m_dcrp1}, m_dcrpUnit, start, end);
}

int RegisterInfo_Mavis::isOutsideWpAreas(quint32 start, quint32 end) const
{
    return outsideContaining({&m_wp0, &m_wp1}, m_wpUnit, start, end);
}

int RegisterInfo_Mavis::isOutsideSecureArea(quint32 start, quint32 end) const
{
    // A page count of 0 leaves the end one below the start: empty.
    if (m_secure.endAddress <= m_secure.startAddress)
        return 1;
    // Partial overlap is enough here, unlike the WP test: with 2 pages, the range 0x08000700 to
    // 0x08000900 gives 0 although it runs past the area.
    return overlaps(m_secure, start, end) ? 0 : 1;
}
