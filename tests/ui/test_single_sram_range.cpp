// The SRAM sub-tab's addresses follow each connected chip, not the one before.
#include "SinglePageFixture.h"

#include <QCoreApplication>

namespace {

using testsupport::SinglePageTest;

TEST_F(SinglePageTest, SramAddressesFollowEachConnectedChip)
{
    auto box = [this](const char* name) { return child<QLineEdit>(name); };
    auto connectWithSram = [this](uint32_t base, int sramKB) {
        click("Btn_Connect");
        auto mcu = currentMcu();
        ASSERT_TRUE(mcu);
        mcu->sramBase = base;
        mcu->params.sramSizeKB = quint16(sramKB);
        mcu->params.flashSizeKB = 64;
        CommunicationParams result;
        result.setValue(QStringLiteral("FlashSize"), 64);
        result.setValue(QStringLiteral("SRAMSize"), sramKB);
        page->On0perationComplete(1, 11, true, QString(), result);
        QCoreApplication::processEvents();  // the sub-tab hears of it queued
    };
    auto disconnect = [this] {
        click("Btn_Connect");
        page->On0perationComplete(2, 2, true, QString());
    };
    const struct Step {
        uint32_t base;
        int sramKB;
        const char* typedDownloadStart;  // typed before the connect; null: none
        const char* start;               // both start boxes afterwards
        const char* downloadStart;
        const char* end;
    } steps[] = {
        {0x24000000u, 512, nullptr, "24000000", "24000000", "2407FFFF"},
        // The previous chip's base lies outside this chip's SRAM.
        {0x20000000u, 32, nullptr, "20000000", "20000000", "20007FFF"},
        // An address the user typed inside the chip's SRAM stays.
        {0x20000000u, 20, "20001000", "20000000", "20001000", "20004FFF"},
        // One outside it does not.
        {0x20000000u, 20, "24001000", "20000000", "20000000", "20004FFF"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.start);
        if (s.typedDownloadStart)
            box("Edit_SRAMDLStartAddr")->setText(QString::fromLatin1(s.typedDownloadStart));
        connectWithSram(s.base, s.sramKB);
        EXPECT_EQ(box("Edit_SRAMDLStartAddr")->text(), QString::fromLatin1(s.downloadStart));
        EXPECT_EQ(box("Edit_SRAMDLStartAddr_2")->text(), QString::fromLatin1(s.start));
        EXPECT_EQ(box("Edit_SRAMDLEndAddr")->text(), QString::fromLatin1(s.end));
        disconnect();
    }
}

} // namespace
