/*
 * Hands the inner model and parent to the OTP layer unchanged.
 */
#include "regmodel/families/RegisterInfo_Fennel.h"

RegisterInfo_Fennel::RegisterInfo_Fennel(RegisterInfo* inner, QObject* parent) : RegisterInfoOTP(inner, parent) {}

RegisterInfo_Fennel::~RegisterInfo_Fennel() = default;
