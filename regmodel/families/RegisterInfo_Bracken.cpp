/*
 * Turns decoded option-byte fields into a DCRP and an SCR area for each flash region and answers
 * whether the main form or the OTP copy applies. The placeholders stored by onBitFieldParsed carry
 * the values to updateProtectAreas, which fills four AreaSets; selectArea, outsideArea and
 * wholeRegion then work from those sets and the control values beside them. setMcuParams has to
 * set the region bases before updateProtectAreas runs, because setStart and setEnd add them into
 * the stored addresses.
 */
#include "regmodel/families/RegisterInfo_Bracken.h"

RegisterInfo_Bracken::RegisterInfo_Bracken(McuParams params, QObject* parent) : RegisterInfoArchSize(params, parent)
{
    copyMcuParamsFrom(params);
    m_unit = 0x1000;
    // updateProtectAreas goes by position in this list: 0 to 19 are four blocks of five in the
    // order DCRP, SCR, OTP DCRP, OTP SCR, and 20 to 26 are single fields. Inserting or moving a
    // name changes what the later ones set.
    m_trackedNames = QStringList{
        QStringLiteral("DCRP_AREA_START[8:0]"), QStringLiteral("DCRP_AREA_END[8:0]"),
        QStringLiteral("CNVM_DCRP_EN"), QStringLiteral("ECNVM_BANK0_DCRP_EN"), QStringLiteral("ECNVM_BANK1_DCRP_EN"),
        QStringLiteral("SCR_AREA_START[8:0]"), QStringLiteral("SCR_AREA_END[8:0]"),
        QStringLiteral("CNVM_SCR_EN"), QStringLiteral("ECNVM_BANK0_SCR_EN"), QStringLiteral("ECNVM_BANK1_SCR_EN"),
        QStringLiteral("OTP_DCRP_AREA_START[8:0]"), QStringLiteral("OTP_DCRP_AREA_END[8:0]"),
        QStringLiteral("OTP_CNVM_DCRP_EN"), QStringLiteral("OTP_ECNVM_BANK0_DCRP_EN"),
        QStringLiteral("OTP_ECNVM_BANK1_DCRP_EN"),
        QStringLiteral("OTP_SCR_AREA_START[8:0]"), QStringLiteral("OTP_SCR_AREA_END[8:0]"),
        QStringLiteral("OTP_CNVM_SCR_EN"), QStringLiteral("OTP_ECNVM_BANK0_SCR_EN"),
        QStringLiteral("OTP_ECNVM_BANK1_SCR_EN"),
        QStringLiteral("SPC_H"), QStringLiteral("SPC_L"), QStringLiteral("DIEEN"), QStringLiteral("SCR_MDF"),
        QStringLiteral("SCR"), QStringLiteral("SCR_EFFCTL"), QStringLiteral("DCRP_EFFCTL")};
}

RegisterInfo_Bracken::~RegisterInfo_Bracken() = default;

// The option bytes are not consulted. The first layout whose Size equals the summed size wins, and
// the low byte of its key is returned; 255 means that no layout has that size.
quint8 RegisterInfo_Bracken::selectArchitecture(OPBMap)
{
    const McuParams p = mcuParams();
    // Summed wide: sizes that did not come through the chip database are not bounded.
    const qint64 size = qint64(p.flashSizeKB) + p.rramSize;
    for (auto it = m_architectures.constBegin(); it != m_architectures.constEnd(); ++it)
        if (it->Size == size)
            return quint8(RegNumber::hexU32(it.key()) & 0xFFu);
    return 255;
}

int RegisterInfo_Bracken::setMcuParams(McuParams params)
{
    copyMcuParamsFrom(params);
    const McuParams p = mcuParams();
    // A bank base of 0 means that the chip has no such bank, as with Bank1 at 5632. Areas already
    // computed keep the old bases until updateProtectAreas runs again.
    switch (qint64(p.flashSizeKB) + p.rramSize) {
    case 1664: m_base[Cnvm] = 0x08000000u; m_base[Bank0] = 0; m_base[Bank1] = 0; break;
    case 4608: m_base[Cnvm] = 0x08000000u; m_base[Bank0] = 0x08400000u; m_base[Bank1] = 0x08300000u; break;
    case 5632: m_base[Cnvm] = 0x08000000u; m_base[Bank0] = 0x08700000u; m_base[Bank1] = 0; break;
    case 9728: m_base[Cnvm] = 0x08000000u; m_base[Bank0] = 0x08700000u; m_base[Bank1] = 0x08500000u; break;
    default: break;  // an unknown size keeps the bases it had
    }
    return 1;
}

int RegisterInfo_Bracken::onBitFieldParsed(BitFieldItem& field)
{
    if (addProtectArea(field) == 0)
        return 0;
    ProtectArea area;
    clearProtectArea(area);
    if (m_trackedNames.contains(field.name, Qt::CaseSensitive)) {
        area.name = field.name;
        insertProtectArea(fieldKey(field.registerName, field.name), area);
    }
    return 1;
}

// Unit 3 gives the offset 0x3000, and with Bank0 at 0x08400000 the start 0x08403000. The bare
// offset is kept as well, because selectArea and wholeRegion need values free of any base.
void RegisterInfo_Bracken::setStart(AreaSet& s, quint32 v)
{
    const quint32 offset = quint32(v * m_unit);
    s.offsets.startAddress = offset;
    for (int r = 0; r < 3; ++r)
        s.region[r].startAddress = quint32(m_base[r] + offset);
}

// The end is inclusive: unit 3 gives the offset 0x3FFF, the last byte of that unit.
void RegisterInfo_Bracken::setEnd(AreaSet& s, quint32 v)
{
    const quint32 offset = quint32((v + 1u) * m_unit);
    s.offsets.endAddress = quint32(offset - 1u);
    for (int r = 0; r < 3; ++r)
        s.region[r].endAddress = quint32(m_base[r] + offset - 1u);
}

void RegisterInfo_Bracken::updateProtectAreas()
{
    const QMap<QString, ProtectArea> areas = protectAreas();
    for (const ProtectArea& a : areas) {
        const quint32 v = quint32(a.value);
        // Areas can also come from addProtectArea, so a name outside the list is passed over.
        const int i = m_trackedNames.indexOf(a.name);
        if (i < 0)
            continue;
        // Names come in blocks of five per area kind: start, end, three enables.
        if (i < 20) {
            AreaSet& s = i < 5 ? m_dcrp : i < 10 ? m_scr : i < 15 ? m_otpDcrp : m_otpScr;
            const int k = i % 5;
            if (k == 0)
                setStart(s, v);
            else if (k == 1)
                setEnd(s, v);
            else
                s.enable[k - 2] = int(v);
            continue;
        }
        switch (i) {
        // The first three are reduced to 0 or 1, while the four after them keep the decoded
        // number, which selectArea passes on as selector or gate.
        case 20: m_spcH = v != 0 ? 1 : 0; break;
        case 21: m_spcL = v != 0 ? 1 : 0; break;
        case 22: m_dieen = v != 0 ? 1 : 0; break;
        case 23: m_scrMdf = int(v); break;
        case 24: m_scrOn = int(v); break;
        case 25: m_scrEffctl = int(v); break;
        case 26: m_dcrpEffctl = int(v); break;
        default: break;
        }
    }
}

ProtectArea RegisterInfo_Bracken::area(Region r, bool scr, bool otp) const
{
    return set(scr, otp).region[r];
}

int RegisterInfo_Bracken::selectArea(Region r, bool scr) const
{
    const AreaSet& main = set(scr, false);
    // Fields of 0 and 0 decode to the offsets 0 and 0xFFF, which is what the emptiness test looks
    // for. The region addresses would not do, since they contain the base.
    const AreaSet& copy = set(scr, true);
    // A copy whose fields are both 0 was never programmed.
    const quint32 copyEmpty = copy.offsets.startAddress == 0 && copy.offsets.endAddress == m_unit - 1u ? 1 : 0;
    const quint32 selector = quint32(scr ? m_scrEffctl : m_dcrpEffctl);
    // SCR_MDF and SCR gate the secure area only; for DCRP both gates are fixed at 1.
    const quint32 gate1 = scr ? quint32(m_scrMdf) : 1u;
    const quint32 gate2 = scr ? quint32(m_scrOn) : 1u;
    return const_cast<RegisterInfo_Bracken*>(this)->selectEffectiveArea(
        selector, gate1, gate2, quint32(main.enable[r]), main.region[r].startAddress, main.region[r].endAddress,
        quint32(copy.enable[r]), copy.region[r].startAddress, copy.region[r].endAddress, copyEmpty);
}

int RegisterInfo_Bracken::outsideArea(Region r, bool scr, quint32 start, quint32 end) const
{
    const int which = selectArea(r, scr);
    if (which == 0)
        return 1;
    // Touching the area is enough, the range need not lie inside it. Units 3 to 4 of Cnvm cover
    // 0x08003000 to 0x08004FFF, so a range starting at 0x08004FFF gives 0. Units 3 to 3 fail the
    // strict comparison below and give 1.
    const ProtectArea& a = set(scr, which == 2).region[r];
    // An area of one unit marks the whole region, which the whole-region
    // predicates answer for.
    if (a.endAddress > quint32(a.startAddress + m_unit - 1u) && start <= a.endAddress && end >= a.startAddress)
        return 0;
    return 1;
}

int RegisterInfo_Bracken::wholeRegion(Region r, bool scr) const
{
    // The secure area is ruled out only when both control values are 0; one of them being set is
    // enough to go on.
    if (scr && m_scrMdf == 0 && m_scrOn == 0)
        return 0;
    const AreaSet& main = set(scr, false);
    const AreaSet& copy = set(scr, true);
    // Equal start and end fields mark a whole region: 5 and 5 give 0x5000 and 0x5FFF, which differ
    // by 0xFFF. For the main form 0 and 0 count too, but a copy starting at 0 is excluded because
    // it reads as unprogrammed.
    const bool mainOne = quint32(main.offsets.endAddress - main.offsets.startAddress) == m_unit - 1u;
    const bool copyOne =
        quint32(copy.offsets.endAddress - copy.offsets.startAddress) == m_unit - 1u && copy.offsets.startAddress != 0;
    return (mainOne || copyOne) && (main.enable[r] != 0 || copy.enable[r] != 0) ? 1 : 0;
}

int RegisterInfo_Bracken::isAnyScrAreaInEffect() const
{
    // Cnvm is asked without a base test, since each known size gives it a base. The banks are
    // skipped when their base is 0, so enables decoded for a bank the chip lacks have no effect
    // here.
    if (selectCnvmScrArea() != 0)
        return 1;
    if (m_base[Bank0] != 0 && selectBank0ScrArea() != 0)
        return 1;
    if (m_base[Bank1] != 0 && selectBank1ScrArea() != 0)
        return 1;
    return 0;
}
