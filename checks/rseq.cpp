// Proves that glibc registered a restartable-sequence area with the kernel for every
// thread: registering the same area a second time must be refused with EBUSY.
#include "checkReport.h"

#include <cerrno>
#include <cstdio>
#include <pthread.h>
#include <sys/rseq.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__x86_64__)
static_assert(SYS_rseq == 334, "the rseq system call is 334 on x86-64");
#elif defined(__i386__)
static_assert(SYS_rseq == 386, "the rseq system call is 386 on i386");
#endif

namespace {

// The signature glibc registers its area with on x86; the kernel only reports EBUSY
// for a second registration that repeats it.
constexpr unsigned int registrationSignature = 0x53053053;

// Older kernels refuse lengths below the original structure size, even where glibc
// reports only the part it uses.
constexpr unsigned int minimumLength = 32;

void* check(void*)
{
    if (__rseq_size == 0) {
        std::fputs("rseq is not registered\n", stderr);
        return reinterpret_cast<void*>(1);
    }
    void* area = static_cast<char*>(__builtin_thread_pointer()) + __rseq_offset;
    unsigned int length = __rseq_size < minimumLength ? minimumLength : __rseq_size;

    errno = 0;
    long result = syscall(SYS_rseq, area, length, 0, registrationSignature);
    int error = errno;
    CheckReport::print("rseq: size=%u result=%ld errno=%d (expected EBUSY=%d)\n", length, result, error, EBUSY);

    return result == -1 && error == EBUSY ? nullptr : reinterpret_cast<void*>(1);
}

int checkBothThreads()
{
    if (check(nullptr) != nullptr)
        return 1;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, check, nullptr) != 0)
        return 1;
    void* threadResult = nullptr;
    if (pthread_join(thread, &threadResult) != 0)
        return 1;
    return threadResult != nullptr ? 1 : 0;
}

} // namespace

int main()
{
    CheckReport::holdClosedStandardDescriptors();
    const int status = checkBothThreads();
    // A lost report fails a check that passed; a failed one keeps its status.
    const bool delivered = CheckReport::delivered();
    return (status != 0 || delivered) ? status : 1;
}
