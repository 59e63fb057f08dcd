/*
 * Keeps addresses, a block count and two lock masks decoded from named fields, and answers whether
 * a range stays clear of them. updateProtectAreas matches the stored fields by name and writes the
 * members; the isOutside queries only read them, so their answers are as fresh as the last decode.
 * The two secure-block queries share one loop and differ only in the mask they pass.
 */
#include "regmodel/families/RegisterInfo_Quarry.h"

#include "regmodel/families/AreaRules.h"

using namespace arearules;

RegisterInfo_Quarry::RegisterInfo_Quarry(RegisterInfo* inner, QObject* parent)
    : RegisterInfoOTP(inner, parent),
      m_blockCountName(QStringLiteral("OTP_SCR_BLOCK_CNT[4:0]")),
      m_writeLockName(QStringLiteral("SCRWLK[15:0]")),
      m_readLockName(QStringLiteral("SCRREN[15:0]"))
{
    for (int i = 0; i < 4; ++i) {
        m_wpStart[i] = QStringLiteral("WP%1_SADDR[7:0]").arg(i);
        m_wpEnd[i] = QStringLiteral("WP%1_EADDR[7:0]").arg(i);
        m_wp[i] = emptyArea();
    }
}

RegisterInfo_Quarry::~RegisterInfo_Quarry() = default;

void RegisterInfo_Quarry::updateProtectAreas()
{
    // Order does not matter, as each name sets its own member. A field missing from the map leaves
    // its member as it was.
    const QMap<QString, ProtectArea> areas = protectAreas();
    for (const ProtectArea& area : areas) {
        const quint32 v = quint32(area.value);
        const QString& n = area.name;
        if (n == m_blockCountName) {
            m_blockCount = quint8(v);
        } else if (n == m_writeLockName) {
            m_writeLock = quint16(v);
        } else if (n == m_readLockName) {
            m_readLock = quint16(v);
        } else {
            for (int i = 0; i < 4; ++i) {
                if (n == m_wpStart[i])
                    m_wp[i].startAddress = startOf(m_flashBase, v, m_wpUnit);
                else if (n == m_wpEnd[i])
                    m_wp[i].endAddress = endOf(m_flashBase, v, m_wpUnit);
            }
        }
    }
}

int RegisterInfo_Quarry::isOutsideWpAreas(quint32 start, quint32 end) const
{
    // Each area is tested alone, so a range lying half in one area and half in the next returns 1.
    for (const ProtectArea& a : m_wp)
        if (counts(a, m_wpUnit) && contains(a, start, end))
            return 0;
    return 1;
}

int RegisterInfo_Quarry::isOutsideWriteLockedScrBlocks(quint32 start, quint32 end) const
{
    return isOutsideScrBlocksByMask(start, end, m_writeLock);
}

int RegisterInfo_Quarry::isOutsideReadLockedScrBlocks(quint32 start, quint32 end) const
{
    return isOutsideScrBlocksByMask(start, end, m_readLock);
}

int RegisterInfo_Quarry::isOutsideScrBlocksByMask(quint32 start, quint32 end, quint16 mask) const
{
    // 0 and the erased value 31 both mean no secure blocks; the masks have 16 bits.
    quint32 n = m_blockCount;
    if (n == 0 || n == 31)
        return 1;
    // Counts 17 to 30 are cut to 16. With a count of 20, bits 16 to 19 of the mask would read as 0
    // and those blocks would pass for locked.
    if (n > 16)
        n = 16;
    // With a count of 2 and mask 0xFFFE, block 0 (0x08000000 to 0x08001FFF) is locked and block 1
    // is not.
    for (quint32 k = 0; k < n; ++k) {
        ProtectArea block = emptyArea();
        block.startAddress = startOf(m_flashBase, k, m_blockUnit);
        block.endAddress = endOf(m_flashBase, k, m_blockUnit);
        if (!(mask & (1u << k)) && overlaps(block, start, end))
            return 0;
    }
    return 1;
}
