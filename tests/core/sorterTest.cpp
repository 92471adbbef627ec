/*
 * Checks the order, the callback questions and the errors of PackageTopologicalSorter on small
 * in-memory graphs. A list of Node values becomes packages held by FakeRepository, whose config()
 * gives the sorter callbacks that answer from that store and log what was asked. describe() turns
 * a result into strings, so one comparison covers order, version and path. The callbacks hold a
 * pointer to the repository, which therefore has to outlive the sorter and stay at its address.
 */
#include "core/PackageTopologicalSorter.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using namespace Corvane::Linux;

namespace {

// `version` comes last and has a default, so a row such as {"a", {"b"}} means version 1.0 of "a"
// depending on "b".
struct Node {
    std::string name;
    std::vector<std::string> depends;
    std::string version = "1.0";
};

// `arch` keeps the default of Package, and `os` is the same for each node, so packages made here
// differ in identity by name and version alone.
Package makePackage(const Node& node)
{
    Package p;
    p.os = "base";
    p.name = node.name;
    p.version = node.version;
    p.depends = node.depends;
    return p;
}

// A repository of package nodes that the sorter reaches through its callbacks; it
// records every question the sorter asks.
class FakeRepository {
public:
    explicit FakeRepository(const std::vector<Node>& nodes)
    {
        for (const auto& node : nodes) {
            // Assigning through operator[] means that a later node with the same name replaces the
            // earlier one. The /repo/ path lets a result show where its package came from.
            targets[node.name] = PackageTopologicalSorterTarget{makePackage(node), "/repo/" + node.name};
        }
    }

    // `parent` asking for `name` gets `node` instead of the repository's entry.
    void override(const std::string& parent, const std::string& name, const Node& node)
    {
        // The node may carry another name or version than the one asked for. The /other/ path
        // tells it apart from the repository's own entry in a result.
        overrides[{parent, name}] = PackageTopologicalSorterTarget{makePackage(node), "/other/" + node.name};
    }

    PackageTopologicalSorterConfig config(std::set<std::string> skipped = {})
    {
        PackageTopologicalSorterConfig config;
        // `skipped` is copied into the callback because the parameter ends with this call, while
        // the logs and maps are reached through `this`.
        config.skipPackage = [this, skipped](const Package& p, bool isRoot) {
            // The question is logged before it is answered, so packages that are left out appear
            // in the log as well.
            skipQuestions.push_back(p.name + (isRoot ? "(root)" : ""));
            return skipped.count(p.name) != 0;
        };
        config.resolveDependency = [this](const PackageTopologicalSorterTarget& parent, const std::string& name) {
            resolved.push_back(parent.package.name + "->" + name);
            if (auto it = overrides.find({parent.package.name, name}); it != overrides.end()) {
                return it->second;
            }
            // A name missing from the graph makes at() throw std::out_of_range. That is a
            // logic_error, so the handlers for std::runtime_error below do not take a mistyped row
            // for an expected failure.
            return targets.at(name);
        };
        return config;
    }

    // The reference points into the map and stays valid while the repository lives.
    const PackageTopologicalSorterTarget& root(const std::string& name) const { return targets.at(name); }

    // Both logs grow in the order of the questions and are not cleared between sorts, so a test
    // that compares them needs a repository of its own.
    std::vector<std::string> skipQuestions;
    std::vector<std::string> resolved;

private:
    std::map<std::string, PackageTopologicalSorterTarget> targets;
    std::map<std::pair<std::string, std::string>, PackageTopologicalSorterTarget> overrides;
};

std::vector<std::string> describe(const std::vector<PackageTopologicalSorterTarget>& result)
{
    std::vector<std::string> out;
    for (const auto& t : result) {
        out.push_back(t.package.name + "@" + t.package.version + ":" + t.path);
    }
    return out;
}

// A non-empty `error` selects the failing branch of the test, and `expected` is then not looked
// at.
struct OrderCase {
    std::string label;
    std::vector<Node> repository;
    std::string root;
    std::set<std::string> skipped;
    std::vector<std::string> expected; // name@version:path, or the error message alone
    std::string error = {};
};

// GoogleTest finds this overload through the namespace of OrderCase and shows the label in place
// of the raw bytes of the row.
void PrintTo(const OrderCase& c, std::ostream* os)
{
    *os << c.label;
}

class CoreSorterOrder : public testing::TestWithParam<OrderCase> {};

TEST_P(CoreSorterOrder, DependenciesFirstEachKeyOnce)
{
    const auto& c = GetParam();
    FakeRepository repo(c.repository);
    const PackageTopologicalSorter sorter(repo.config(c.skipped));
    const auto& root = repo.root(c.root);
    if (c.error.empty()) {
        EXPECT_EQ(describe(sorter.sort(root.package, root.path)), c.expected);
    } else {
        try {
            sorter.sort(root.package, root.path);
            // FAIL() records the failure and returns from the test body, so the handler below sees
            // just what sort() throws.
            FAIL() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
}

// In NamesWalkedInAscendingOrder, p lists b before a, yet a is walked first and brings c. Then b
// adds d, as c is already placed, which gives c, a, d, b, p. In
// LeftOutDependencyTakesOnlyItsOwnWithIt, b is skipped, so y is not reached, while x still arrives
// through a. Labels become test names and have to be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Graphs, CoreSorterOrder,
    testing::Values(
        OrderCase{"NoDependencies", {{"a", {}}}, "a", {}, {"a@1.0:/repo/a"}},
        OrderCase{"RootLeftOut", {{"a", {"b"}}, {"b", {}}}, "a", {"a"}, {}},
        OrderCase{"NamesWalkedInAscendingOrder",
                  {{"p", {"b", "a"}}, {"a", {"c"}}, {"b", {"d", "c"}}, {"c", {}}, {"d", {}}},
                  "p",
                  {},
                  {"c@1.0:/repo/c", "a@1.0:/repo/a", "d@1.0:/repo/d", "b@1.0:/repo/b", "p@1.0:/repo/p"}},
        OrderCase{"ByteOrderUpperBeforeLowerPrefixFirst",
                  {{"p", {"b", "ab", "a", "B"}}, {"a", {}}, {"ab", {}}, {"b", {}}, {"B", {}}},
                  "p",
                  {},
                  {"B@1.0:/repo/B", "a@1.0:/repo/a", "ab@1.0:/repo/ab", "b@1.0:/repo/b", "p@1.0:/repo/p"}},
        OrderCase{"SharedDependencyOnceBeforeFirstUser",
                  {{"p", {"y", "x"}}, {"x", {"z"}}, {"y", {"z"}}, {"z", {}}},
                  "p",
                  {},
                  {"z@1.0:/repo/z", "x@1.0:/repo/x", "y@1.0:/repo/y", "p@1.0:/repo/p"}},
        OrderCase{"LeftOutDependencyTakesOnlyItsOwnWithIt",
                  {{"p", {"b", "a"}}, {"a", {"x"}}, {"b", {"y", "x"}}, {"x", {}}, {"y", {}}},
                  "p",
                  {"b"},
                  {"x@1.0:/repo/x", "a@1.0:/repo/a", "p@1.0:/repo/p"}},
        OrderCase{"CycleThroughLeftOutPackageIsNoError", {{"a", {"b"}}, {"b", {"a"}}}, "a", {"b"}, {"a@1.0:/repo/a"}},
        OrderCase{"SelfDependency", {{"p", {"p"}}}, "p", {}, {}, "E1: dependency cycle detected while resolving 'p'"},
        OrderCase{"TwoPackageCycleNamesThePackageFoundAgain",
                  {{"a", {"b"}}, {"b", {"a"}}},
                  "a",
                  {},
                  {},
                  "E1: dependency cycle detected while resolving 'a'"},
        OrderCase{"DeepCycle",
                  {{"root", {"a"}}, {"a", {"b"}}, {"b", {"c"}}, {"c", {"a"}}},
                  "root",
                  {},
                  {},
                  "E1: dependency cycle detected while resolving 'a'"}),
    [](const testing::TestParamInfo<OrderCase>& row) { return row.param.label; });

TEST(CoreSorter, QuestionsAskedOnceEachAndAgainOnlyBeforeCycle)
{
    FakeRepository repo({{"p", {"a", "a", "b"}}, {"a", {}}, {"b", {"a"}}});
    const PackageTopologicalSorter sorter(repo.config());
    const auto result = sorter.sort(repo.root("p").package, repo.root("p").path);
    EXPECT_EQ(describe(result), (std::vector<std::string>{"a@1.0:/repo/a", "b@1.0:/repo/b", "p@1.0:/repo/p"}));
    // A repeated name is resolved again but adds nothing; finished packages are not asked about again.
    EXPECT_EQ(repo.resolved, (std::vector<std::string>{"p->a", "p->a", "p->b", "b->a"}));
    EXPECT_EQ(repo.skipQuestions, (std::vector<std::string>{"p(root)", "a", "b"}));

    FakeRepository cyclic({{"a", {"b"}}, {"b", {"a"}}});
    const PackageTopologicalSorter cyclicSorter(cyclic.config());
    EXPECT_THROW(cyclicSorter.sort(cyclic.root("a").package, "x"), std::runtime_error);
    // The second "a" has no "(root)" mark: b leads back to it as a dependency, and the skip
    // question is put before the cycle is reported.
    EXPECT_EQ(cyclic.skipQuestions, (std::vector<std::string>{"a(root)", "b", "a"}));
}

TEST(CoreSorter, IdentityIsTheKeyNotTheName)
{
    // Two names of one package count once; one name in two versions counts twice.
    FakeRepository repo({{"p", {"libz", "zlib", "tool"}}, {"zlib", {}}, {"tool", {"zlib"}}});
    // p's names are walked as libz, tool, zlib. libz yields zlib 1.0 from /other/, so when zlib
    // later yields the same key from /repo/ it adds nothing and the first path stays.
    repo.override("p", "libz", {"zlib", {}});
    // Between those two, tool gets version 2.0, which is a different key and therefore a second
    // entry ahead of tool.
    repo.override("tool", "zlib", {"zlib", {}, "2.0"});
    const PackageTopologicalSorter sorter(repo.config());
    // The root keeps the path passed to sort(), not the one the repository has for it.
    EXPECT_EQ(describe(sorter.sort(repo.root("p").package, "/given/p.cvpm.tar.bz2")),
              (std::vector<std::string>{"zlib@1.0:/other/zlib", "zlib@2.0:/other/zlib", "tool@1.0:/repo/tool",
                                        "p@1.0:/given/p.cvpm.tar.bz2"}));
}

TEST(CoreSorter, MissingCallbacksAndCallbackErrors)
{
    Package leaf = makePackage({"leaf", {}});
    Package parent = makePackage({"parent", {"leaf"}});

    // Without any callback a package without dependencies still sorts.
    const PackageTopologicalSorter bare(PackageTopologicalSorterConfig{});
    // An empty skipPackage leaves nothing out, whereas an empty resolveDependency throws
    // std::bad_function_call as soon as a dependency has to be resolved.
    EXPECT_EQ(bare.sort(leaf, "l").size(), 1u);
    EXPECT_THROW(bare.sort(parent, "p"), std::bad_function_call);

    PackageTopologicalSorterConfig failing;
    // The return type is spelled out because a body that just throws would be deduced as void,
    // which does not fit the callback's signature.
    failing.resolveDependency = [](const PackageTopologicalSorterTarget&, const std::string& name)
        -> PackageTopologicalSorterTarget { throw std::runtime_error("cannot fetch " + name); };
    const PackageTopologicalSorter sorter(std::move(failing));
    for (int round = 0; round < 2; ++round) { // no state survives a failed call
        try {
            sorter.sort(parent, "p");
            FAIL() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "cannot fetch leaf");
        }
    }
    EXPECT_EQ(sorter.sort(leaf, "l").size(), 1u);

    Package badArch = leaf;
    // The same sorter has just accepted `leaf`, so the changed architecture alone accounts for the
    // error.
    badArch.arch = static_cast<CpuArch>(3);
    EXPECT_THROW(sorter.sort(badArch, "b"), std::runtime_error);
}

TEST(CoreSorter, PackageKey)
{
    Package p;
    p.os = "base";
    p.name = "zlib";
    p.version = "1.3";
    // The key joins os, name, version and architecture with slashes. `arch` is not set above, so
    // "x64" comes from the default of Package.
    EXPECT_EQ(PackageTopologicalSorter::packageKey(p), "base/zlib/1.3/x64");
}

} // namespace
