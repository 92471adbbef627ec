/*
 * Runs syncfs on one file system from a worker thread, which waits on a condition variable between
 * passes until the destructor sets the stop flag and joins it.
 */
#include "core/writeback.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>

namespace Corvane {

BackgroundWriteback::BackgroundWriteback(const std::filesystem::path& directory)
    : fileSystem(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
{
    if (fileSystem.valid()) {
        worker = std::thread([this] { run(); });
    }
}

BackgroundWriteback::~BackgroundWriteback()
{
    if (worker.joinable()) {
        {
            const std::lock_guard lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        worker.join();
    }
}

void BackgroundWriteback::run()
{
    std::unique_lock lock(mutex);
    while (!wake.wait_for(lock, std::chrono::milliseconds(250), [this] { return stopping; })) {
        // Unlocked during syncfs, so that the destructor can set stopping meanwhile; wait_for
        // tests the flag before it sleeps, so a notification sent during the write-back is not
        // lost.
        lock.unlock();
        // A failure here is met again, and reported, by the flush that counts.
        ::syncfs(fileSystem.get());
        lock.lock();
    }
}

} // namespace Corvane
