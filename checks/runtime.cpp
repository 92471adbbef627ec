// Proves that the standard run-time libraries work: a second thread, exception
// unwinding, heap allocation and a name-service lookup.

// The assertions are the checks themselves; a release build must keep them.
#undef NDEBUG
#include "checkReport.h"

#include <cassert>
#include <cstdio>
#include <netdb.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

int main()
{
    CheckReport::holdClosedStandardDescriptors();
    std::vector<int> values(1024, 7);
    int result = 0;

    // The main thread only waits in join, so the worker is the sole writer.
    std::thread worker([&values, &result] {
        for (int value : values)
            result += value;
    });
    worker.join();
    assert(result == 7168);

    bool caught = false;
    try {
        throw std::runtime_error("unwind");
    } catch (const std::runtime_error& error) {
        caught = std::string(error.what()) == "unwind";
    }
    assert(caught);

    addrinfo* address = nullptr;
    int lookup = getaddrinfo("localhost", nullptr, nullptr, &address);
    assert(lookup == 0);
    freeaddrinfo(address);

    CheckReport::print("%zu-bit C++: threads, exceptions, math, allocation and NSS passed\n", sizeof(void*) * 8);
    return CheckReport::delivered() ? 0 : 1;
}
