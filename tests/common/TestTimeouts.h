#pragma once
// The one link time-out of every test that waits for a simulated peer's
// answer. On a loaded machine (one CPU, test programs in parallel) a peer's
// thread can wait tens of milliseconds for its turn; two seconds keep such a
// test failing only on what it checks, and give each synchronisation attempt
// (a hundredth of the time-out) 20 ms.
constexpr int kTestTimeoutMs = 2000;

// The link time-out a test sets where it waits out a silence it made itself:
// nothing is expected to arrive, so a short wait proves the failure as well.
// Never for a wait on an answer that should come.
constexpr int kSilenceMs = 300;
