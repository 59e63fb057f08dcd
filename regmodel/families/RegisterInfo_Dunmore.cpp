#include "regmodel/families/RegisterInfo_Dunmore.h"

RegisterInfo_Dunmore::RegisterInfo_Dunmore(RegisterInfo* inner, QObject* parent) : RegisterInfoOTP(inner, parent)
{
    // A part whose flash size no layout lists still reads the series' own
    // groups, as the plain model of the series does.
    RegisterInfoOTP::inner()->setPlainGroupsWithoutLayout(true);
}

RegisterInfo_Dunmore::~RegisterInfo_Dunmore() = default;

int RegisterInfo_Dunmore::decodeOptionBytes(OPBMap optionBytes)
{
    // Fresh values from the chip: the polarity has not been applied to them.
    m_drpApplied = false;
    return RegisterInfoOTP::decodeOptionBytes(std::move(optionBytes));
}

int RegisterInfo_Dunmore::protectValueForRange(quint32 start, quint32 end, int)
{
    return protectValueFromAreas(*this, start, end);
}

void RegisterInfo_Dunmore::applyDrpPolarity()
{
    if (m_drpApplied)
        return;
    if (applyDrpPolarityTo(*this))
        m_drpApplied = true;
}

bool RegisterInfo_Dunmore::applyDrpPolarityTo(RegisterInfo& model)
{
    const QMap<QString, BitFieldItem> fields = model.bitFields();
    const auto drp = fields.constFind(drpKey());
    if (drp == fields.constEnd())
        return false;
    // The whole value takes part, so wider area values keep their upper bits.
    const int d = int(drp->value);
    const QMap<QString, ProtectArea> areas = model.protectAreas();
    for (auto it = areas.constBegin(); it != areas.constEnd(); ++it)
        model.setProtectAreaValue(it.key(), it->value ^ d);
    return true;
}

int RegisterInfo_Dunmore::protectValueFromAreas(const RegisterInfo& model, quint32 start, quint32 end)
{
    // The last area in key order that holds the whole range decides.
    int result = 1;
    const QMap<QString, ProtectArea> areas = model.protectAreas();
    for (const ProtectArea& area : areas) {
        if (area.startAddress <= start && end <= area.endAddress)
            result = area.value;
    }
    return result;
}
