#pragma once
// The single-device page with its real service, executor, protocol and
// termios port against a simulated chip on a pseudo-terminal.
#include "SimParts.h"
#include "TestSupport.h"
#include "chip/VexaMCU.h"
#include "operations/AppPaths.h"
#include "operations/StatusGlobals.h"
#include "platform/DataPath.h"
#include "platform/SerialPort.h"
#include "platform/Sleep.h"
#include "protocol/FuntionProtocolAbstract.h"
#include "tests/common/DataCopy.h"
#include "tests/common/TestTimeouts.h"
#include "tools/simchip/SimSerialBootloader.h"
#include "tools/simchip/SimTarget.h"
#include "ui/COM_Tab.h"
#include "ui/Marrow_TabDlg.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>

namespace testsupport {

inline constexpr uint32_t kFlash = 0x08000000u;

class SerialChipPage : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        DataPath::setRoot(QStringLiteral(VEXA_TEST_DATA_DIR));
        AppPaths::setOverrides(dir.path(), dir.filePath("cfg"));
        Sleep::setHook([](int) {});
        g_OperationRunning = 0;
        startChip(defaultChip());
        page = std::make_unique<Marrow_TabDlg>();
    }
    void TearDown() override
    {
        page.reset();
        stopSerialPart(chip, bootLoader);
        Sleep::setHook({});
        AppPaths::setOverrides(QString(), QString());
        DataPath::setRoot(QStringLiteral(VEXA_TEST_DATA_DIR));
        g_OperationRunning = 0;
    }

    // A fresh page and chip for the next case of a table.
    void restart()
    {
        TearDown();
        SetUp();
        prompts.messages.clear();
    }
    // VexaB103C8T6: series 4, 64 KB flash in 1 KB pages, 20 KB SRAM.
    static SimChipConfig defaultChip() { return b103Config(); }
    // The same chip whose loader also has the external-flash commands.
    static SimChipConfig externalFlashChip()
    {
        SimChipConfig cfg = defaultChip();
        for (uint8_t code : {uint8_t(0x08), uint8_t(0x81), uint8_t(0x84)})
            cfg.commands.push_back(code);
        return cfg;
    }
    // Serves this chip on a fresh pseudo-terminal in place of the last one.
    void startChip(const SimChipConfig& cfg) { ASSERT_EQ(startSerialPart(cfg, chip, bootLoader), ""); }

    template <typename T = QWidget>
    T* child(const char* name) const
    {
        return namedChild<T>(page.get(), name);
    }
    QString text(const char* name) const { return shownText(page.get(), name); }
    QString port() const { return QString::fromStdString(bootLoader->slavePath()); }
    void choosePort(const QString& name) { chooseSerialPort(page->comPage(), name); }
    // Connects to the simulated chip; true once the page shows it connected.
    bool connectChip()
    {
        choosePort(port());
        child<QAbstractButton>("Btn_Connect")->click();
        return waitFor([&] { return !page->isRunning() && (page->isConnected() || !prompts.messages.empty()); }) &&
               page->isConnected();
    }
    // The page is back where it started and nothing holds the port.
    void expectDisconnected()
    {
        EXPECT_EQ(text("Btn_Connect"), QStringLiteral("Connect"));
        EXPECT_FALSE(page->isConnected());
        EXPECT_FALSE(page->isRunning());
        EXPECT_TRUE(child<QWidget>("Tab_Configuration")->isEnabled());
        EXPECT_TRUE(text("Label_FlashSize").isEmpty());
        EXPECT_TRUE(text("Label_SRAMSize").isEmpty());
        EXPECT_FALSE(SerialPort::isHeld(port())) << "the port was left open";
    }
    // The connected chip answers nothing from its next command on; as
    // nothing is expected to arrive, the link waits only a short time.
    void silenceChip()
    {
        bootLoader->fallSilentFromCommand(1);
        g_CurrentMcu.get()->blProtocol->transport->SetTimeOut(kSilenceMs);
    }
    std::vector<uint8_t> flash() const { return chip->peek(kFlash, 64 * 1024); }

    QTemporaryDir dir;
    ScopedPrompts prompts;
    std::unique_ptr<SimTarget> chip;
    std::unique_ptr<SimSerialBootloader> bootLoader;
    std::unique_ptr<Marrow_TabDlg> page;
};

} // namespace testsupport
