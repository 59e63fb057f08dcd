/*
 * Erases flash by whole chip, bank, byte range or page set by handing the work to blProtocol,
 * whose status 0 means success, and turning that into 1 for done and 0 for failed. The boot
 * boundary query is the exception and passes the status through. Page-wise erases reset the
 * progress counter, advance it after an accepted step and stop at the first refusal, so pages
 * erased by then stay erased. Some paths also raise errorFlag; the rest report through the return
 * value alone.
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

// ---------------------------------------------------------------------------
// Erases

int VexaMCU::Qz_BL_FullErase()
{
    int ok = 0;
    if (blProtocol)
        blProtocol->ClearFailureReason();
    // On these two links the full erase is a walk over pageMap, so without a page map it fails;
    // other links use a single mass-erase command.
    if (linkType == LinkType::DFU || linkType == LinkType::DFUIapEx)
        ok = pageMap ? Qz_BL_ErasePages(*pageMap) : 0;
    else
        ok = blProtocol && blProtocol->BL_MassErase(params.series) == 0;
    if (!ok) {
        errorFlag = 1;
        return 0;
    }
    return 1;
}

namespace {

// The callable returns a protocol status and runs only once blProtocol is known to exist, so the
// lambdas below may use the reference freely.
template <typename Erase>
int specialErase(VexaMCU& mcu, Erase erase)
{
    if (mcu.blProtocol)
        mcu.blProtocol->ClearFailureReason();  // a refusal's reason is this erase's, not an older one
    if (!mcu.blProtocol || erase(*mcu.blProtocol) != 0) {
        mcu.errorFlag = 1;
        return 0;
    }
    return 1;
}

} // namespace

int VexaMCU::Qz_BL_FullRRAMErase()
{
    return specialErase(*this, [this](FuntionProtocolAbstract& p) { return p.BL_EraseFullRRAM(params.series); });
}

int VexaMCU::Qz_BL_AllFlashErase()
{
    return specialErase(*this, [this](FuntionProtocolAbstract& p) { return p.BL_EraseAllFlash(params.series); });
}

int VexaMCU::Qz_BL_Bank0Erase()
{
    return specialErase(*this, [this](FuntionProtocolAbstract& p) { return p.BL_EraseBank0(params.series); });
}

int VexaMCU::Qz_BL_Bank1Erase()
{
    return specialErase(*this, [this](FuntionProtocolAbstract& p) { return p.BL_EraseBank1(params.series); });
}

int VexaMCU::Qz_BL_DFlashErase()
{
    return specialErase(*this, [this](FuntionProtocolAbstract& p) { return p.BL_EraseDFlash(params.series); });
}

int VexaMCU::Qz_BL_EraseRange(uint32_t address, uint32_t length)
{
    ResetProgress(int(length));
    if (length == 0 || !blProtocol || !pageMap)
        return 0;
    blProtocol->ClearFailureReason();
    // 64-bit so a range at the top of the address space neither ends early nor loops.
    uint64_t a = address;
    const uint64_t end = uint64_t(address) + length;
    // Walks page by page, not by a fixed step. With 0x800-byte pages, address 0x08000900 and
    // length 0x800, end is 0x08001100: the first erase covers the page at 0x08000800, a becomes
    // 0x08001000, and a second erase finishes. Bytes outside the range but in those pages go too.
    while (a < end) {
        uint16_t index = 0;
        if (!pageMap->PageOfAddress(uint32_t(a), &index)) {
            logError(QStringLiteral("Qz_BL_EraseRange: address 0x%1 lies in no flash page").arg(hexAddress(uint32_t(a))));
            return 0;
        }
        const FlashPage page = pageMap->pages.value(index);
        if (blProtocol->BL_ErasePage(uint32_t(a), index, params.series) != 0)
            return 0;
        AdvanceProgress(int(page.size));
        const uint64_t next = uint64_t(page.start) + page.size;
        // A page that does not reach past a would repeat the same erase forever.
        if (next <= a) {
            logError(QStringLiteral("Qz_BL_EraseRange: flash page %1 has no size").arg(index));
            return 0;
        }
        a = next;
    }
    // Whole pages were counted against a length that may cover only parts of them, so the counters
    // are set to exactly full here.
    bytesDone = int(bytesTotal);
    percent = 100;
    return 1;
}

int VexaMCU::Qz_BL_ErasePages(FlashPageMap map)
{
    ResetProgress(map.pages.size());
    // With nothing to erase, a missing protocol is no failure.
    if (!blProtocol)
        return map.pages.isEmpty() ? 1 : 0;
    blProtocol->ClearFailureReason();
    for (auto it = map.pages.constBegin(); it != map.pages.constEnd(); ++it) {
        if (blProtocol->BL_ErasePage(it->start, it.key(), params.series) != 0)
            return 0;
        AdvanceProgress(1);
    }
    return 1;
}

int VexaMCU::Qz_BL_GetBootBoundaryAddress(int* address)
{
    // 20 is returned without a protocol, and *address is then left untouched.
    if (!blProtocol)
        return 20;
    return blProtocol->BL_GetBootBoundary(address);
}

int VexaMCU::Qz_BL_IAPErasePages(FlashPageMap map)
{
    ResetProgress(map.pages.size());
    // Unlike Qz_BL_ErasePages, an empty map counts as a failure here.
    if (!blProtocol || map.pages.isEmpty())
        return 0;
    // Every page asked for must be erased; the first refusal ends the erase.
    for (const FlashPage& p : map.pages) {
        if (blProtocol->BL_EraseRange(p.start, p.size) != 0) {
            logError(QStringLiteral("Qz_BL_IAPErasePages: page at 0x%1 not erased").arg(hexAddress(p.start)));
            errorFlag = 1;
            return 0;
        }
        AdvanceProgress(1);
    }
    return 1;
}

int VexaMCU::Qz_BL_IAPEraseRange(uint32_t address, uint32_t length)
{
    // The range goes out as one command, so progress has a single step, taken whatever the status
    // turns out to be.
    ResetProgress(1);
    if (!blProtocol)
        return 0;
    const int status = blProtocol->BL_EraseRange(address, length);
    AdvanceProgress(1);
    Sleep::pause(500);
    return status == 0 ? 1 : 0;
}

int VexaMCU::Qz_BL_IAPReserved24()
{
    return blProtocol && blProtocol->BL_IapReserved24() == 0 ? 1 : 0;
}

int VexaMCU::Qz_BL_JumpToRun(uint32_t address)
{
    return blProtocol && blProtocol->BL_JumpToRun(address) == 0 ? 1 : 0;
}

