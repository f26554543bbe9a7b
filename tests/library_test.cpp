// The dynamic-library wrapper and the plug-in entry point, on real shared
// libraries built for the tests.

#include <nerlin/exception.hpp>
#include <nerlin/library.hpp>
#include <nerlin/plugin>

#include "test-support.hpp"

#include <gtest/gtest.h>

#include <boost/program_options.hpp>

#include <cstring>
#include <dlfcn.h>
#include <string>

using Nerlin::Library;

namespace
{
/// The message after the "path:line: " location prefix.
std::string messageOf(const Nerlin::Exception& error)
{
    const std::string what = error.what();
    const size_t colon = what.find(": ");
    return colon == std::string::npos ? what : what.substr(colon + 2);
}

template <typename Call>
std::string failureOf(Call call)
{
    try {
        call();
    } catch (const Nerlin::Exception& error) {
        return messageOf(error);
    }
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
        const std::string message = failureOf([&] { Library library(file); });
        const std::string expected = "could not load library: " + file + ": ";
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
    std::memcpy(&function, &address, sizeof(function));
    EXPECT_EQ(function(), 7);

    EXPECT_EQ(library.getProcAddress("NerlinTestNoSuchSymbol"), nullptr);
    // The loader's reason is left for the caller.
    const char* reason = dlerror();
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

    bool loaded = true;
    EXPECT_NO_THROW(loaded = library.load("/nonexistent/nerlin-test.so"));
    EXPECT_FALSE(loaded);
    EXPECT_FALSE(library.isLoaded());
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
    ASSERT_GE(message.size(), head.size() + tail.size()) << message;
    EXPECT_EQ(message.substr(0, head.size()), head);
    EXPECT_EQ(message.substr(message.size() - tail.size()), tail);
    // Between them, the loader's reason, naming the symbol.
    const std::string reason = message.substr(head.size(), message.size() - head.size() - tail.size());
    EXPECT_NE(reason.find("NerlinCreatePlugin"), std::string::npos) << message;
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
    ASSERT_NE(description.find_nothrow("probe-b", false), nullptr);
    EXPECT_EQ(description.find("probe-b", false).description(), "Option of the test plug-in b");

    // Defaults of the operations a plug-in does not override: nothing offered.
    boost::program_options::variables_map map;
    EXPECT_FALSE(first->createDataSource(map));

    // The deleter is the plug-in's own code, so release before the library.
    first.reset();
    second.reset();
}
} // namespace
