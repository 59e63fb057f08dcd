/*
 * Turns changes of two modem lines into resets of a simulated boot loader and keeps a timed record
 * of every change. Both setters lead to one routine which, under the mutex, stamps the time,
 * stores the new level, works out whether the chip enters or leaves reset, and appends the event.
 * Readers take the same mutex and get copies, so one thread can inspect the record while another
 * drives the lines. The wiring is normalised once at construction and stays constant.
 */
#include "tools/simchip/SimBootWiring.h"

#include <chrono>

namespace {

int64_t steadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Values other than the two real lines become None, so a wired line can index levels_ directly. A
// boot line equal to the reset line is dropped too, and change() then treats the boot pin as
// strapped to boot.
SimWiring normalised(SimWiring w)
{
    if (w.resetLine != SimLine::Dtr && w.resetLine != SimLine::Rts)
        w.resetLine = SimLine::None;
    if ((w.bootLine != SimLine::Dtr && w.bootLine != SimLine::Rts) || w.bootLine == w.resetLine)
        w.bootLine = SimLine::None;
    return w;
}

} // namespace

SimBootWiring::SimBootWiring(SimSerialBootloader& bl, const SimWiring& wiring)
    : bl_(bl), wiring_(normalised(wiring)), clock_(steadyNs)
{
    if (wiring_.resetLine != SimLine::None)
        levels_[int(wiring_.resetLine)] = !wiring_.resetLevel;
    if (wiring_.bootLine != SimLine::None)
        levels_[int(wiring_.bootLine)] = !wiring_.bootLevel;
    bl_.reset(false);
}

SimWiring SimBootWiring::forBootOption(int option)
{
    SimWiring w;
    if (option < 1 || option > 12)
        return w;
    // Option 6 gives group 1 and boot 2: DTR resets at high, RTS selects the boot loader at high.
    const int group = (option - 1) / 3; // DTR low, DTR high, RTS low, RTS high reset
    const int boot = (option - 1) % 3;  // none, low, high boot level
    w.resetLine = group < 2 ? SimLine::Dtr : SimLine::Rts;
    w.resetLevel = group % 2 == 1;
    if (boot > 0) {
        w.bootLine = w.resetLine == SimLine::Dtr ? SimLine::Rts : SimLine::Dtr;
        w.bootLevel = boot == 2;
    }
    return w;
}

bool SimBootWiring::setDtr(int, bool on)
{
    return change(SimLine::Dtr, on);
}

bool SimBootWiring::setRts(int, bool on)
{
    return change(SimLine::Rts, on);
}

bool SimBootWiring::change(SimLine line, bool on)
{
    std::lock_guard<std::mutex> lock(mutex_);
    SimLineEvent e;
    e.line = line;
    e.level = on;
    // The clock runs with the mutex held, so it must not call back into this object.
    e.timeNs = clock_ ? clock_() : steadyNs();
    levels_[int(line)] = on;
    if (line == wiring_.resetLine) {
        if (on == wiring_.resetLevel) {
            // Setting the reset level again while held only records an event with no effect; the
            // chip is not reset twice.
            if (!inReset_) {
                inReset_ = true;
                e.effect = SimResetEffect::HeldInReset;
                bl_.reset(false); // silent while held
            }
        } else if (inReset_) {
            // The boot pin is sampled as the chip leaves reset.
            inReset_ = false;
            const bool boot =
                wiring_.bootLine == SimLine::None || levels_[int(wiring_.bootLine)] == wiring_.bootLevel;
            e.effect = boot ? SimResetEffect::StartedBootLoader : SimResetEffect::StartedApplication;
            bl_.reset(boot);
        }
    }
    events_.push_back(e);
    return true;
}

bool SimBootWiring::level(SimLine line) const
{
    if (line != SimLine::Dtr && line != SimLine::Rts)
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    return levels_[int(line)];
}

bool SimBootWiring::inReset() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return inReset_;
}

std::vector<SimLineEvent> SimBootWiring::events() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

std::vector<SimLineEvent> SimBootWiring::takeEvents()
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<SimLineEvent> out;
    // Taking and emptying happen under one lock, so no event is lost or returned twice.
    out.swap(events_);
    return out;
}

std::string SimBootWiring::describe(const SimLineEvent& event)
{
    const char* line = event.line == SimLine::Dtr ? "DTR" : event.line == SimLine::Rts ? "RTS" : "?";
    return std::string(line) + (event.level ? " high" : " low");
}

std::vector<std::string> SimBootWiring::describe(const std::vector<SimLineEvent>& events)
{
    std::vector<std::string> out;
    out.reserve(events.size());
    for (const SimLineEvent& e : events)
        out.push_back(describe(e));
    return out;
}

void SimBootWiring::setClock(std::function<int64_t()> nowNs)
{
    std::lock_guard<std::mutex> lock(mutex_);
    clock_ = nowNs ? std::move(nowNs) : std::function<int64_t()>(steadyNs);
}
