// The batch page programming several simulated chips at once, each failing
// chip keeping its failure to its own row.
#include "BatchFixture.h"
#include "chip/VexaMCU.h"
#include "operations/OperationCodes.h"
#include "operations/StatusGlobals.h"
#include "tools/simchip/SimChipDatabase.h"

#include <QElapsedTimer>
#include <QProgressBar>

namespace {

using namespace batchtest;

// The image is 6244 bytes, which is no multiple of 256 or 1024, so the last piece written is a
// short one.
TEST_F(BatchFixture, FourChipsProgrammedAtOnceEachHoldsTheImage)
{
    const std::vector<uint8_t> image = randomImage(6 * 1024 + 100, 11);
    std::vector<SimChip*> sims;
    // The pointers are used until the end of the test, so adding a chip must not move the ones
    // added before.
    for (int i = 0; i < 4; ++i)
        sims.push_back(&addChip());
    setFile(writeImage(image));
    check("ckBoxVerify", true);
    // Set before Start, so the test shows both that a busy single-device page does not hold the
    // batch back and, further down, that the batch does not clear the flag.
    g_OperationRunning = 1;  // the single-device page is busy
    clickStart();
    // The button's text tells whether Start was accepted; if it was refused, the recorded prompts
    // give the reason.
    ASSERT_EQ(buttonText(), QStringLiteral("Stop")) << prompts.texts().join("|").toStdString();
    for (SimChip* s : sims)
        ASSERT_TRUE(waitRemark(s->path(), "Download successful")) << page->remark(s->path()).toStdString();
    // Polled rather than read once, because the remark can be seen before the count has caught up.
    EXPECT_TRUE(testsupport::waitFor([&] { return page->passCount() == 4; }));
    for (SimChip* s : sims) {
        EXPECT_EQ(s->flash(image.size()), image) << s->path().toStdString();
        EXPECT_TRUE(testsupport::waitFor([&] { return page->progress(s->path()) == 100; }));
        EXPECT_NE(page->timeText(s->path()), QStringLiteral("00:00:00.000"));
        EXPECT_TRUE(page->port(s->path())->isBusy()) << "an ended port is not launched again";
    }
    EXPECT_EQ(g_OperationRunning.load(), 1) << "the workers leave the single-device page's flag alone";
    g_OperationRunning = 0;
    // The same button stops the batch, and stopping clears the table: the count, the remark and
    // the time go back to their starting values.
    clickStart();  // Stop
    EXPECT_EQ(page->passCount(), 0);
    EXPECT_EQ(page->remark(sims[0]->path()), QString());
    EXPECT_EQ(page->timeText(sims[0]->path()), QStringLiteral("00:00:00.000"));
}

// One run holds a good chip and four that fail at different points. A failure that leaked into
// another row would show as a wrong remark or as a pass count other than 1.
TEST_F(BatchFixture, SilentProtectedAndKilledChipsFailAloneWithTheirMessages)
{
    const std::vector<uint8_t> image = randomImage(8 * 1024, 5);
    SimChip& good = addChip();
    SimChip& silent = addChip();
    // This chip never answers from the first command on, so its row must end at the handshake.
    silent.bootLoader.fallSilentFromCommand(1);
    SimChip& locked = addChip();
    ASSERT_TRUE(locked.target.readoutProtect());
    SimChip& killed = addChip();
    SimFault drop;
    drop.action = SimFaultAction::DropLine;
    drop.step = SimStep::AfterData;
    drop.commandCode = 0x31;
    // Not the first such command, so the line drops with part of the image already written: the
    // bar stays below 100 and the flash differs from the image.
    drop.nth = 6;
    killed.bootLoader.addFault(drop);
    // Every read answered with garbage: the line, not the chip, failed the
    // protection check, so no removal is asked for.
    SimChip& garbled = addChip();
    SimFault garbage;
    garbage.action = SimFaultAction::Garbage;
    garbage.commandCode = 0x11;
    // Zero makes the fault apply to every matching command instead of a single one, so repeating
    // the read does not help.
    garbage.nth = 0;
    garbled.bootLoader.addFault(garbage);
    setFile(writeImage(image));
    check("ckBoxVerify", true);
    page->setHandshakePeriodMs(kRetryPeriodMs);  // the silent chip's attempts all fail
    clickStart();
    // The good chip is asserted, as the rest means little without it. The failing ones are only
    // expected, so one wrong remark does not hide the others.
    ASSERT_TRUE(waitRemark(good.path(), "Download successful")) << page->remark(good.path()).toStdString();
    EXPECT_EQ(good.flash(image.size()), image);
    EXPECT_TRUE(waitRemark(locked.path(), "Please remove read protection first!")) << page->remark(locked.path()).toStdString();
    EXPECT_TRUE(waitRemark(killed.path(), "Programming failed")) << "remark: " << page->remark(killed.path()).toStdString();
    EXPECT_LT(barValue(killed.path()), 100);
    EXPECT_TRUE(waitRemark(silent.path(), "BootLoader Initialization fail!")) << page->remark(silent.path()).toStdString();
    EXPECT_TRUE(waitRemark(garbled.path(), "Read protection check failed!")) << page->remark(garbled.path()).toStdString();
    // The chip really is unprotected, which is why its remark must differ from the locked chip's
    // request to remove the protection.
    EXPECT_FALSE(garbled.target.isReadProtected());
    EXPECT_EQ(page->passCount(), 1);
    EXPECT_TRUE(locked.target.isReadProtected());
    EXPECT_NE(killed.flash(image.size()), image);
}

TEST_F(BatchFixture, XmodemFastPathOnTwoChips)
{
    // 12291 bytes, three more than 12 KB, so the transfer cannot end on a full block.
    const std::vector<uint8_t> image = randomImage(12 * 1024 + 3, 9);
    SimChip& a = addChip();
    SimChip& b = addChip();
    setFile(writeImage(image));
    check("ckBoxEnableDAPLinkConfig", true);
    check("ckBoxVerify_Xmodem", true);
    // Start needs a loader file, so an empty list would fail here with a clear reason instead of
    // at the button check.
    ASSERT_GT(child<QComboBox>("coBoxUartBL")->count(), 0) << "the shipped loaders are listed";
    clickStart();
    ASSERT_EQ(buttonText(), QStringLiteral("Stop")) << prompts.texts().join("|").toStdString();
    // While the loader starts, no row claims 100%.
    int claimed = 0;
    // The condition also takes samples: each poll looks at both rows and counts a full bar shown
    // beside the jump remark. The result is kept, not asserted at once, so the samples are judged
    // even when the wait times out.
    const bool passed = testsupport::waitFor([&] {
        bool all = true;
        for (SimChip* s : {&a, &b}) {
            const QString remark = page->remark(s->path());
            if (remark.startsWith("Jump successful") && barValue(s->path()) == 100)
                ++claimed;
            // The loop does not stop at a row that is not ready, so the second row is sampled in
            // every poll as well.
            all = all && remark.startsWith("Download and Verify successfully");
        }
        return all;
    }, 60000);
    EXPECT_EQ(claimed, 0);
    for (SimChip* s : {&a, &b}) {
        // Checked inside the loop so that a time-out prints the remark of the row.
        ASSERT_TRUE(passed) << page->remark(s->path()).toStdString();
        EXPECT_EQ(s->flash(image.size()), image);
        // Shows that the image went through the loader; the plain serial path leaves this false.
        EXPECT_TRUE(s->bootLoader.loaderRunning());
        EXPECT_TRUE(testsupport::waitFor([&] { return barValue(s->path()) == 100; }));
    }
    EXPECT_EQ(page->passCount(), 2);
}

// The loader is written (its step ends at 100%) but never starts: while the
// page waits for it, and after it gives up, the row does not claim 100%.
TEST_F(BatchFixture, RowIsNotFullWhileTheXmodemLoaderStarts)
{
    SimChip& chip = addChip();
    SimFault silentAfterGo;
    silentAfterGo.action = SimFaultAction::Silence;
    silentAfterGo.step = SimStep::AfterAddress;
    silentAfterGo.commandCode = 0x21;
    silentAfterGo.keepBytes = 1;  // Go is acknowledged, then nothing runs
    chip.bootLoader.addFault(silentAfterGo);
    setFile(writeImage(randomImage(4096, 4)));
    check("ckBoxEnableDAPLinkConfig", true);
    clickStart();
    ASSERT_TRUE(waitRemark(chip.path(), "Jump successful, initializing...")) << page->remark(chip.path()).toStdString();
    // Looked at twice: here while the page is still waiting for the loader, and again once it has
    // given up.
    EXPECT_LT(barValue(chip.path()), 100);
    // The longer limit leaves the page time to use up its own attempts at finding the loader.
    ASSERT_TRUE(waitRemark(chip.path(), "Auto detect usart failed", 120000)) << page->remark(chip.path()).toStdString();
    EXPECT_LT(barValue(chip.path()), 100);
    EXPECT_EQ(page->passCount(), 0);
}

TEST_F(BatchFixture, XmodemOffAgainGivesNewPortsTheSerialBootLoader)
{
    // Switched on and off before the chip is added, so the port is created afterwards and must not
    // keep the xmodem link.
    check("ckBoxEnableDAPLinkConfig", true);
    check("ckBoxEnableDAPLinkConfig", false);
    const std::vector<uint8_t> image = randomImage(2048, 3);
    SimChip& chip = addChip();
    EXPECT_EQ(page->port(chip.path())->getMcu()->linkType, 0);
    setFile(writeImage(image));
    clickStart();
    ASSERT_TRUE(waitRemark(chip.path(), "Download successful")) << page->remark(chip.path()).toStdString();
    // The link type was checked before the run; this confirms that no loader was started during it
    // either.
    EXPECT_FALSE(chip.bootLoader.loaderRunning());
    EXPECT_EQ(chip.flash(image.size()), image);
}

TEST_F(BatchFixture, ImageLongerThanFlashFailsWithItsReason)
{
    SimChip& chip = addChip();
    // 65552 bytes against 65536 of flash: 16 too many, so a check that is off by a whole page
    // would miss it.
    const std::vector<uint8_t> image = randomImage(64 * 1024 + 16, 2);
    setFile(writeImage(image));
    clickStart();
    ASSERT_TRUE(waitRemark(chip.path(), "File processing failed")) << page->remark(chip.path()).toStdString();
    EXPECT_TRUE(page->remark(chip.path()).contains("runs past the end of flash")) << page->remark(chip.path()).toStdString();
    // The entire flash is checked, not just its end, because the length has to be refused before
    // the first write.
    EXPECT_TRUE(chip.target.isErased(kFlashBase, 64 * 1024)) << "nothing was written";
    EXPECT_EQ(page->passCount(), 0);
}

TEST_F(BatchFixture, SkipEraseWritesAndVerifiesTrailingErasedBytes)
{
    // The image ends in 0xFF over flash that holds zeros: without an erase
    // those bytes cannot be written, and the verify must say so.
    std::vector<uint8_t> image = randomImage(1024, 4);
    // Bytes 900 to 1023 become 0xFF, the value erased flash reads as. A writer that skips such
    // bytes still has to verify them.
    std::fill(image.begin() + 900, image.end(), 0xFF);
    SimChip& dirty = addChip();
    // Covers the same 124 bytes as the tail of the image, since 900 + 124 = 1024.
    ASSERT_TRUE(dirty.target.poke(kFlashBase + 900, std::vector<uint8_t>(124, 0x00)));
    // The control: its tail already reads 0xFF, so the same image passes here and the dirty chip's
    // failure comes from its old contents alone.
    SimChip& clean = addChip();
    setFile(writeImage(image));
    check("rbNoErase", true);
    check("ckBoxVerify", true);
    clickStart();
    ASSERT_TRUE(waitRemark(clean.path(), "Download successful")) << page->remark(clean.path()).toStdString();
    EXPECT_EQ(clean.flash(image.size()), image);
    ASSERT_TRUE(waitRemark(dirty.path(), "Verify failed")) << page->remark(dirty.path()).toStdString();
}

// The part list offers the series-0 parts, an empty entry first; a chip the
// database does not know by its ID is programmed as the chosen part, once.
TEST_F(BatchFixture, PartNumberChoiceIdentifiesAnUnknownChipWithoutLooping)
{
    auto* parts = child<QComboBox>("coBoxPartNum");
    QStringList listed;
    for (int i = 0; i < parts->count(); ++i)
        listed << parts->itemText(i);
    EXPECT_EQ(listed, QStringList({QString(), "VexaA010C6T6", "VexaA010F4P6", "VexaA010K6T6"}));
    // No entry is chosen at first, which is not the same as the empty entry at index 0.
    EXPECT_EQ(parts->currentIndex(), -1);

    SimChipConfig cfg;
    std::string error;
    // Starting from the known part keeps its memory layout, so the run can succeed once the part
    // is chosen; only the ID is replaced.
    ASSERT_TRUE(simConfigForPart("VexaA010C6T6", &cfg, &error)) << error;
    cfg.id = {0x56, 0x00, 0x00, 0x7E, 0x06, 0x30, 0x00, 0x11};  // not in the chip database
    SimChip& chip = addChip(cfg);
    parts->setCurrentText("VexaA010C6T6");
    const std::vector<uint8_t> image = randomImage(4096, 8);
    setFile(writeImage(image));
    check("ckBoxVerify", true);
    clickStart();
    ASSERT_TRUE(waitRemark(chip.path(), "Download successful")) << page->remark(chip.path()).toStdString();
    // The chosen name must reach the port's chip, as the ID alone could not supply it.
    EXPECT_EQ(page->port(chip.path())->getMcu()->params.partNo, QStringLiteral("VexaA010C6T6"));
    EXPECT_EQ(chip.flash(image.size()), image);
}

// A chip database that cannot be read knows no chip, and choosing a part
// cannot help: the port's remark says the database could not be read, and why.
TEST_F(BatchFixture, UnreadableChipDatabaseIsNamedInTheRemark)
{
    SimChipConfig cfg;
    std::string error;
    ASSERT_TRUE(simConfigForPart("VexaA010C6T6", &cfg, &error)) << error;
    cfg.id = {0x56, 0x00, 0x00, 0x7E, 0x06, 0x30, 0x00, 0x11};  // unknown even to a table read earlier
    SimChip& chip = addChip(cfg);
    // A named object that lives to the end of the test, so the database is still missing while the
    // workers run.
    const testdata::MissingChipDatabase database;
    ASSERT_TRUE(database.ok());
    // Taken before the run and compared after it over the same 4096 bytes the image would fill, to
    // show the chip was left alone.
    const std::vector<uint8_t> before = chip.flash(4096);
    setFile(writeImage(randomImage(4096, 9)));
    clickStart();
    ASSERT_TRUE(waitRemark(chip.path(), QString::fromUtf8(Msg::ChipDatabaseUnreadable)))
        << page->remark(chip.path()).toStdString();
    EXPECT_TRUE(page->remark(chip.path()).contains(QLatin1String("VexaMCUDatabase.xml: no such file")))
        << page->remark(chip.path()).toStdString();
    EXPECT_EQ(chip.flash(4096), before);
    EXPECT_EQ(page->passCount(), 0);
}

TEST_F(BatchFixture, StopAbandonsARunAndTheNextStartFinishesIt)
{
    // Long enough that the write is still going on when Stop is clicked.
    const std::vector<uint8_t> image = randomImage(40 * 1024, 6);
    SimChip& chip = addChip();
    setFile(writeImage(image));
    check("ckBoxVerify", true);
    clickStart();
    ASSERT_TRUE(waitRemark(chip.path(), "Programming...")) << page->remark(chip.path()).toStdString();
    clickStart();  // Stop mid-write
    EXPECT_EQ(buttonText(), QStringLiteral("Skylark"));
    // Nothing of the abandoned run reaches the table.
    testsupport::waitFor([] { return false; }, 1500);
    // The wait above has a condition that cannot hold, so it simply processes events for 1.5
    // seconds and gives late signals from the stopped worker their chance to arrive.
    EXPECT_EQ(page->remark(chip.path()), QString());
    EXPECT_EQ(page->passCount(), 0);
    clickStart();
    ASSERT_TRUE(waitRemark(chip.path(), "Download successful", 120000)) << page->remark(chip.path()).toStdString();
    EXPECT_EQ(chip.flash(image.size()), image);
    // One, not two: the abandoned run must not be counted along with the finished one.
    EXPECT_EQ(page->passCount(), 1);
}

TEST_F(BatchFixture, ClosingThePageMidWriteEndsTheWorkersPromptly)
{
    // At 115200 baud the whole image takes tens of seconds to write.
    const std::vector<uint8_t> image = randomImage(60 * 1024, 1);
    SimChip& a = addChip();
    SimChip& b = addChip();
    setFile(writeImage(image));
    clickStart();
    ASSERT_TRUE(waitRemark(a.path(), "Programming...")) << page->remark(a.path()).toStdString();
    // Both workers must be writing before the page is destroyed, or the time measured would not
    // cover stopping them mid-image.
    ASSERT_TRUE(waitRemark(b.path(), "Programming...")) << page->remark(b.path()).toStdString();
    QElapsedTimer timer;
    timer.start();
    // The destructor is what is being timed, so nothing else belongs between starting the timer
    // and reading it.
    page.reset();
    EXPECT_LT(timer.elapsed(), 15000) << "the workers stop between chunks, not at the end of the image";
    // Proves the write was cut short; had it finished already, the short time would say nothing.
    EXPECT_NE(a.flash(image.size()), image);
}

TEST_F(BatchFixture, VanishedPortIsRemovedMidRun)
{
    const std::vector<uint8_t> image = randomImage(30 * 1024, 12);
    SimChip& a = addChip();
    SimChip& b = addChip();
    setFile(writeImage(image));
    clickStart();
    ASSERT_TRUE(waitRemark(a.path(), "Programming...")) << page->remark(a.path()).toStdString();
    // The list holds the ports that changed, not those present: a port the page knows is removed,
    // an unknown one is added.
    page->onNewPortList({a.path()});  // the watcher reports it gone
    EXPECT_EQ(page->findRow(a.path()), -1);
    EXPECT_EQ(page->port(a.path()), nullptr);
    // The other worker has to finish as if nothing had happened, and the removed port must not
    // count as a pass.
    ASSERT_TRUE(waitRemark(b.path(), "Download successful", 120000)) << page->remark(b.path()).toStdString();
    EXPECT_EQ(page->passCount(), 1);
}

} // namespace
