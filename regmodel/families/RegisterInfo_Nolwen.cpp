/*
 * Builds address areas for main flash and data flash from the decoded fields and tests ranges
 * against them. One unit serves all of them, but the data-flash blocks count from their own base.
 * updateProtectAreas overwrites the main-flash bounds in place and rebuilds the data-flash list;
 * the queries then read the result without changing it.
 */
#include "regmodel/families/RegisterInfo_Nolwen.h"

#include "regmodel/families/AreaRules.h"

using namespace arearules;

RegisterInfo_Nolwen::RegisterInfo_Nolwen(RegisterInfo* inner, QObject* parent)
    : RegisterInfoOTP(inner, parent),
      m_dcrp0Start(QStringLiteral("DCRP0_SADDR[5:0]")),
      m_dcrp0End(QStringLiteral("DCRP0_EADDR[5:0]")),
      m_wp0Start(QStringLiteral("WP0_SADDR[5:0]")),
      m_wp0End(QStringLiteral("WP0_EADDR[5:0]")),
      m_dcrp1Start(QStringLiteral("DCRP1_SADDR[5:0]")),
      m_dcrp1End(QStringLiteral("DCRP1_EADDR[5:0]")),
      m_wp1Start(QStringLiteral("WP1_SADDR[5:0]")),
      m_wp1End(QStringLiteral("WP1_EADDR[5:0]")),
      m_dataFlashWpName(QStringLiteral("WP_DF[3:0]")),
      m_securePages(QStringLiteral("SCR_PAGE_CNT[6:0]")),
      m_dcrp0(emptyArea()),
      m_dcrp1(emptyArea()),
      m_wp0(emptyArea()),
      m_wp1(emptyArea()),
      m_secure(emptyArea())
{
}

RegisterInfo_Nolwen::~RegisterInfo_Nolwen() = default;

void RegisterInfo_Nolwen::updateProtectAreas()
{
    // Blocks are appended below, so without this a second decode would keep old blocks and add
    // duplicates. It also means a decode without the data-flash field leaves the list empty,
    // whereas the other areas keep their bounds.
    m_dataFlashWp.clear();
    const quint32 b = m_flashBase, u = m_unit;
    const QMap<QString, ProtectArea> areas = protectAreas();
    for (const ProtectArea& area : areas) {
        const quint32 v = quint32(area.value);
        const QString& n = area.name;
        if (n == m_dcrp0Start)
            m_dcrp0.startAddress = startOf(b, v, u);
        else if (n == m_dcrp0End)
            m_dcrp0.endAddress = endOf(b, v, u);
        else if (n == m_dcrp1Start)
            m_dcrp1.startAddress = startOf(b, v, u);
        else if (n == m_dcrp1End)
            m_dcrp1.endAddress = endOf(b, v, u);
        else if (n == m_wp0Start)
            m_wp0.startAddress = startOf(b, v, u);
        else if (n == m_wp0End)
            m_wp0.endAddress = endOf(b, v, u);
        else if (n == m_wp1Start)
            m_wp1.startAddress = startOf(b, v, u);
        else if (n == m_wp1End)
            m_wp1.endAddress = endOf(b, v, u);
        else if (n == m_securePages) {
            m_secure.startAddress = b;
            // A count of 3 ends at 0x08000000 + 3 * 512 - 1 = 0x080005FF; a count of 0 ends one
            // below the start.
            m_secure.endAddress = b + v * u - 1u;
        } else if (n == m_dataFlashWpName) {
            // Bit k guards the k-th 512-byte block of the data flash.
            const quint32 bits = v & 0xFFu;
            // A value of 5 has bits 0 and 2 set and yields two blocks, the second running from
            // 0x08800400 to 0x088005FF. Clear bits add nothing, so the list holds protected blocks
            // only.
            for (quint32 k = 0; k < 8; ++k) {
                if (!(bits & (1u << k)))
                    continue;
                ProtectArea block = emptyArea();
                block.name = n;
                block.startAddress = startOf(m_dataFlashBase, k, u);
                block.endAddress = endOf(m_dataFlashBase, k, u);
                m_dataFlashWp.append(block);
            }
        }
    }
}

int RegisterInfo_Nolwen::isOutsideDcrpAreas(quint32 start, quint32 end, int) const
{
    return outsideOverlapping({&m_dcrp0, &m_dcrp1}, m_unit, start, end);
}

int RegisterInfo_Nolwen::isOutsideWpAreas(quint32 start, quint32 end) const
{
    return outsideContaining({&m_wp0, &m_wp1}, m_unit, start, end);
}

int RegisterInfo_Nolwen::isOutsideSecureArea(quint32 start, quint32 end) const
{
    // The counts test comes first, so an area that does not count never holds a range. A range
    // that is only partly inside gives 1.
    return counts(m_secure, m_unit) && contains(m_secure, start, end) ? 0 : 1;
}

int RegisterInfo_Nolwen::isOutsideDataFlashWpAreas(quint32 start, quint32 end) const
{
    // Blocks are tested singly and not merged: with bits 0 and 1 set, the range 0x08800100 to
    // 0x088002FF spans both blocks and gives 1. No counts test is needed, as each listed block is
    // one full unit.
    for (const ProtectArea& a : m_dataFlashWp)
        if (contains(a, start, end))
            return 0;
    return 1;
}
