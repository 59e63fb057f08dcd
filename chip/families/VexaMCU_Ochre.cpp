/*
 * Adds an OTP lock flag to the inherited option-byte read and sends writes down the range-aware
 * path.
 */
#include "chip/families/VexaMCU_Ochre.h"

#include "regmodel/RegisterInfoArchFBMode.h"
#include "regmodel/RegisterInfoOTP.h"

VexaMCU_Ochre::VexaMCU_Ochre()
{
    optionBytes.reset(new OPBMap());
    pageMap.reset(new FlashPageMap(params));
    registerInfo.reset(new RegisterInfoOTP(new RegisterInfoArchFBMode(params), params));
}

VexaMCU_Ochre::~VexaMCU_Ochre() = default;

int VexaMCU_Ochre::GetOptionBytesWithOtpLock(VexaMCU& mcu, int mode)
{
    // The qualified name calls the base read directly. A plain virtual call would land in the
    // override, which calls this function again without end.
    if (!mcu.VexaMCU::Qz_BL_GetOptionBytes(mode))
        return 0;
    const QMap<QString, BitFieldItem> fields = mcu.registerInfo->bitFields();
    // If no field has the name, otpWriteProtected keeps its earlier value.
    for (const BitFieldItem& f : fields) {
        if (f.name.toUpper() == QLatin1String("OB_WP[31]")) {
            mcu.otpWriteProtected = f.value == 0 ? 1 : 0;
            break;
        }
    }
    return 1;
}

int VexaMCU_Ochre::Qz_BL_GetOptionBytes(int mode) { return GetOptionBytesWithOtpLock(*this, mode); }

int VexaMCU_Ochre::Qz_BL_SetOptionBytes(OPBMap* image, int mode) { return SetOptionBytesOfRange(image, mode); }
