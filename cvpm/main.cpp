/*
 * Runs one PkgCli and returns its result as the exit status.
 */
#include "cvpm/PkgCli.h"

int main(int argc, char** argv)
{
    Corvane::Linux::PkgCli cli;
    return cli.run(argc, argv);
}
