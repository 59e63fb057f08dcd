#pragma once
// The batch page's per-port step machine as a pure function: from the step
// just performed, its result and the page's options to the port's remark and
// what happens next. The page applies the decision; nothing here touches a
// port, a widget or a chip.
#include "ui/batch/PortParam.h"

#include <QString>

namespace SkylarkStep {
enum : int {
    Handshake = 0,
    Identify = 1,  // identification after the handshake, on the worker
    ImageFile = 2,
    FullErase = 4,
    NecessaryErase = 5,
    Program = 6,
    Verify = 7,
    ReadProtect = 8,
    Jump = 12,
    XmodemFiles = 13,
    WriteLoader = 14,
    RunLoader = 15,
    DetectLoader = 16,
    XmodemErase = 17,
    XmodemBaud = 18,
    XmodemFrameSize = 19,
    XmodemSend = 20,
    XmodemEnd = 21,
    XmodemDigest = 22,
};
}

// Erase choices as the page's button group numbers them.
enum class EraseChoice { Full = 0, Necessary = 1, Skip = 2, None = -1 };

struct SkylarkOptions {
    bool xmodem = false;
    bool dapLinkMode = false;
    bool verify = false;
    bool jump = false;
    bool readProtection = false;
    bool verifyXmodem = false;
    bool secureBoot = false;
    EraseChoice erase = EraseChoice::Necessary;
};

enum class RemarkIcon { None, Yes, No, Warning };

enum class StepAction {
    Next,            // perform step `next`
    Close,           // close the link; the run ends
    Pass,            // close the link, the run ends, PASS + 1
    HandshakeFailed, // close, count the retry; the port is launched again
    Stall,           // the run ends with the link open; the port waits for Stop
    Relaunch,        // the link is closed and the port is not busy: launched again
    Ignore,          // an unknown step: nothing happens
};

struct StepDecision {
    StepAction action = StepAction::Ignore;
    int next = -1;
    bool setRemark = false;  // false: the remark stays as it was
    QString remark;
    RemarkIcon icon = RemarkIcon::None;
    bool busy = false;       // the port becomes busy (it has entered programming)
    bool operator==(const StepDecision& o) const
    {
        return action == o.action && next == o.next && setRemark == o.setRemark && remark == o.remark &&
               icon == o.icon && busy == o.busy;
    }
};

// The decision for a step's result. outcome matters only for Identify.
StepDecision decideStep(int step, bool ok, const SkylarkOptions& options,
                        IdentifyOutcome outcome = IdentifyOutcome::Ok);
// The erase step that follows the image file for an erase choice.
int eraseStepFor(EraseChoice choice);
