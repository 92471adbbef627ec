/*
 * Turns the first SIGINT, SIGTERM or SIGHUP into a stored number and a readable pipe, which
 * ordinary code checks where it can stop. The guard prepares the pipe and the atomics, then
 * installs the handler, which records the number and writes a byte. requested() and descriptor()
 * read that state back, and both report nothing while the deferral count is above zero. The state
 * is process-wide, so waits in several threads can end on one signal.
 */
#include "core/interruption.h"

#include "core/fileDescriptor.h"
#include "core/systemError.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace Corvane {

namespace {

constexpr int handledSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Read by the handler, so plain lock-free atomics and a raw descriptor only.
std::atomic<int> caughtSignal{0};
std::atomic<int> handlerWakeRead{-1};
std::atomic<int> handlerWakeWrite{-1};
// A count rather than a flag, so that deferrals can nest or overlap between threads.
std::atomic<int> deferrals{0};
std::atomic<bool> guarded{false};

extern "C" void recordSignal(int number)
{
    // The handler can run between a failed call and the interrupted code's look at errno, and the
    // write below may change it.
    const int savedErrno = errno;
    int none = 0;
    // Only 0 is replaced: SIGINT followed by SIGTERM still reports SIGINT.
    caughtSignal.compare_exchange_strong(none, number);
    const int fd = handlerWakeWrite.load();
    if (fd >= 0) {
        const char byte = 1;
        // A full pipe already wakes every waiter.
        [[maybe_unused]] const ssize_t ignored = ::write(fd, &byte, 1);
    }
    errno = savedErrno;
}

std::string signalName(int number)
{
    // The abbreviation lacks the prefix: SIGTERM gives "TERM". A number without one gives null and
    // is printed as a number.
    const char* abbreviation = ::sigabbrev_np(number);
    return abbreviation != nullptr ? std::string("SIG") + abbreviation : "signal " + std::to_string(number);
}

} // namespace

Interrupted::Interrupted(int signalNumber)
    : std::runtime_error("Interrupted by " + signalName(signalNumber))
    , number(signalNumber)
{
}

SignalDisposition::SignalDisposition(int signalNumber, const struct sigaction& wanted)
    : number(signalNumber)
{
    if (::sigaction(number, &wanted, &previous) != 0) {
        throw SystemError::withReason(errno, "Cannot set up signal handling");
    }
}

SignalDisposition::SignalDisposition(int signalNumber)
    : SignalDisposition(signalNumber, [] {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        return ignore;
    }())
{
}

SignalDisposition::~SignalDisposition()
{
    ::sigaction(number, &previous, nullptr);
}

InterruptGuard::InterruptGuard()
{
    // The exchange tests and claims in one step. Throwing before the try block leaves the living
    // guard's state untouched.
    if (guarded.exchange(true)) {
        throw std::logic_error("only one InterruptGuard may live at a time");
    }
    try {
        Pipe wake = Pipe::create(O_CLOEXEC | O_NONBLOCK);
        wakeRead = std::move(wake.readEnd);
        wakeWrite = std::move(wake.writeEnd);
        caughtSignal = 0;
        handlerWakeRead = wakeRead.get();
        handlerWakeWrite = wakeWrite.get();

        struct sigaction record {};
        record.sa_handler = recordSignal;
        record.sa_flags = SA_RESTART;
        sigemptyset(&record.sa_mask);
        for (const int number : handledSignals) {
            // Blocks all three while the handler runs, so they cannot interrupt one another there.
            sigaddset(&record.sa_mask, number);
        }
        for (std::size_t i = 0; i < std::size(handledSignals); ++i) {
            // Whoever started the process chose to ignore it (nohup, a shell's
            // background job): it stays ignored, also for the commands the run starts.
            struct sigaction current {};
            if (::sigaction(handledSignals[i], nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
                continue;
            }
            // A skipped signal leaves its slot empty, and resetting an empty slot does nothing.
            dispositions[i].emplace(handledSignals[i], record);
        }
        dispositions[3].emplace(SIGPIPE);
    } catch (...) {
        // The destructor does not run when the constructor throws, so the same undoing happens
        // here.
        for (auto it = std::rbegin(dispositions); it != std::rend(dispositions); ++it) {
            it->reset();
        }
        handlerWakeWrite = -1;
        handlerWakeRead = -1;
        guarded = false;
        throw;
    }
}

InterruptGuard::~InterruptGuard()
{
    for (auto it = std::rbegin(dispositions); it != std::rend(dispositions); ++it) {
        it->reset();
    }
    // Cleared before the members close the pipe, so the handler's copy never names a closed
    // descriptor.
    handlerWakeWrite = -1;
    handlerWakeRead = -1;
    caughtSignal = 0;
    guarded = false;
}

namespace Interruption {

bool requested() noexcept
{
    // A signal recorded during a deferral shows here once the last deferral ends.
    return caughtSignal.load() != 0 && deferrals.load() == 0;
}

int signalNumber() noexcept
{
    return caughtSignal.load();
}

void throwIfRequested()
{
    if (requested()) {
        throw Interrupted(caughtSignal.load());
    }
}

int descriptor() noexcept
{
    return deferrals.load() == 0 ? handlerWakeRead.load() : -1;
}

void sleepFor(std::chrono::milliseconds duration)
{
    const auto deadline = std::chrono::steady_clock::now() + duration;
    for (;;) {
        throwIfRequested();
        // Recomputed on each pass, so an early wake does not lengthen the wait. A remainder below
        // one millisecond counts as zero.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return;
        }
        pollfd wake{descriptor(), POLLIN, 0};
        // Without a guard the descriptor is -1, which poll skips: a plain sleep.
        ::poll(&wake, 1, static_cast<int>(left.count()));
    }
}

Deferral::Deferral() noexcept
{
    ++deferrals;
}

Deferral::~Deferral()
{
    --deferrals;
}

} // namespace Interruption

} // namespace Corvane
