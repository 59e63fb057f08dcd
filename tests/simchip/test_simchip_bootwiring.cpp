// The simulated chip's reset and boot pins wired to DTR and RTS: the host's
// line sequences reset it into its boot loader only when they fit the wiring.
#include "tests/common/TestTimeouts.h"
#include "HostSide.h"
#include "tools/simchip/SimBootWiring.h"
#include "tools/simchip/SimSerialBootloader.h"
#include "tools/simchip/SimTarget.h"
#ifdef SIMCHIP_TEST_SERIALPORT
#include "platform/SerialPort.h"
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace simtest;

constexpr int64_t kMs = 1000000;

// The boot-option sequences of the serial connect, as the host drives them.
const std::vector<std::vector<std::string>>& sequences()
{
    static const std::vector<std::vector<std::string>> table = {
        {},
        {"DTR low", "pause", "DTR high"},
        {"DTR low", "RTS low", "pause", "DTR high"},
        {"DTR low", "RTS high", "pause", "DTR high"},
        {"DTR high", "pause", "DTR low"},
        {"DTR high", "RTS low", "pause", "DTR low"},
        {"DTR high", "RTS high", "pause", "DTR low"},
        {"RTS low", "pause", "RTS high"},
        {"RTS low", "DTR low", "pause", "RTS high"},
        {"RTS low", "DTR high", "pause", "RTS high"},
        {"RTS high", "pause", "RTS low"},
        {"RTS high", "DTR low", "pause", "RTS low"},
        {"RTS high", "DTR high", "pause", "RTS low"},
    };
    return table;
}

std::vector<std::string> withoutPauses(const std::vector<std::string>& steps)
{
    std::vector<std::string> out;
    for (const std::string& s : steps)
        if (s != "pause")
            out.push_back(s);
    return out;
}

// Drives the steps through the ModemLines calls; a pause runs `pause`.
void drive(ModemLines& lines, const std::vector<std::string>& steps, const std::function<void()>& pause)
{
    for (const std::string& s : steps) {
        if (s == "pause")
            pause();
        else if (s == "DTR low" || s == "DTR high")
            lines.setDtr(-1, s == "DTR high");
        else if (s == "RTS low" || s == "RTS high")
            lines.setRts(-1, s == "RTS high");
        else
            ADD_FAILURE() << "unknown step " << s;
    }
}

class BootWiring : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        chip = std::make_unique<SimTarget>();
        bl = std::make_unique<SimSerialBootloader>(*chip);
        std::string err;
        ASSERT_TRUE(bl->start(&err)) << err;
        host = std::make_unique<Host>(bl->slavePath());
        ASSERT_TRUE(host->ok());
    }
    std::shared_ptr<SimBootWiring> wire(int option)
    {
        auto lines = std::make_shared<SimBootWiring>(*bl, SimBootWiring::forBootOption(option));
        lines->setClock([this] { return fakeNow; });
        return lines;
    }
    std::function<void()> fakePause()
    {
        return [this] { fakeNow += 50 * kMs; };
    }

    int64_t fakeNow = 1000 * kMs;
    std::unique_ptr<SimTarget> chip;
    std::unique_ptr<SimSerialBootloader> bl;
    std::unique_ptr<Host> host;
};

// Option n's own sequence brings the chip up in its boot loader, once the
// reset line has been held for the pause.
TEST_P(BootWiring, ItsOwnSequenceStartsTheBootLoader)
{
    const int option = GetParam();
    auto lines = wire(option);
    EXPECT_FALSE(bl->inBootLoader()) << "the application runs until a reset";
    drive(*lines, sequences()[size_t(option)], fakePause());

    const std::vector<SimLineEvent> events = lines->events();
    EXPECT_EQ(SimBootWiring::describe(events), withoutPauses(sequences()[size_t(option)]));
    // The reset line's first change holds the chip, its last one starts it 50 ms later.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front().effect, SimResetEffect::HeldInReset);
    EXPECT_EQ(events.back().effect, SimResetEffect::StartedBootLoader);
    EXPECT_EQ(events.back().timeNs - events.front().timeNs, 50 * kMs);
    for (size_t i = 1; i + 1 < events.size(); ++i)
        EXPECT_EQ(events[i].effect, SimResetEffect::None) << "the boot line alone resets nothing";
    EXPECT_FALSE(lines->inReset());

    EXPECT_TRUE(bl->inBootLoader());
    EXPECT_EQ(host->xfer({0x7F}, 1), Bytes{ACK});
    EXPECT_EQ(host->xfer(cmd(0x06), 11).size(), 11u);
}

// The sequence of the option with the other boot level (or, without a boot
// line, the other reset level) leaves the chip silent: it runs its
// application, or it is still held in reset.
TEST_P(BootWiring, TheWrongSequenceLeavesItSilent)
{
    const int option = GetParam();
    const int group = (option - 1) / 3, boot = (option - 1) % 3;
    const int wrong = boot == 0 ? 1 + 3 * (group ^ 1) : 1 + 3 * group + (boot == 1 ? 2 : 1);
    auto lines = wire(option);
    drive(*lines, sequences()[size_t(wrong)], fakePause());
    EXPECT_FALSE(bl->inBootLoader());
    host->send({0x7F});
    EXPECT_TRUE(host->quiet(60).empty()) << "option " << option << " wired, option " << wrong << " driven";
    EXPECT_FALSE(bl->isSynchronised());

    // The right sequence afterwards still works.
    drive(*lines, sequences()[size_t(option)], fakePause());
    EXPECT_EQ(host->xfer({0x7F}, 1), Bytes{ACK});
}

INSTANTIATE_TEST_SUITE_P(Options, BootWiring, ::testing::Range(1, 13));

TEST(SimBootWiringTable, OptionsNameTheirLinesAndLevels)
{
    struct Row {
        int option;
        SimLine reset;
        bool resetLevel;
        SimLine boot;
        bool bootLevel;
    };
    const Row rows[] = {
        {1, SimLine::Dtr, false, SimLine::None, true},  {2, SimLine::Dtr, false, SimLine::Rts, false},
        {3, SimLine::Dtr, false, SimLine::Rts, true},   {4, SimLine::Dtr, true, SimLine::None, true},
        {5, SimLine::Dtr, true, SimLine::Rts, false},   {6, SimLine::Dtr, true, SimLine::Rts, true},
        {7, SimLine::Rts, false, SimLine::None, true},  {8, SimLine::Rts, false, SimLine::Dtr, false},
        {9, SimLine::Rts, false, SimLine::Dtr, true},   {10, SimLine::Rts, true, SimLine::None, true},
        {11, SimLine::Rts, true, SimLine::Dtr, false},  {12, SimLine::Rts, true, SimLine::Dtr, true},
        {0, SimLine::None, false, SimLine::None, true}, {13, SimLine::None, false, SimLine::None, true},
        {-1, SimLine::None, false, SimLine::None, true},
    };
    for (const Row& r : rows) {
        const SimWiring w = SimBootWiring::forBootOption(r.option);
        EXPECT_EQ(w.resetLine, r.reset) << r.option;
        EXPECT_EQ(w.resetLevel, r.resetLevel) << r.option;
        EXPECT_EQ(w.bootLine, r.boot) << r.option;
        if (r.boot != SimLine::None) {
            EXPECT_EQ(w.bootLevel, r.bootLevel) << r.option;
        }
    }
}

TEST(SimBootWiringEdges, OnlyTheReleaseSamplesTheBootPin)
{
    SimTarget chip;
    SimSerialBootloader bl(chip);
    ASSERT_TRUE(bl.start());
    SimBootWiring lines(bl, SimBootWiring::forBootOption(3)); // DTR low resets, RTS high boots
    EXPECT_TRUE(lines.level(SimLine::Dtr)) << "released";
    EXPECT_FALSE(lines.level(SimLine::Rts)) << "away from boot level";

    // Boot level reached only after the release: the application runs.
    lines.setDtr(-1, false);
    EXPECT_TRUE(lines.inReset());
    lines.setDtr(-1, false); // held already: nothing new
    lines.setDtr(-1, true);
    lines.setRts(-1, true);
    EXPECT_FALSE(bl.inBootLoader());
    // Boot level dropped again before the release: the application again.
    lines.setDtr(-1, false);
    lines.setRts(-1, false);
    lines.setDtr(-1, true);
    EXPECT_FALSE(bl.inBootLoader());
    // Boot level held across the release: the boot loader. Moving the boot
    // line afterwards changes nothing.
    lines.setRts(-1, true);
    lines.setDtr(-1, false);
    lines.setDtr(-1, true);
    EXPECT_TRUE(bl.inBootLoader());
    lines.setRts(-1, false);
    EXPECT_TRUE(bl.inBootLoader());

    std::vector<SimResetEffect> effects;
    for (const SimLineEvent& e : lines.takeEvents())
        effects.push_back(e.effect);
    using E = SimResetEffect;
    EXPECT_EQ(effects, (std::vector<E>{E::HeldInReset, E::None, E::StartedApplication, E::None, E::HeldInReset, E::None,
                                       E::StartedApplication, E::None, E::HeldInReset, E::StartedBootLoader, E::None}));
    EXPECT_TRUE(lines.events().empty()) << "taken";

    // No wiring: the lines reach no pin.
    SimBootWiring none(bl, SimBootWiring::forBootOption(0));
    EXPECT_FALSE(bl.inBootLoader());
    drive(none, {"DTR low", "RTS low", "DTR high", "RTS high", "DTR low"}, {});
    EXPECT_FALSE(bl.inBootLoader());
    EXPECT_FALSE(none.inReset());
}

// With the real clock the recorded times show the pause the host made.
TEST(SimBootWiringEdges, EventTimesShowThePause)
{
    SimTarget chip;
    SimSerialBootloader bl(chip);
    ASSERT_TRUE(bl.start());
    SimBootWiring lines(bl, SimBootWiring::forBootOption(12));
    drive(lines, sequences()[12], [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); });
    const std::vector<SimLineEvent> events = lines.events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_LE(events[0].timeNs, events[1].timeNs);
    EXPECT_GE(events[2].timeNs - events[1].timeNs, 50 * kMs);
    EXPECT_TRUE(bl.inBootLoader());
}

#ifdef SIMCHIP_TEST_SERIALPORT
// The wiring takes the real serial port's line calls over termios on the
// pseudo-terminal.
TEST(SimBootWiringEdges, DrivenThroughTheSerialPort)
{
    SimTarget chip;
    SimSerialBootloader bl(chip);
    ASSERT_TRUE(bl.start());
    auto lines = std::make_shared<SimBootWiring>(bl, SimBootWiring::forBootOption(5)); // DTR high resets, RTS low boots
    SerialPort port;
    port.setModemLines(lines);
    ASSERT_TRUE(port.open(QString::fromStdString(bl.slavePath()), 115200, 8, 2, 1.0));
    port.setTimeout(50);
    const unsigned char sync = 0x7F;
    unsigned char reply = 0;
    ASSERT_EQ(port.write(&sync, 1), 1);
    EXPECT_EQ(port.read(&reply, 1), 0) << "the application does not answer";

    port.setDtr(true);
    port.setRts(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    port.setDtr(false);
    port.purge();
    port.setTimeout(kTestTimeoutMs);
    ASSERT_EQ(port.write(&sync, 1), 1);
    ASSERT_EQ(port.read(&reply, 1), 1);
    EXPECT_EQ(reply, 0x79);
    EXPECT_EQ(SimBootWiring::describe(lines->events()), (std::vector<std::string>{"DTR high", "RTS low", "DTR low"}));
    port.close();
}
#endif

} // namespace
