#pragma once
// Simulated parts the GUI tests connect to, and the serial settings that
// point a page at one.
#include "tools/simchip/SimSerialBootloader.h"
#include "tools/simchip/SimTarget.h"
#include "ui/COM_Tab.h"

#include <QComboBox>
#include <memory>
#include <string>

namespace testsupport {

// VexaB103C8T6: series 4 (no family class), 64 KB flash in 1 KB pages, 20 KB SRAM.
inline SimChipConfig b103Config()
{
    SimChipConfig cfg;
    cfg.id = {0x56, 0x03, 0x04, 0x01, 0x08, 0x30, 0x00, 0x68};
    cfg.flashSize = 64 * 1024;
    cfg.pageSize = 1024;
    cfg.sramSize = 20 * 1024;
    return cfg;
}

// Stops the serial boot loader's pseudo-terminal first: its thread reads the chip.
inline void stopSerialPart(std::unique_ptr<SimTarget>& chip, std::unique_ptr<SimSerialBootloader>& bootLoader)
{
    if (bootLoader)
        bootLoader->stop();
    bootLoader.reset();
    chip.reset();
}

// Serves a chip of this configuration on a fresh pseudo-terminal in place of
// the last one; the error, empty when it serves.
inline std::string startSerialPart(const SimChipConfig& cfg, std::unique_ptr<SimTarget>& chip,
                                   std::unique_ptr<SimSerialBootloader>& bootLoader)
{
    stopSerialPart(chip, bootLoader);
    chip = std::make_unique<SimTarget>(cfg);
    bootLoader = std::make_unique<SimSerialBootloader>(*chip);
    std::string error;
    if (!bootLoader->start(&error) && error.empty())
        error = "the serial boot loader did not start";
    return error;
}

// Types the simulated part's pseudo-terminal into the serial page, at the
// simulators' 115200 baud, with a link time-out of whole seconds.
inline void chooseSerialPort(COM_Tab* com, const QString& path, const char* timeoutSeconds = "1")
{
    com->findChild<QComboBox*>("ComboBox_PortName")->setEditText(path);
    com->findChild<QComboBox*>("ComboBox_BaudRate")->setCurrentText("115200");
    com->findChild<QComboBox*>("ComboBox_Timeout")->setCurrentText(QString::fromLatin1(timeoutSeconds));
}

} // namespace testsupport
