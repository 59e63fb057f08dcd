/*
 * Sets up the chip object: it builds the boot-loader protocol for a link type, identifies the chip
 * through it or by part number, and keeps the progress counters. CreateProtocol has to come first
 * on a live link, since connecting, reading the ID and reading the size registers go through
 * blProtocol. Identification selects a chip in the database, copies its values into params,
 * derives the end addresses and hands the result to the page map and register model. The last part
 * keeps the process-wide current chip behind a mutex and gives it out as shared pointers.
 */
#include "chip/VexaMCU.h"

#include "platform/Sleep.h"
#include "chip/VexaMCUInternal.h"
#include "link/InterfaceAbstract.h"
#include "platform/Log.h"
#include "platform/chipdb/VexaMCU_DLL.h"
#include "protocol/FuntionProtocolAbstract.h"
#include "protocol/LinkErases.h"
#include "protocol/ProtocolGlobals.h"
#include "protocol/IAP_BLProtocol.h"
#include "protocol/CAN_BLProtocol.h"
#include "protocol/LIN_BLProtocol.h"
#include "protocol/SPI_BLProtocol.h"
#include "protocol/IIC_BLProtocol.h"
#include "protocol/UART_BLProtocol.h"
#include "protocol/DAPLINK_BLProtocol.h"
#include "protocol/OSPI_BLProtocol.h"
#include "protocol/DFU_BLProtocol.h"

#include <QStringList>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>
using namespace vexamcu_detail;

// ---------------------------------------------------------------------------
// Construction

VexaMCU::VexaMCU()
    : optionBytes(new OPBMap()),
      pageMap(new FlashPageMap(params)),
      registerInfo(new RegisterInfo(params)),
      exProgramer(new ExProgramer(nullptr))
{
}

VexaMCU::~VexaMCU()
{
    // The OTP data is cleared through registerInfo, so this has to run before the reset below
    // frees it.
    if (registerInfo) {
        registerInfo->clearOTPBlockData();
        registerInfo->clearOTPLockData();
    }
    // Owned objects go once each, in the order the chip made them known.
    pageMap.reset();
    registerInfo.reset();
    optionBytes.reset();
    // A DFU protocol holds a pointer to stopRequested, which is still alive here because members
    // are destroyed only after this body ends.
    blProtocol.reset();
    exProgramer.reset();
    dfuMemoryMaps.clear();
}

// ---------------------------------------------------------------------------
// Progress

void VexaMCU::ResetProgress(int total)
{
    bytesTotal = total;
    bytesDone = 0;
    percent = 0;
    errorFlag = 0;
}

void VexaMCU::UpdateProgress()
{
    // The total is read once, so the test and the division use the same value even if another
    // thread changes it; a total of 0 leaves percent as it was. The product is taken in 64 bits
    // because 30,000,000 bytes times 100 already exceeds a 32-bit int.
    const int total = bytesTotal;
    if (total > 0)
        percent = int(int64_t(bytesDone) * 100 / total);
}

void VexaMCU::AdvanceProgress(int n)
{
    bytesDone += n;
    UpdateProgress();
}

// ---------------------------------------------------------------------------
// Protocol factory

void VexaMCU::CreateProtocol(int type, int interfaceKind)
{
    // Stored before the switch, so it changes even when the type has no protocol; the size reads
    // and the raw exchange choose their route by it.
    linkType = type;
    switch (type) {
    case LinkType::UART:
        blProtocol.reset(); // the old protocol and its link go first
        // This call alone would build the new object before deleting the old one, so two protocols
        // would exist for a moment; hence the empty reset in each case.
        blProtocol.reset(new UART_BLProtocol(interfaceKind));
        break;
    case LinkType::Xmodem:
        blProtocol.reset();
        blProtocol.reset(new DAPLINK_BLProtocol(interfaceKind));
        break;
    case LinkType::OSPI:
        blProtocol.reset();
        blProtocol.reset(new OSPI_BLProtocol(interfaceKind));
        break;
    case LinkType::DFU:
    case LinkType::DFUIapEx: {
        blProtocol.reset();
        auto* dfu = new DFU_BLProtocol(interfaceKind);
        blProtocol.reset(dfu);
        // A device stuck busy holds a wait: the stop request ends it.
        dfu->SetStopFlag(&stopRequested);
        break;
    }
    case LinkType::HIDIap:
        blProtocol.reset();
        blProtocol.reset(new IAP_BLProtocol(interfaceKind));
        break;
    case LinkType::CAN:
        blProtocol.reset();
        blProtocol.reset(new CAN_BLProtocol(interfaceKind));
        break;
    case LinkType::LIN:
        blProtocol.reset();
        blProtocol.reset(new LIN_BLProtocol(interfaceKind));
        break;
    case LinkType::SPI:
        blProtocol.reset();
        blProtocol.reset(new SPI_BLProtocol(interfaceKind));
        break;
    case LinkType::I2C:
        blProtocol.reset();
        blProtocol.reset(new IIC_BLProtocol(interfaceKind));
        break;
    default:
        // No protocol for this link type: the old protocol (and its link) go
        // too, so nothing of another link type runs under the new code.
        blProtocol.reset();
        logError(QStringLiteral("CreateProtocol: no protocol for link type %1").arg(type));
        break;
    }
    // Refusals name the link the user chose.
    if (blProtocol)
        blProtocol->SetLinkName(LinkTypeName(type));
}

// ---------------------------------------------------------------------------
// Identification

int VexaMCU::Connect()
{
    if (!blProtocol)
        return 20;
    return blProtocol->BL_Connect();
}

int VexaMCU::ReadCommandList()
{
    return blProtocol && blProtocol->BL_GetCommand() == 0 ? 1 : 0;
}

int VexaMCU::Qz_BL_NoEraseCommand()
{
    return blProtocol && blProtocol->BL_CheckEraseCommand() == 0 ? 1 : 0;
}

int VexaMCU::LoadParamsFromDll()
{
    params.series = VexaMCU_GetMCUSeries();
    params.core = VexaMCU_GetMCUCore();
    // A negative or oversized answer is brought into 0 to 8, so -1 copies nothing and 12 copies
    // eight bytes.
    const int idSize = std::clamp(VexaMCU_GetMCUIDSize(), 0, 8);
    const unsigned char* id = VexaMCU_GetMCUID();
    if (id)
        std::memcpy(params.id.data(), id, size_t(idSize));
    const char* partNo = VexaMCU_GetMCUPartNo();
    params.partNo = partNo ? QString::fromUtf8(partNo) : QString();
    params.flashSizeKB = VexaMCU_GetFlashSize();
    params.dataFlashSize = VexaMCU_GetDFlashSize();
    params.rramSize = VexaMCU_GetRRamSize();
    params.pagesPerSector = VexaMCU_GetPagePerSector();
    params.pageSize = VexaMCU_GetPageSize();
    params.pageCount = VexaMCU_GetPageNumber();
    params.sramSizeKB = uint16_t(VexaMCU_GetSRAMSize());
    params.base = VexaMCU_GetBase(0);
    params.bank1PageCount = VexaMCU_GetBank1PageNumber();
    params.bank2PageCount = VexaMCU_GetBank2PageNumber();
    return 1;
}

namespace {

void deriveEnds(VexaMCU& mcu)
{
    // The ends are inclusive: 512 KB at 0x08000000 ends at 0x0807FFFF, and 64 KB of SRAM at
    // 0x20000000 ends at 0x2000FFFF.
    mcu.flashEnd = mcu.flashBase + uint32_t(mcu.params.flashSizeKB) * 1024u - 1u;
    mcu.params.flashEnd = mcu.flashEnd;
    mcu.sramEnd = mcu.sramBase + uint32_t(mcu.params.sramSizeKB) * 1024u - 1u;
    mcu.pageMap->SetParams(mcu.params);
    mcu.registerInfo->setMcuParams(mcu.params);
}

} // namespace

int VexaMCU::InitByMcuId()
{
    if (!blProtocol)
        return 0;
    // A malformed reply (a stray byte shifts it) is asked for once more with
    // the loader back in step; only a second one, or an ID the database does
    // not know, leaves the chip unidentified.
    if (blProtocol->BL_GetID(params.id.data()) != 0 &&
        (blProtocol->BL_Resynchronise() != 0 || blProtocol->BL_GetID(params.id.data()) != 0))
        return 0;
    if (VexaMCU_InitParaByMCUID(params.id.data()) == 0)
        return 0;
    LoadParamsFromDll();
    deriveEnds(*this);
    // InitByPartNo leaves this alone, as it works without a protocol to ask for the size.
    writeChunk = blProtocol->downloadSize;
    return 1;
}

int VexaMCU::InitByPartNo(const char* partNo)
{
    if (!partNo || VexaMCU_InitParaByPartNo(partNo) == 0)
        return 0;
    LoadParamsFromDll();
    deriveEnds(*this);
    return 1;
}

namespace {

// A 16-bit little-endian size register in KB.
int readSizeRegister(FuntionProtocolAbstract* protocol, uint32_t address, int* kb)
{
    if (!protocol)
        return 0;
    if (InterfaceAbstract* link = protocol->transport)
        link->SetTimeOut(link->timeoutMs);
    uint8_t bytes[2] = {0, 0};
    // On a refused read kb keeps its old value, so callers have to test the result first.
    if (protocol->BL_READ(address, 2, bytes) != 0)
        return 0;
    // The low byte comes first: 0x00 0x02 gives 512.
    if (kb)
        *kb = int(bytes[0]) | (int(bytes[1]) << 8);
    return 1;
}

} // namespace

int VexaMCU::Qz_BL_GetFlashSize(int* kb)
{
    // These links answer from the values already in params and send nothing to the chip, so the
    // parameters have to be loaded first.
    if (linkType == LinkType::DFU || linkType == LinkType::HIDIap) {
        if (kb)
            *kb = params.flashSizeKB;
        return 1;
    }
    return readSizeRegister(blProtocol.get(), flashSizeRegister, kb);
}

int VexaMCU::Qz_BL_GetSRAMSize(int* kb)
{
    if (linkType == LinkType::DFU || linkType == LinkType::HIDIap) {
        if (kb)
            *kb = params.sramSizeKB;
        return 1;
    }
    return readSizeRegister(blProtocol.get(), sramSizeRegister, kb);
}

void VexaMCU::Qz_BL_SetPacketSize(int) {}

int VexaMCU::Qz_BL_SendRawCommand(const uint8_t* out, int outLength, uint8_t* in, int* inLength)
{
    if (linkType == LinkType::UART) {
        if (auto* uart = dynamic_cast<UART_BLProtocol*>(blProtocol.get()))
            return uart->SendAndReceive(out, outLength, in, inLength);
        return 0;
    }
    if (linkType == LinkType::I2C) {
        if (auto* i2c = dynamic_cast<IIC_BLProtocol*>(blProtocol.get()))
            return i2c->SendAndReceive(out, outLength, in, inLength);
        return 0;
    }
    return 0;
}


// ---------------------------------------------------------------------------
// The current chip

namespace {

struct CurrentMcuStore {
    std::mutex mutex;
    std::shared_ptr<VexaMCU> mcu;
    CurrentMcuStore()
    {
        // The store is built during static initialisation, where an escaping exception would end
        // the program; running out of memory leaves an empty slot instead.
        try {
            mcu = std::make_shared<VexaMCU>();
        } catch (const std::bad_alloc&) {
            mcu.reset();
        }
    }
};

// A local static is built on first use, so another file's static initialiser can ask for the chip
// before this file's own have run.
CurrentMcuStore& store()
{
    static CurrentMcuStore s;
    return s;
}

// The first chip exists before main runs.
const bool s_firstChipMade = (store(), true);

} // namespace

CurrentMcuSlot g_CurrentMcu;

std::shared_ptr<VexaMCU> CurrentMcuSlot::get() const
{
    // The copy is made under the lock, so the reference count is raised before another thread can
    // swap the chip out and release it.
    CurrentMcuStore& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.mcu;
}

std::shared_ptr<VexaMCU> CurrentMcuSlot::exchange(std::shared_ptr<VexaMCU> mcu)
{
    CurrentMcuStore& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    // After the swap the parameter holds the old chip and is returned, so its last reference is
    // dropped, and its destructor run, outside the lock.
    s.mcu.swap(mcu);
    return mcu;
}
