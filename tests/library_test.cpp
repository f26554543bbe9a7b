// The dynamic-library wrapper and the plug-in entry point, on real shared
// libraries built for the tests.

#include <nerlin/exception.hpp>
#include <nerlin/library.hpp>
#include <nerlin/plugin>

#include "test-support.hpp"

#include <gtest/gtest.h>

#include <boost/program_options.hpp>

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using Nerlin::Library;

namespace
{
/// The message after the "path:line: " location prefix.
std::string messageOf(const Nerlin::Exception& error)
{
    // The location "path:line" has a colon with no space after it, so the first ": " ends the
    // prefix. "a.cpp:12: could not load library: x.so: reason" gives "could not load library:
    // x.so: reason", with the later separators kept. A text without ": " comes back whole.
    const std::string what = error.what();
    const size_t colon = what.find(": ");
    return colon == std::string::npos ? what : what.substr(colon + 2);
}

// Runs `call` and returns the message of the Nerlin::Exception it throws, without its location. An
// exception of another type passes through to the test framework.
template <typename Call>
std::string failureOf(Call call)
{
    try {
        call();
    } catch (const Nerlin::Exception& error) {
        return messageOf(error);
    }
    // ADD_FAILURE records the failure and carries on; FAIL would not compile here, as it returns
    // without a value and this function returns a string.
    ADD_FAILURE() << "no Exception thrown";
    return std::string();
}

TEST(Library, ConstructorThrowsWithFileNameAndLoaderReason)
{
    NerlinTest::TempDir dir;
    const std::string missing = dir.file("missing.so");
    const std::string notLibrary = dir.file("text.so");
    NerlinTest::writeFile(notLibrary, "not an ELF file\n");

    for (const std::string& file : {missing, notLibrary}) {
        // The object needs a name: `Library(file);` would declare a variable called `file` instead
        // of loading anything.
        const std::string message = failureOf([&] { Library library(file); });
        const std::string expected = "could not load library: " + file + ": ";
        // This has to be an ASSERT, because the substr() below throws std::out_of_range when the
        // message is shorter than `expected`.
        ASSERT_EQ(message.compare(0, expected.size(), expected), 0) << message;
        // The loader's own text follows, and it names the file too.
        const std::string reason = message.substr(expected.size());
        EXPECT_NE(reason.find(file), std::string::npos) << message;
    }
    EXPECT_NE(failureOf([&] { Library library(missing); }).find("No such file"), std::string::npos);
}

TEST(Library, SymbolLookupOnLoadedLibrary)
{
    Library library(NERLIN_TEST_NO_ENTRY_POINT);
    EXPECT_TRUE(library.isLoaded());
    void* address = library.getProcAddress("NerlinTestNoEntryPoint");
    ASSERT_NE(address, nullptr);
    int (*function)();
    // The address is copied byte by byte because standard C++ does not guarantee a cast from an
    // object pointer to a function pointer. This relies on both having the same size, as they do
    // on POSIX systems.
    std::memcpy(&function, &address, sizeof(function));
    EXPECT_EQ(function(), 7);

    // On a loaded library an unknown symbol gives null, not an exception; only an object without a
    // library throws, as the next test shows.
    EXPECT_EQ(library.getProcAddress("NerlinTestNoSuchSymbol"), nullptr);
    // The loader's reason is left for the caller.
    const char* reason = dlerror();
    // dlerror() hands out a pending message once and then clears it, so the one result is kept in
    // `reason` for both checks. Any dl call between the lookup and dlerror() could replace the
    // message.
    ASSERT_NE(reason, nullptr);
    EXPECT_NE(std::string(reason).find("NerlinTestNoSuchSymbol"), std::string::npos);
}

TEST(Library, EmptyLibraryRefusesLookup)
{
    Library empty;
    EXPECT_FALSE(empty.isLoaded());
    EXPECT_EQ(failureOf([&] { empty.getProcAddress("NerlinCreatePlugin"); }),
              "No library has been loaded");

    // free() empties a loaded one.
    Library library(NERLIN_TEST_NO_ENTRY_POINT);
    library.free();
    EXPECT_FALSE(library.isLoaded());
    EXPECT_EQ(failureOf([&] { library.getProcAddress("NerlinTestNoEntryPoint"); }),
              "No library has been loaded");
    library.free(); // a second free is harmless
}

/// Whether the dynamic loader still has `file` mapped.
bool isMapped(const char* file)
{
    // RTLD_NOLOAD gives a handle only if the file is already loaded, so asking does not load it. A
    // handle obtained this way counts as one more reference; without the dlclose() below, the
    // library would stay mapped and each later isMapped() would be true.
    void* handle = dlopen(file, RTLD_LAZY | RTLD_NOLOAD);
    if (handle)
        dlclose(handle);
    return handle != nullptr;
}

TEST(Library, ClosesItsHandle)
{
    // The library without the entry point is plain C, so nothing pins it in
    // memory once its last handle is closed.
    ASSERT_FALSE(isMapped(NERLIN_TEST_NO_ENTRY_POINT));
    {
        // The inner scope ends the object's life before the next check, so it is the destructor
        // that has to close the handle. The second half of the test does the same through free()
        // while the object still exists.
        Library library(NERLIN_TEST_NO_ENTRY_POINT);
        EXPECT_TRUE(isMapped(NERLIN_TEST_NO_ENTRY_POINT));
    }
    EXPECT_FALSE(isMapped(NERLIN_TEST_NO_ENTRY_POINT));

    Library library(NERLIN_TEST_NO_ENTRY_POINT);
    library.free();
    EXPECT_FALSE(isMapped(NERLIN_TEST_NO_ENTRY_POINT));
}

TEST(Library, FailedLoadClosesPreviousLibraryAndDoesNotThrow)
{
    Library library;
    ASSERT_TRUE(library.load(NERLIN_TEST_NO_ENTRY_POINT));
    ASSERT_NE(library.getProcAddress("NerlinTestNoEntryPoint"), nullptr);

    // Starts as true so that the EXPECT_FALSE below can pass only through the value load()
    // returns.
    bool loaded = true;
    EXPECT_NO_THROW(loaded = library.load("/nonexistent/nerlin-test.so"));
    EXPECT_FALSE(loaded);
    EXPECT_FALSE(library.isLoaded());
    // The old library is gone although nothing took its place: a failed load() leaves the object
    // empty, not with its previous contents.
    EXPECT_FALSE(isMapped(NERLIN_TEST_NO_ENTRY_POINT));
    EXPECT_EQ(failureOf([&] { library.getProcAddress("NerlinTestNoEntryPoint"); }),
              "No library has been loaded");

    // A later successful load replaces the state again.
    ASSERT_TRUE(library.load(NERLIN_TEST_PROBE_A));
    EXPECT_NE(library.getProcAddress("NerlinTestProbeName"), nullptr);
    EXPECT_EQ(library.getProcAddress("NerlinTestNoEntryPoint"), nullptr);
}

TEST(LoadNerlinPlugin, LibraryWithoutEntryPoint)
{
    Library library(NERLIN_TEST_NO_ENTRY_POINT);
    const std::string message = failureOf([&] { Nerlin::LoadNerlinPlugin(library); });
    const std::string head = "NerlinCreatePlugin is not found:";
    const std::string tail = "\nMake sure that the plug-in includes a NERLIN_PLUGIN declaration.";
    // Without this length check the subtraction for `reason` could wrap around, since the sizes
    // are unsigned, and the substr() for the tail could start beyond the end of the message.
    ASSERT_GE(message.size(), head.size() + tail.size()) << message;
    EXPECT_EQ(message.substr(0, head.size()), head);
    EXPECT_EQ(message.substr(message.size() - tail.size()), tail);
    // Between them, the loader's reason, naming the symbol.
    const std::string reason = message.substr(head.size(), message.size() - head.size() - tail.size());
    EXPECT_NE(reason.find("NerlinCreatePlugin"), std::string::npos) << message;
}

TEST(LoadNerlinPlugin, RefusesAnotherInterfaceVersionBeforeRunningIt)
{
    for (const char* file : {NERLIN_TEST_OTHER_INTERFACE, NERLIN_TEST_NO_INTERFACE_VERSION}) {
        SCOPED_TRACE(file);
        // The environment belongs to the whole process, so a value set earlier would look like
        // code run by this plug-in. It is cleared before each file is loaded.
        unsetenv("NERLIN_TEST_OTHER_INTERFACE_RAN");
        Library library(file);
        const std::string message = failureOf([&] { Nerlin::LoadNerlinPlugin(library); });
        // rfind() with position 0 can match only at the start, so this is a prefix test that does
        // not search the rest of the message.
        EXPECT_EQ(message.rfind(std::string("refusing plug-in ") + file + ": ", 0), 0u) << message;
        EXPECT_NE(message.find("this nerlin has version " +
                               std::to_string(Nerlin::GetPluginInterfaceVersion())),
                  std::string::npos)
            << message;
        // The streamed getenv() is evaluated only when the expectation fails, which means the
        // variable is set and the pointer is not null.
        EXPECT_EQ(getenv("NERLIN_TEST_OTHER_INTERFACE_RAN"), nullptr)
            << "the refused plug-in ran " << getenv("NERLIN_TEST_OTHER_INTERFACE_RAN");
    }
    // The version the headers name is the one the library checks against.
    EXPECT_EQ(Nerlin::GetPluginInterfaceVersion(), Nerlin::PluginInterfaceVersion);
}

TEST(LoadNerlinPlugin, CreatesOneObjectPerCall)
{
    Library library(NERLIN_TEST_PROBE_B);
    boost::shared_ptr<Nerlin::Plugin> first = Nerlin::LoadNerlinPlugin(library);
    boost::shared_ptr<Nerlin::Plugin> second = Nerlin::LoadNerlinPlugin(library);
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_NE(first.get(), second.get()); // one new object per call

    // The object is the plug-in's: its init adds the plug-in's option.
    boost::asio::io_service service;
    boost::program_options::options_description description;
    first->init(service, description);
    // The false asks for an exact name, not an abbreviation. It is an ASSERT because find() on the
    // next line throws when the option is missing.
    ASSERT_NE(description.find_nothrow("probe-b", false), nullptr);
    EXPECT_EQ(description.find("probe-b", false).description(), "Option of the test plug-in b");

    // Defaults of the operations a plug-in does not override: nothing offered.
    boost::program_options::variables_map map;
    EXPECT_FALSE(first->createDataSource(map));

    // The deleter is the plug-in's own code, so release before the library.
    first.reset();
    // Both resets are needed before the scope ends. Locals are destroyed in reverse order, so
    // `service` would otherwise go before the plug-in that received it in init().
    second.reset();
}
// ---- protected loading ----------------------------------------------------

/// A tree under a temporary directory (itself in /tmp, which has the sticky
/// bit) to put plug-in files into with chosen modes and owners.
class ProtectedTree
{
public:
    const std::string& root() const { return m_Dir.path(); }
    std::string path(const std::string& name) const { return m_Dir.file(name); }
    /// A directory (and the ones above it, 0755) with `mode`.
    std::string directory(const std::string& name, mode_t mode = 0755) const
    {
        // Succeeds on an existing directory too, so a second call just changes the mode. The cases
        // use this to open up a directory that already holds a plug-in.
        std::filesystem::create_directories(path(name));
        // The mode is set by chmod() because a mode given at creation is reduced by the umask,
        // which would usually remove the write bits these cases depend on.
        chmod(path(name).c_str(), mode);
        return path(name);
    }
    /// A copy of a real plug-in with `mode`.
    std::string plugin(const std::string& name, mode_t mode = 0644) const
    {
        // Sets the immediate parent to 0755 even if it existed. A case that wants another mode or
        // owner there has to change it after calling plugin().
        directory(std::filesystem::path(name).parent_path().string());
        // Throws if the target already exists, so a name can be used once per tree.
        std::filesystem::copy_file(NERLIN_TEST_PROBE_A, path(name));
        chmod(path(name).c_str(), mode);
        return path(name);
    }
    void owner(const std::string& name, uid_t uid) const
    {
        // A group of -1 leaves the group as it is; only the owner changes.
        if (chown(path(name).c_str(), uid, static_cast<gid_t>(-1)) != 0)
            ADD_FAILURE() << "chown " << path(name) << ": " << std::strerror(errno);
    }

private:
    NerlinTest::TempDir m_Dir;
};

// The number also appears as text in the expected refusal "owned by uid 65534", so the two have to
// change together.
constexpr uid_t NOBODY = 65534;

// One row of the table in the next test: how to build a tree, and what loading from it has to
// give.
struct TrustCase
{
    const char* title;
    bool chowns; // needs root to build
    /// Builds the tree; returns the name to load.
    std::function<std::string(const ProtectedTree&)> arrange;
    /// Empty: loaded. Otherwise the refusal after the location prefix;
    /// {root} stands for the tree's directory.
    std::string refusal;
};

std::string expand(std::string text, const std::string& root)
{
    // Each replacement is followed by a search from the start until no mark is left, so
    // "{root}/d/p.so: {root}/d" has both filled in. This ends only because the root itself does
    // not contain "{root}".
    for (size_t at = text.find("{root}"); at != std::string::npos; at = text.find("{root}"))
        text.replace(at, 6, root);
    return text;
}

TEST(ProtectedLibrary, OnlyWhatNobodyElseCanChangeIsLoaded)
{
    // Wording for the file and for the directory that holds it, where write permission for the
    // group is enough to refuse. Directories further up are refused for others only, with a
    // shorter text spelled out in that case.
    const std::string open = " is writable by group or others";
    const std::string owned = " is owned by uid 65534, neither root nor the running user";
    const std::vector<TrustCase> cases = {
        {"closed file in a closed directory", false,
         [](const ProtectedTree& t) { return t.plugin("d/p.so"); }, ""},
        {"file writable by group", false,
         [](const ProtectedTree& t) { return t.plugin("d/p.so", 0664); },
         "refusing plug-in {root}/d/p.so: it" + open},
        {"file writable by others", false,
         [](const ProtectedTree& t) { return t.plugin("d/p.so", 0646); },
         "refusing plug-in {root}/d/p.so: it" + open},
        {"file of another user", true,
         [](const ProtectedTree& t) {
             t.plugin("d/p.so");
             // Only the file changes hands; its directory keeps the running user as owner, so the
             // refusal says "it".
             t.owner("d/p.so", NOBODY);
             return t.path("d/p.so");
         },
         "refusing plug-in {root}/d/p.so: it" + owned},
        {"directory writable by others", false,
         [](const ProtectedTree& t) {
             t.plugin("d/p.so");
             // Comes after plugin(), which would set "d" back to 0755. The file keeps 0644, so the
             // directory alone causes the refusal.
             t.directory("d", 0777);
             return t.path("d/p.so");
         },
         "refusing plug-in {root}/d/p.so: {root}/d" + open},
        {"directory writable by group", false,
         [](const ProtectedTree& t) {
             t.plugin("d/p.so");
             t.directory("d", 0775);
             return t.path("d/p.so");
         },
         "refusing plug-in {root}/d/p.so: {root}/d" + open},
        {"its own directory sticky but writable by others", false,
         [](const ProtectedTree& t) {
             t.plugin("d/p.so");
             // The sticky bit stops other users from removing or renaming entries they do not own,
             // but they can still add new ones. For the directory holding the plug-in it therefore
             // makes no difference.
             t.directory("d", 01777);
             return t.path("d/p.so");
         },
         "refusing plug-in {root}/d/p.so: {root}/d" + open},
        {"directory of another user", true,
         [](const ProtectedTree& t) {
             t.plugin("d/p.so");
             // The file still belongs to the running user, but the owner of a directory can
             // replace what is in it.
             t.owner("d", NOBODY);
             return t.path("d/p.so");
         },
         "refusing plug-in {root}/d/p.so: {root}/d" + owned},
        {"a directory higher up writable by others", false,
         [](const ProtectedTree& t) {
             t.plugin("a/d/p.so");
             // Whoever can write to "a" could rename "d" and put another directory in its place,
             // so closed modes further down are not enough.
             t.directory("a", 0777);
             return t.path("a/d/p.so");
         },
         "refusing plug-in {root}/a/d/p.so: {root}/a is writable by others"},
        {"a sticky directory higher up", false,
         [](const ProtectedTree& t) {
             t.plugin("a/d/p.so");
             // Same tree as the case before with the sticky bit added: other users can no longer
             // swap "d", and the plug-in loads.
             t.directory("a", 01777);
             return t.path("a/d/p.so");
         },
         ""},
        {"a link to a file in an open directory", false,
         [](const ProtectedTree& t) {
             t.plugin("open/p.so");
             t.directory("open", 0777);
             t.directory("d");
             // The link sits in a closed directory, so only following it to its target finds the
             // open one. The message names the plug-in by the link but the directory by its real
             // path.
             std::filesystem::create_symlink(t.path("open/p.so"), t.path("d/link.so"));
             return t.path("d/link.so");
         },
         "refusing plug-in {root}/d/link.so: {root}/open" + open},
        {"a link to a directory of another user", true,
         [](const ProtectedTree& t) {
             t.plugin("theirs/p.so");
             t.owner("theirs", NOBODY);
             // Here the link is a directory in the middle of the path, not the last component, and
             // it has to be resolved as well.
             std::filesystem::create_symlink(t.path("theirs"), t.path("mine"));
             return t.path("mine/p.so");
         },
         "refusing plug-in {root}/mine/p.so: {root}/theirs" + owned},
        {"not a regular file", false,
         [](const ProtectedTree& t) {
             t.directory("d");
             // Mode 0600 keeps the permission checks satisfied, so the file type is the only
             // reason to refuse. Opening a FIFO for reading normally waits for a writer, and none
             // exists here, so a blocking open would hang the test.
             mkfifo(t.path("d/p.so").c_str(), 0600);
             return t.path("d/p.so");
         },
         "refusing plug-in {root}/d/p.so: it is not a regular file"},
        {"a bare name", false, [](const ProtectedTree&) { return std::string("p.so"); },
         "refusing plug-in p.so: name it by its path (a bare name is looked up by the dynamic "
         "loader)"},
        {"no such file", false, [](const ProtectedTree& t) { return t.path("d/missing.so"); },
         "could not load library: {root}/d/missing.so: No such file or directory"},
    };
    for (const TrustCase& c : cases) {
        SCOPED_TRACE(c.title);
        if (c.chowns && !NerlinTest::isRoot())
            continue; // only root can give a file away
        // A new tree for each case, since most of them use the same name "d/p.so" with different
        // modes.
        ProtectedTree tree;
        const std::string name = c.arrange(tree);
        const std::string refusal = expand(c.refusal, tree.root());
        std::string message;
        // failureOf() does not fit here because some cases have to load. `message` then stays
        // empty and equals the empty refusal.
        try {
            Library library(name, Nerlin::LibraryTrust::Protected);
            // A successful lookup shows that the accepted file was really loaded, not merely
            // checked.
            EXPECT_NE(library.getProcAddress("NerlinTestProbeName"), nullptr);
        } catch (const Nerlin::Exception& error) {
            message = messageOf(error);
        }
        EXPECT_EQ(message, refusal);
    }
}

TEST(ProtectedLibrary, PluginDirectoryIsCheckedUpToTheRoot)
{
    // Unlike TrustCase, `arrange` returns nothing, because the directory to check is the same in
    // each case.
    struct Case
    {
        const char* title;
        std::function<void(const ProtectedTree&)> arrange; // the directory is {root}/a/plugins
        std::string refusal;
    };
    const std::string open = " is writable by group or others";
    const std::vector<Case> cases = {
        {"closed", [](const ProtectedTree& t) { t.directory("a/plugins"); }, ""},
        {"writable by others, even empty",
         [](const ProtectedTree& t) { t.directory("a/plugins", 0777); },
         "refusing plug-in directory {root}/a/plugins: it" + open},
        {"sticky itself", [](const ProtectedTree& t) { t.directory("a/plugins", 01777); },
         "refusing plug-in directory {root}/a/plugins: it" + open},
        {"writable by group higher up, as /usr/local on Debian",
         [](const ProtectedTree& t) {
             t.directory("a/plugins");
             // The leading 2 is the setgid bit. Write permission for the group is accepted on a
             // directory higher up, although it would be refused on the plug-in directory itself.
             t.directory("a", 02775);
         },
         ""},
        {"writable by others higher up",
         [](const ProtectedTree& t) {
             t.directory("a/plugins");
             // The same tree with write permission for others and no sticky bit, which is refused
             // at any level.
             t.directory("a", 0777);
         },
         "refusing plug-in directory {root}/a/plugins: {root}/a is writable by others"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        ProtectedTree tree;
        c.arrange(tree);
        std::string message;
        try {
            // A static function, so the directory is checked without a Library object and without
            // loading a file. It reports a refusal by throwing and otherwise leaves `message`
            // empty.
            Library::checkProtectedDirectory(tree.path("a/plugins"));
        } catch (const Nerlin::Exception& error) {
            message = messageOf(error);
        }
        EXPECT_EQ(message, expand(c.refusal, tree.root()));
    }
}
} // namespace
