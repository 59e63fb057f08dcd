/*
 * Checks how a chip's flash layout is read from XML and how addresses are then found in it. A load
 * picks the file by series or part number, the variant by flash and CNVM size, and the layout by
 * option bytes, then expands its regions into numbered pages and compares them with the chip's
 * memory sizes. The file tests write their own XML into a layout folder first, while the lookup
 * tests build regions and pages in memory. A failed load must leave no pages and an error text.
 * The shipped files are checked last, through the data root that the loader shares with the other
 * tests.
 */
#include "chip/FlashPageMap.h"
#include "LayoutFixture.h"

#include <QDirIterator>
#include <tinyxml2.h>

#include <gtest/gtest.h>

namespace {

McuParams chip(int flashKB, int rramKB = 0, const QString& partNo = QStringLiteral("VexaTest01"), int series = 0)
{
    // rramSize is what the loader compares with a variant's CNVMSize. The data-flash size is not
    // set here; tests that need it assign it afterwards.
    McuParams p;
    p.flashSizeKB = flashKB;
    p.rramSize = rramKB;
    p.partNo = partNo;
    p.series = series;
    return p;
}

OPBytesRawBlock block(uint32_t address, std::initializer_list<std::pair<int, uint8_t>> bytes)
{
    // The braces zero the whole block first, so a byte that isn't listed reads as 0 and a
    // condition asking for 0 there holds.
    OPBytesRawBlock b{};
    b.address = address;
    b.length = 16;
    for (const auto& [offset, value] : bytes)
        b.data[offset] = value;
    return b;
}

// "VexaTest01" names "VexaTest.xml".
const QString kFile = QStringLiteral("VexaTest.xml");

// Each variant's regions add up to its sizes, for example 32 x 2048 = 64 KB of flash and 4 x 4096
// = 16 KB of CNVM, because a load fails when pages fall short. The two 128 KB variants differ in
// base address and page count (64 against 1), which shows which of them was taken.
const QByteArray kSizes = R"(<?xml version="1.0"?>
<FlashLayouts>
  <Variant Size="64" baseAddress="0x08000000">
    <Layout pageNumber="64"><Region startIndex="0" endIndex="63" startAddress="0x08000000" endAddress="0x0800FFFF" pageSize="1024" bank="0" type="Flash"/></Layout>
  </Variant>
  <Variant Size="64" CNVMSize="16" baseAddress="0x08000000">
    <Layout pageNumber="36">
      <Region startIndex="0" endIndex="31" startAddress="0x08000000" endAddress="0x0800FFFF" pageSize="2048" bank="0" type="Flash"/>
      <Region startIndex="32" endIndex="35" startAddress="0x08100000" endAddress="0x08103FFF" pageSize="4096" bank="1" type="CNVM"/>
    </Layout>
  </Variant>
  <Variant Size="128" baseAddress="0x10000000">
    <Layout pageNumber="64"><Region startIndex="0" endIndex="63" startAddress="0x10000000" endAddress="0x1001FFFF" pageSize="2048" bank="0" type="Flash"/></Layout>
  </Variant>
  <Variant Size="128" baseAddress="0x20000000">
    <Layout pageNumber="1"><Region startIndex="0" endIndex="0" startAddress="0x20000000" endAddress="0x2001FFFF" pageSize="131072" bank="0" type="Flash"/></Layout>
  </Variant>
</FlashLayouts>
)";

} // namespace

TEST(FlashPageMapFile, ChoiceBySeriesAndPartNumber)
{
    // A known series code decides alone, whatever the part number says. Otherwise the first eight
    // characters of the part number name the file, or all of them if it is shorter:
    // "VexaAvocet103" gives "VexaAvoc". Names starting with "VexaLinnet" keep nine characters, and
    // that test is case-sensitive, so the lower-case spelling keeps eight. A part number holding a
    // slash or backslash gives no file name, which keeps the path inside the layout folder.
    struct Case { int series; const char* partNo; const char* file; };
    const Case cases[] = {
        {25, "Anything", "VexaRedshank.xml"},   {30, "", "VexaNuthatch.xml"},
        {34, "", "VexaVeery.xml"},              {35, "", "VexaWigeon.xml"},
        {37, "", "VexaMoorhen.xml"},            {44, "", "VexaMoorhen.xml"},
        {38, "", "VexaChiffchaff.xml"},         {39, "", "VexaFulmar.xml"},
        {40, "", "VexaNightjar.xml"},           {41, "", "Garnet.xml"},
        {43, "", "VexaDipper.xml"},             {46, "", "VexaJackdaw.xml"},
        {47, "", "VexaFirecrest.xml"},          {49, "", "Orrin.xml"},
        {26, "VexaAvocet103", "VexaAvoc.xml"},  {0, "VexaLinnet32C", "VexaLinne.xml"},
        {0, "vexalinnet32C", "vexalinn.xml"},   {3, "Snipe", "Snipe.xml"},
        {3, "", ""},                            {3, "Vexa/../x", ""},
        {3, "..\\Vexa", ""},
    };
    for (const Case& c : cases) {
        McuParams p;
        p.series = c.series;
        p.partNo = QString::fromUtf8(c.partNo);
        EXPECT_EQ(FlashPageMap::LayoutFileName(p), QString::fromUtf8(c.file)) << c.series << " " << c.partNo;
    }
}

TEST(FlashPageMapFile, VariantChosenByFlashAndCnvmSize)
{
    LayoutFolder folder;
    folder.write(kFile, kSizes);
    struct Case { int flash; int rram; int ok; int pages; uint32_t base; int size; };
    // Both sizes must match, and a variant without CNVMSize counts as 0. That is why 64/0 and
    // 64/16 reach different variants, and 128/16 finds none although two variants have 128 KB of
    // flash.
    const Case cases[] = {
        {64, 0, 1, 64, 0x08000000, 64},
        {64, 16, 1, 36, 0x08000000, 64},
        {128, 0, 1, 64, 0x10000000, 128}, // first of two equal variants wins
        {128, 16, 0, 0, 0, 0},
        {256, 0, 0, 0, 0, 0},
        {0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        FlashPageMap map(chip(c.flash, c.rram));
        EXPECT_EQ(map.LoadFlashXml(chip(c.flash, c.rram), OPBMap()), c.ok) << c.flash << "/" << c.rram;
        EXPECT_EQ(map.pages.size(), c.pages);
        if (c.ok) {
            EXPECT_EQ(map.base, c.base);
            EXPECT_EQ(map.size, c.size);
            // pageCount is the number the layout announces, while pages holds what the regions
            // built; here the two must agree.
            EXPECT_EQ(map.pageCount, c.pages);
        } else {
            EXPECT_FALSE(map.lastError().isEmpty());
        }
    }
}

TEST(FlashPageMapFile, RegionsExpandIntoPages)
{
    LayoutFolder folder;
    // The page numbers run on across the regions while the addresses jump, so a page's address has
    // to be worked out from its own region: page 5 is 0x08100000 + (5 - 4) x 512 = 0x08100200. The
    // third region ends before it starts (9 to 8).
    folder.write(kFile, R"(<L><V Size="4">
      <Layout pageNumber="7">
        <Region startIndex="0" endIndex="3" startAddress="0x08000000" endAddress="0x08000FFF" pageSize="1024" bank="0" type="Flash"/>
        <Region startIndex="4" endIndex="5" startAddress="0x08100000" endAddress="0x081003FF" pageSize="512" bank="2" type="CNVM"/>
        <Region startIndex="9" endIndex="8" startAddress="0x09000000" endAddress="0x09000000" pageSize="512" bank="0" type="Flash"/>
        <Region startIndex="6" endIndex="6" startAddress="0x0A000000" endAddress="0x0A0000FF" pageSize="256" bank="1" type="DFlash"/>
      </Layout></V></L>)");
    FlashPageMap map;
    ASSERT_EQ(map.LoadFlashXml(chip(4), OPBMap()), 1) << map.lastError().toStdString();
    // The backwards region builds no pages but is still recorded, so both containers hold four
    // entries and later positions don't shift.
    ASSERT_EQ(map.regionList.size(), 4);
    ASSERT_EQ(map.regions.size(), 4);
    // regions is keyed by position in the layout, counted from 0, not by page index.
    EXPECT_EQ(map.regions[1].bank, 2);
    EXPECT_EQ(map.regions[1].type, QStringLiteral("CNVM"));
    EXPECT_EQ(map.pageCount, 7);
    EXPECT_EQ(map.base, 0x08000000u); // no baseAddress: the initial value stays

    // index -> start, size, bank, type; a backwards region adds nothing.
    struct Want { int index; uint32_t start; uint32_t size; int bank; const char* type; };
    const Want want[] = {
        {0, 0x08000000, 1024, 0, "Flash"}, {1, 0x08000400, 1024, 0, "Flash"},
        {2, 0x08000800, 1024, 0, "Flash"}, {3, 0x08000C00, 1024, 0, "Flash"},
        {4, 0x08100000, 512, 2, "CNVM"},   {5, 0x08100200, 512, 2, "CNVM"},
        {6, 0x0A000000, 256, 1, "DFlash"},
    };
    ASSERT_EQ(map.pages.size(), int(std::size(want)));
    for (const Want& w : want) {
        // Checked before the subscript, since Qt's maps add a default entry when a missing key is
        // read through a non-const subscript.
        ASSERT_TRUE(map.pages.contains(w.index)) << w.index;
        const FlashPage& p = map.pages[w.index];
        EXPECT_EQ(p.start, w.start) << w.index;
        // End addresses are inclusive: page 0 runs from 0x08000000 to 0x080003FF.
        EXPECT_EQ(p.end, w.start + w.size - 1) << w.index;
        EXPECT_EQ(p.size, w.size);
        EXPECT_EQ(p.bank, w.bank);
        EXPECT_EQ(p.type, QString::fromUtf8(w.type));
        EXPECT_EQ(p.writable, 1);
        EXPECT_EQ(p.readable, 1);
    }

    // A second load starts from no pages and no regions.
    folder.write(kFile, R"(<L><V Size="8"><Layout pageNumber="1"><Region startIndex="0" endIndex="0" startAddress="0x0" endAddress="0x1FFF" pageSize="8192" bank="0" type="Flash"/></Layout></V></L>)");
    // The new layout only has page 0. Pages 1 to 6 of the first load would still be there if the
    // load merely overwrote what it found.
    ASSERT_EQ(map.LoadFlashXml(chip(8), OPBMap()), 1);
    EXPECT_EQ(map.pages.size(), 1);
    EXPECT_EQ(map.regionList.size(), 1);
}

TEST(FlashPageMapFile, ArchitectureChosenByOptionBytes)
{
    LayoutFolder folder;
    // Arch 1 always matches; 2 needs bits 5:4 of byte 2 at 0x1FFF0000 to read 2;
    // 3 needs bit 0 of byte 3 set there and byte 0 of block 0x1FFF1000 to read 0x5A.
    folder.write(kFile, R"(<L><V Size="32">
      <Architectures>
        <Arch type="1"/>
        <Arch type="2"><ModeA baseAddress="0x1FFF0000" byteOffset="2" bitOffset="4" bitWidth="2" value="2"/></Arch>
        <Arch type="0x1A">
          <ModeB baseAddress="0x1FFF0000" byteOffset="3" bitOffset="0" bitWidth="1" value="1"/>
          <Extra baseAddress="0x1FFF1000" byteOffset="0" bitOffset="0" bitWidth="8" value="0x5A"/>
        </Arch>
      </Architectures>
      <Layout type="2" pageNumber="2"><R startIndex="0" endIndex="1" startAddress="0x08000000" endAddress="0x08007FFF" pageSize="16384" bank="0" type="Flash"/></Layout>
      <Layout type="1" pageNumber="1"><R startIndex="0" endIndex="0" startAddress="0x08000000" endAddress="0x08007FFF" pageSize="32768" bank="0" type="Flash"/></Layout>
      <Layout type="1A" pageNumber="4"><R startIndex="0" endIndex="3" startAddress="0x08000000" endAddress="0x08007FFF" pageSize="8192" bank="0" type="Flash"/></Layout>
    </V></L>)");

    // The page count tells which layout was chosen: 1 page for architecture 1, 2 for architecture
    // 2 and 4 for 0x1A. The layouts stand in another order than the architectures, so picking by
    // position would fail. Types are read as hexadecimal with or without the prefix, which is how
    // "0x1A" finds "1A".
    struct Case { const char* what; OPBMap image; int pageCount; };
    OPBMap none;
    OPBMap plain;
    plain.insert(0x1FFF0000, block(0x1FFF0000, {}));
    OPBMap mode2;
    // The neighbouring bits 7:6 are set as well, so the field must be masked: 0xE0 >> 4 is 14, and
    // only 14 & 3 gives the wanted 2.
    mode2.insert(0x1FFF0000, block(0x1FFF0000, {{2, 0xE0}}));   // bits 5:4 = 2
    OPBMap mode3Skipped = mode2;                                   // extra block missing: skipped
    mode3Skipped[0x1FFF0000].data[3] = 0x01;
    OPBMap mode3 = mode3Skipped;
    mode3.insert(0x1FFF1000, block(0x1FFF1000, {{0, 0x5A}}));
    // Architecture 0x1A needs both of its conditions. ModeB holds here, but 0x5B is not 0x5A, so
    // the choice falls back to architecture 2, the last one that still matches.
    OPBMap mode3Refused = mode3Skipped;
    mode3Refused.insert(0x1FFF1000, block(0x1FFF1000, {{0, 0x5B}}));
    OPBMap only3 = mode3;                                          // arch 2 fails, 3 matches
    only3[0x1FFF0000].data[2] = 0x00;

    // Architectures are tried in file order and a later match replaces an earlier one. A condition
    // whose block is absent from the image is skipped rather than failed, so with no image at all
    // every architecture matches and the last one is taken.
    const Case cases[] = {
        {"empty image: every condition skipped, last wins", none, 4},
        {"only the unconditional architecture", plain, 1},
        {"mode bits select the second", mode2, 2},
        {"missing block skipped, later match wins", mode3Skipped, 4},
        {"all conditions hold", mode3, 4},
        {"a failed condition rules the third out", mode3Refused, 2},
        {"first and third match", only3, 4},
    };
    for (const Case& c : cases) {
        FlashPageMap map;
        ASSERT_EQ(map.LoadFlashXml(chip(32), c.image), 1) << c.what;
        EXPECT_EQ(map.pageCount, c.pageCount) << c.what;
        EXPECT_EQ(map.pages.size(), c.pageCount) << c.what;
    }

    FlashPageMap map;
    map.LoadFlashXml(chip(32), mode3);
    // The conditions of all architectures end up in one map under their element names: ModeA
    // belongs to architecture 2, yet it is present although 0x1A was chosen.
    ASSERT_EQ(map.conditions.size(), 3);
    const ArchCondition& a = map.conditions[QStringLiteral("ModeA")];
    EXPECT_EQ(a.baseAddress, 0x1FFF0000u);
    EXPECT_EQ(a.byteOffset, 2);
    EXPECT_EQ(a.bitOffset, 4);
    EXPECT_EQ(a.bitWidth, 2);
    EXPECT_EQ(a.value, 2);
    EXPECT_EQ(map.conditions[QStringLiteral("Extra")].value, 0x5A);
}

// The pages of each memory the chip has (its flash, and its data flash and
// CNVM where their sizes are known) must hold all of it; a layout that agrees
// with its own page count but not with the chip fails, naming the memory.
TEST(FlashPageMapFile, PagesMustHoldEveryMemoryOfTheChip)
{
    // {flash pages, CNVM pages, data-flash pages} of 1024 bytes each.
    const auto layout = [](int flash, int cnvm, int dflash, int sizeKB = 8, int cnvmKB = 2) {
        QByteArray regions;
        int index = 0;
        // Appends one region of n pages and moves the running index on, so the memories get
        // consecutive page numbers: 8, 2 and 2 pages become 0-7, 8-9 and 10-11. The start
        // addresses are 4 MB apart, far more than these page counts fill, so the regions don't
        // overlap.
        const auto add = [&](int n, uint32_t start, const char* type) {
            // Without this return, zero pages would still write a region, one whose end index lies
            // before its start.
            if (n == 0)
                return;
            regions += QStringLiteral(R"(<R startIndex="%1" endIndex="%2" startAddress="0x%3" endAddress="0x%4" pageSize="1024" bank="0" type="%5"/>)")
                           .arg(index).arg(index + n - 1).arg(start, 0, 16).arg(start + uint32_t(n) * 1024u - 1, 0, 16)
                           .arg(QLatin1String(type)).toLatin1();
            index += n;
        };
        add(flash, 0x08000000u, "Flash");
        add(cnvm, 0x08400000u, "CNVM");
        add(dflash, 0x08800000u, "DFlash");
        // By now index equals the total number of pages, so the announced page number agrees with
        // the regions. Only the comparison with the chip's sizes is left to fail.
        return QStringLiteral(R"(<L><V Size="%1" CNVMSize="%2"><Y pageNumber="%3">)").arg(sizeKB).arg(cnvmKB).arg(index).toLatin1()
               + regions + "</Y></V></L>";
    };
    struct Case {
        const char* what;
        QByteArray file;
        int flashKB, cnvmKB, dflashKB;
        const char* fault;  // empty: the layout loads
    };
    // Sizes are compared in bytes for each memory type: 4 flash pages hold 4 x 1024 = 4096, less
    // than 8 x 1024 = 8192. Having more than the chip needs is accepted. A chip size of 0 turns
    // the check for that memory off, which lets a data-flash region load when its size is unknown,
    // and lets a layout without pages load for a chip without flash. Pages count only for their
    // own type, so 8 KB of "DFlash" does not stand in for missing "Flash".
    const Case cases[] = {
        {"every memory held exactly", layout(8, 2, 2), 8, 2, 2, ""},
        {"more pages than the flash", layout(12, 2, 0, 8), 8, 2, 0, ""},
        {"data flash of unknown size", layout(8, 2, 1), 8, 2, 0, ""},
        {"no flash: an external program store", layout(0, 0, 0, 0, 0), 0, 0, 0, ""},
        {"flash short", layout(4, 2, 2), 8, 2, 2, R"(its "Flash" pages hold 4096 bytes, less than the chip's 8 KB)"},
        {"flash pages typed as data flash", layout(0, 2, 8), 8, 2, 0, R"(its "Flash" pages hold 0 bytes)"},
        {"CNVM short", layout(8, 1, 2), 8, 2, 2, R"(its "CNVM" pages hold 1024 bytes, less than the chip's 2 KB)"},
        {"data flash short", layout(8, 2, 2), 8, 2, 4, R"(its "DFlash" pages hold 2048 bytes, less than the chip's 4 KB)"},
        {"no pages at all", layout(0, 0, 0), 8, 2, 0, R"(its "Flash" pages hold 0 bytes)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LayoutFolder folder;
        folder.write(kFile, c.file);
        McuParams p = chip(c.flashKB, c.cnvmKB);
        p.dataFlashSize = c.dflashKB;
        FlashPageMap map;
        const int loaded = map.LoadFlashXml(p, OPBMap());
        if (!*c.fault) {
            EXPECT_EQ(loaded, 1) << map.lastError().toStdString();
            continue;
        }
        EXPECT_EQ(loaded, 0);
        // A short layout must not remain half usable: pages and regions are both empty after the
        // failure, and only the error text is left.
        EXPECT_TRUE(map.pages.isEmpty());
        EXPECT_TRUE(map.regions.isEmpty());
        const QString error = map.lastError();
        EXPECT_TRUE(error.contains(QLatin1String("VexaMCUFlashXML/VexaTest.xml: "))) << error.toStdString();
        EXPECT_TRUE(error.contains(QLatin1String(c.fault))) << error.toStdString();
    }
}

TEST(FlashPageMapFile, BadFilesFailCleanly)
{
    struct Case { const char* what; QByteArray text; };
    // The limits behind some rows: page indexes must fit 16 bits, so 70000 is over 65535. At
    // 0xFFFFF000 a 4096-byte page 0 ends exactly at 0xFFFFFFFF, and page 1 would start at
    // 0x100000000, which 32 bits can't hold. A condition must lie inside its block and within one
    // byte, so byte offset 0x400 and a width of 9 bits are refused even though they ask for the
    // value 0.
    const Case cases[] = {
        {"not XML", "this is not <xml"},
        {"empty root", "<L/>"},
        {"variant without layout", R"(<L><V Size="8"/></L>)"},
        {"zero page size", R"(<L><V Size="8"><Y><R startIndex="0" endIndex="3" startAddress="0" pageSize="0"/></Y></V></L>)"},
        {"negative page size", R"(<L><V Size="8"><Y><R startIndex="0" endIndex="3" startAddress="0" pageSize="-4"/></Y></V></L>)"},
        {"page index beyond 16 bits", R"(<L><V Size="8"><Y><R startIndex="0" endIndex="70000" startAddress="0" pageSize="1"/></Y></V></L>)"},
        {"negative index", R"(<L><V Size="8"><Y><R startIndex="-2" endIndex="1" startAddress="0" pageSize="1024"/></Y></V></L>)"},
        {"pages past 4 GB", R"(<L><V Size="8"><Y><R startIndex="0" endIndex="1" startAddress="0xFFFFF000" pageSize="4096"/></Y></V></L>)"},
        {"no layout for the chosen architecture", R"(<L><V Size="8"><Architectures><A type="3"/></Architectures><Y type="4" pageNumber="1"><R startIndex="0" endIndex="0" startAddress="0" pageSize="1024"/></Y></V></L>)"},
        {"no architecture matches", R"(<L><V Size="8"><Architectures><A type="3"><C baseAddress="0x1FFF0000" byteOffset="0" bitOffset="0" bitWidth="1" value="1"/></A></Architectures><Y type="3" pageNumber="1"><R startIndex="0" endIndex="0" startAddress="0" pageSize="1024"/></Y></V></L>)"},
        {"condition outside the block", R"(<L><V Size="8"><Architectures><A type="3"><C baseAddress="0x1FFF0000" byteOffset="0x400" bitOffset="0" bitWidth="1" value="0"/></A></Architectures><Y type="3" pageNumber="1"><R startIndex="0" endIndex="0" startAddress="0" pageSize="1024"/></Y></V></L>)"},
        {"condition wider than a byte", R"(<L><V Size="8"><Architectures><A type="3"><C baseAddress="0x1FFF0000" byteOffset="0" bitOffset="0" bitWidth="9" value="0"/></A></Architectures><Y type="3" pageNumber="1"><R startIndex="0" endIndex="0" startAddress="0" pageSize="1024"/></Y></V></L>)"},
    };
    OPBMap image;
    // The zeroed block has to be present. With an empty image the condition that wants bit 0 set
    // would be skipped, its architecture would match, and the "no architecture matches" row would
    // load a layout.
    image.insert(0x1FFF0000, block(0x1FFF0000, {}));
    for (const Case& c : cases) {
        LayoutFolder folder;
        folder.write(kFile, c.text);
        FlashPageMap map;
        EXPECT_EQ(map.LoadFlashXml(chip(8), image), 0) << c.what;
        EXPECT_TRUE(map.pages.isEmpty()) << c.what;
        EXPECT_FALSE(map.lastError().isEmpty()) << c.what;
    }
    // A missing file.
    LayoutFolder folder;
    // Nothing has been written to this folder, so the chosen file name leads nowhere.
    FlashPageMap map;
    EXPECT_EQ(map.LoadFlashXml(chip(8), image), 0);
    EXPECT_TRUE(map.pages.isEmpty());
}

// A number attribute that is not a number would read as 0 (a layout of no
// pages, a region at address 0): the load fails, naming the file, the
// attribute and the text.
TEST(FlashPageMapFile, NumbersThatAreNotNumbersFailNamingFileAndAttribute)
{
    // A layout that loads: 8 x 1024 bytes fill the 8 KB chip, and the condition wants a 0 that the
    // zeroed block supplies. It carries every number attribute the rows below spoil.
    const QByteArray good = R"(<L>
  <V Size="8" CNVMSize="0" baseAddress="0x08000000">
    <Architectures><A type="3"><C baseAddress="0x1FFF0000" byteOffset="0" bitOffset="0" bitWidth="1" value="0"/></A></Architectures>
    <Y type="3" pageNumber="8"><R startIndex="0" endIndex="7" startAddress="0x08000000" endAddress="0x08001FFF" pageSize="1024" bank="0" type="Flash"/></Y>
  </V>
</L>)";
    struct Case { const char* before; const char* after; const char* named; };
    // Each row swaps one piece of the good text. Only the first occurrence is replaced, so where
    // several elements share an attribute, such as type or baseAddress, the search text includes
    // the element name or its neighbours. The number must be valid as a whole: "8K" does not pass
    // as 8, and "-1" is no address. "abc" is refused as an index, although a type may be written
    // in hexadecimal without a prefix.
    const Case cases[] = {
        {R"(Size="8")", R"(Size="8K")", R"(attribute "Size" of <V>)"},
        {R"(CNVMSize="0")", R"(CNVMSize="none")", R"(attribute "CNVMSize" of <V>)"},
        {R"(V Size="8" CNVMSize="0" baseAddress="0x08000000")", R"(V Size="8" CNVMSize="0" baseAddress="0x0800_0000")",
         R"(attribute "baseAddress" of <V>)"},
        {R"(A type="3")", R"(A type="three")", R"(attribute "type" of <A>)"},
        {R"(C baseAddress="0x1FFF0000")", R"(C baseAddress="0x1FFF000G")", R"(attribute "baseAddress" of <C>)"},
        {R"(byteOffset="0")", R"(byteOffset="")", R"(attribute "byteOffset" of <C>)"},
        {R"(bitOffset="0")", R"(bitOffset="first")", R"(attribute "bitOffset" of <C>)"},
        {R"(bitWidth="1")", R"(bitWidth="1 bit")", R"(attribute "bitWidth" of <C>)"},
        {R"(value="0")", R"(value="off")", R"(attribute "value" of <C>)"},
        {R"(Y type="3")", R"(Y type="3?")", R"(attribute "type" of <Y>)"},
        {R"(pageNumber="8")", R"(pageNumber="eight")", R"(attribute "pageNumber" of <Y>)"},
        {R"(startIndex="0")", R"(startIndex="O")", R"(attribute "startIndex" of <R>)"},
        {R"(endIndex="7")", R"(endIndex="abc")", R"(attribute "endIndex" of <R>)"},
        {R"(R startIndex="0" endIndex="7" startAddress="0x08000000")",
         R"(R startIndex="0" endIndex="7" startAddress="08000000h")", R"(attribute "startAddress" of <R>)"},
        {R"(endAddress="0x08001FFF")", R"(endAddress="-1")", R"(attribute "endAddress" of <R>)"},
        {R"(pageSize="1024")", R"(pageSize="1 KB")", R"(attribute "pageSize" of <R>)"},
        {R"(bank="0")", R"(bank="zero")", R"(attribute "bank" of <R>)"},
    };
    OPBMap image;
    image.insert(0x1FFF0000, block(0x1FFF0000, {}));
    {
        // Each case fails for its own number: the layout as it stands loads.
        LayoutFolder folder;
        folder.write(kFile, good);
        FlashPageMap map;
        ASSERT_EQ(map.LoadFlashXml(chip(8), image), 1) << map.lastError().toStdString();
        ASSERT_EQ(map.pages.size(), 8);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.after);
        // Each round starts from a fresh copy, so a text has just one spoiled attribute and the
        // error can be tied to it.
        QByteArray text = good;
        const int at = text.indexOf(c.before);
        // Stops the test if the search text no longer occurs in the good layout, for instance
        // after that layout has been edited.
        ASSERT_GE(at, 0);
        text.replace(at, int(qstrlen(c.before)), c.after);
        LayoutFolder folder;
        folder.write(kFile, text);
        FlashPageMap map;
        EXPECT_EQ(map.LoadFlashXml(chip(8), image), 0);
        EXPECT_TRUE(map.pages.isEmpty());
        EXPECT_TRUE(map.regions.isEmpty());
        const QString error = map.lastError();
        EXPECT_TRUE(error.contains(QLatin1String("VexaMCUFlashXML/VexaTest.xml: "))) << error.toStdString();
        EXPECT_TRUE(error.contains(QLatin1String(c.named))) << error.toStdString();
        EXPECT_TRUE(error.contains(QLatin1String("is not a"))) << error.toStdString();
    }
}

TEST(FlashPageMapLookup, PageOfAddress)
{
    FlashPageMap map;
    FlashRegion r;
    r.startIndex = 0;
    r.endIndex = 3;
    r.startAddress = 0x08000000;
    r.endAddress = 0x08000FFF;
    r.pageSize = 1024;
    // Pages can be built straight from a region, without a file or chip parameters.
    map.ExpandRegion(r);
    // 77 is no page of this map, so it shows later whether a failed lookup wrote to the result.
    uint16_t index = 77;
    EXPECT_TRUE(map.PageOfAddress(0x08000000, &index));
    EXPECT_EQ(index, 0);
    // The offset 0x7FF is 2047, the last byte of page 1 (1024 to 2047).
    EXPECT_TRUE(map.PageOfAddress(0x080007FF, &index));
    EXPECT_EQ(index, 1);
    EXPECT_TRUE(map.PageOfAddress(0x08000FFF, &index));
    EXPECT_EQ(index, 3);
    index = 77;
    // One byte past the last page, and on the next line one byte before the first: both miss, and
    // index keeps its value.
    EXPECT_FALSE(map.PageOfAddress(0x08001000, &index));
    EXPECT_FALSE(map.PageOfAddress(0x07FFFFFF, &index));
    EXPECT_EQ(index, 77);
}

TEST(FlashPageMapLookup, ExpandRegionReplacesPages)
{
    FlashPageMap map;
    FlashRegion a;
    a.startIndex = 0;
    a.endIndex = 9;
    a.startAddress = 0x08000000;
    a.pageSize = 2048;
    // This region has no end address; the pages come from the start address, the page size and the
    // two indexes alone.
    map.ExpandRegion(a);
    ASSERT_EQ(map.pages.size(), 10);
    FlashRegion b;
    b.startIndex = 0;
    b.endIndex = 1;
    b.startAddress = 0x90000000;
    b.pageSize = 4096;
    b.bank = 1;
    b.type = QStringLiteral("External");
    // Expanding drops all earlier pages first. Otherwise pages 2 to 9 of the first region would
    // survive beside the two new ones.
    EXPECT_TRUE(map.ExpandRegion(b));
    ASSERT_EQ(map.pages.size(), 2);
    EXPECT_EQ(map.pages[1].start, 0x90001000u);
    EXPECT_EQ(map.pages[1].end, 0x90001FFFu);
    EXPECT_EQ(map.pages[1].type, QStringLiteral("External"));
    EXPECT_EQ(map.pages[1].bank, 1);

    // A size the user typed that runs past 4 GB: refused, no pages left.
    FlashRegion huge = b;
    // 65536 pages of 65536 bytes make 0x100000000 bytes, which is 0 in 32-bit arithmetic. The
    // range check therefore needs a wider type, or this region would seem to fit.
    huge.endIndex = 0xFFFF;
    huge.pageSize = 0x10000;
    EXPECT_FALSE(map.ExpandRegion(huge));
    // The earlier two pages are gone as well: a refused region empties the map instead of keeping
    // the previous state.
    EXPECT_TRUE(map.pages.isEmpty());
}

namespace {

// Regions of 32 x 1 KB pages each; gaps after the regions named in gapsAfter.
FlashPageMap regionsMap(int count, std::initializer_list<int> gapsAfter)
{
    FlashPageMap map;
    uint32_t address = 0x08000000;
    for (int i = 0; i < count; ++i) {
        FlashRegion r;
        // Page numbers run on without a break even where the addresses have a gap. With a gap
        // after region 0, page 31 ends at 0x08007FFF and page 32 starts at 0x08018000.
        r.startIndex = i * 32;
        r.endIndex = i * 32 + 31;
        r.startAddress = address;
        r.endAddress = address + 32 * 1024 - 1;
        r.pageSize = 1024;
        // Both containers get the region, as they do after a load from a file.
        map.regions.insert(i, r);
        map.regionList.append(r);
        address = r.endAddress + 1;
        for (int g : gapsAfter)
            if (g == i)
                address += 0x10000;
    }
    // The pages are filled in by hand because ExpandRegion clears the map on each call, which
    // would leave only the last region's pages.
    for (const FlashRegion& r : map.regionList) {
        for (int k = r.startIndex; k <= r.endIndex; ++k) {
            FlashPage p;
            p.start = r.startAddress + uint32_t(k - r.startIndex) * 1024;
            p.end = p.start + 1023;
            p.size = 1024;
            map.pages.insert(k, p);
        }
    }
    return map;
}

} // namespace

TEST(FlashPageMapLookup, LastPageOfRangeGapRule)
{
    struct Case { const char* what; int regions; std::initializer_list<int> gaps; int startPage; uint32_t length; bool ok; int last; };
    // The last byte is start + length - 1: from page 0, 40 x 1024 + 1 bytes end on the first byte
    // of page 40. A range is refused both when it ends inside a gap and when it ends on a real
    // page behind one. From page 50 with the gap after region 1, 79 KB reach from 50 KB to just
    // under 129 KB. Region 2 starts at 128 KB, so the end is page 64, but the gap lies between.
    // Length 0 has no last byte and is refused.
    const Case cases[] = {
        {"contiguous: page 0 into page 40", 2, {}, 0, 40 * 1024 + 1, true, 40},
        {"gap after region 0: refused", 2, {0}, 0, 40 * 1024 + 1, false, 0},
        {"gap after region 0: inside region 0", 2, {0}, 3, 29 * 1024, true, 31},
        {"gap after region 0: starts in region 1", 2, {0}, 33, 2048, true, 34},
        {"second gap: refused from region 1", 3, {0, 1}, 40, 90 * 1024, false, 0},
        {"second gap: region 2 on its own is fine", 3, {0, 1}, 64, 2048, true, 65},
        {"second gap only: region 0 through 1 fine", 3, {1}, 0, 64 * 1024, true, 63},
        {"second gap only: region 0 across it refused", 3, {1}, 0, 64 * 1024 + 1, false, 0},
        {"second gap only: region 1 across it refused", 3, {1}, 50, 79 * 1024, false, 0},
        {"last byte past the map", 1, {}, 31, 2048, false, 0},
        {"one byte", 1, {}, 5, 1, true, 5},
        {"length 0", 1, {}, 5, 0, false, 0},
    };
    for (const Case& c : cases) {
        FlashPageMap map = regionsMap(c.regions, c.gaps);
        ASSERT_TRUE(map.pages.contains(c.startPage)) << c.what;
        uint16_t last = 0xFFFF;
        EXPECT_EQ(map.LastPageOfRange(map.pages[c.startPage].start, c.length, &last), c.ok) << c.what;
        // The page number is compared only for accepted ranges; the 0 in the refused rows is just
        // a filler.
        if (c.ok) {
            EXPECT_EQ(last, c.last) << c.what;
        }
    }
    // A range that would wrap past the top of the address space.
    FlashPageMap top;
    FlashRegion r;
    r.startIndex = 0;
    r.endIndex = 0;
    r.startAddress = 0xFFFFF000;
    r.endAddress = 0xFFFFFFFF;
    r.pageSize = 4096;
    top.ExpandRegion(r);
    uint16_t last = 0;
    // The range ends exactly on 0xFFFFFFFF. Its exclusive end, 0x100000000, is already too large
    // for 32 bits, yet the range is valid and must be accepted.
    EXPECT_TRUE(top.LastPageOfRange(0xFFFFF000, 4096, &last));
    EXPECT_FALSE(top.LastPageOfRange(0xFFFFF000, 4097, &last));
    // In 32 bits the last byte would come out as 0xFFFFFFFD, which lies inside this page, so a
    // check that let the sum wrap would accept the range.
    EXPECT_FALSE(top.LastPageOfRange(0xFFFFFFFF, 0xFFFFFFFF, &last));
}

// Every shipped layout file is reachable by the file-choice rule, and each of
// its variants builds pages with an empty and with an erased option-byte image.
TEST(FlashPageMapFile, ShippedLayoutsParse)
{
    const QString root = QStringLiteral(VEXA_SOURCE_DIR "/data");
    const QDir dir(root + QStringLiteral("/VexaMCUFlashXML"));
    const QStringList files = dir.entryList({QStringLiteral("*.xml")}, QDir::Files, QDir::Name);
    // The skip comes before the data root is changed, so a skipped run leaves the shared root as
    // it was.
    if (files.isEmpty())
        GTEST_SKIP() << "no layout files shipped yet";
    DataPath::setRoot(root);
    const int seriesCodes[] = {25, 30, 34, 35, 37, 44, 38, 39, 40, 41, 43, 46, 47, 49};
    for (const QString& file : files) {
        McuParams p;
        // Looks for a series code that leads to this file. The series goes back to 0 after each
        // miss, so 0 after the loop means that no code fits and a part number has to be made up.
        for (int s : seriesCodes) {
            p.series = s;
            if (FlashPageMap::LayoutFileName(p) == file)
                break;
            p.series = 0;
        }
        if (p.series == 0) {
            const QString stem = file.chopped(4);
            // Works the file-name rule backwards. For the nine-character names the part number
            // needs the full "VexaLinnet" prefix: "VexaLinne" becomes "VexaLinnetX", which is cut
            // to "VexaLinne" again. For an eight-character stem the added X is the ninth character
            // and is cut off.
            p.partNo = stem.startsWith(QLatin1String("VexaLinne")) ? QStringLiteral("VexaLinnet") + stem.mid(9) + QStringLiteral("X")
                                                                   : stem + QStringLiteral("X");
            ASSERT_EQ(FlashPageMap::LayoutFileName(p), file) << "no series code or part number chooses " << file.toStdString();
        }
        // The file is also parsed here directly, to list its variants and take from each the sizes
        // that make the loader choose it.
        tinyxml2::XMLDocument doc;
        ASSERT_EQ(doc.LoadFile(dir.filePath(file).toLocal8Bit().constData()), tinyxml2::XML_SUCCESS) << file.toStdString();
        ASSERT_NE(doc.RootElement(), nullptr);
        int variants = 0;
        for (auto* v = doc.RootElement()->FirstChildElement(); v; v = v->NextSiblingElement(), ++variants) {
            p.flashSizeKB = v->IntAttribute("Size");
            // IntAttribute gives 0 when the attribute is missing, which is the CNVM size the
            // loader expects for such a variant.
            p.rramSize = v->IntAttribute("CNVMSize");
            FlashPageMap map(p);
            ASSERT_EQ(map.LoadFlashXml(p, OPBMap()), 1) << file.toStdString() << " Size " << p.flashSizeKB << ": "
                                                        << map.lastError().toStdString();
            // The page count a layout announces is the one its regions build
            // (0 for a chip whose program store is external).
            EXPECT_EQ(map.pages.size(), map.pageCount) << file.toStdString() << " Size " << p.flashSizeKB;
            EXPECT_EQ(map.size, p.flashSizeKB);
            // Every architecture a chip may report has its layout.
            const auto* first = v->FirstChildElement();
            if (first && QByteArray(first->Name()) == "Architectures") {
                for (auto* a = first->FirstChildElement(); a; a = a->NextSiblingElement()) {
                    // Types are compared as hexadecimal numbers with the prefix removed, so "0x1A"
                    // and "1A" are both 26.
                    const unsigned type = QString::fromUtf8(a->Attribute("type")).remove(QStringLiteral("0x")).toUInt(nullptr, 16);
                    bool found = false;
                    // The search starts behind the Architectures element, where the layouts stand,
                    // and ends at the first one with the same type. A layout without a type never
                    // matches.
                    for (auto* l = first->NextSiblingElement(); l && !found; l = l->NextSiblingElement())
                        found = l->Attribute("type") && QString::fromUtf8(l->Attribute("type")).remove(QStringLiteral("0x")).toUInt(nullptr, 16) == type;
                    EXPECT_TRUE(found) << file.toStdString() << " architecture " << type;
                }
            }
        }
        EXPECT_GT(variants, 0) << file.toStdString();
    }
    // The root is shared by the whole test program, so it is cleared for the tests that run
    // afterwards.
    DataPath::setRoot(QString());
}
