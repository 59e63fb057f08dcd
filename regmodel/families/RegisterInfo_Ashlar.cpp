/*
 * Hands the names of the DCRP and SCR area fields, their EFUSE_ forms, and DCRPLK, SPC_H and SPC_L
 * to trackNames() when the model is constructed; all other behaviour is inherited from the Zephyr
 * model.
 */
#include "regmodel/families/RegisterInfo_Ashlar.h"

RegisterInfo_Ashlar::RegisterInfo_Ashlar(McuParams params, QObject* parent) : RegisterInfo_Zephyr(params, parent)
{
    trackNames({QStringLiteral("DCRP_AREA_START[10:0]"), QStringLiteral("DCRP_AREA_END[10:0]"),
                QStringLiteral("DCRPLK"), QStringLiteral("EFUSE_DCRP_AREA_START[10:0]"),
                QStringLiteral("EFUSE_DCRP_AREA_END[10:0]"), QStringLiteral("SCR_AREA_START[10:0]"),
                QStringLiteral("SCR_AREA_END[10:0]"), QStringLiteral("EFUSE_SCR_AREA_START[10:0]"),
                QStringLiteral("EFUSE_SCR_AREA_END[10:0]"), QStringLiteral("SPC_H"), QStringLiteral("SPC_L")});
}

RegisterInfo_Ashlar::~RegisterInfo_Ashlar() = default;
