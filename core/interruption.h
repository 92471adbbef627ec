#pragma once

#include "core/fileDescriptor.h"

#include <chrono>
#include <csignal>
#include <optional>
#include <stdexcept>

namespace Corvane {

// What a run throws at a safe point once SIGINT, SIGTERM or SIGHUP has arrived:
// "Interrupted by SIGTERM".
class Interrupted : public std::runtime_error {
public:
    explicit Interrupted(int signalNumber);
    int signalNumber() const noexcept { return number; }

private:
    int number;
};

// Owns the process's disposition of one signal while it lives: sets it at
// construction, gives the previous one back on destruction.
class SignalDisposition {
public:
    SignalDisposition(int signalNumber, const struct sigaction& wanted);
    // Ignores the signal.
    explicit SignalDisposition(int signalNumber);
    ~SignalDisposition();

    SignalDisposition(const SignalDisposition&) = delete;
    SignalDisposition& operator=(const SignalDisposition&) = delete;

private:
    int number;
    struct sigaction previous {};
};

// Owns the process's dispositions of SIGINT, SIGTERM, SIGHUP and SIGPIPE while it
// lives. The first three no longer end the process (one that is ignored already, as
// nohup and a shell's background jobs leave it, stays ignored): the handler only records
// the signal, and the run stops at its next safe point (Interruption::throwIfRequested, or
// a wait that watches Interruption::descriptor()), so that it can roll back. SIGPIPE is
// ignored, so a terminal or pipe that went away never kills a run. Handlers restart
// interrupted system calls, so library code never sees EINTR because of them. The
// previous dispositions come back on destruction. One guard at a time per process.
class InterruptGuard {
public:
    InterruptGuard();
    ~InterruptGuard();

    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

private:
    // Made first and released last, so no signal finds a handler without it.
    FileDescriptor wakeRead;
    FileDescriptor wakeWrite;
    std::optional<SignalDisposition> dispositions[4];
};

namespace Interruption {

// A signal arrived while the guard lives, and no Deferral lives: a safe point stops.
bool requested() noexcept;

// The first signal that arrived (0 for none).
int signalNumber() noexcept;

// Throws Interrupted when requested().
void throwIfRequested();

// Readable from the moment a signal arrived, for waits (poll) that must end at once;
// -1 while no guard lives or a Deferral does. Never read from it.
int descriptor() noexcept;

// Waits for `duration`, or less when a signal arrives; then throwIfRequested().
void sleepFor(std::chrono::milliseconds duration);

// While one lives, safe points do not stop and descriptor() is -1: a clean-up that must
// run to its end (a teardown after a failure) runs undisturbed. Signals that arrive
// meanwhile are still recorded.
class Deferral {
public:
    Deferral() noexcept;
    ~Deferral();
    Deferral(const Deferral&) = delete;
    Deferral& operator=(const Deferral&) = delete;
};

} // namespace Interruption

} // namespace Corvane
