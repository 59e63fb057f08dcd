/*
 * Fills in OTP field and block descriptions, stores blocks with their read-back bytes in a chip's
 * register model, and finds items in the item model that a test inspects. Fields refer to their
 * block by name, so a field's block text has to equal the name given to the block. Adding a block
 * does not add its fields; the test places those itself. The helpers keep no state of their own.
 */
#pragma once
// Building OTP descriptions and images for the OTP editor tests.
#include "chip/VexaMCU.h"
#include "regmodel/RegisterInfo.h"

#include <QByteArray>
#include <QStandardItem>
#include <QStandardItemModel>
#include <memory>

namespace otptest {

// endAddress is the last byte inside the field, not the one after it: base 0x100 with size 4 ends
// at 0x103. A size of 0 would put the end below the base.
inline OTPFieldInfo field(const char* name, quint32 base, quint32 size, const char* block)
{
    OTPFieldInfo f;
    f.name = QString::fromLatin1(name);
    f.displayName = f.name;
    f.baseAddress = base;
    f.endAddress = base + size - 1;
    f.size = size;
    f.blockName = QString::fromLatin1(block);
    f.LockType = QStringLiteral("WriteLock");
    return f;
}

inline OTPFieldInfo lockedField(const char* name, quint32 base, quint32 size, const char* block, quint32 lockOffset,
                                quint32 lockWidth, quint32 lockValue)
{
    OTPFieldInfo f = field(name, base, size, block);
    f.ifHasLockArea = 1;
    f.lockOffset = lockOffset;
    f.lockbitWidth = lockWidth;
    f.LockVal = lockValue;
    return f;
}

inline OTPBlockInfo block(const char* name, quint32 base, quint32 size, quint32 minW, quint32 maxW,
                          const char* ecc = "", quint32 lockBase = 0)
{
    OTPBlockInfo b;
    b.name = QString::fromLatin1(name);
    b.displayName = b.name;
    b.baseAddress = base;
    b.endAddress = base + size - 1;
    b.minProgrammeWidth = minW;
    b.maxProgrammeWidth = maxW;
    b.eccsupport = QString::fromLatin1(ecc);
    b.lockBaseAddress = lockBase;
    b.BlockCnt = 1;
    return b;
}

// Puts a block and the bytes read from it into the chip's register model.
inline void addBlock(VexaMCU& mcu, const OTPBlockInfo& b, const QByteArray& data)
{
    // The same description is stored under its address and under its name, so that either lookup
    // finds it.
    mcu.registerInfo->insertOTPBlock(b.baseAddress, b);
    mcu.registerInfo->insertOTPBlockByName(b.name, b);
    // A null array means the block has no read data at all; an empty but non-null array is still
    // stored.
    if (!data.isNull())
        mcu.registerInfo->insertOTPBlockData(b.baseAddress, data);
    mcu.registerInfo->setRegionType(2);
}

// Rows below an item (or the root) as their column-0 texts.
inline QStandardItem* childNamed(QStandardItemModel* model, QStandardItem* parent, const QString& name)
{
    // Without a parent the model's top-level rows are searched. Only direct children are compared,
    // and the first match wins.
    const int rows = parent ? parent->rowCount() : model->rowCount();
    for (int r = 0; r < rows; ++r) {
        QStandardItem* it = parent ? parent->child(r, 0) : model->item(r, 0);
        if (it && it->text() == name)
            return it;
    }
    return nullptr;
}

// Cell of a sibling column of an item.
inline QStandardItem* cellOf(QStandardItemModel* model, QStandardItem* item, int column)
{
    // A top-level item has a null parent(), so its neighbours have to be fetched from the model
    // instead.
    return item->parent() ? item->parent()->child(item->row(), column) : model->item(item->row(), column);
}

} // namespace otptest
