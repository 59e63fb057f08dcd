#pragma once
// Every pause an executor makes (boot-option pulses, the wait after the
// extend-configuration exchange, the settle time after option-byte writes and
// protection removal) goes through here, so tests can record or shorten them.
#include <functional>

namespace OpSleep {

// Sleeps ms milliseconds on the calling thread (nothing for ms <= 0), or hands
// ms to the installed hook instead.
void pause(int ms);

// Replaces the sleep for the whole process; an empty function restores it.
void setHook(std::function<void(int)> hook);

} // namespace OpSleep
