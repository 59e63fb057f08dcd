// The protocol factory's rows for the maker's USB adapter (interface kind 2).
#include "chip/VexaMCU.h"
#include "link/QzUSBAdapter2SPI_Interface.h"
#include "link/QzUSBAdapter2UART_Interface.h"
#include "link/QzUSBAdapter2CAN_Interface.h"
#include "link/QzUSBAdapter2LIN_Interface.h"
#include "protocol/CAN_BLProtocol.h"
#include "protocol/LIN_BLProtocol.h"
#include "protocol/ProtocolGlobals.h"
#include "protocol/SPI_BLProtocol.h"
#include "protocol/UART_BLProtocol.h"

#include <gtest/gtest.h>

// Asks one chip object for link after link and checks, by dynamic cast, which protocol class and
// which transport CreateProtocol leaves in blProtocol, together with the starting block sizes. The
// protocol pointer is fetched anew after each call, because the next call puts another protocol in
// its place.
TEST(VexaMCUFactoryAdapter, AdapterRowsMakeTheAdapterLinks)
{
    VexaMCU mcu;
    mcu.CreateProtocol(LinkType::UART, InterfaceKind::UsbAdapter);
    auto* uart = dynamic_cast<UART_BLProtocol*>(mcu.blProtocol.get());
    ASSERT_NE(uart, nullptr);
    EXPECT_NE(dynamic_cast<QzUSBAdapter2UART_Interface*>(uart->transport), nullptr);
    EXPECT_EQ(uart->downloadSize, 240);

    mcu.CreateProtocol(LinkType::SPI, InterfaceKind::UsbAdapter);
    EXPECT_EQ(mcu.linkType, LinkType::SPI);
    auto* spi = dynamic_cast<SPI_BLProtocol*>(mcu.blProtocol.get());
    ASSERT_NE(spi, nullptr);
    EXPECT_NE(dynamic_cast<QzUSBAdapter2SPI_Interface*>(spi->transport), nullptr);
    EXPECT_EQ(spi->downloadSize, 240);
    EXPECT_EQ(spi->uploadSize, 240);

    // CAN and LIN always run over the adapter, whatever the kind.
    for (int kind : {int(InterfaceKind::Serial), int(InterfaceKind::UsbAdapter)}) {
        mcu.CreateProtocol(LinkType::CAN, kind);
        auto* can = dynamic_cast<CAN_BLProtocol*>(mcu.blProtocol.get());
        ASSERT_NE(can, nullptr);
        EXPECT_NE(dynamic_cast<QzUSBAdapter2CAN_Interface*>(can->transport), nullptr);
        EXPECT_EQ(can->downloadSize, 240);
        // CAN keeps its 240 whatever size is asked for, unlike LIN below, which starts at 0 and
        // takes the 128 it is given.
        can->SetDownloadSize(64);
        EXPECT_EQ(can->downloadSize, 240);

        mcu.CreateProtocol(LinkType::LIN, kind);
        auto* lin = dynamic_cast<LIN_BLProtocol*>(mcu.blProtocol.get());
        ASSERT_NE(lin, nullptr);
        EXPECT_NE(dynamic_cast<QzUSBAdapter2LIN_Interface*>(lin->transport), nullptr);
        EXPECT_EQ(lin->downloadSize, 0);  // the executor sets both before any transfer
        lin->SetDownloadSize(128);
        EXPECT_EQ(lin->downloadSize, 128);
    }

    // SPI only runs over the adapter: another kind gives a protocol without a link.
    mcu.CreateProtocol(LinkType::SPI, InterfaceKind::Serial);
    // A protocol object exists even though the link cannot be made, so a check of blProtocol alone
    // does not show that the chip can be reached. The missing transport shows up as a null
    // pointer, and BL_Connect reports it with the failure answer 20 instead of using it.
    ASSERT_NE(mcu.blProtocol, nullptr);
    EXPECT_EQ(mcu.blProtocol->transport, nullptr);
    EXPECT_EQ(mcu.blProtocol->BL_Connect(), 20);
}
