#pragma once
// Helpers for the family models read from the shipped description files:
// the data root pinned to the source tree for one test, and option-byte
// images built from a model's memory blocks.
#include "../Fixture.h"

#include <utility>
#include <vector>

class ShippedFamilyData : public ::testing::Test {
protected:
    void SetUp() override { DataPath::setRoot(QStringLiteral(VEXA_SOURCE_DATA_DIR)); }
    void TearDown() override { DataPath::setRoot(QString()); }
};

// Every memory block of the model, erased (0xFF), with the given bytes
// placed at (block, offset).
inline OPBMap imageOf(const RegisterInfo& model, const std::vector<std::pair<quint32, QByteArray>>& at = {},
                      quint32 offsetBlock = 0)
{
    OPBMap image;
    for (const MemoryBlockInfo& b : model.memoryBlocks()) {
        QByteArray bytes(int(b.length), char(0xFF));
        if (b.baseAddress == offsetBlock)
            for (const auto& [offset, data] : at)
                bytes.replace(int(offset), data.size(), data);
        image.insert(b.baseAddress, rawBlock(b.baseAddress, bytes));
    }
    return image;
}
