#pragma once
// A simulated chip's reset and boot pins wired to the host's DTR and RTS, as
// on a board that lets the programmer reset the chip into its boot loader.
// Put it where the serial port drives its modem lines:
//
//     SimTarget chip;
//     SimSerialBootloader bl(chip);
//     bl.start();
//     auto lines = std::make_shared<SimBootWiring>(bl, SimBootWiring::forBootOption(3));
//     SerialPort::setDefaultModemLines(lines);   // or port.setModemLines(lines)
//     ... the host drives DTR / RTS, then synchronises ...
//     lines->events();                           // every line change, with its time
//
// The chip sits in reset (silent) while its reset line is at the reset level.
// When the line leaves that level the chip starts: in its boot loader when the
// boot line is at its boot level at that moment, or when the board has no
// boot line (the boot pin strapped to boot); else in its application, which
// leaves the serial line silent. No other line change touches the chip.
//
// Levels: true is "high", the line asserted (SerialPort::setDtr(true)).
#include "platform/ModemLines.h"
#include "tools/simchip/SimSerialBootloader.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

enum class SimLine {
    None = -1,
    Dtr = 0,
    Rts = 1,
};

struct SimWiring {
    SimLine resetLine = SimLine::None; // None: no line reaches the reset pin
    bool resetLevel = false;           // the level that holds the chip in reset
    SimLine bootLine = SimLine::None;  // None: the boot pin is strapped to its boot level
    bool bootLevel = true;             // the level that selects the boot loader
};

// What a line change did to the chip.
enum class SimResetEffect {
    None,
    HeldInReset,       // the reset line reached its reset level
    StartedBootLoader, // it left it with the boot pin at boot level
    StartedApplication // it left it with the boot pin away from boot level
};

struct SimLineEvent {
    SimLine line = SimLine::None;
    bool level = false;
    int64_t timeNs = 0; // by the wiring's clock (see setClock)
    SimResetEffect effect = SimResetEffect::None;
};

class SimBootWiring : public ModemLines {
public:
    // The chip is put into its application at once (a board whose firmware
    // runs), with both lines released: the reset line away from its reset
    // level, the boot line away from its boot level, a line that is not wired
    // low. Make it after bl.start(), which would put the chip back into its
    // boot loader. bl must outlive this object.
    SimBootWiring(SimSerialBootloader& bl, const SimWiring& wiring);

    // The wiring that boot option `option` of the serial connect expects:
    //  1- 3 DTR resets at low,  4- 6 DTR resets at high,
    //  7- 9 RTS resets at low, 10-12 RTS resets at high;
    // within each three: no boot line, the other line selects the boot loader
    // at low, at high. Option 0 and anything outside 1 to 12: no wiring.
    static SimWiring forBootOption(int option);

    SimWiring wiring() const { return wiring_; }

    // ModemLines: fd is ignored; always true.
    bool setDtr(int fd, bool on) override;
    bool setRts(int fd, bool on) override;

    bool level(SimLine line) const;   // false for SimLine::None
    bool inReset() const;

    std::vector<SimLineEvent> events() const;
    std::vector<SimLineEvent> takeEvents(); // and forget them
    // "DTR high", "RTS low": the events as text, for comparing sequences.
    static std::string describe(const SimLineEvent& event);
    static std::vector<std::string> describe(const std::vector<SimLineEvent>& events);

    // Clock for the event times in ns (default: steady clock). A test whose
    // pauses are hooked can advance its own clock in the hook and read exact
    // pause lengths between events.
    void setClock(std::function<int64_t()> nowNs);

private:
    bool change(SimLine line, bool on);

    SimSerialBootloader& bl_;
    const SimWiring wiring_;
    mutable std::mutex mutex_; // also orders the chip resets of concurrent callers
    bool levels_[2] = {false, false};
    bool inReset_ = false;
    std::vector<SimLineEvent> events_;
    std::function<int64_t()> clock_;
};
