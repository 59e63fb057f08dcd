#pragma once
// The DTR and RTS lines of an open serial port. Reset-into-boot sequences go
// through this interface, so tests can put a recorder (or a simulated chip's
// reset wiring) in place of the real ioctl calls.
#include <memory>

class ModemLines {
public:
    virtual ~ModemLines() = default;
    // fd is the open port's descriptor; true when the line was changed.
    virtual bool setDtr(int fd, bool on) = 0;
    virtual bool setRts(int fd, bool on) = 0;
};

// The real lines: TIOCMBIS / TIOCMBIC on the port.
class TermiosModemLines : public ModemLines {
public:
    bool setDtr(int fd, bool on) override;
    bool setRts(int fd, bool on) override;
};
