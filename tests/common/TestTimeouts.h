#pragma once
// The one link time-out of every test that waits for a simulated peer's
// answer. On a loaded machine (one CPU, test programs in parallel) a peer's
// thread can wait tens of milliseconds for its turn; two seconds keep such a
// test failing only on what it checks, and give each synchronisation attempt
// (a hundredth of the time-out) 20 ms.
constexpr int kTestTimeoutMs = 2000;
