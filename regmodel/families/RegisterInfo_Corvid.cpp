/*
 * Sets Alvar's model up to track the "[9:0]" field names.
 */
#include "regmodel/families/RegisterInfo_Corvid.h"

RegisterInfo_Corvid::RegisterInfo_Corvid(McuParams params, QObject* parent)
    : RegisterInfo_Alvar(params, parent)
{
    // params is handed to the base unmoved because it is read again here.
    copyMcuParamsFrom(params);
    trackWrpNames(QStringLiteral("[9:0]"));
}

RegisterInfo_Corvid::~RegisterInfo_Corvid() = default;
