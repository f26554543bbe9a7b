// The installed nerlin as its users meet it: `cmake --install` into a
// temporary prefix, the example plug-in built out of tree against that prefix
// alone (pkg-config and CMake) and loaded by the installed program, the
// library's exported symbols, the manual page and the bash completion, and the
// Debian package installed and removed with dpkg in a private root, which
// leaves the machine's own packages as they are.

#include "test-support.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace
{
using NerlinTest::RunResult;
using NerlinTest::runShell;
using NerlinTest::shellQuote;
using NerlinTest::TempDir;

const std::string BuildDir = NERLIN_BINARY_DIR;
const std::string SourceDir = NERLIN_SOURCE_DIR;
/// The library's soname and file name of this version.
const std::string Soname = "libnerlin_core.so." NERLIN_SOVERSION;
const std::string LibraryFile = "libnerlin_core.so." NERLIN_VERSION;

/// Runs a command with a clean loader environment (no LD_LIBRARY_PATH), as a
/// user's shell would, bounded in time.
RunResult runClean(const std::string& command, int seconds = 120)
{
    return runShell("timeout -k 5 " + std::to_string(seconds) + " env -u LD_LIBRARY_PATH sh -c " +
                    shellQuote(command));
}

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

/// The library as ldd shows it in the program's list, its path the match.
std::regex coreInLdd()
{
    const std::string soversion =
        std::regex_replace(std::string(NERLIN_SOVERSION), std::regex("\\."), "\\.");
    return std::regex("libnerlin_core\\.so\\." + soversion + " => (\\S+)");
}

/// The C++ compiler the build tree was configured with.
std::string buildCompiler()
{
    std::ifstream cache(BuildDir + "/CMakeCache.txt");
    for (std::string line; std::getline(cache, line);) {
        static const std::regex entry("^CMAKE_CXX_COMPILER:[A-Z]+=(.+)$");
        std::smatch match;
        if (std::regex_match(line, match, entry))
            return match[1];
    }
    return "c++";
}

/// The entries of the RUNPATH and RPATH of an ELF file, as readelf shows
/// them; an empty string stands for an empty entry.
std::vector<std::string> runPathEntries(const std::string& path)
{
    const RunResult dynamic = runShell("readelf -d " + shellQuote(path));
    EXPECT_EQ(dynamic.status, 0) << path << ": " << dynamic.err;
    std::vector<std::string> entries;
    static const std::regex field(R"(\((RUNPATH|RPATH)\) +Library r(un)?path: \[(.*)\])");
    for (const std::string& line : linesOf(dynamic.out)) {
        std::smatch match;
        if (!std::regex_search(line, match, field))
            continue;
        const std::string list = match[3];
        size_t start = 0;
        for (size_t colon; (colon = list.find(':', start)) != std::string::npos; start = colon + 1)
            entries.push_back(list.substr(start, colon - start));
        entries.push_back(list.substr(start));
    }
    return entries;
}

/// The libraries an ELF file needs by name.
std::vector<std::string> neededLibraries(const std::string& path)
{
    const RunResult dynamic = runShell("readelf -d " + shellQuote(path));
    EXPECT_EQ(dynamic.status, 0) << path << ": " << dynamic.err;
    std::vector<std::string> needed;
    static const std::regex field(R"(\(NEEDED\) +Shared library: \[(.*)\])");
    for (const std::string& line : linesOf(dynamic.out)) {
        std::smatch match;
        if (std::regex_search(line, match, field))
            needed.push_back(match[1]);
    }
    return needed;
}

/// The programs and shared objects below `root` (object files aside).
std::vector<std::string> loadableELFFilesBelow(const std::string& root)
{
    std::vector<std::string> files;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(root, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (!it->is_regular_file() || it->is_symlink())
            continue;
        std::ifstream in(it->path(), std::ios::binary);
        unsigned char header[18] = {};
        if (!in.read(reinterpret_cast<char*>(header), sizeof header))
            continue;
        // The ELF magic, then the file type (little-endian): 2 a program, 3 a
        // shared object or position-independent program.
        if (header[0] != 0x7F || header[1] != 'E' || header[2] != 'L' || header[3] != 'F')
            continue;
        if (header[16] == 2 || header[16] == 3)
            files.push_back(it->path().string());
    }
    EXPECT_FALSE(error) << root << ": " << error.message();
    return files;
}

/// Every loader search directory of every program and library below `root`
/// is fixed: an absolute path or one relative to the file itself ($ORIGIN).
/// An empty or relative entry is taken from the working directory. Returns
/// the files examined.
std::set<std::string> expectFixedRunPaths(const std::string& root)
{
    std::set<std::string> examined;
    for (const std::string& file : loadableELFFilesBelow(root)) {
        examined.insert(file.substr(root.size()));
        for (const std::string& entry : runPathEntries(file)) {
            const bool fixed = startsWith(entry, "/") || entry == "$ORIGIN" ||
                               startsWith(entry, "$ORIGIN/") || entry == "${ORIGIN}" ||
                               startsWith(entry, "${ORIGIN}/");
            EXPECT_TRUE(fixed) << file << " searches \"" << entry << "\"";
        }
    }
    return examined;
}

/// Runs `program --version` in a directory that holds a file under the name
/// of each library the program needs: the loader must not take any of them.
void expectNoLibraryFromTheWorkingDirectory(const std::string& program)
{
    TempDir planted;
    const std::vector<std::string> needed = neededLibraries(program);
    ASSERT_FALSE(needed.empty()) << program;
    for (const std::string& library : needed) {
        std::ofstream(planted.file(library)) << "not a library\n";
    }
    const RunResult version =
        runClean("cd " + shellQuote(planted.path()) + " && " + shellQuote(program) + " --version");
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_TRUE(startsWith(version.out, "Nerlin " NERLIN_RELEASE "\n"))
        << version.out << version.err;
}

/// The long and short option names that `nerlin --help` lists.
struct HelpOptions
{
    std::set<std::string> longNames;
    std::set<std::string> shortNames;
};

HelpOptions optionsOf(const std::string& help)
{
    HelpOptions options;
    static const std::regex withShort(R"(^  -([A-Za-z]) \[ --([a-z0-9-]+) \])");
    static const std::regex longOnly(R"(^  --([a-z0-9-]+))");
    for (const std::string& line : linesOf(help)) {
        std::smatch match;
        if (std::regex_search(line, match, withShort)) {
            options.shortNames.insert(match[1]);
            options.longNames.insert(match[2]);
        } else if (std::regex_search(line, match, longOnly)) {
            options.longNames.insert(match[1]);
        }
    }
    return options;
}

/// "-" written as the manual page source writes it.
std::string roffName(const std::string& option)
{
    std::string escaped;
    for (char c : option) {
        if (c == '-')
            escaped += "\\-";
        else
            escaped += c;
    }
    return escaped;
}

/// The build tree installed into a temporary prefix, once per test program.
class InstalledTree : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_Root = new TempDir();
        const RunResult install = runShell("cmake --install " + shellQuote(BuildDir) + " --prefix " +
                                           shellQuote(prefix()));
        s_InstallStatus = install.status;
        s_InstallOutput = install.out + install.err;
    }

    static void TearDownTestSuite()
    {
        delete s_Root;
        s_Root = nullptr;
    }

    void SetUp() override
    {
        ASSERT_EQ(s_InstallStatus, 0) << s_InstallOutput;
    }

    static std::string prefix() { return s_Root->file("prefix"); }
    static std::string at(const std::string& relative) { return prefix() + "/" + relative; }

    static TempDir* s_Root;
    static int s_InstallStatus;
    static std::string s_InstallOutput;
};

TempDir* InstalledTree::s_Root = nullptr;
int InstalledTree::s_InstallStatus = -1;
std::string InstalledTree::s_InstallOutput;

TEST_F(InstalledTree, LaysOutProgramLibraryHeadersAndPackageFiles)
{
    for (const std::string& file :
         {std::string("bin/nerlin"), std::string("lib/libnerlin_core.so"), "lib/" + Soname,
          "lib/" + LibraryFile, std::string("include/nerlin/plugin"),
          std::string("include/nerlin/sink.hpp"), std::string("lib/pkgconfig/nerlin_core.pc"),
          std::string("lib/cmake/nerlin/nerlinConfig.cmake"),
          std::string("lib/cmake/nerlin/nerlinConfigVersion.cmake"),
          std::string("lib/cmake/nerlin/nerlinTargets.cmake"), std::string("share/man/man1/nerlin.1"),
          std::string("share/bash-completion/completions/nerlin")})
        EXPECT_TRUE(exists(at(file))) << file;
    EXPECT_EQ(runShell("test -d " + shellQuote(at("share/nerlin/plugins"))).status, 0);

    // Every public header of the source tree is installed.
    const RunResult headers = runShell("cd " + shellQuote(SourceDir + "/include/nerlin") +
                                       " && for f in *; do test -f " + shellQuote(at("include/nerlin")) +
                                       "/\"$f\" || echo \"$f\"; done");
    EXPECT_EQ(headers.out, "") << "headers missing from the installation";

    // The library carries its SOVERSION in the soname; the program needs it by
    // that name and finds it beside itself, not in the build tree.
    const RunResult library = runShell("readelf -d " + shellQuote(at("lib/" + LibraryFile)));
    EXPECT_NE(library.out.find("Library soname: [" + Soname + "]"), std::string::npos)
        << library.out;
    const RunResult program = runShell("readelf -d " + shellQuote(at("bin/nerlin")));
    EXPECT_NE(program.out.find("Shared library: [" + Soname + "]"), std::string::npos);
    EXPECT_EQ(program.out.find(BuildDir), std::string::npos) << program.out;
    EXPECT_EQ(program.out.find(SourceDir + "/"), std::string::npos) << program.out;

    const RunResult ldd = runClean("ldd " + shellQuote(at("bin/nerlin")));
    ASSERT_EQ(ldd.status, 0) << ldd.err;
    const std::regex core = coreInLdd();
    std::smatch match;
    ASSERT_TRUE(std::regex_search(ldd.out, match, core)) << ldd.out;
    const RunResult resolved = runShell("realpath " + shellQuote(match[1]));
    const RunResult expected = runShell("realpath " + shellQuote(at("lib/" + LibraryFile)));
    EXPECT_EQ(resolved.out, expected.out) << ldd.out;

    const RunResult version = runClean(shellQuote(at("bin/nerlin")) + " --version");
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_TRUE(startsWith(version.out, "Nerlin " NERLIN_RELEASE "\n")) << version.out;
}

TEST(RunPaths, NoBuiltProgramOrLibrarySearchesTheWorkingDirectory)
{
    // The build tree's program is the one the README runs as root.
    const std::set<std::string> examined = expectFixedRunPaths(BuildDir);
    for (const char* file : {"/bin/nerlin", "/lib/libnerlin_core.so." NERLIN_VERSION})
        EXPECT_EQ(examined.count(file), 1u) << file << " was not examined";
    expectNoLibraryFromTheWorkingDirectory(BuildDir + "/bin/nerlin");
}

TEST_F(InstalledTree, NoInstalledProgramOrLibrarySearchesTheWorkingDirectory)
{
    const std::set<std::string> examined = expectFixedRunPaths(prefix());
    for (const char* file : {"/bin/nerlin", "/lib/libnerlin_core.so." NERLIN_VERSION})
        EXPECT_EQ(examined.count(file), 1u) << file << " was not examined";
    expectNoLibraryFromTheWorkingDirectory(at("bin/nerlin"));
}

TEST_F(InstalledTree, LibraryExportsItsInterfaceAndTheSharedBoostStateOnly)
{
    const std::string library = at("lib/libnerlin_core.so." NERLIN_VERSION);
    const RunResult dynamic = runShell("nm -D --defined-only -C " + shellQuote(library));
    ASSERT_EQ(dynamic.status, 0) << dynamic.err;

    static const std::vector<std::string> interfacePrefixes = {
        "Nerlin::",
        "vtable for Nerlin::",
        "VTT for Nerlin::",
        "construction vtable for Nerlin::",
        "typeinfo for Nerlin::",
        "typeinfo name for Nerlin::",
        "non-virtual thunk to Nerlin::",
        "virtual thunk to Nerlin::",
        "covariant return thunk to Nerlin::",
        "guard variable for Nerlin::",
        "std::operator<<(std::ostream&, std::array<",
        "std::operator>>(std::istream&, std::array<",
    };
    static const std::regex line(R"(^[0-9a-f]+ (\S) (.+)$)");
    std::set<std::string> exported;
    std::vector<std::string> unexpected;
    for (const std::string& text : linesOf(dynamic.out)) {
        std::smatch match;
        if (!std::regex_match(text, match, line))
            continue;
        const std::string type = match[1], name = match[2];
        exported.insert(name);
        bool allowed = false;
        for (const std::string& prefix : interfacePrefixes)
            allowed = allowed || startsWith(name, prefix);
        // Boost's process-wide state: data objects, never code or RTTI.
        const bool boostData = (startsWith(name, "boost::") ||
                                startsWith(name, "guard variable for boost::")) &&
                               type != "T" && type != "W" && type != "i";
        if (!allowed && !boostData)
            unexpected.push_back(type + " " + name);
    }
    EXPECT_TRUE(unexpected.empty()) << "exported outside the interface:\n"
                                    << ::testing::PrintToString(unexpected);

    for (const char* name :
         {"Nerlin::Exception::what() const", "typeinfo for Nerlin::Exception",
          "vtable for Nerlin::DiscardSink", "typeinfo for Nerlin::DataSink",
          "std::operator<<(std::ostream&, std::array<unsigned char, 6ul> const&)",
          "std::operator>>(std::istream&, std::array<unsigned char, 4ul>&)",
          "boost::asio::detail::call_stack<boost::asio::detail::thread_context, "
          "boost::asio::detail::thread_info_base>::top_"})
        EXPECT_EQ(exported.count(name), 1u) << name;
    bool threadStack = false;
    for (const std::string& name : exported)
        threadStack = threadStack || startsWith(name, "boost::asio::detail::keyword_tss_ptr<");
    EXPECT_TRUE(threadStack) << "the running-thread stack of Boost.Asio is not exported";

    // Every vague-linkage object of Boost.Asio and Boost.System that the
    // library's code uses (weak or unique in its object files, outside
    // read-only data whose address nobody compares) stays exported: hidden,
    // the program and plug-ins would get a second copy of it.
    const RunResult objects =
        runShell("find " + shellQuote(BuildDir + "/CMakeFiles/nerlin_core.dir") +
                 " -name '*.o' -exec objdump -t -C {} +");
    ASSERT_EQ(objects.status, 0) << objects.err;
    static const std::regex entry(R"(^[0-9a-f]+ (.{7}) (\S+)\s+[0-9a-f]+ (.+)$)");
    std::set<std::string> shared;
    for (const std::string& text : linesOf(objects.out)) {
        std::smatch match;
        if (!std::regex_match(text, match, entry))
            continue;
        const std::string flags = match[1], section = match[2], name = match[3];
        const bool vague = flags[0] == 'u' || flags[1] == 'w';
        if (!vague || startsWith(section, ".text") || startsWith(section, ".rodata") ||
            startsWith(name, "vtable for ") || startsWith(name, "typeinfo"))
            continue;
        for (const char* area : {"boost::asio::", "boost::system::"})
            if (startsWith(name, area) || startsWith(name, std::string("guard variable for ") + area))
                shared.insert(name);
    }
    EXPECT_FALSE(shared.empty()) << objects.out.substr(0, 2000);
    std::vector<std::string> hidden;
    for (const std::string& name : shared)
        if (!exported.count(name))
            hidden.push_back(name);
    EXPECT_TRUE(hidden.empty()) << "shared Boost state hidden in the library:\n"
                                << ::testing::PrintToString(hidden);
}

// The CMake package and the pkg-config file name the project's version, and
// the CMake version check means what the soname says: while the major
// version is 0, another minor release is another ABI.
TEST_F(InstalledTree, PackageFilesCarryTheOneVersionAndRefuseAnotherMinor)
{
    const RunResult pkgconfig = runClean("PKG_CONFIG_PATH=" + shellQuote(at("lib/pkgconfig")) +
                                         " pkg-config --modversion nerlin_core");
    EXPECT_EQ(pkgconfig.status, 0) << pkgconfig.err;
    EXPECT_EQ(pkgconfig.out, NERLIN_VERSION "\n");
    EXPECT_EQ(std::string(NERLIN_RELEASE), std::string(NERLIN_SOVERSION));

    const std::string release = NERLIN_RELEASE;
    const std::string major = release.substr(0, release.find('.'));
    const int minor = std::stoi(release.substr(major.size() + 1));
    struct Request
    {
        std::string version;
        bool found;
    };
    const std::vector<Request> requests = {
        {"", true},
        {NERLIN_RELEASE, true},
        {NERLIN_VERSION, true},
        {major + "." + std::to_string(minor - 1), false},
        {major + "." + std::to_string(minor + 1), false},
        {major + ".7", false},
        {std::to_string(std::stoi(major) + 1) + ".0", false},
    };
    TempDir work;
    std::string script = "cmake_minimum_required(VERSION 3.18)\nproject(request LANGUAGES CXX)\n";
    for (size_t i = 0; i < requests.size(); ++i)
        script += "find_package(nerlin " + requests[i].version +
                  " QUIET)\nmessage(STATUS \"request " + std::to_string(i) +
                  " ${nerlin_FOUND}\")\nunset(nerlin_FOUND)\nunset(nerlin_DIR CACHE)\n";
    NerlinTest::writeFile(work.file("CMakeLists.txt"), script);
    const RunResult configure = runClean("cmake -S " + shellQuote(work.path()) + " -B " +
                                         shellQuote(work.file("build")) + " -DCMAKE_PREFIX_PATH=" +
                                         shellQuote(prefix()));
    ASSERT_EQ(configure.status, 0) << configure.out << configure.err;
    for (size_t i = 0; i < requests.size(); ++i) {
        const std::string line = "-- request " + std::to_string(i) + " " +
                                 (requests[i].found ? "1" : "0") + "\n";
        EXPECT_NE(configure.out.find(line), std::string::npos)
            << "find_package(nerlin " << requests[i].version << ")\n" << configure.out;
    }
}

/// A capture file of tagged and untagged frames for the example plug-in.
void writeVLANCapture(const std::string& path)
{
    std::vector<NerlinTest::Packet> packets;
    for (size_t i = 0; i < 30; ++i) {
        NerlinTest::Packet packet;
        packet.bytes = NerlinTest::makeFrame(i, 64, i % 3 == 2 ? 0x0800 : 0x8100);
        if (i % 3 != 2) {
            packet.bytes[14] = 0x00;
            packet.bytes[15] = i % 3 == 0 ? 7 : 42;
        }
        packets.push_back(packet);
    }
    NerlinTest::writePcap(path, packets);
}

struct PluginBuild
{
    const char* name;
    /// Builds plugins/vlan-stats out of tree; {prefix}, {source}, {work},
    /// {compiler} are replaced. Leaves {work}/vlan-stats.so behind.
    const char* command;
};

class OutOfTreePlugin : public InstalledTree, public ::testing::WithParamInterface<PluginBuild>
{
};

TEST_P(OutOfTreePlugin, BuildsAgainstThePrefixAloneAndIsLoadedFromThePluginDirectory)
{
    TempDir work;
    std::string command = GetParam().command;
    const std::vector<std::pair<std::string, std::string>> values = {
        {"{prefix}", shellQuote(prefix())},
        {"{source}", shellQuote(SourceDir + "/plugins/vlan-stats")},
        {"{work}", shellQuote(work.path())},
        {"{compiler}", shellQuote(buildCompiler())}};
    for (const auto& value : values)
        for (size_t at = command.find(value.first); at != std::string::npos;
             at = command.find(value.first, at + value.second.size()))
            command.replace(at, value.first.size(), value.second);
    const RunResult build = runClean(command, 240);
    ASSERT_EQ(build.status, 0) << command << "\n" << build.out << build.err;

    // Nothing of the build or source tree went into the plug-in's build.
    for (const std::string& tree : {BuildDir + "/", SourceDir + "/include"}) {
        const RunResult mentions = runShell("grep -rlF " + shellQuote(tree) + " " +
                                            shellQuote(work.path()) + " 2>/dev/null");
        EXPECT_EQ(mentions.out, "") << "the plug-in's build refers to " << tree;
    }

    ASSERT_EQ(runShell("cp " + shellQuote(work.file("vlan-stats.so")) + " " +
                       shellQuote(at("share/nerlin/plugins/vlan-stats.so")))
                  .status,
              0);
    struct Remove
    {
        std::string path;
        ~Remove() { std::remove(path.c_str()); }
    } remove{at("share/nerlin/plugins/vlan-stats.so")};

    const std::string nerlin = shellQuote(at("bin/nerlin"));
    const RunResult help = runClean(nerlin + " --help");
    ASSERT_EQ(help.status, 0) << help.err;
    EXPECT_NE(help.out.find("--vlan-stats"), std::string::npos) << help.out;

    // And it works: its sink, derived from the library's DiscardSink, counts
    // the frames the installed program reads.
    writeVLANCapture(work.file("in.pcap"));
    const RunResult run = runClean(nerlin + " -r " + shellQuote(work.file("in.pcap")) + " --vlan-stats");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("VLAN        packets\n"
                           "7           10\n"
                           "42          10\n"
                           "untagged    10\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("30 packets were processed"), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Ways, OutOfTreePlugin,
    ::testing::Values(
        PluginBuild{"pkgconfig",
                    "cd {work} && PKG_CONFIG_PATH={prefix}/lib/pkgconfig "
                    "&& export PKG_CONFIG_PATH "
                    "&& test \"$(pkg-config --variable=plugindir nerlin_core)\" -ef "
                    "{prefix}/share/nerlin/plugins "
                    "&& {compiler} -shared -fPIC -O1 -Wall -Werror -o vlan-stats.so "
                    "{source}/vlan-stats.cpp $(pkg-config --cflags --libs nerlin_core)"},
        PluginBuild{"cmake",
                    "cmake -S {source} -B {work}/build -G Ninja -DCMAKE_PREFIX_PATH={prefix} "
                    "-DCMAKE_CXX_COMPILER={compiler} >/dev/null "
                    "&& grep -qxF \"nerlin_DIR:PATH=$(realpath {prefix})/lib/cmake/nerlin\" "
                    "{work}/build/CMakeCache.txt "
                    "&& cmake --build {work}/build >/dev/null "
                    "&& cp {work}/build/vlan-stats.so {work}/vlan-stats.so"}),
    [](const ::testing::TestParamInfo<PluginBuild>& info) { return std::string(info.param.name); });

TEST_F(InstalledTree, ManualPageRendersCleanlyAndDocumentsEveryOption)
{
    const std::string page = at("share/man/man1/nerlin.1");
    const RunResult groff = runShell("LC_ALL=C.UTF-8 groff -ww -man -z " + shellQuote(page));
    EXPECT_EQ(groff.status, 0);
    EXPECT_EQ(groff.err, "") << "groff warnings";
    if (runShell("command -v mandoc").status == 0) {
        const RunResult mandoc = runShell("mandoc -T lint -W warning " + shellQuote(page));
        EXPECT_EQ(mandoc.status, 0) << mandoc.out << mandoc.err;
        EXPECT_EQ(mandoc.out + mandoc.err, "") << "mandoc warnings";
    }
    const RunResult man = runShell("MANWIDTH=80 man --warnings -l " + shellQuote(page));
    EXPECT_EQ(man.status, 0) << man.err;
    EXPECT_EQ(man.err, "");
    EXPECT_NE(man.out.find("EXIT STATUS"), std::string::npos);

    const RunResult help = runClean(shellQuote(at("bin/nerlin")) + " --help");
    ASSERT_EQ(help.status, 0) << help.err;
    const HelpOptions options = optionsOf(help.out);
    ASSERT_GE(options.longNames.size(), 27u) << help.out;
    const std::string source = NerlinTest::readFile(page);
    for (const std::string& name : options.longNames)
        EXPECT_NE(source.find("\\fB" + roffName("--" + name) + "\\fR"), std::string::npos)
            << "--" << name << " is not documented";
    for (const std::string& name : options.shortNames)
        EXPECT_NE(source.find("\\fB\\-" + name + "\\fR"), std::string::npos)
            << "-" << name << " is not documented";
}

TEST_F(InstalledTree, BashCompletionOffersEveryOptionAndTheWordValues)
{
    const std::string script = at("share/bash-completion/completions/nerlin");
    // Calls the completion function as bash does for the words typed so far
    // and prints what it offers, one per line.
    const auto complete = [&](const std::vector<std::string>& words) {
        std::string array;
        for (const std::string& word : words)
            array += " " + shellQuote(word);
        const std::string program = "source " + shellQuote(script) + "; COMP_WORDS=(" + array +
                                    "); COMP_CWORD=" + std::to_string(words.size() - 1) +
                                    "; _nerlin; printf '%s\\n' \"${COMPREPLY[@]}\"";
        const RunResult result = runShell("bash --norc --noprofile -c " + shellQuote(program));
        EXPECT_EQ(result.status, 0) << result.err;
        const std::vector<std::string> offered = linesOf(result.out);
        return std::set<std::string>(offered.begin(), offered.end());
    };

    const RunResult help = runClean(shellQuote(at("bin/nerlin")) + " --help");
    ASSERT_EQ(help.status, 0) << help.err;
    std::set<std::string> expected;
    for (const std::string& name : optionsOf(help.out).longNames)
        expected.insert("--" + name);
    EXPECT_EQ(complete({"nerlin", "--"}), expected);

    EXPECT_EQ(complete({"nerlin", "--capture-m"}), std::set<std::string>({"--capture-mode"}));
    EXPECT_EQ(complete({"nerlin", "--capture-mode", ""}),
              std::set<std::string>({"auto", "sync", "async"}));
    EXPECT_EQ(complete({"nerlin", "--thread-pinning", "d"}),
              std::set<std::string>({"disable", "different"}));
    EXPECT_EQ(complete({"nerlin", "-i", "l"}).count("lo"), 1u);
    TempDir files;
    NerlinTest::writeFile(files.file("mirror.pcap"), "");
    EXPECT_EQ(complete({"nerlin", "-r", files.file("mir")}),
              std::set<std::string>({files.file("mirror.pcap")}));
}

/// What `systemd-analyze verify` says of the instance `nerlin@NAME.service`
/// of the template in `unitDirectory` (the manual page looked up in
/// `manPath`): its status, and its complaints, which it prints also for a
/// setting it only ignores.
RunResult verifyUnit(const std::string& unitDirectory, const std::string& manPath,
                     const std::string& instance)
{
    return runShell("MANPATH=" + shellQuote(manPath) + " SYSTEMD_UNIT_PATH=" +
                    shellQuote(unitDirectory + ":") + " timeout 60 systemd-analyze verify " +
                    shellQuote(instance));
}

// The unit runs the installed program with the words of NERLIN_ARGS (no
// shell; the exact ExecStart line, so no -d: it stays in the foreground,
// its output to the journal), restarts it on failure, runs without root and with the capabilities of a capture daemon
// only; systemd accepts every line of it and rates its exposure low.
TEST_F(InstalledTree, ServiceUnitPassesSystemdsVerification)
{
    const std::string unitDirectory = at("lib/systemd/system");
    const std::string unit = unitDirectory + "/nerlin@.service";
    ASSERT_TRUE(exists(unit));
    ASSERT_TRUE(exists(at("share/doc/nerlin/example.conf")));
    const std::string text = NerlinTest::readFile(unit);
    const std::vector<std::string> lines = {
        "EnvironmentFile=/etc/nerlin/%i.conf",
        "ExecStart=" + at("bin/nerlin") + " $NERLIN_ARGS",
        "Restart=on-failure",
        "DynamicUser=yes",
        "CapabilityBoundingSet=CAP_NET_RAW CAP_NET_ADMIN CAP_IPC_LOCK CAP_SYS_NICE",
        "AmbientCapabilities=CAP_NET_RAW CAP_NET_ADMIN CAP_IPC_LOCK CAP_SYS_NICE",
        "NoNewPrivileges=yes",
        "ProtectSystem=strict",
        "ProtectHome=yes",
        "PrivateTmp=yes",
        "StateDirectory=nerlin"};
    for (const std::string& line : lines)
        EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line;

    const RunResult verify = verifyUnit(unitDirectory, at("share/man"), "nerlin@example.service");
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
    EXPECT_EQ(verify.out + verify.err, "");

    // A broken setting is caught by the same check.
    TempDir broken;
    std::string damaged = text;
    damaged.replace(damaged.find("ProtectSystem=strict"), 20, "ProtectSystem=strictly");
    NerlinTest::writeFile(broken.file("nerlin@.service"), damaged);
    EXPECT_NE(verifyUnit(broken.path(), at("share/man"), "nerlin@example.service").err, "");

    // The threshold is in tenths: an exposure of at most 3.0 of 10.
    const RunResult security = runShell(
        "SYSTEMD_UNIT_PATH=" + shellQuote(unitDirectory + ":") +
        " timeout 60 systemd-analyze security --offline=yes --threshold=30 " + shellQuote(unit));
    EXPECT_EQ(security.status, 0) << security.out << security.err;
}

// The example configuration is what the unit reads: NERLIN_ARGS, split at
// blanks as systemd splits it, is a command line nerlin takes, up to the
// interface that is not on this machine.
TEST_F(InstalledTree, ExampleConfigurationIsACommandLineNerlinTakes)
{
    const std::string example = at("share/doc/nerlin/example.conf");
    const RunResult words = runShell("set -f; . " + shellQuote(example) +
                                     " && printf '%s\\n' $NERLIN_ARGS");
    ASSERT_EQ(words.status, 0) << words.err;
    const std::vector<std::string> args = linesOf(words.out);
    ASSERT_GE(args.size(), 4u) << words.out;
    EXPECT_EQ(std::find(args.begin(), args.end(), "-d"), args.end());
    EXPECT_EQ(std::find(args.begin(), args.end(), "-Z"), args.end());
    std::string command = shellQuote(at("bin/nerlin"));
    for (const std::string& arg : args)
        command += " " + shellQuote(arg == "eth1" ? "nerlin-no-such-interface" : arg);
    const RunResult run = runClean(command + " </dev/null", 60);
    EXPECT_EQ(run.status, 1);
    // Refused by the capture, not by the option parser or the checks.
    EXPECT_NE(run.err.find("nerlin-no-such-interface"), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("Available options"), std::string::npos) << run.out;
}

/// A private root for the package: in a mount namespace of this process's
/// own, an overlay whose lower layer is the machine's file system and whose
/// upper layer is a tmpfs, so that dpkg installs into it with its own
/// administrative directory (a copy-on-write copy of the machine's) and runs
/// the maintainer scripts chrooted there; its /usr is then bound over /usr,
/// where the program and the package's users look. The machine's /usr, its
/// package database and an installed nerlin are never written: the mounts,
/// and all that was installed, go with the namespace.
class PrivateRoot
{
public:
    explicit PrivateRoot(const std::string& top) : m_Top(top), m_Root(top + "/root")
    {
        if (::unshare(CLONE_NEWNS) != 0) {
            fail("unshare(CLONE_NEWNS)");
            return;
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            fail("making / private");
            return;
        }
        if (::mount("nerlin-root", m_Top.c_str(), "tmpfs", 0, "mode=0755") != 0) {
            fail("mounting a tmpfs over " + m_Top);
            return;
        }
        m_Mounted = true;
        // A file system of its own below / (a separate /usr or /var) is not
        // part of the overlay of /: it gets one of its own.
        if (!layer("/", m_Root))
            return;
        for (const char* directory : {"/usr", "/var"}) {
            if (isMountPoint(directory) && !layer(directory, m_Root + directory))
                return;
        }
        if (::mount((m_Root + "/usr").c_str(), "/usr", nullptr, MS_BIND, nullptr) != 0) {
            fail("binding " + m_Root + "/usr over /usr");
            return;
        }
        m_UsrBound = true;
    }

    ~PrivateRoot()
    {
        // Detached before the directory is removed; what the namespace
        // still holds goes with the process.
        if (m_UsrBound)
            ::umount2("/usr", MNT_DETACH);
        if (m_Mounted)
            ::umount2(m_Top.c_str(), MNT_DETACH);
    }

    PrivateRoot(const PrivateRoot&) = delete;
    PrivateRoot& operator=(const PrivateRoot&) = delete;

    /// Empty when the root is ready.
    const std::string& error() const { return m_Error; }
    const std::string& path() const { return m_Root; }

    /// dpkg on the private root, bounded in time.
    RunResult dpkg(const std::string& arguments) const
    {
        return runShell("timeout 120 dpkg --root=" + shellQuote(m_Root) + " " + arguments);
    }

private:
    static bool isMountPoint(const char* directory)
    {
        struct stat own, parent;
        return ::stat(directory, &own) == 0 && ::stat("/", &parent) == 0 &&
               own.st_dev != parent.st_dev;
    }

    /// An overlay of `lower` at `target`, its upper layer on the tmpfs.
    bool layer(const std::string& lower, const std::string& target)
    {
        const std::string name = std::to_string(m_Layers++);
        const std::string upper = m_Top + "/upper" + name;
        const std::string work = m_Top + "/work" + name;
        for (const std::string& directory : {upper, work, target}) {
            std::error_code error;
            std::filesystem::create_directories(directory, error);
            if (error) {
                fail("creating " + directory);
                return false;
            }
        }
        const std::string options = "lowerdir=" + lower + ",upperdir=" + upper + ",workdir=" + work;
        if (::mount("nerlin-root", target.c_str(), "overlay", 0, options.c_str()) != 0) {
            fail("mounting an overlay of " + lower + " at " + target);
            return false;
        }
        return true;
    }

    void fail(const std::string& what)
    {
        m_Error = what + ": " + std::strerror(errno);
    }

    const std::string m_Top;
    const std::string m_Root;
    std::string m_Error;
    int m_Layers = 0;
    bool m_Mounted = false;
    bool m_UsrBound = false;
};

/// Installs `deb` into `root` as a user's dpkg -i would (a nerlin that the
/// root took over from the machine is purged first), checks the program, its
/// library, manual page and unit where the package puts them, and removes it.
void expectInstalledAndRemoved(const PrivateRoot& root, const std::string& deb)
{
    if (root.dpkg("-s nerlin").status == 0) {
        const RunResult purge = root.dpkg("-P nerlin");
        ASSERT_EQ(purge.status, 0) << purge.out << purge.err;
    }
    const RunResult install = root.dpkg("-i " + shellQuote(deb));
    ASSERT_EQ(install.status, 0) << install.out << install.err;

    const RunResult version = runClean("cd / && /usr/bin/nerlin --version");
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_TRUE(startsWith(version.out, "Nerlin " NERLIN_RELEASE "\n")) << version.out;

    // The program resolves the library from /usr/lib, nothing from the build
    // tree: neither through the loader nor through its RUNPATH.
    const RunResult ldd = runClean("ldd /usr/bin/nerlin");
    ASSERT_EQ(ldd.status, 0) << ldd.err;
    EXPECT_EQ(ldd.out.find(BuildDir), std::string::npos) << ldd.out;
    const std::regex core = coreInLdd();
    std::smatch match;
    ASSERT_TRUE(std::regex_search(ldd.out, match, core)) << ldd.out;
    EXPECT_EQ(runShell("realpath " + shellQuote(match[1])).out, "/usr/lib/" + LibraryFile + "\n")
        << ldd.out;
    const RunResult dynamic = runShell("readelf -d /usr/bin/nerlin");
    EXPECT_EQ(dynamic.out.find(BuildDir), std::string::npos) << dynamic.out;
    EXPECT_EQ(dynamic.out.find(SourceDir + "/"), std::string::npos) << dynamic.out;
    // The manual page is there unless dpkg is told to leave manual pages out.
    if (exists("/usr/share/man/man1/nerlin.1") ||
        runShell("grep -rqs '^path-exclude.*/usr/share/man' /etc/dpkg/dpkg.cfg.d").status != 0) {
        EXPECT_EQ(runShell("MANWIDTH=80 man -l /usr/share/man/man1/nerlin.1 | grep -q 'EXIT STATUS'")
                      .status,
                  0);
    }

    // The installed unit runs the installed program and passes systemd's
    // verification where systemd looks for units.
    EXPECT_NE(NerlinTest::readFile("/usr/lib/systemd/system/nerlin@.service")
                  .find("\nExecStart=/usr/bin/nerlin $NERLIN_ARGS\n"),
              std::string::npos);
    const RunResult verify = runShell("timeout 60 systemd-analyze verify nerlin@example.service");
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
    EXPECT_EQ(verify.out + verify.err, "");

    // The package's version is the project's.
    EXPECT_NE(root.dpkg("-s nerlin").out.find("\nVersion: " NERLIN_VERSION "\n"),
              std::string::npos);

    // A plug-in built out of tree against the package alone (its
    // pkg-config file and CMake package where the tools look by default)
    // is loaded from the package's plug-in directory and works.
    {
        TempDir work;
        const std::string source = shellQuote(SourceDir + "/plugins/vlan-stats");
        const std::string build =
            "cd " + shellQuote(work.path()) + " && " + shellQuote(buildCompiler()) +
            " -shared -fPIC -O1 -Wall -Werror -o pc.so " + source +
            "/vlan-stats.cpp $(pkg-config --cflags --libs nerlin_core) && cmake -S " + source +
            " -B cmake -G Ninja -DCMAKE_CXX_COMPILER=" + shellQuote(buildCompiler()) +
            " >/dev/null && grep -qxF nerlin_DIR:PATH=/usr/lib/cmake/nerlin cmake/CMakeCache.txt" +
            " && cmake --build cmake >/dev/null";
        const RunResult built = runClean(build, 240);
        ASSERT_EQ(built.status, 0) << build << "\n" << built.out << built.err;
        writeVLANCapture(work.file("in.pcap"));
        for (const std::string& plugin : {work.file("pc.so"), work.file("cmake/vlan-stats.so")}) {
            SCOPED_TRACE(plugin);
            const std::string installed = "/usr/share/nerlin/plugins/vlan-stats.so";
            ASSERT_EQ(runShell("cp " + shellQuote(plugin) + " " + installed).status, 0);
            const RunResult run = runClean("/usr/bin/nerlin -r " + shellQuote(work.file("in.pcap")) +
                                           " --vlan-stats");
            std::remove(installed.c_str());
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_NE(run.out.find("42          10\n"), std::string::npos) << run.out << run.err;
            EXPECT_NE(run.out.find("30 packets were processed"), std::string::npos) << run.out;
        }
    }

    const RunResult listed = root.dpkg("-L nerlin");
    ASSERT_EQ(listed.status, 0) << listed.err;
    const RunResult remove = root.dpkg("-r nerlin");
    EXPECT_EQ(remove.status, 0) << remove.out << remove.err;
    EXPECT_EQ(remove.err.find("warning"), std::string::npos) << remove.err;
    EXPECT_EQ(root.dpkg("-s nerlin").out.find("Status: install ok installed"), std::string::npos);
    // Every file and directory of the package's own is gone (shared
    // directories such as /usr/bin stay).
    for (const std::string& path : linesOf(listed.out)) {
        if (path.find("nerlin") != std::string::npos) {
            EXPECT_FALSE(exists(root.path() + path)) << path << " left behind";
        }
    }
}

TEST(DebianPackage, InstallsRunsFromUsrAndRemovesCleanly)
{
    NERLIN_REQUIRE_ROOT();
    TempDir work;
    const RunResult pack = runShell("cd " + shellQuote(work.path()) + " && timeout 240 cpack -G DEB --config " +
                                    shellQuote(BuildDir + "/CPackConfig.cmake") + " -B " +
                                    shellQuote(work.file("package")));
    ASSERT_EQ(pack.status, 0) << pack.out << pack.err;
    const RunResult found =
        runShell("ls " + shellQuote(work.file("package")) + "/nerlin_" NERLIN_VERSION "_*.deb");
    ASSERT_EQ(found.status, 0) << pack.out;
    const std::string deb = linesOf(found.out).at(0);

    const RunResult contents = runShell("dpkg-deb -c " + shellQuote(deb));
    for (const char* file : {"./usr/bin/nerlin", "./usr/lib/libnerlin_core.so." NERLIN_VERSION,
                             "./usr/include/nerlin/plugin", "./usr/share/man/man1/nerlin.1",
                             "./usr/share/bash-completion/completions/nerlin",
                             "./usr/share/nerlin/plugins/", "./usr/lib/pkgconfig/nerlin_core.pc",
                             "./usr/lib/systemd/system/nerlin@.service",
                             "./usr/share/doc/nerlin/example.conf"})
        EXPECT_NE(contents.out.find(std::string(" ") + file + "\n"), std::string::npos)
            << file << "\n" << contents.out;

    // What the machine has installed before: the same afterwards.
    const std::string machineStatus = NerlinTest::readFile("/var/lib/dpkg/status");
    const bool machineHasNerlin = exists("/usr/bin/nerlin");
    {
        TempDir top;
        PrivateRoot root(top.path());
        ASSERT_EQ(root.error(), "");
        expectInstalledAndRemoved(root, deb);
    }
    EXPECT_TRUE(NerlinTest::readFile("/var/lib/dpkg/status") == machineStatus)
        << "the machine's package database changed";
    EXPECT_EQ(exists("/usr/bin/nerlin"), machineHasNerlin);
}
} // namespace
