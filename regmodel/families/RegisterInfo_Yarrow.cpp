/*
 * Decodes four named fields into the bounds of two write-protection areas and tests ranges against
 * them. updateProtectAreas has to run before isOutsideWpAreas can reflect the chip, since the
 * query reads only the stored bounds.
 */
#include "regmodel/families/RegisterInfo_Yarrow.h"

#include "regmodel/families/AreaRules.h"

using namespace arearules;

RegisterInfo_Yarrow::RegisterInfo_Yarrow(RegisterInfo* inner, QObject* parent)
    : RegisterInfoOTP(inner, parent),
      m_wp0Start(QStringLiteral("WP0_SADDR[6:0]")),
      m_wp0End(QStringLiteral("WP0_EADDR[6:0]")),
      m_wp1Start(QStringLiteral("WP1_SADDR[6:0]")),
      m_wp1End(QStringLiteral("WP1_EADDR[6:0]")),
      m_wp0(emptyArea()),
      m_wp1(emptyArea())
{
}

RegisterInfo_Yarrow::~RegisterInfo_Yarrow() = default;

void RegisterInfo_Yarrow::updateProtectAreas()
{
    // Start and end arrive as separate fields and each sets one bound; a bound whose field is
    // missing keeps its earlier value.
    const QMap<QString, ProtectArea> areas = protectAreas();
    for (const ProtectArea& area : areas) {
        const quint32 v = quint32(area.value);
        const QString& n = area.name;
        if (n == m_wp0Start)
            m_wp0.startAddress = startOf(m_flashBase, v, m_wpUnit);
        else if (n == m_wp0End)
            m_wp0.endAddress = endOf(m_flashBase, v, m_wpUnit);
        else if (n == m_wp1Start)
            m_wp1.startAddress = startOf(m_flashBase, v, m_wpUnit);
        else if (n == m_wp1End)
            m_wp1.endAddress = endOf(m_flashBase, v, m_wpUnit);
    }
}

int RegisterInfo_Yarrow::isOutsideWpAreas(quint32 start, quint32 end) const
{
    // The areas go in by pointer, so the test sees the current members.
    return outsideContaining({&m_wp0, &m_wp1}, m_wpUnit, start, end);
}
