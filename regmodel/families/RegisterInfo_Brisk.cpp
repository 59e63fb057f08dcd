/*
 * Adds nothing to Alvar's behaviour; the constructor just hands params and parent on.
 */
#include "regmodel/families/RegisterInfo_Brisk.h"

RegisterInfo_Brisk::RegisterInfo_Brisk(McuParams params, QObject* parent)
    : RegisterInfo_Alvar(std::move(params), parent)
{
}

RegisterInfo_Brisk::~RegisterInfo_Brisk() = default;
