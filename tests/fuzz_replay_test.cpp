// Replays the committed fuzz corpus and the kept crash inputs of every fuzz
// target (fuzz/corpus/<target>/, fuzz/crashes/<target>/) without libFuzzer:
// the inputs run the target's LLVMFuzzerTestOneInput in a child process, and
// after a failed property or a sanitizer report one child per input names
// the failing files.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Each target defines LLVMFuzzerTestOneInput; here every one gets its own name.
#define LLVMFuzzerTestOneInput NerlinReplayProcessors
#include "../fuzz/processors_fuzz.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput NerlinReplayProtocolOffset
#include "../fuzz/protocol_offset_fuzz.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput NerlinReplayAddresses
#include "../fuzz/addresses_fuzz.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput NerlinReplayBytes
#include "../fuzz/bytes_fuzz.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput NerlinReplayPipeline
#include "../fuzz/pipeline_fuzz.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput NerlinReplayReassembly
#include "../fuzz/reassembly_fuzz.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput NerlinReplaySessions
#include "../fuzz/sessions_fuzz.cpp"
#undef LLVMFuzzerTestOneInput

namespace
{
namespace fs = std::filesystem;

struct Target
{
    const char* name; // corpus folder; the libFuzzer program is <name>_fuzz
    int (*run)(const uint8_t*, size_t);
};

const Target Targets[] = {
    {"processors", NerlinReplayProcessors},
    {"protocol_offset", NerlinReplayProtocolOffset},
    {"addresses", NerlinReplayAddresses},
    {"bytes", NerlinReplayBytes},
    {"pipeline", NerlinReplayPipeline},
    {"reassembly", NerlinReplayReassembly},
    {"sessions", NerlinReplaySessions},
};

/// Input files of a folder (none when it does not exist), sorted.
std::vector<fs::path> inputsIn(const fs::path& directory)
{
    std::vector<fs::path> inputs;
    if (!fs::is_directory(directory))
        return inputs;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory))
        if (entry.is_regular_file() && entry.path().filename().string()[0] != '.')
            inputs.push_back(entry.path());
    std::sort(inputs.begin(), inputs.end());
    return inputs;
}

std::vector<uint8_t> contents(const fs::path& input)
{
    std::ifstream file(input, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(file)),
                                std::istreambuf_iterator<char>());
}

/// Runs the inputs one after the other in a child; empty when all passed,
/// otherwise how the child ended.
std::string replay(const Target& target, const std::vector<fs::path>& inputs)
{
    const pid_t child = fork();
    if (child < 0)
        return "fork failed";
    if (child == 0) {
        alarm(120); // a hang ends as SIGALRM
        for (const fs::path& input : inputs) {
            const std::vector<uint8_t> bytes = contents(input);
            target.run(bytes.data(), bytes.size());
        }
        std::exit(0);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child)
        return "lost the child";
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return std::string();
    if (WIFSIGNALED(status))
        return "ended by signal " + std::to_string(WTERMSIG(status));
    return "exit status " + std::to_string(WEXITSTATUS(status));
}

class FuzzReplay : public testing::TestWithParam<Target>
{
};

TEST_P(FuzzReplay, CorpusAndCrashInputsPass)
{
    const Target& target = GetParam();
    const fs::path fuzz = fs::path(NERLIN_SOURCE_DIR) / "fuzz";
    const std::vector<fs::path> corpus = inputsIn(fuzz / "corpus" / target.name);
    ASSERT_FALSE(corpus.empty()) << "no corpus for " << target.name;
    std::vector<fs::path> inputs = corpus;
    for (const fs::path& crash : inputsIn(fuzz / "crashes" / target.name))
        inputs.push_back(crash);
    // All inputs in one child; when that fails, one child per input names
    // the inputs that fail.
    if (replay(target, inputs).empty())
        return;
    bool named = false;
    for (const fs::path& input : inputs) {
        const std::string failure = replay(target, {input});
        EXPECT_TRUE(failure.empty()) << input.string() << ": " << failure;
        named = named || !failure.empty();
    }
    EXPECT_TRUE(named) << "the inputs of " << target.name << " fail only together";
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, testing::ValuesIn(Targets),
                         [](const testing::TestParamInfo<Target>& info) {
                             std::string name = info.param.name;
                             name.erase(std::remove(name.begin(), name.end(), '_'), name.end());
                             return name;
                         });
} // namespace
