#pragma once
// Every pause the program makes (boot-option pulses, after an erase, after an
// option-byte write, between protocol retries) goes through here, so tests
// can shorten or record them.
#include <functional>

namespace Sleep {

// Sleeps ms milliseconds on the calling thread (nothing for ms <= 0), or hands
// ms to the installed hook instead.
void pause(int ms);

// Replaces the sleep for the whole process; an empty function restores it.
void setHook(std::function<void(int)> hook);

} // namespace Sleep
