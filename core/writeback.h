#pragma once

#include "core/fileDescriptor.h"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace Corvane {

// Writes the dirty data of one file system back to its disk every quarter of a second
// while it lives, so that data being written now (an archive being unpacked) is on disk
// by the time a flush of that file system has to wait for it. Owns a descriptor of a
// directory on that file system and the thread that writes back; the destructor stops
// the thread and waits for its last write-back.
class BackgroundWriteback {
public:
    // Nothing is started when the directory cannot be opened: writing back early only
    // saves time.
    explicit BackgroundWriteback(const std::filesystem::path& directory);
    ~BackgroundWriteback();

    BackgroundWriteback(const BackgroundWriteback&) = delete;
    BackgroundWriteback& operator=(const BackgroundWriteback&) = delete;

private:
    void run();

    FileDescriptor fileSystem;
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::thread worker;
};

} // namespace Corvane
