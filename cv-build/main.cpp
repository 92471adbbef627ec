#include "cv-build/PkgBuildCli.h"

#include "core/standardStreams.h"

#include <iostream>

int main(int argc, char** argv)
{
    // Before anything else opens a descriptor: a closed standard input, output or error
    // would otherwise be the next pipe or file the program opens.
    if (!Corvane::openClosedStandardDescriptors()) {
        std::cerr << "Error: cannot open /dev/null for a closed standard descriptor\n" << std::flush;
        return 1;
    }
    Corvane::Linux::PkgBuildCli cli{};
    return cli.run(argc, argv);
}
