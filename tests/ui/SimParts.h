#pragma once
// Simulated parts the GUI tests connect to.
#include "tools/simchip/SimTarget.h"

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

} // namespace testsupport
