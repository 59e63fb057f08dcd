#pragma once
// Every pause the chip operations make (after an erase, after an option-byte
// write) goes through here, so tests can shorten or record them.
#include <functional>

namespace ChipSleep {

// Sleeps ms milliseconds on the calling thread (nothing for ms <= 0), or hands
// ms to the installed hook instead.
void pause(int ms);

// Replaces the sleep for the whole process; an empty function restores it.
void setHook(std::function<void(int)> hook);

} // namespace ChipSleep
