#include "regmodel/families/RegisterInfo_Mavis.h"

namespace {

ProtectArea emptyArea()
{
    ProtectArea a;
    a.startAddress = 0;
    a.endAddress = 0;
    return a;
}

// Covers at least one whole unit: an end field below its start field, or
// fields that never arrived, protect nothing.
bool counts(const ProtectArea& a, quint32 unit)
{
    return a.endAddress >= quint32(a.startAddress + unit - 1u);
}

bool overlaps(const ProtectArea& a, quint32 start, quint32 end)
{
    return end >= a.startAddress && start <= a.endAddress;
}

bool contains(const ProtectArea& a, quint32 start, quint32 end)
{
    return start >= a.startAddress && end <= a.endAddress;
}

} // namespace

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

QStringList RegisterInfo_Mavis::fieldNames() const
{
    return {m_dcrp0Start, m_dcrp0End, m_wp0Start, m_wp0End, m_dcrp1Start,
            m_dcrp1End, m_wp1Start, m_wp1End, m_securePages};
}

void RegisterInfo_Mavis::updateProtectAreas()
{
    // Unsigned 32-bit and wrapping, as the option bytes give it; an area
    // whose field is missing this time keeps its bound.
    const auto startOf = [this](quint32 v, quint32 unit) { return m_flashBase + v * unit; };
    const auto endOf = [this](quint32 v, quint32 unit) { return m_flashBase + (v + 1u) * unit - 1u; };
    const QMap<QString, ProtectArea> areas = protectAreas();
    for (const ProtectArea& area : areas) {
        const quint32 v = quint32(area.value);
        const QString& n = area.name;
        if (n == m_dcrp0Start)
            m_dcrp0.startAddress = startOf(v, m_dcrpUnit);
        else if (n == m_dcrp0End)
            m_dcrp0.endAddress = endOf(v, m_dcrpUnit);
        else if (n == m_dcrp1Start)
            m_dcrp1.startAddress = startOf(v, m_dcrpUnit);
        else if (n == m_dcrp1End)
            m_dcrp1.endAddress = endOf(v, m_dcrpUnit);
        else if (n == m_wp0Start)
            m_wp0.startAddress = startOf(v, m_wpUnit);
        else if (n == m_wp0End)
            m_wp0.endAddress = endOf(v, m_wpUnit);
        else if (n == m_wp1Start)
            m_wp1.startAddress = startOf(v, m_wpUnit);
        else if (n == m_wp1End)
            m_wp1.endAddress = endOf(v, m_wpUnit);
        else if (n == m_securePages) {
            m_secure.startAddress = m_flashBase;
            m_secure.endAddress = m_flashBase + v * m_wpUnit - 1u;
        }
    }
}

int RegisterInfo_Mavis::isOutsideDcrpAreas(quint32 start, quint32 end, int) const
{
    for (const ProtectArea* a : {&m_dcrp0, &m_dcrp1})
        if (counts(*a, m_dcrpUnit) && overlaps(*a, start, end))
            return 0;
    return 1;
}

int RegisterInfo_Mavis::isOutsideWpAreas(quint32 start, quint32 end) const
{
    for (const ProtectArea* a : {&m_wp0, &m_wp1})
        if (counts(*a, m_wpUnit) && contains(*a, start, end))
            return 0;
    return 1;
}

int RegisterInfo_Mavis::isOutsideSecureArea(quint32 start, quint32 end) const
{
    // A page count of 0 leaves the end one below the start: empty.
    if (m_secure.endAddress <= m_secure.startAddress)
        return 1;
    return overlaps(m_secure, start, end) ? 0 : 1;
}
