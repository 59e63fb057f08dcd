/*
 * Turns decoded option-byte fields into address areas per bank and answers whether a range lies
 * outside them. updateProtectAreas settles the bank mode first, takes the bases and units from it,
 * then writes each start or end into its area. The queries read those members, so their answers
 * reflect the last decode. Bounds are stored one by one, and a field absent from a decode leaves
 * its bound as it was.
 */
#include "regmodel/families/RegisterInfo_Calder.h"

#include "regmodel/families/AreaRules.h"

using namespace arearules;

// These names are compared whole with ProtectArea::name, bit range included, so a description that
// spells a range differently never sets that bound. The bank-mode key differs: it is looked up as
// a map key. Each area stays emptyArea() until a decode fills it.
RegisterInfo_Calder::RegisterInfo_Calder(RegisterInfo* inner, QObject* parent)
    : RegisterInfoOTP(inner, parent),
      m_dualBankKey(QStringLiteral("FMC_OBCTL##DBS")),
      m_dcrp0Start(QStringLiteral("DCRP0_SADDR[14:0]")),
      m_dcrp0End(QStringLiteral("DCRP0_EADDR[14:0]")),
      m_bk0wp0Start(QStringLiteral("BK0WP0_SADDR[7:0]")),
      m_bk0wp0End(QStringLiteral("BK0WP0_EADDR[7:0]")),
      m_bk0wp1Start(QStringLiteral("BK0WP1_SADDR[7:0]")),
      m_bk0wp1End(QStringLiteral("BK0WP1_EADDR[7:0]")),
      m_securePages0(QStringLiteral("SCR_PAGE_CNT0[8:0]")),
      m_dcrp1Start(QStringLiteral("DCRP1_SADDR[14:0]")),
      m_dcrp1End(QStringLiteral("DCRP1_EADDR[14:0]")),
      m_bk1wp0Start(QStringLiteral("BK1WP0_SADDR[7:0]")),
      m_bk1wp0End(QStringLiteral("BK1WP0_EADDR[7:0]")),
      m_bk1wp1Start(QStringLiteral("BK1WP1_SADDR[7:0]")),
      m_bk1wp1End(QStringLiteral("BK1WP1_EADDR[7:0]")),
      m_securePages1(QStringLiteral("SCR_PAGE_CNT1[8:0]")),
      m_dcrp0(emptyArea()),
      m_bk0wp0(emptyArea()),
      m_bk0wp1(emptyArea()),
      m_secure0(emptyArea()),
      m_dcrp1(emptyArea()),
      m_bk1wp0(emptyArea()),
      m_bk1wp1(emptyArea()),
      m_secure1(emptyArea())
{
}

RegisterInfo_Calder::~RegisterInfo_Calder() = default;

ProtectArea RegisterInfo_Calder::wpArea(int bank, int i) const
{
    if (bank == 0)
        return i == 0 ? m_bk0wp0 : m_bk0wp1;
    return i == 0 ? m_bk1wp0 : m_bk1wp1;
}

quint32 RegisterInfo_Calder::dualBank1Base() const
{
    // Bank 1 follows bank 0's pages; a part without that geometry keeps the
    // family's usual base.
    const McuParams p = mcuParams();
    // A count or size below 1 becomes 0 before the cast, because a negative number cast to quint64
    // would turn huge. The 64-bit product lets the range check below see the true size instead of
    // a wrapped one.
    const quint64 size = quint64(p.bank1PageCount > 0 ? p.bank1PageCount : 0) * quint64(p.pageSize > 0 ? p.pageSize : 0);
    if (size == 0 || p.bank2PageCount <= 0 || quint64(p.flashBase) + size > 0xFFFFFFFFull)
        return kDualBank1Base;
    // For example, 128 pages of 2048 bytes from 0x08000000 put bank 1 at 0x08040000; 64 such pages
    // put it at 0x08020000.
    return quint32(p.flashBase + size);
}

void RegisterInfo_Calder::updateProtectAreas()
{
    const QMap<QString, ProtectArea> areas = protectAreas();
    // The bank mode first: it decides the units every bound below is counted in.
    const auto dbs = areas.constFind(m_dualBankKey);
    // Without this bit in the description, the bases and units of the last decode, or the
    // dual-bank defaults, stay in force.
    if (dbs != areas.constEnd()) {
        m_bank0Base = kFlashBase;
        if (dbs->value != 0) {
            m_dcrpUnit = 8;
            m_wpUnit = 1024;
            m_dualBank = 1;
            m_bank1Base = dualBank1Base();
        } else {
            m_dcrpUnit = 16;
            m_wpUnit = 2048;
            m_dualBank = 0;
            m_bank1Base = kFlashBase;
        }
    }
    // Read only after the mode is settled; taken earlier, these copies would hold the previous
    // decode's units.
    const quint32 b0 = m_bank0Base, b1 = m_bank1Base, du = m_dcrpUnit, wu = m_wpUnit;
    for (const ProtectArea& area : areas) {
        const quint32 v = quint32(area.value);
        const QString& n = area.name;
        if (n == m_dcrp0Start)
            m_dcrp0.startAddress = startOf(b0, v, du);
        else if (n == m_dcrp0End)
            m_dcrp0.endAddress = endOf(b0, v, du);
        else if (n == m_bk0wp0Start)
            m_bk0wp0.startAddress = startOf(b0, v, wu);
        else if (n == m_bk0wp0End)
            m_bk0wp0.endAddress = endOf(b0, v, wu);
        else if (n == m_bk0wp1Start)
            m_bk0wp1.startAddress = startOf(b0, v, wu);
        else if (n == m_bk0wp1End)
            m_bk0wp1.endAddress = endOf(b0, v, wu);
        else if (n == m_securePages0) {
            m_secure0.startAddress = b0;
            // Three pages of 1024 bytes from 0x08000000 end at 0x08000BFF. A count of 0 puts the
            // end one below the start, so the area holds no address.
            m_secure0.endAddress = b0 + v * wu - 1u;
        } else if (n == m_dcrp1Start)
            m_dcrp1.startAddress = startOf(b1, v, du);
        else if (n == m_dcrp1End)
            m_dcrp1.endAddress = endOf(b1, v, du);
        else if (n == m_bk1wp0Start)
            m_bk1wp0.startAddress = startOf(b1, v, wu);
        else if (n == m_bk1wp0End)
            m_bk1wp0.endAddress = endOf(b1, v, wu);
        else if (n == m_bk1wp1Start)
            m_bk1wp1.startAddress = startOf(b1, v, wu);
        else if (n == m_bk1wp1End)
            m_bk1wp1.endAddress = endOf(b1, v, wu);
        else if (n == m_securePages1) {
            m_secure1.startAddress = b1;
            m_secure1.endAddress = b1 + v * wu - 1u;
        }
    }
}

int RegisterInfo_Calder::isOutsideDcrpAreas(quint32 start, quint32 end, int) const
{
    return outsideOverlapping({&m_dcrp0, &m_dcrp1}, m_dcrpUnit, start, end);
}

int RegisterInfo_Calder::isOutsideWpAreas(quint32 start, quint32 end) const
{
    // Both banks' areas are asked in either mode; with the bank bit clear, bank 1's pair counts
    // from the flash base too.
    return outsideContaining({&m_bk0wp0, &m_bk0wp1, &m_bk1wp0, &m_bk1wp1}, m_wpUnit, start, end);
}

int RegisterInfo_Calder::isOutsideSecureAreas(quint32 start, quint32 end) const
{
    if (counts(m_secure0, m_wpUnit) && contains(m_secure0, start, end))
        return 0;
    // With the bank bit clear, bank 1's base equals the flash base, so this area would lie over
    // bank 0's pages; the m_dualBank test keeps it out.
    if (m_dualBank && counts(m_secure1, m_wpUnit) && contains(m_secure1, start, end))
        return 0;
    return 1;
}
