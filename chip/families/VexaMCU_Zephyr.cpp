/*
 * Handles a chip whose option bytes, eFuse block and AES IV block are separate blocks of one
 * image. Reading the option bytes also copies the security flags into the register model; the
 * protection check, page flags and secure-mode queries answer from that model, so a read has to
 * come first. The AES key and IV are laid over a copy of their block from the last image and the
 * block is written whole, so these writes need that read as well.
 */
#include "chip/families/VexaMCU_Zephyr.h"

#include "chip/VexaMCUInternal.h"
#include "platform/Sleep.h"
#include "protocol/ProtocolGlobals.h"
#include "regmodel/families/RegisterInfo_Zephyr.h"

#include <algorithm>
#include <vector>

using namespace vexamcu_detail;

namespace {

// Key material is wiped before its buffer goes back to the heap.
void wipe(std::vector<uchar>& bytes)
{
    // Writes through a volatile pointer must be carried out; plain stores to a buffer about to be
    // freed could be optimised away. An empty vector runs no loop step.
    volatile uchar* p = bytes.data();
    for (size_t i = 0; i < bytes.size(); ++i)
        p[i] = 0;
}


} // namespace

VexaMCU_Zephyr::VexaMCU_Zephyr()
{
    sramBase = 0x24000000u;
    flashSizeRegister = 0x1FF0F7E2u;
    sramSizeRegister = 0x1FF0F7E0u;
    optionByteBase = 0x5200201Cu;
    // The base made plain objects for these roles; unique_ptr lets each go once.
    optionBytes.reset(new OPBMap());
    pageMap.reset(new FlashPageMap(params));
    registerInfo.reset(new RegisterInfo_Zephyr(params));
}

VexaMCU_Zephyr::~VexaMCU_Zephyr() = default;

RegisterInfo_Zephyr* VexaMCU_Zephyr::secureModel() const
{
    // Gives null when registerInfo is empty or holds another model, and each caller in this code
    // tests for that.
    return dynamic_cast<RegisterInfo_Zephyr*>(registerInfo.get());
}

// ---------------------------------------------------------------------------
// Read protection and page protection

int VexaMCU_Zephyr::Qz_BL_EvalReadProtection()
{
    // SPC_H or SPC_L read-protect the chip whatever the security level says.
    const RegisterInfo_Zephyr* model = secureModel();
    return EvalSecurityCode(kUnprotectedCode, model && (model->spcH() == 1 || model->spcL() == 1));
}

int VexaMCU_Zephyr::Qz_BL_ReadoutUnprotect() { return UnprotectByCommandOrField(kUnprotectedCode); }

void VexaMCU_Zephyr::Qz_BL_UpdatePageProtection()
{
    RegisterInfo_Zephyr* model = secureModel();
    // Without the model the pages keep the flags they had.
    if (!pageMap || !model)
        return;
    // Only one area is tested: the 32K secure area while it is locked, otherwise the DCRP area. A
    // page inside the tested area is neither writable nor readable.
    const bool scrLocked = model->isScrArea32KLocked() == 1;
    for (FlashPage& page : pageMap->pages) {
        const int outside = scrLocked ? model->isOutsideScrArea32K(page.start, page.end)
                                      : model->isOutsideDcrpArea(page.start, page.end);
        // A protect value of 0 blocks writing only: such a page outside the area is writable 0
        // and, with readProtected 0, readable 1.
        page.writable = model->protectValueForRange(page.start, page.end, 0) != 0 && outside != 0 ? 1 : 0;
        page.readable = readProtected == 0 && outside != 0 ? 1 : 0;
    }
}

// Needs the eFuse request flag and at least one of the two secure areas; the 32K area alone is
// enough.
int VexaMCU_Zephyr::IsEfuseSecureModeRequested()
{
    const RegisterInfo_Zephyr* model = secureModel();
    return model && model->scrEfuseRequested() != 0 && (model->isScrArea32KSet() == 1 || model->isScrAreaSet() == 1)
               ? 1
               : 0;
}

// Unlike the eFuse query, this one ignores the 32K area: with only that area set the answer is 0
// even if the request flag is on.
int VexaMCU_Zephyr::IsSecureModeRequested()
{
    const RegisterInfo_Zephyr* model = secureModel();
    return model && model->scrMdfRequested() != 0 && model->isScrAreaSet() == 1 ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Option bytes

bool VexaMCU_Zephyr::ReadOptionBlock(uint32_t address, uint32_t length, uchar* buffer)
{
    // The protocol answers 0 on success, which becomes true here. blProtocol is not tested in this
    // helper or in WriteOptionBlock, so it must be set before either is called.
    return blProtocol->BL_ReadBlock(address, int(length), buffer) == 0;
}

bool VexaMCU_Zephyr::WriteOptionBlock(uint32_t address, uint32_t length, const uchar* data)
{
    return blProtocol->BL_WriteBlock(address, int(length), data) == 0;
}

int VexaMCU_Zephyr::Qz_BL_GetOptionBytes(int)
{
    if (!ReadOptionImage([this](uint32_t address, uint32_t length, uchar* data) {
            return ReadOptionBlock(address, length, data);
        }))
        return 0;
    RegisterInfo_Zephyr* model = secureModel();
    const QMap<QString, BitFieldItem> fields = registerInfo->bitFields();
    for (const BitFieldItem& f : fields) {
        // Any nonzero value is stored as 1, because the checks elsewhere compare these flags with
        // 1: a field value of 3 still counts as set. A flag whose field is absent keeps its
        // earlier value.
        const int b = f.value != 0 ? 1 : 0;
        if (f.name == QLatin1String("SPC[7:0]") && f.brief.toUpper().contains(QLatin1String("SECURITY")))
            securityField = f;
        else if (!model)
            continue;
        else if (f.name == QLatin1String("SCR_EFT"))
            model->setScrMdfRequested(b);
        else if (f.name == QLatin1String("SCR_EFUSE"))
            model->setScrEfuseRequested(b);
        else if (f.name == QLatin1String("DCRPLK"))
            model->setDcrpLock(b);
        else if (f.name == QLatin1String("SPC_H"))
            model->setSpcH(b);
        else if (f.name == QLatin1String("SPC_L"))
            model->setSpcL(b);
    }
    optionBytesValid = 1;
    return 1;
}

int VexaMCU_Zephyr::Qz_BL_SetOptionBytes(OPBMap* image, int mode)
{
    if (!image)
        return 0;
    // A block longer than kOptionBlockBytes fails before anything is sent for it.
    const OptionBlockWriter write = [this](uint32_t key, const OPBytesRawBlock& block) {
        return block.length <= uint32_t(kOptionBlockBytes) && WriteOptionBlock(key, block.length, block.data);
    };
    // Mode 0 passes on the whole image, 1 only the option-byte block and 2 only the eFuse block;
    // any other mode writes nothing and returns 0.
    switch (mode) {
    case 0:
        return WriteOptionImage(*image, kUnprotectedCode, true, write);
    case 1:
        return WriteOptionBlockOf(*image, optionByteBase, kUnprotectedCode, write);
    case 2:
        return WriteOptionBlockOf(*image, efuseBlockBase, kUnprotectedCode, write);
    default:
        return 0;
    }
}

int VexaMCU_Zephyr::Qz_BL_ApplyAESIV(OPBMap* image)
{
    if (!image || !blProtocol || !registerInfo)
        return 0;
    // The IV block is written only if the model knows the register that securityField names.
    if (registerInfo->getRegister(securityField.registerName).name.isEmpty())
        return 0;
    const auto it = image->constFind(ivBlockBase);
    if (it == image->constEnd())
        return MissingOptionBlock(ivBlockBase);
    return WriteBlockWhole(it.key(), it.value()) ? 1 : 0;
}

// ---------------------------------------------------------------------------
// AES key and IV

int VexaMCU_Zephyr::WriteSecret(uint32_t blockAddress, uint32_t offset, const uchar* bytes, int length, int expected)
{
    // The bytes themselves are never logged.
    if (!bytes || length != expected) {
        logError(QStringLiteral("AES data for block 0x%1: %2 bytes given, %3 expected")
                     .arg(hexAddress(blockAddress)).arg(length).arg(expected));
        return 0;
    }
    if (!blProtocol)
        return 0;
    // The rest of the block comes from the stored image, so a block that was never read cannot be
    // written.
    const auto it = optionBytes->constFind(blockAddress);
    if (it == optionBytes->constEnd())
        return MissingOptionBlock(blockAddress);
    const uint32_t blockLength = it->length;
    // The sum is taken in 64 bits so that it cannot wrap: 0xFFFFFFF8 + 16 would be 8 in 32 bits
    // and pass the test. Ending exactly at the block's end is allowed, as with offset 48 and 16
    // bytes in a 64-byte block.
    if (blockLength > uint32_t(kOptionBlockBytes) || uint64_t(offset) + uint64_t(length) > blockLength) {
        logError(QStringLiteral("AES data for block 0x%1: %2 bytes at offset %3 do not fit its %4 bytes")
                     .arg(hexAddress(blockAddress)).arg(length).arg(offset).arg(blockLength));
        return 0;
    }
    // The secret goes into a copy, so the stored image never holds it, while the bytes around it
    // are written back as they were read.
    std::vector<uchar> buffer(it->data, it->data + blockLength);
    std::copy(bytes, bytes + length, buffer.begin() + long(offset));
    const bool ok = WriteOptionBlock(blockAddress, blockLength, buffer.data());
    // Wiping comes before the result is tested, so the buffer is cleared after a failed write too.
    wipe(buffer);
    if (!ok)
        return 0;
    // The image keeps what the chip reads back: the key slot never returns
    // its bytes, so they are not kept in memory either.
    Sleep::pause(1500);
    Sleep::pause(1500);
    blProtocol->BL_Connect();
    return 1;
}

// Applies WriteSecret's size limits to both the key and the IV, so a caller can learn before
// writing one that the other would be refused. It also asks for optionBytesValid, which
// WriteSecret does not test.
int VexaMCU_Zephyr::CanStoreAESKey() const
{
    const auto fits = [this](uint32_t address, uint32_t offset, int length) {
        const auto it = optionBytes->constFind(address);
        return it != optionBytes->constEnd() && it->length <= uint32_t(kOptionBlockBytes) &&
               uint64_t(offset) + uint64_t(length) <= it->length;
    };
    return optionBytesValid && fits(efuseBlockBase, kKeyOffset, kKeyBytes) && fits(ivBlockBase, kIvOffset, kIvBytes)
               ? 1
               : 0;
}

int VexaMCU_Zephyr::Qz_BL_WriteAESKey(const uchar* key, int length)
{
    // The length must equal kKeyBytes exactly; a shorter key is refused, not padded.
    return WriteSecret(efuseBlockBase, kKeyOffset, key, length, kKeyBytes);
}

int VexaMCU_Zephyr::Qz_BL_WriteAESIV(const uchar* iv, int length)
{
    // Same path as the key, but into the IV block and with the IV's own offset and length.
    return WriteSecret(ivBlockBase, kIvOffset, iv, length, kIvBytes);
}
