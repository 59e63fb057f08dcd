/*
 * Keeps its own once-per-decode flag and leaves the polarity flip and range lookup to Dunmore's
 * static helpers.
 */
#include "regmodel/families/RegisterInfo_Eskar.h"

#include "regmodel/families/RegisterInfo_Dunmore.h"

RegisterInfo_Eskar::RegisterInfo_Eskar(RegisterInfo* inner, QObject* parent) : RegisterInfoOTP(inner, parent) {}

RegisterInfo_Eskar::~RegisterInfo_Eskar() = default;

int RegisterInfo_Eskar::decodeOptionBytes(OPBMap optionBytes)
{
    // The new values are in the raw sense again, so the next applyDrpPolarity must run.
    m_drpApplied = false;
    return RegisterInfoOTP::decodeOptionBytes(std::move(optionBytes));
}

int RegisterInfo_Eskar::protectValueForRange(quint32 start, quint32 end, int)
{
    return RegisterInfo_Dunmore::protectValueFromAreas(*this, start, end);
}

void RegisterInfo_Eskar::applyDrpPolarity()
{
    if (m_drpApplied)
        return;
    // Without a DRP field the flag stays clear, and a later call tries again.
    if (RegisterInfo_Dunmore::applyDrpPolarityTo(*this))
        m_drpApplied = true;
}
