/*
 * Relies wholly on the OTP layer, passing inner and parent on.
 */
#include "regmodel/families/RegisterInfo_Hollin.h"

RegisterInfo_Hollin::RegisterInfo_Hollin(RegisterInfo* inner, QObject* parent) : RegisterInfoOTP(inner, parent) {}

RegisterInfo_Hollin::~RegisterInfo_Hollin() = default;
