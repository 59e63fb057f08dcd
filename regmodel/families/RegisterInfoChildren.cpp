/*
 * Decides, while a description is parsed, which bit fields get an entry in the protect-area map.
 * The tracking children differ only in the names their constructors hand to track();
 * onBitFieldParsed compares each field with that list and inserts a placeholder on a match. The
 * list is filled during construction, so it is complete before parsing can start.
 * RegisterInfoChild_Garnet keeps no list and overrides addProtectArea instead, taking the bounds
 * from the field's brief.
 */
#include "regmodel/families/RegisterInfoChildren.h"

RegisterInfoTrackingChild::RegisterInfoTrackingChild(McuParams params) : RegisterInfo(params)
{
    copyMcuParamsFrom(params);
}

RegisterInfoTrackingChild::~RegisterInfoTrackingChild() = default;

bool RegisterInfoTrackingChild::tracks(const QString& registerName, const QString& fieldName) const
{
    const QString key = fieldKey(registerName, fieldName);
    for (const QString& entry : m_trackedNames) {
        // A plain entry such as "WP_DF[3:0]" matches that field in whatever register holds it.
        // "FMC_OBCTL##DBS" matches DBS of that one register, so a DBS field elsewhere gets no
        // placeholder.
        const bool whole = entry.contains(QLatin1String("##"));
        if (whole ? entry == key : entry == fieldName)
            return true;
    }
    return false;
}

int RegisterInfoTrackingChild::onBitFieldParsed(BitFieldItem& field)
{
    // The plain start~end rule first; a tracked field then gets a placeholder
    // in its place, since its addresses come from the family model.
    if (!addProtectArea(field))
        return 0;
    ProtectArea area;
    clearProtectArea(area);
    // The map key holds register and field, so equal field names in two registers keep separate
    // entries, while area.name holds the field name alone.
    if (tracks(field.registerName, field.name)) {
        area.name = field.name;
        insertProtectArea(fieldKey(field.registerName, field.name), area);
    }
    return 1;
}

RegisterInfoChild_Mavis::RegisterInfoChild_Mavis(McuParams params) : RegisterInfoTrackingChild(params)
{
    // The bit range is part of the compared name: "WP0_SADDR[5:0]" does not match a field called
    // "WP0_SADDR[6:0]", so these texts must agree with the description file to the letter.
    track({"DCRP0_SADDR[6:0]", "DCRP0_EADDR[6:0]", "WP0_SADDR[5:0]", "WP0_EADDR[5:0]", "WP1_SADDR[5:0]",
           "WP1_EADDR[5:0]", "DCRP1_SADDR[6:0]", "DCRP1_EADDR[6:0]", "SCR_PAGE_CNT[6:0]"});
}

RegisterInfoChild_Mavis::~RegisterInfoChild_Mavis() = default;

RegisterInfoChild_Nolwen::RegisterInfoChild_Nolwen(McuParams params) : RegisterInfoTrackingChild(params)
{
    // The data-flash write protection is the field "WP_DF[3:0]" (of the
    // register FMC_DFWP): that field's value is what the family model reads.
    track({"DCRP0_SADDR[5:0]", "DCRP0_EADDR[5:0]", "WP0_SADDR[5:0]", "WP0_EADDR[5:0]", "WP1_SADDR[5:0]",
           "WP1_EADDR[5:0]", "DCRP1_SADDR[5:0]", "DCRP1_EADDR[5:0]", "WP_DF[3:0]", "SCR_PAGE_CNT[6:0]"});
}

RegisterInfoChild_Nolwen::~RegisterInfoChild_Nolwen() = default;

RegisterInfoChild_Orrin::RegisterInfoChild_Orrin(McuParams params) : RegisterInfoTrackingChild(params)
{
    track({"DCRP0_SADDR[7:0]", "DCRP0_EADDR[7:0]", "WP0_SADDR[7:0]", "WP0_EADDR[7:0]", "WP1_SADDR[7:0]",
           "WP1_EADDR[7:0]", "DCRP1_SADDR[7:0]", "DCRP1_EADDR[7:0]"});
}

RegisterInfoChild_Orrin::~RegisterInfoChild_Orrin() = default;

RegisterInfoChild_Quarry::RegisterInfoChild_Quarry(McuParams params) : RegisterInfoTrackingChild(params)
{
    QStringList names;
    // Gives the end and start names of WP0 to WP3. End before start does no harm, because tracks()
    // searches by name and not by position.
    for (int i = 0; i < 4; ++i)
        names << QStringLiteral("WP%1_EADDR[7:0]").arg(i) << QStringLiteral("WP%1_SADDR[7:0]").arg(i);
    names << QStringLiteral("OTP_SCR_BLOCK_CNT[4:0]") << QStringLiteral("SCRWLK[15:0]") << QStringLiteral("SCRREN[15:0]");
    track(names);
}

RegisterInfoChild_Quarry::~RegisterInfoChild_Quarry() = default;

RegisterInfoChild_Yarrow::RegisterInfoChild_Yarrow(McuParams params) : RegisterInfoTrackingChild(params)
{
    track({"WP0_SADDR[6:0]", "WP0_EADDR[6:0]", "WP1_SADDR[6:0]", "WP1_EADDR[6:0]"});
}

RegisterInfoChild_Yarrow::~RegisterInfoChild_Yarrow() = default;

RegisterInfoChild_Calder::RegisterInfoChild_Calder(McuParams params) : RegisterInfoTrackingChild(params)
{
    // The dual-bank bit is tracked by its whole key: the family model looks
    // it up under "FMC_OBCTL##DBS".
    track({"FMC_OBCTL##DBS", "DCRP0_SADDR[14:0]", "DCRP0_EADDR[14:0]", "BK0WP0_SADDR[7:0]", "BK0WP0_EADDR[7:0]",
           "BK0WP1_SADDR[7:0]", "BK0WP1_EADDR[7:0]", "SCR_PAGE_CNT0[8:0]", "DCRP1_SADDR[14:0]", "DCRP1_EADDR[14:0]",
           "BK1WP0_SADDR[7:0]", "BK1WP0_EADDR[7:0]", "BK1WP1_SADDR[7:0]", "BK1WP1_EADDR[7:0]", "SCR_PAGE_CNT1[8:0]"});
}

RegisterInfoChild_Calder::~RegisterInfoChild_Calder() = default;

RegisterInfoChild_Garnet::RegisterInfoChild_Garnet(McuParams params) : RegisterInfo(params)
{
    copyMcuParamsFrom(params);
}

RegisterInfoChild_Garnet::~RegisterInfoChild_Garnet() = default;

// Returns 1 whether or not the field yields an area, so a field that does not qualify is not
// reported as a failure.
int RegisterInfoChild_Garnet::addProtectArea(BitFieldItem& field)
{
    const QString name = field.name.toUpper();
    const bool qualifies = name.contains(QLatin1String("WP")) || name.contains(QLatin1String("RP"));
    // The first tilde splits the brief: "0x08000000~0x08003FFF" gives these two bounds, and
    // "0x08000000~" leaves an empty end text, which is replaced by flashEnd below.
    const int tilde = field.brief.indexOf(QLatin1Char('~'));
    if (!qualifies || tilde < 0)
        return 1;
    ProtectArea area;
    area.name = field.name;
    // Read as the plain rule reads its briefs.
    area.startAddress = RegNumber::hexU32(field.brief.left(tilde));
    const QString endText = field.brief.mid(tilde + 1);
    area.endAddress = endText.trimmed().isEmpty() ? mcuParams().flashEnd : RegNumber::hexU32(endText);
    // A new ProtectArea starts with value 1, so the 0 has to be set explicitly.
    area.value = 0;
    insertProtectArea(fieldKey(field.registerName, field.name), area);
    return 1;
}
