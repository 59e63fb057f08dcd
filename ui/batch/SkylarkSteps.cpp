/*
 * Turns the result of one batch step into the port's next move: another step, a closed link, a
 * pass, a stall or a new launch, with the remark to show. decideStep is the entry; it switches on
 * the finished step and builds its answer with the small helpers next, end, failed and done. It
 * keeps no state, so the caller must pass the same run's options each time and carry the returned
 * step number into the next call. A full serial run goes 0, 1, 2, 5, 6, 7, 8, 12; an Xmodem run
 * leaves that path after step 1 for 13 to 22.
 */
#include "ui/batch/SkylarkSteps.h"

#include "operations/OperationCodes.h"

namespace {

// Leaves setRemark false, so the row keeps the text of the step before.
StepDecision next(int step, bool busy = false)
{
    StepDecision d;
    d.action = StepAction::Next;
    d.next = step;
    d.busy = busy;
    return d;
}

// The icon must be given along with the text: with two arguments alone the pointer would convert
// to bool and pick the overload above as busy.
StepDecision next(int step, const char* remark, RemarkIcon icon, bool busy = false)
{
    StepDecision d = next(step, busy);
    d.setRemark = true;
    d.remark = QString::fromUtf8(remark);
    d.icon = icon;
    return d;
}

// A null remark leaves the row's text alone, which the failed handshake uses to let the page word
// it.
StepDecision end(StepAction action, const char* remark, RemarkIcon icon)
{
    StepDecision d;
    d.action = action;
    if (remark) {
        d.setRemark = true;
        d.remark = QString::fromUtf8(remark);
        d.icon = icon;
    }
    return d;
}

StepDecision failed(const char* remark)
{
    return end(StepAction::Close, remark, RemarkIcon::No);
}

StepDecision done()
{
    return end(StepAction::Pass, "Download successful", RemarkIcon::Yes);
}

// Success is the point where the port becomes busy. Of the failures only CreateClassFailed gives
// the port another launch; the others stall, since repeating the handshake would meet the same
// chip state.
StepDecision identified(bool ok, const SkylarkOptions& o, IdentifyOutcome outcome)
{
    if (ok)
        return next(o.xmodem ? SkylarkStep::XmodemFiles : SkylarkStep::ImageFile, true);
    switch (outcome) {
    case IdentifyOutcome::CreateClassFailed:
        return end(StepAction::Relaunch, "Create MCU Class failed(1)!", RemarkIcon::Warning);
    case IdentifyOutcome::ReadProtected:
        return end(StepAction::Stall, "Please remove read protection first!", RemarkIcon::Warning);
    case IdentifyOutcome::ProtectionUnknown:
        // A line fault says nothing of the chip: no removal is suggested.
        return end(StepAction::Stall, "Read protection check failed!", RemarkIcon::Warning);
    case IdentifyOutcome::OptionBytesFailed:
        return end(StepAction::Stall, "Get OPTBytes failed!", RemarkIcon::Warning);
    case IdentifyOutcome::DatabaseUnreadable:
        // Choosing a part cannot help: the remark carries why it was not read.
        return end(StepAction::Stall, Msg::ChipDatabaseUnreadable, RemarkIcon::Warning);
    case IdentifyOutcome::InitMcuFailed:
    case IdentifyOutcome::Ok:  // a failure without a cause: nothing was identified
        break;
    }
    return end(StepAction::Stall, "Init MCU failed!", RemarkIcon::Warning);
}

// dapLinkMode is tested first, so it wins when secureBoot is set too. Both go from 13 straight to
// 16, passing over the writing and starting of the loader.
StepDecision xmodemFiles(bool ok, const SkylarkOptions& o)
{
    if (!ok)
        return failed("Xmodem Files Process failed");
    if (o.dapLinkMode)
        return next(SkylarkStep::DetectLoader, true);
    if (o.secureBoot)
        return next(SkylarkStep::DetectLoader, "File Process successful, initializing...", RemarkIcon::Yes, true);
    return next(SkylarkStep::WriteLoader, "BootLoader downloading...", RemarkIcon::Yes, true);
}

} // namespace

// With no choice made (None) the answer is the full erase, the same as for Full; Skip goes
// directly to programming.
int eraseStepFor(EraseChoice choice)
{
    switch (choice) {
    case EraseChoice::Necessary:
        return SkylarkStep::NecessaryErase;
    case EraseChoice::Skip:
        return SkylarkStep::Program;
    case EraseChoice::Full:
    case EraseChoice::None:
        break;
    }
    return SkylarkStep::FullErase;
}

StepDecision decideStep(int step, bool ok, const SkylarkOptions& o, IdentifyOutcome outcome)
{
    using namespace SkylarkStep;
    switch (step) {
    case Handshake:
        if (!ok)
            return end(StepAction::HandshakeFailed, nullptr, RemarkIcon::None);
        return next(Identify, "BootLoader Initialization success!", RemarkIcon::Yes);
    case Identify:
        return identified(ok, o, outcome);
    case ImageFile:
        return ok ? next(eraseStepFor(o.erase)) : failed("File processing failed");
    case FullErase:
    case NecessaryErase:
        return ok ? next(Program, "Programming...", RemarkIcon::None) : failed("Erase failed");
    case Program:
        if (!ok)
            return failed("Programming failed");
        // The order matters: verifying reads the flash and must precede read protection, and the
        // jump leaves the boot loader, so it comes last. With all three set the steps are 6, 7, 8,
        // 12; with jump alone, 6, 12.
        if (o.verify)
            return next(Verify, "Verifying...", RemarkIcon::None);
        if (o.readProtection)
            return next(ReadProtect, "Setting read protection(1)", RemarkIcon::None);
        if (o.jump)
            return next(Jump);
        return done();
    case Verify:
        if (!ok)
            return failed("Verify failed");
        if (o.readProtection)
            return next(ReadProtect, "Setting read protection(2)", RemarkIcon::None);
        if (o.jump)
            return next(Jump, "Download successful", RemarkIcon::Yes);
        return done();
    case ReadProtect:
        if (!ok)
            return failed("Set read protection failed");
        return o.jump ? next(Jump, "Jump to Run...", RemarkIcon::None) : done();
    case Jump:
        return ok ? done() : failed("Jump to run failed");
    case XmodemFiles:
        return xmodemFiles(ok, o);
    case WriteLoader:
        return ok ? next(RunLoader, "Xmodem downloaded, Jump to Run...", RemarkIcon::Yes)
                  : failed("Xmodem download bootloader failed");
    case RunLoader:
        return ok ? next(DetectLoader, "Jump successful, initializing...", RemarkIcon::Yes)
                  : failed("Run Xmodem bootloader failed");
    case DetectLoader:
        return ok ? next(XmodemErase, "The chip is configuring...", RemarkIcon::Yes)
                  : failed("Auto detect usart failed");
    case XmodemErase:
        return ok ? next(XmodemBaud) : failed("Xmodem Erase failed");
    case XmodemBaud:
        return ok ? next(XmodemFrameSize) : failed("Xmodem Baudrate Set failed");
    case XmodemFrameSize:
        return ok ? next(XmodemSend, "File downloading...", RemarkIcon::Yes) : failed("Xmodem FrameSize Set failed");
    case XmodemSend:
        return ok ? next(XmodemEnd) : failed("Xmodem Tx_Data failed");
    case XmodemEnd:
        if (!ok)
            return failed("Programming failed");
        if (o.verifyXmodem)
            return next(XmodemDigest);
        return end(StepAction::Pass, "Download successfully", RemarkIcon::Yes);
    case XmodemDigest:
        return ok ? end(StepAction::Pass, "Download and Verify successfully", RemarkIcon::Yes) : failed("Verify failed");
    default:
        break;
    }
    // The default decision is Ignore with next at -1, so an unknown number starts nothing.
    return StepDecision();
}
