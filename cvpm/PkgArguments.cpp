/*
 * Turns the command line into one PkgArguments record in two stages: a left-to-right pass sorts
 * each argument into an option, an operation or the package, then a final check rejects
 * combinations the chosen operation does not accept. Refusals go through fail as a
 * std::runtime_error, which PkgCli::run reports with exit status 1. Fields still empty or None
 * mean "not given yet", which is how the pass detects repeats.
 */
#include "cvpm/PkgArguments.h"

#include <stdexcept>

namespace Corvane::Linux {

const std::string_view PkgArguments::usageText =
    "Usage:\n"
    "  cvpm [options] install <package>\n"
    "  cvpm [options] uninstall <package>\n"
    "  cvpm [options] list\n"
    "  cvpm [options] --install <package>\n"
    "  cvpm [options] --install --file <archive>\n"
    "  cvpm [options] --uninstall <package>\n"
    "  cvpm [options] --list\n"
    "\n"
    "Arguments:\n"
    "  <package>            Package name for install or uninstall.\n"
    "  <archive>            Package archive path when --file is used.\n"
    "\n"
    "Options:\n"
    "  --help               Show this help and exit.\n"
    "  -c, --config <dir>   Configuration directory. Defaults to CVPM_CONFIG or /etc/cvpm.\n"
    "  -r, --prefix <dir>   Install files under this prefix.\n"
    "  -i, --install        Install the requested package.\n"
    "  -f, --file           Treat the install argument as a package archive path.\n"
    "  --reinstall          Restore the requested package even at the same version.\n"
    "                       Installed dependencies are skipped; newer versions are kept.\n"
    "  -D, --uninstall      Uninstall the requested package.\n"
    "  -l, --list           List installed packages.\n"
    "  --init-database      Initialize the package database before running the command.\n";

namespace {

const char* const missingOperation = "Missing or unknown operation. Use cvpm install <package> or --help.";

[[noreturn]] void fail(const std::string& message)
{
    throw std::runtime_error(message);
}

// Refuses a second word: in "install a b", "a" fills the slot and "b" fails as unexpected.
void takePositional(std::string& slot, const std::string& argument)
{
    if (!slot.empty()) {
        fail("Unexpected argument: " + argument);
    }
    slot = argument;
}

// Naming the same operation twice is refused too, so "-i -i" fails just as "-i -l" does.
void setOperation(PkgArguments& result, PkgOperation operation)
{
    if (result.operation != PkgOperation::None) {
        fail("Specify exactly one operation.");
    }
    result.operation = operation;
}

} // namespace

PkgArguments PkgArguments::parse(int argc, const char* const* argv)
{
    PkgArguments result;
    if (argc <= 1) {
        fail(missingOperation);
    }

    bool optionsEnded = false;
    for (int index = 1; index < argc; ++index) {
        const std::string argument = argv[index];
        // After "--" a leading dash has no meaning: "install -- -x" gives the package "-x".
        if (optionsEnded) {
            takePositional(result.package, argument);
            continue;
        }

        // Without "=", find returns npos and substr yields the whole argument. The flags further
        // down compare the whole argument, so "--list=x" is an unknown option.
        const auto equals = argument.find('=');
        const std::string name = argument.substr(0, equals);

        std::string* valued = nullptr;
        if (name == "-c" || name == "--config") {
            valued = &result.configDir;
        } else if (name == "-r" || name == "--prefix") {
            valued = &result.prefix;
        }
        if (valued != nullptr) {
            if (!valued->empty()) {
                fail("Repeated option: " + name);
            }
            std::string value;
            if (equals != std::string::npos) {
                value = argument.substr(equals + 1);
            } else {
                // A next word with a leading dash counts as an option, so such a value needs the
                // form "--prefix=-dir". The index test must come first, because argv[argc] is
                // null.
                if (index + 1 >= argc || argv[index + 1][0] == '-') {
                    fail("Missing value for " + name);
                }
                // Advancing index keeps the loop from reading the value again as a package.
                value = argv[++index];
            }
            // Catches "--prefix=" as well. An empty value would look unset to the repeat check and
            // to PkgCli.
            if (value.empty()) {
                fail("Missing value for " + name);
            }
            *valued = value;
            continue;
        }

        if (argument == "--") {
            optionsEnded = true;
        } else if (argument == "-i" || argument == "--install") {
            setOperation(result, PkgOperation::Install);
        } else if (argument == "-D" || argument == "--uninstall") {
            setOperation(result, PkgOperation::Uninstall);
        } else if (argument == "-l" || argument == "--list") {
            setOperation(result, PkgOperation::List);
        } else if (argument == "-f" || argument == "--file") {
            result.file = true;
        } else if (argument == "--reinstall") {
            result.reinstall = true;
        } else if (argument == "--init-database") {
            result.initDatabase = true;
        } else if (argument == "--help") {
            result.help = true;
        } else if (!argument.empty() && argument[0] == '-') {
            // Once an operation or package is known, command words are plain names: "install list"
            // asks for the package "list", while "foo install" fails on its second word.
            fail("Unknown option: " + argument);
        } else if (result.operation != PkgOperation::None || !result.package.empty()) {
            takePositional(result.package, argument);
        } else if (argument == "install") {
            // The operation is still None here, since the branch for later words took the other
            // cases.
            result.operation = PkgOperation::Install;
        } else if (argument == "uninstall") {
            result.operation = PkgOperation::Uninstall;
        } else if (argument == "list") {
            result.operation = PkgOperation::List;
        } else {
            // The package may come before its option, as in "foo --install"; a missing operation
            // is caught after the loop.
            result.package = argument;
        }
    }

    // Help needs no operation or package, but a malformed option beside it has already thrown in
    // the loop.
    if (result.help) {
        return result;
    }
    switch (result.operation) {
    case PkgOperation::None:
        // fail never returns, so control cannot run on into the List case.
        fail(missingOperation);
    case PkgOperation::List:
        if (!result.package.empty()) {
            fail("List does not accept a package argument.");
        }
        if (result.file) {
            fail("--file requires install.");
        }
        if (result.reinstall) {
            fail("--reinstall requires install.");
        }
        break;
    case PkgOperation::Install:
    case PkgOperation::Uninstall:
        if (result.package.empty()) {
            fail("A package or archive argument is required.");
        }
        if (result.operation == PkgOperation::Uninstall) {
            if (result.file) {
                fail("--file requires install.");
            }
            if (result.reinstall) {
                fail("--reinstall requires install.");
            }
        }
        break;
    }
    return result;
}

} // namespace Corvane::Linux
