/*
 * Exercises the programmer object's three small stores and its address arithmetic without any
 * hardware. Pins are kept one for each function code and in key order, download data is held as
 * the object's own copy, and configuration texts are turned into numbers only as far as the list
 * goes. The sector lookup both returns an index and moves the object's current window, so its
 * results depend on earlier calls.
 */
#include "chip/ExProgramer.h"

#include <gtest/gtest.h>

TEST(ExProgramer, PinsAreUniqueByFunction)
{
    ExProgramer ex;
    EXPECT_EQ(ex.AddPin({1, 2, 3, 9, 2}), 1);
    // The first value is the key. Key 1 is already taken, so the call returns 0 and drops the
    // whole new record.
    EXPECT_EQ(ex.AddPin({1, 7, 7, 7, 3}), 0);
    EXPECT_EQ(ex.AddPin({0, 1, 4, 9, 3}), 1);
    ASSERT_EQ(ex.pins.size(), 2);
    EXPECT_EQ(ex.pins[1].port, 2);  // the first record stays
    EXPECT_EQ(ex.pins.firstKey(), 0);
    ex.DeletePin(1);
    // Key 5 was never added; deleting it must leave the other pins alone.
    ex.DeletePin(5);
    EXPECT_EQ(ex.pins.keys(), QList<uint8_t>({0}));
}

TEST(ExProgramer, DownloadDataIsCopied)
{
    ExProgramer ex;
    uint8_t image[6] = {1, 2, 3, 4, 5, 6};
    ex.SetDownloadData(image, 6, 0x90001000);
    image[0] = 0xEE;
    EXPECT_EQ(ex.downloadLength, 6);
    EXPECT_EQ(ex.downloadData, QByteArray("\x01\x02\x03\x04\x05\x06", 6));
    EXPECT_EQ(ex.downloadAddress, 0x90001000u);
    ex.SetDownloadData(image, 2, 0x70000000);
    EXPECT_EQ(ex.downloadData, QByteArray("\xEE\x02", 2));
    ex.SetDownloadData(nullptr, 5, 0x90000000);
    EXPECT_EQ(ex.downloadLength, 0);
    EXPECT_TRUE(ex.downloadData.isEmpty());
    ex.SetDownloadData(image, -1, 0x90000000);
    EXPECT_EQ(ex.downloadLength, 0);
}

TEST(ExProgramer, SetConfigNeverReadsPastTheList)
{
    struct Case { QStringList items; int bus; int divider; int index; };
    // Missing items keep the preset 9. A number is cut to its low byte, so 259 becomes 3, and text
    // that is no number gives 0.
    const Case cases[] = {
        {{}, 9, 9, 9},
        {{"3"}, 9, 9, 9},
        {{"3", "4"}, 3, 4, 9},
        {{"3", "4", "1"}, 3, 4, 1},
        {{"259", "x", "1", "extra"}, 3, 0, 1},
    };
    for (const Case& c : cases) {
        ExProgramer ex;
        ex.busType = ex.divider = ex.ospiIndex = 9;
        ex.SetConfig(c.items);
        EXPECT_EQ(ex.busType, c.bus) << c.items.join(',').toStdString();
        EXPECT_EQ(ex.divider, c.divider);
        EXPECT_EQ(ex.ospiIndex, c.index);
    }
}

TEST(ExProgramer, SectorIndexWithinWindows)
{
    struct Case { uint32_t address; int ok; uint32_t index; uint32_t window; };
    // A sector is 4096 bytes: 0x70002FFF lies 0x2FFF into its window, and 0x2FFF / 0x1000 gives
    // index 2.
    const Case cases[] = {
        {0x90000000, 1, 0, 0x90000000},
        {0x90000FFF, 1, 0, 0x90000000},
        {0x90001000, 1, 1, 0x90000000},
        {0x9FFFFFFF, 1, 0xFFFF, 0x90000000},
        {0x70000000, 1, 0, 0x70000000},
        {0x70002FFF, 1, 2, 0x70000000},
        {0x7FFFFFFF, 1, 0xFFFF, 0x70000000},
        // Outside both windows (e.g. the byte before a window when the length
        // is 0): refused, the window and index stay.
        {0x8FFFFFFF, 0, 1234, 0x70000000},
        {0x6FFFFFFF, 0, 1234, 0x70000000},
        {0xA0000000, 0, 1234, 0x70000000},
        {0x00000000, 0, 1234, 0x70000000},
    };
    ExProgramer ex;
    ex.windowBase = 0x70000000;
    for (const Case& c : cases) {
        uint32_t index = 1234;
        // Successful rows move the window, so it is put back before each refused row to show that
        // a refusal leaves it unchanged.
        if (c.ok == 0)
            ex.windowBase = 0x70000000;
        EXPECT_EQ(ex.SectorIndexOf(c.address, &index), c.ok) << std::hex << c.address;
        EXPECT_EQ(index, c.index) << std::hex << c.address;
        EXPECT_EQ(ex.windowBase, c.window) << std::hex << c.address;
    }
}
