/*
 * Forwards inner and parent to RegisterInfoArchOTP, overriding nothing else.
 */
#include "regmodel/families/RegisterInfo_Jaspen.h"

RegisterInfo_Jaspen::RegisterInfo_Jaspen(RegisterInfo* inner, QObject* parent) : RegisterInfoArchOTP(inner, parent) {}

RegisterInfo_Jaspen::~RegisterInfo_Jaspen() = default;
