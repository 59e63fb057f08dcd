/*
 * Reads the chip's one-time-programmable blocks and their lock bytes into registerInfo. For each
 * described block the data is read through Qz_BL_ReadData and stored, then the lock area, if it
 * has one, is read, stored and evaluated. The first failure ends the run with the valid flag still
 * 0, so users of the stored data must look at that flag first.
 */
#include "chip/VexaMCU.h"

#include "platform/Sleep.h"
#include "chip/VexaMCUInternal.h"
#include "link/InterfaceAbstract.h"
#include "protocol/FuntionProtocolAbstract.h"
#include "protocol/ProtocolGlobals.h"

#include <QStringList>
#include <algorithm>
#include <cstring>
#include <vector>

using namespace vexamcu_detail;

int VexaMCU::Qz_BL_GetOTPData(QString* message)
{
    const auto fail = [message](const char* text) {
        if (message)
            *message = QString::fromUtf8(text);
        return 0;
    };
    // Without a chip description the result is 0 and *message is not set.
    if (!registerInfo)
        return 0;
    registerInfo->setOTPDataValid(0);
    registerInfo->clearOTPBlockData();
    registerInfo->clearOTPLockData();
    const QMap<quint32, OTPBlockInfo> blocks = registerInfo->otpBlocks();
    for (const OTPBlockInfo& block : blocks) {
        // endAddress is inclusive: 0x1000 to 0x13FF differ by 0x3FF and give 0x400 bytes.
        // Comparing the difference with >= keeps the size, after the 1 is added, within
        // kMaxOtpBytes.
        if (block.endAddress < block.baseAddress || block.endAddress - block.baseAddress >= kMaxOtpBytes)
            return fail("OTP block data get failed! The chip may be read protected.");
        QByteArray data(int(block.endAddress - block.baseAddress + 1), '\0');
        if (!Qz_BL_ReadData(block.baseAddress, reinterpret_cast<uint8_t*>(data.data()), uint32_t(data.size())))
            return fail("OTP block data get failed! The chip may be read protected.");
        registerInfo->insertOTPBlockData(block.baseAddress, data);
        if (block.lockBaseAddress != 0) {
            // Lock bits are rounded down to whole bytes per unit: a lockbitWidth of 16 and a
            // BlockCnt of 32 give 2 * 32 = 64 bytes. The 64-bit product is checked before it is
            // narrowed to int.
            const uint64_t lockLength =
                block.fields.isEmpty() ? 0 : uint64_t(block.fields.first().lockbitWidth / 8) * block.BlockCnt;
            if (lockLength > kMaxOtpBytes)
                return fail("OTP lock data get failed! The chip may be read protected.");
            QByteArray lock(int(lockLength), '\0');
            if (!Qz_BL_ReadData(block.lockBaseAddress, reinterpret_cast<uint8_t*>(lock.data()), uint32_t(lock.size())))
                return fail("OTP lock data get failed! The chip may be read protected.");
            registerInfo->insertOTPLockData(block.lockBaseAddress, lock);
            registerInfo->evaluateOTPLocks(block.lockBaseAddress, lock);
        }
    }
    // Valid only once every block and its locks came in.
    registerInfo->setOTPDataValid(1);
    return 1;
}

