// The Quarry register model over its child and the shipped series-46
// descriptions: four WP areas in 2 KB units, and the secure blocks of the
// OTP block with their write and read locks.
#include "AreaModelTable.h"
#include "regmodel/families/RegisterInfoChildren.h"
#include "regmodel/families/RegisterInfo_Quarry.h"

#include <memory>

using namespace areamodel;

namespace {

constexpr quint32 kBase = 0x40022028u;
constexpr quint32 kOtp = 0x1FFF6800u;

// The defaults are the erased image. Each WP word has start 0xFF above end 0, so it encloses
// nothing, and the all-ones block word reads as count 31. A lock is active when its bit is clear,
// so 0xFFFFFFFF locks no block.
struct Words {
    quint32 wp[4] = {area(0xFF, 0), area(0xFF, 0), area(0xFF, 0), area(0xFF, 0)};
    quint32 blocks = 0xFFFFFFFFu, locks = 0xFFFFFFFFu;  // count at bits 0..4; write lock low, read lock high
};

OPBMap image(const Words& w)
{
    return {{kBase, block(kBase, 20, {{0, 0xFFFFFFA5u}, {4, w.wp[0]}, {8, w.wp[1]}, {12, w.wp[2]}, {16, w.wp[3]}})},
            {kOtp, block(kOtp, 16, {{0, w.blocks}, {4, w.locks}})}};
}

// A failed load is reported with EXPECT and the model is still returned, because the ASSERT macros
// of gtest need a void function.
std::unique_ptr<RegisterInfo_Quarry> loaded(const char* partNo = "VexaJ460CBT6")
{
    auto m = std::make_unique<RegisterInfo_Quarry>(
        new RegisterInfoChild_Quarry(paramsFor(46, 128, QString::fromLatin1(partNo))));
    EXPECT_EQ(m->loadXml(), 1) << m->lastError().toStdString();
    return m;
}

class QuarryModel : public ShippedFamilyData {};

} // namespace

TEST_F(QuarryModel, ImagesToAreasBlocksAndLocks)
{
    struct Query {
        quint32 start, end;
        int wp, writeLocked, readLocked;
    };
    struct Case {
        const char* what;
        Words words;
        std::vector<Query> queries;
    };
    // Starts from the erased words and lets the case change just the ones it is about.
    auto w = [](auto f) {
        Words x;
        f(x);
        return x;
    };
    // WP areas answer 0 only for a range that lies wholly inside: units 2 to 3 cover kFlash +
    // 0x1000 to 0x1FFF, so a query from 0x800 still answers 1. Secure blocks are 8 KB and a
    // partial overlap is enough: with block 0 read-locked, a range starting at its last byte,
    // 0x1FFF, answers 0. Mask 0x7FFF in both halves locks block 15, which starts at 15 * 0x2000 =
    // 0x1E000; 0x20000 lies past the sixteenth block.
    const std::vector<Case> cases = {
        {"as shipped: erased OTP, no blocks", Words{},
         {{kFlash, kFlash + 0x7FF, 1, 1, 1}, {kFlash + 0x1F800, kFlash + 0x1FFFF, 1, 1, 1}}},
        {"WP3 units 2 to 3", w([](Words& x) { x.wp[3] = area(2, 3); }),
         {{kFlash + 0x1000, kFlash + 0x17FF, 1 - 1, 1, 1}, {kFlash + 0x1000, kFlash + 0x1FFF, 0, 1, 1},
          {kFlash + 0x800, kFlash + 0x17FF, 1, 1, 1}}},
        {"two blocks, both masks open", w([](Words& x) { x.blocks = 2; }),
         {{kFlash, kFlash + 0x3FFF, 1, 1, 1}}},
        {"block 0 read-locked", w([](Words& x) { x.blocks = 1; x.locks = 0xFFFEFFFFu; }),
         {{kFlash + 0x1FFF, kFlash + 0x27FF, 1, 1, 0}, {kFlash + 0x2000, kFlash + 0x27FF, 1, 1, 1}}},
        {"block 1 write-locked beyond the count", w([](Words& x) { x.blocks = 1; x.locks = 0xFFFFFFFDu; }),
         {{kFlash + 0x2000, kFlash + 0x27FF, 1, 1, 1}}},
        {"count 20 means 16 blocks", w([](Words& x) { x.blocks = 20; x.locks = 0x7FFF7FFFu; }),
         {{kFlash + 0x1E000, kFlash + 0x1E7FF, 1, 0, 0}, {kFlash + 0x20000, kFlash + 0x207FF, 1, 1, 1}}},
        {"count 31 means none whatever the masks", w([](Words& x) { x.blocks = 31; x.locks = 0; }),
         {{kFlash, kFlash + 0x7FF, 1, 1, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new model for each case keeps the areas and locks of the previous image out of these
        // answers.
        auto m = loaded();
        ASSERT_EQ(m->decodeOptionBytes(image(c.words)), 1);
        for (const Query& q : c.queries) {
            SCOPED_TRACE(hex(q.start) + ".." + hex(q.end));
            EXPECT_EQ(m->isOutsideWpAreas(q.start, q.end), q.wp);
            EXPECT_EQ(m->isOutsideWriteLockedScrBlocks(q.start, q.end), q.writeLocked);
            EXPECT_EQ(m->isOutsideReadLockedScrBlocks(q.start, q.end), q.readLocked);
        }
    }
}

TEST_F(QuarryModel, ConstructionValuesAndTheTwoDescriptions)
{
    auto m = loaded();
    EXPECT_EQ(m->secureBlockCount(), 0);
    EXPECT_EQ(m->writeLockMask(), 0xFFFF);
    EXPECT_EQ(m->readLockMask(), 0xFFFF);
    // Mask 0 would lock every block, so the answer 1 rests on the count of 0 alone.
    EXPECT_EQ(m->isOutsideScrBlocksByMask(kFlash, kFlash, 0), 1) << "no blocks before the first decode";

    // Godwit and Hobby parts read their own file: two WP areas only.
    auto godwit = loaded("VexaHobby041C8T6");
    EXPECT_EQ(godwit->memoryBlocks().value(kBase).length, 12u);
    EXPECT_EQ(m->memoryBlocks().value(kBase).length, 20u);
    Words w;
    // Units 0 to 1 end at 2 * 0x800 - 1 = 0xFFF. The image still has 20 bytes here, and the
    // 12-byte description has to decode it.
    w.wp[1] = area(0, 1);
    ASSERT_EQ(godwit->decodeOptionBytes(image(w)), 1);
    EXPECT_EQ(godwit->isOutsideWpAreas(kFlash, kFlash + 0xFFF), 0);
}
