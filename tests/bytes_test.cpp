// Byte-size values: reading and writing with unit suffixes, and the strict
// command-line form enforced through boost::program_options.

#include "bytes.hpp"

#include <nerlin/exception.hpp>

#include <boost/program_options.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

using Nerlin::Bytes;
namespace po = boost::program_options;

namespace
{
std::string write(const Bytes& bytes)
{
    std::ostringstream stream;
    stream << bytes;
    return stream.str();
}

/// Parses "--size <text>" against a table holding one Bytes option.
Bytes parseOption(const std::string& text)
{
    po::options_description description;
    description.add_options()("size", po::value<Bytes>());
    // The parser skips the first entry as the program's name. The text is an argument of its own,
    // so blanks in it reach the option unchanged, as they would from a quoted shell argument.
    const char* argv[] = {"nerlin", "--size", text.c_str()};
    po::variables_map map;
    // Values are converted while being stored, so a malformed size throws here, before notify.
    po::store(po::parse_command_line(3, argv, description), map);
    po::notify(map);
    return map["size"].as<Bytes>();
}

struct RoundTrip
{
    const char* text;
    size_t count;
    // Need not equal text: the writer picks its own unit and drops the remainder.
    const char* written;
};

class BytesRoundTrip : public ::testing::TestWithParam<RoundTrip>
{
};

// A larger unit is used only from two of it upwards: 2047B stays in bytes, 2048B becomes 2KB and
// 1GB is written as 1024MB. The count is cut, not rounded, so 3000B is written as 2KB and reading
// that back gives 2048.
TEST_P(BytesRoundTrip, ReadsCountAndWritesLargestUnitAboveOne)
{
    const RoundTrip& c = GetParam();
    // The command-line path and the stream constructor agree.
    const Bytes parsed = parseOption(c.text);
    EXPECT_EQ(static_cast<size_t>(parsed), c.count);
    EXPECT_EQ(static_cast<size_t>(Bytes(c.text)), c.count);
    EXPECT_EQ(write(parsed), c.written);
}

INSTANTIATE_TEST_SUITE_P(
    Units, BytesRoundTrip,
    ::testing::Values(RoundTrip{"100MB", 104857600, "100MB"},
                      RoundTrip{"1GB", 1073741824, "1024MB"},
                      RoundTrip{"2GB", 2147483648, "2GB"},
                      RoundTrip{"3GB", 3221225472, "3GB"},
                      RoundTrip{"1.5GB", 1610612736, "1536MB"},
                      RoundTrip{"0.5KB", 512, "512B"},
                      RoundTrip{"2047B", 2047, "2047B"},
                      RoundTrip{"2048B", 2048, "2KB"},
                      RoundTrip{"3000B", 3000, "2KB"},
                      RoundTrip{"0B", 0, "0B"},
                      RoundTrip{"64KB", 65536, "64KB"},
                      RoundTrip{"1TB", 1099511627776, "1024GB"},
                      RoundTrip{"5TB", 5497558138880, "5TB"},
                      // Truncation towards zero, and the largest count below 2^64.
                      RoundTrip{"1.9999B", 1, "1B"},
                      RoundTrip{"16777215TB", 18446742974197923840ULL, "16777215TB"},
                      RoundTrip{"16777215.5TB", 18446743523953737728ULL, "16777215TB"},
                      // Terabytes of more than six digits, written digit for digit.
                      RoundTrip{"1234567TB", 1357420771768532992ULL, "1234567TB"},
                      RoundTrip{"1000000TB", 1099511627776000000ULL, "1000000TB"}));

// The count is written digit for digit whatever number format the stream was
// left in; a field width applies to the whole text.
TEST(Bytes, WritingIgnoresTheStreamsNumberFormat)
{
    Bytes largest;
    largest = 18446742974197923840ULL;
    Bytes small;
    small = 2047;
    const std::function<void(std::ostream&)> formats[] = {
        [](std::ostream& out) { out << std::scientific; },
        [](std::ostream& out) { out << std::fixed << std::setprecision(2); },
        [](std::ostream& out) { out << std::setprecision(3); },
        [](std::ostream& out) { out << std::hex << std::showbase; },
        [](std::ostream& out) { out << std::showpos; },
    };
    for (const auto& format : formats) {
        std::ostringstream stream;
        format(stream);
        stream << largest << ' ' << small;
        EXPECT_EQ(stream.str(), "16777215TB 2047B");
    }
    std::ostringstream padded;
    padded << std::setw(8) << Bytes("100MB") << '|' << std::left << std::setw(8) << small << '|';
    EXPECT_EQ(padded.str(), "   100MB|2047B   |");
}

TEST(Bytes, AssignmentAndConversion)
{
    Bytes bytes;
    EXPECT_EQ(static_cast<size_t>(bytes), 0u);
    EXPECT_EQ(static_cast<size_t>(bytes = 4096), 4096u);
    EXPECT_EQ(write(bytes), "4KB");
}

TEST(Bytes, StreamInputToleratesBlankAndLeavesValueOnFailure)
{
    // The stream form accepts a blank before the unit, which the command line refuses.
    EXPECT_EQ(static_cast<size_t>(Bytes("100 MB")), 104857600u);

    for (const char* text : {"100", "100mb", "100XB", "-1MB", "16777216TB", "MB"}) {
        Bytes bytes;
        // A nonzero marker, so that a failed read that reset the value to 0 would be noticed.
        bytes = 77;
        std::istringstream stream(text);
        EXPECT_FALSE(stream >> bytes) << text;
        EXPECT_EQ(static_cast<size_t>(bytes), 77u) << text;
    }
    // A constructor has no stream state to hand back, so it reports unreadable text by throwing.
    EXPECT_THROW(Bytes("lots"), Nerlin::Exception);
}

TEST(Bytes, CommandLineRejectsAnythingButNumberDirectlyFollowedByUnit)
{
    const char* rejected[] = {
        "100",        // no unit
        "100mb",      // units are case-sensitive
        "100 MB",     // blank before the unit
        " 100MB",     // blank before the number
        "100MB ",     // trailing blank
        "100MBx",     // trailing characters
        "100MB2",
        "MB",         // no number
        "",
        "-1MB",       // negative
        "-0.5KB",
        "16777216TB", // exactly 2^64 bytes
        "1e30B",      // far beyond 2^64
    };
    // The exception type matters: it stands for a refused value, not for a missing argument or an
    // unknown option.
    for (const char* text : rejected)
        EXPECT_THROW(parseOption(text), po::invalid_option_value) << '"' << text << '"';
}

TEST(Bytes, CommandLineRejectsRepetition)
{
    po::options_description description;
    description.add_options()("size", po::value<Bytes>());
    // Both sizes are valid by themselves, so only the repetition can cause the exception.
    const char* argv[] = {"nerlin", "--size=1MB", "--size=2MB"};
    po::variables_map map;
    EXPECT_THROW(po::store(po::parse_command_line(3, argv, description), map),
                 po::multiple_occurrences);
}
} // namespace
