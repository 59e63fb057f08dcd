/*
 * Wraps the inner model in the OTP layer without additions.
 */
#include "regmodel/families/RegisterInfo_Ivrel.h"

RegisterInfo_Ivrel::RegisterInfo_Ivrel(RegisterInfo* inner, QObject* parent) : RegisterInfoOTP(inner, parent) {}

RegisterInfo_Ivrel::~RegisterInfo_Ivrel() = default;
