#include "cv-build/PkgBuildCli.h"

int main(int argc, char** argv)
{
    Corvane::Linux::PkgBuildCli cli{};
    return cli.run(argc, argv);
}
