// What the archive of a real chroot build says about the files' owners and modes: the
// owners, groups and special bits build.sh gave its staged files, also for the ELF
// files the strip rewrote, and what cvpm then installs from it.
#include "tests/cv-build/cvBuildTestSupport.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace Corvane::Test;
using namespace Corvane::Test::CvBuild;

namespace {

// Builds one package in the chroot whose build.sh hands out unusual owners, groups and special
// bits, and follows them from the archive to an installed tree. The archive is first read through
// tar's listing, which archiveOwners turns into a map for comparison with a fixed table. It is
// then unpacked to see that its programs lost their debug data and still run, and last given to
// cvpm, whose installed files are checked with lstat. Failed steps that later ones build on, such
// as the compile, the build and the install, end the test through ASSERT.
class CvBuildPackOwners : public ChrootBuildTest {};

// Member name -> "mode owner/group", as tar lists them with numeric owners.
std::map<std::string, std::string> archiveOwners(const fs::path& archive)
{
    const auto listing = runCommand("tar --numeric-owner -tvjf " + quote(archive.string()));
    EXPECT_EQ(listing.exitCode, 0) << listing.output;
    std::map<std::string, std::string> owners;
    std::istringstream lines(listing.output);
    // Splitting at blanks takes the sixth word as the name, so a link's "./files/srv/link -> f" is
    // stored under "./files/srv/link" alone. A member name with a blank in it would be cut short.
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string mode, owner, size, date, time, name;
        words >> mode >> owner >> size >> date >> time >> name;
        owners[name] = mode + " " + owner;
    }
    return owners;
}

TEST_F(CvBuildPackOwners, ArchiveAndInstallKeepTheOwnersAndModesBuildShGave)
{
    // In the script chown comes before chmod because Linux clears the set-user-ID and set-group-ID
    // bits of an executable when its owner changes. The link needs chown -h, as a plain chown
    // would change f, the file it leads to.
    writePackageSource(sources("os/base/owners"), packageYaml("owners", "1.0"),
                       "#!/bin/bash\nset -e\n"
                       "D=\"$CVPM_PACKAGE_BUILD_DIST_DIR\"\n"
                       "mkdir -p \"$D/srv\" \"$D/usr/bin\" \"$D/usr/share/doc\"\n"
                       "echo data > \"$D/srv/f\"\nchown 1234:4321 \"$D/srv/f\"\n"
                       "ln -s f \"$D/srv/link\"\nchown -h 1234:4321 \"$D/srv/link\"\n"
                       "chown 1234:4321 \"$D/srv\"\nchmod 0750 \"$D/srv\"\n"
                       "cp prog \"$D/usr/bin/suid\"\nchown 1000:1000 \"$D/usr/bin/suid\"\nchmod 4755 \"$D/usr/bin/suid\"\n"
                       "cp prog \"$D/usr/bin/sgid\"\nchown 0:50 \"$D/usr/bin/sgid\"\nchmod 2711 \"$D/usr/bin/sgid\"\n"
                       "cp prog \"$D/usr/bin/readonly\"\nchown 1000:1000 \"$D/usr/bin/readonly\"\n"
                       "chmod 0555 \"$D/usr/bin/readonly\"\n"
                       "echo doc > \"$D/usr/share/doc/plain\"\n");
    // A program with debug data, which the strip rewrites in each of its copies.
    writeFile(dir / "prog.c", "int main(void) { return 5; }\n");
    // -g puts a .debug_info section into the program, without which its absence later would prove
    // nothing about the strip.
    const auto compiled = runCommand("cc -g -O0 -o " + quote(sources("os/base/owners/src/prog").string()) + " " +
                                     quote((dir / "prog.c").string()));
    ASSERT_EQ(compiled.exitCode, 0) << compiled.output;

    const ProcessResult run = runCvBuild(sources("os/base/owners"), {"-c", configDir().string()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const fs::path archive = repoArchive("base", "owners", "1.0");
    ASSERT_TRUE(fs::is_regular_file(archive));

    // What build.sh did not chown is root's: it ran as root in the chroot.
    const auto owners = archiveOwners(archive);
    // The special bits show in the execute places: 4755 is listed as rwsr-xr-x and 2711 as
    // rwx--s--x. Directory members carry a trailing slash, which the keys must repeat.
    const std::map<std::string, std::string> expected = {
        {"./files/srv/", "drwxr-x--- 1234/4321"},
        {"./files/srv/f", "-rw-r--r-- 1234/4321"},
        {"./files/srv/link", "lrwxrwxrwx 1234/4321"},
        {"./files/usr/bin/suid", "-rwsr-xr-x 1000/1000"},
        {"./files/usr/bin/sgid", "-rwx--s--x 0/50"},
        {"./files/usr/bin/readonly", "-r-xr-xr-x 1000/1000"},
        {"./files/usr/share/doc/plain", "-rw-r--r-- 0/0"},
        {"./files/usr/bin/", "drwxr-xr-x 0/0"},
    };
    for (const auto& [member, modeAndOwner] : expected) {
        // A member the archive lacks compares as "missing", so the failure names it and the loop
        // goes on instead of at() throwing.
        EXPECT_EQ(owners.count(member) ? owners.at(member) : "missing", modeAndOwner) << member;
    }

    ScratchDir unpacked;
    ASSERT_EQ(runCommand("tar -xjf " + quote(archive.string()) + " -C " + quote(unpacked.path().string())).exitCode, 0);
    for (const char* program : {"suid", "sgid", "readonly"}) {
        const fs::path elf = unpacked / "files/usr/bin" / program;
        // grep -c prints 0 but exits with 1 when nothing matches; "|| true" hides that status and
        // the printed count decides.
        EXPECT_EQ(runCommand("readelf -S " + quote(elf.string()) + " | grep -c '\\.debug_info' || true").output, "0\n")
            << program << " is stripped";
        // The exit code 5 from prog.c shows that the stripped copy still runs.
        EXPECT_EQ(runCommand(quote(elf.string())).exitCode, 5) << program;
    }

    // Installed from the archive, the program is set-user-ID for user 1000, not root.
    writeFile(dir / "cvpm-config/pkg.yml", "database: /var/lib/cvpm/packages.db\nshareDir: " +
                                               quote(projectShareDir().string()) +
                                               "\npkgRepoUrl: http://127.0.0.1:9/\npkgRepoCachePath: " +
                                               quote((dir / "cache").string()) + "\n");
    // Standard input is /dev/null, so a read from it meets end of file at once and cannot hold the
    // test.
    const auto install = runCommand(quote(CVPM_EXECUTABLE) + " -c " + quote((dir / "cvpm-config").string()) +
                                    " --prefix " + quote((dir / "root").string()) + " --file install " +
                                    quote(archive.string()) + " < /dev/null");
    ASSERT_EQ(install.exitCode, 0) << install.output;
    struct Installed {
        const char* path;
        uid_t uid;
        gid_t gid;
        mode_t mode;
    };
    for (const Installed& file : {Installed{"usr/bin/suid", 1000, 1000, 04755}, Installed{"usr/bin/sgid", 0, 50, 02711},
                                  Installed{"usr/bin/readonly", 1000, 1000, 0555}, Installed{"srv/f", 1234, 4321, 0644}}) {
        struct stat status {};
        ASSERT_EQ(::lstat((dir / "root" / file.path).c_str(), &status), 0) << file.path;
        EXPECT_EQ(status.st_uid, file.uid) << file.path;
        EXPECT_EQ(status.st_gid, file.gid) << file.path;
        // The mask drops the file type and keeps the special and permission bits: 0104755 & 07777
        // gives 04755.
        EXPECT_EQ(status.st_mode & 07777, file.mode) << file.path;
    }
}

} // namespace
