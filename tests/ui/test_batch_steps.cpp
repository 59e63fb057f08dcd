// The batch page's step machine as one table: (step, result, options) ->
// remark, next step and what happens to the port.
#include "TestSupport.h"
#include "ui/batch/SkylarkSteps.h"

#include <gtest/gtest.h>
#include <ostream>

// Readable decisions in failure messages (found by argument lookup).
void PrintTo(const StepDecision& d, std::ostream* os)
{
    *os << "{action " << int(d.action) << ", next " << d.next << ", remark "
        << (d.setRemark ? d.remark.toStdString() : std::string("(kept)")) << ", icon " << int(d.icon) << ", busy "
        << d.busy << "}";
}

namespace {

using A = StepAction;
using I = RemarkIcon;

// Builds the options for one table row from a string of letters. Order and repeats make no
// difference, and a letter outside the list changes nothing. "XDS", for example, sets xmodem,
// dapLinkMode and secureBoot and leaves the other flags false. The erase choice is a separate
// argument because it has more than two values; rows that do not depend on it take Necessary.
SkylarkOptions opts(const char* flags, EraseChoice erase = EraseChoice::Necessary)
{
    // Letters: X xmodem, D DAPLink mode, V verify, J jump, R read protection,
    // W verify (Xmodem), S secure boot.
    SkylarkOptions o;
    const QString f = QString::fromLatin1(flags);
    // The search is case-sensitive, so the letters must be capitals: "x" would leave xmodem false
    // and the row would test the UART path instead.
    o.xmodem = f.contains('X');
    o.dapLinkMode = f.contains('D');
    o.verify = f.contains('V');
    o.jump = f.contains('J');
    o.readProtection = f.contains('R');
    o.verifyXmodem = f.contains('W');
    o.secureBoot = f.contains('S');
    o.erase = erase;
    return o;
}

// Advances without touching the remark fields, which keep the defaults of StepDecision.
StepDecision go(int next, bool busy = false)
{
    StepDecision d;
    d.action = A::Next;
    d.next = next;
    d.busy = busy;
    return d;
}

// The icon has no default value on purpose of overload choice: a call with just a step and a text
// would convert the pointer to bool and pick the overload above, giving busy = true and no remark.
// Pass the icon whenever there is a remark, even if it is I::None.
StepDecision go(int next, const char* remark, I icon, bool busy = false)
{
    StepDecision d = go(next, busy);
    d.setRemark = true;
    d.remark = QString::fromUtf8(remark);
    d.icon = icon;
    return d;
}

// Covers the decisions that do not advance, so next and busy keep their defaults.
StepDecision end(A action, const char* remark = nullptr, I icon = I::None)
{
    StepDecision d;
    d.action = action;
    // Without a remark the icon argument is ignored as well. The failed handshake is the one row
    // that relies on this.
    if (remark) {
        d.setRemark = true;
        d.remark = QString::fromUtf8(remark);
        d.icon = icon;
    }
    return d;
}

// Suits failures from the file stage onwards. Failed identification does not use it: those rows
// expect Stall or Relaunch with the Warning icon.
StepDecision fail(const char* remark) { return end(A::Close, remark, I::No); }

struct Row {
    // A plain int, so that the table can also pass numbers that name no step, such as 3 or -1.
    int step;
    bool ok;
    SkylarkOptions options;
    // Decides the expected result in the failed Identify rows; the other rows pass Ok.
    IdentifyOutcome outcome;
    StepDecision expected;
};

// Rows chain into whole runs when the options stay the same. With "VRJ" a good Program leads to
// Verify and a good Verify to ReadProtect; the "RJ" row then shows ReadProtect leading to Jump,
// and Jump ends in Pass. The read-protection remark tells the route: (1) straight from Program,
// (2) by way of Verify.
TEST(BatchStepMachine, EveryTransition)
{
    using namespace SkylarkStep;
    // This is the identification outcome, not the step's result, which is the bool in the second
    // column.
    const IdentifyOutcome ok = IdentifyOutcome::Ok;
    // Some rows pin choices that are easy to miss. EraseChoice::None leads to a full erase, just
    // as Full does, while Skip goes straight to Program. After the Xmodem files, "XS" and "XDS" go
    // to DetectLoader without WriteLoader and RunLoader, and "XDS" keeps the old remark.
    const std::vector<Row> rows = {
        // handshake and identification
        {Handshake, false, opts(""), ok, end(A::HandshakeFailed)},
        {Handshake, true, opts(""), ok, go(Identify, "BootLoader Initialization success!", I::Yes)},
        {Identify, true, opts(""), ok, go(ImageFile, true)},
        {Identify, true, opts("X"), ok, go(XmodemFiles, true)},
        {Identify, false, opts(""), IdentifyOutcome::InitMcuFailed, end(A::Stall, "Init MCU failed!", I::Warning)},
        {Identify, false, opts(""), IdentifyOutcome::DatabaseUnreadable,
         end(A::Stall, "The chip database could not be read!", I::Warning)},
        {Identify, false, opts(""), IdentifyOutcome::CreateClassFailed,
         end(A::Relaunch, "Create MCU Class failed(1)!", I::Warning)},
        {Identify, false, opts(""), IdentifyOutcome::ReadProtected,
         end(A::Stall, "Please remove read protection first!", I::Warning)},
        {Identify, false, opts(""), IdentifyOutcome::OptionBytesFailed,
         end(A::Stall, "Get OPTBytes failed!", I::Warning)},
        // image file and the erase it leads to
        {ImageFile, true, opts("", EraseChoice::Full), ok, go(FullErase)},
        {ImageFile, true, opts("", EraseChoice::Necessary), ok, go(NecessaryErase)},
        {ImageFile, true, opts("", EraseChoice::Skip), ok, go(Program)},
        {ImageFile, true, opts("", EraseChoice::None), ok, go(FullErase)},
        {ImageFile, false, opts(""), ok, fail("File processing failed")},
        {FullErase, true, opts(""), ok, go(Program, "Programming...", I::None)},
        {NecessaryErase, true, opts(""), ok, go(Program, "Programming...", I::None)},
        {FullErase, false, opts(""), ok, fail("Erase failed")},
        {NecessaryErase, false, opts(""), ok, fail("Erase failed")},
        // program: the first option that applies
        {Program, false, opts("VRJ"), ok, fail("Programming failed")},
        {Program, true, opts("VRJ"), ok, go(Verify, "Verifying...", I::None)},
        {Program, true, opts("RJ"), ok, go(ReadProtect, "Setting read protection(1)", I::None)},
        {Program, true, opts("J"), ok, go(Jump)},
        {Program, true, opts(""), ok, end(A::Pass, "Download successful", I::Yes)},
        // verify
        {Verify, false, opts("V"), ok, fail("Verify failed")},
        {Verify, true, opts("VRJ"), ok, go(ReadProtect, "Setting read protection(2)", I::None)},
        {Verify, true, opts("VJ"), ok, go(Jump, "Download successful", I::Yes)},
        {Verify, true, opts("V"), ok, end(A::Pass, "Download successful", I::Yes)},
        // read protection and jump
        {ReadProtect, false, opts("R"), ok, fail("Set read protection failed")},
        {ReadProtect, true, opts("RJ"), ok, go(Jump, "Jump to Run...", I::None)},
        {ReadProtect, true, opts("R"), ok, end(A::Pass, "Download successful", I::Yes)},
        {Jump, true, opts("J"), ok, end(A::Pass, "Download successful", I::Yes)},
        {Jump, false, opts("J"), ok, fail("Jump to run failed")},
        // Xmodem fast path
        {XmodemFiles, false, opts("X"), ok, fail("Xmodem Files Process failed")},
        {XmodemFiles, true, opts("XDS"), ok, go(DetectLoader, true)},
        {XmodemFiles, true, opts("XS"), ok,
         go(DetectLoader, "File Process successful, initializing...", I::Yes, true)},
        {XmodemFiles, true, opts("X"), ok, go(WriteLoader, "BootLoader downloading...", I::Yes, true)},
        {WriteLoader, true, opts("X"), ok, go(RunLoader, "Xmodem downloaded, Jump to Run...", I::Yes)},
        {WriteLoader, false, opts("X"), ok, fail("Xmodem download bootloader failed")},
        {RunLoader, true, opts("X"), ok, go(DetectLoader, "Jump successful, initializing...", I::Yes)},
        {RunLoader, false, opts("X"), ok, fail("Run Xmodem bootloader failed")},
        {DetectLoader, true, opts("X"), ok, go(XmodemErase, "The chip is configuring...", I::Yes)},
        {DetectLoader, false, opts("X"), ok, fail("Auto detect usart failed")},
        {XmodemErase, true, opts("X"), ok, go(XmodemBaud)},
        {XmodemErase, false, opts("X"), ok, fail("Xmodem Erase failed")},
        {XmodemBaud, true, opts("X"), ok, go(XmodemFrameSize)},
        {XmodemBaud, false, opts("X"), ok, fail("Xmodem Baudrate Set failed")},
        {XmodemFrameSize, true, opts("X"), ok, go(XmodemSend, "File downloading...", I::Yes)},
        {XmodemFrameSize, false, opts("X"), ok, fail("Xmodem FrameSize Set failed")},
        {XmodemSend, true, opts("X"), ok, go(XmodemEnd)},
        {XmodemSend, false, opts("X"), ok, fail("Xmodem Tx_Data failed")},
        {XmodemEnd, true, opts("XW"), ok, go(XmodemDigest)},
        {XmodemEnd, true, opts("X"), ok, end(A::Pass, "Download successfully", I::Yes)},
        {XmodemEnd, false, opts("X"), ok, fail("Programming failed")},
        {XmodemDigest, true, opts("XW"), ok, end(A::Pass, "Download and Verify successfully", I::Yes)},
        {XmodemDigest, false, opts("XW"), ok, fail("Verify failed")},
        // codes without a step
        {3, true, opts(""), ok, StepDecision()},
        {9, false, opts(""), ok, StepDecision()},
        {23, true, opts(""), ok, StepDecision()},
        {-1, true, opts(""), ok, StepDecision()},
    };
    for (const Row& r : rows) {
        // For the codes without a step the expected value is a default-constructed StepDecision,
        // so changing those defaults changes what these rows demand.
        const StepDecision got = decideStep(r.step, r.ok, r.options, r.outcome);
        // A mismatch does not stop the loop, so one run reports all wrong rows. The message leaves
        // out the options; where several rows share a step and result, as with Program, the
        // expected decision printed by PrintTo shows which one failed.
        EXPECT_EQ(got, r.expected) << "step " << r.step << (r.ok ? " ok" : " failed") << ", outcome "
                                   << int(r.outcome);
    }
}

} // namespace
