// The main function of every GoogleTest program. The tests, and every program they
// start, run in the C locale whatever the developer's or CI's environment says: the
// messages, orderings and number formats the tests compare are the C locale's.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>

int main(int argc, char** argv)
{
    ::setenv("LC_ALL", "C", 1);
    std::setlocale(LC_ALL, "C");
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
