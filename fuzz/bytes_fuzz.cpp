// libFuzzer target: the byte-size reader of the buffer-size option, through
// the stream input and through the command-line conversion (validate), and
// the writer's text read back.
// Input: the whole input is the option text; its first 8 bytes are also a
// byte count for the writer.

#include "fuzz-check.hpp"

#include "bytes.hpp"

#include <boost/any.hpp>
#include <boost/program_options/errors.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace NerlinFuzzBytes
{
struct Suffix
{
    const char* text;
    unsigned shift;
};

// Longest first, so that "B" is tried last.
const Suffix Suffixes[] = {{"TB", 40}, {"GB", 30}, {"MB", 20}, {"KB", 10}, {"B", 0}};

/// The command-line conversion; whether it accepted the text.
bool convert(const std::string& text, size_t& count)
{
    boost::any value;
    try {
        Nerlin::validate(value, std::vector<std::string>{text},
                         static_cast<Nerlin::Bytes*>(nullptr), 0);
    } catch (const boost::program_options::invalid_option_value&) {
        NERLIN_FUZZ_CHECK(value.empty(), "a refused value stores nothing");
        return false;
    }
    count = boost::any_cast<Nerlin::Bytes>(value);
    return true;
}

/// A plain decimal number of a few digits directly followed by a suffix:
/// always a valid option value.
bool isPlainSize(const std::string& text)
{
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
        ++digits;
    if (digits == 0 || digits > 6)
        return false;
    const std::string rest = text.substr(digits);
    for (const Suffix& suffix : Suffixes)
        if (rest == suffix.text)
            return true;
    return false;
}

void checkText(const std::string& text)
{
    // Stream input: a failed read leaves the count alone.
    {
        std::istringstream stream(text);
        Nerlin::Bytes bytes;
        bytes = 777;
        stream >> bytes;
        if (stream.fail())
            NERLIN_FUZZ_CHECK(size_t(bytes) == 777, "a failed read keeps the count");
    }

    size_t count = 0;
    const bool accepted = convert(text, count);
    if (isPlainSize(text))
        NERLIN_FUZZ_CHECK(accepted, "digits and a unit are a size");
    if (!accepted)
        return;

    // Accepted: a number directly followed by exactly one unit, nothing else.
    const Suffix* unit = nullptr;
    for (const Suffix& suffix : Suffixes) {
        const size_t length = std::strlen(suffix.text);
        if (text.size() > length && text.compare(text.size() - length, length, suffix.text) == 0) {
            unit = &suffix;
            break;
        }
    }
    NERLIN_FUZZ_CHECK(unit != nullptr, "an accepted value ends in a unit");
    const std::string number = text.substr(0, text.size() - std::strlen(unit->text));
    for (char c : number)
        NERLIN_FUZZ_CHECK((c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-' || c == 'e' ||
                              c == 'E',
                          "an accepted number is plain decimal");
    char* end = nullptr;
    const double value = std::strtod(number.c_str(), &end);
    NERLIN_FUZZ_CHECK(end == number.c_str() + number.size(), "the whole number reads");
    NERLIN_FUZZ_CHECK(value >= 0, "no negative size");
    const long double product = std::ldexp(static_cast<long double>(value), int(unit->shift));
    NERLIN_FUZZ_CHECK(product < 18446744073709551616.0L, "the size fits in 64 bits");
    NERLIN_FUZZ_CHECK(count == static_cast<size_t>(product), "number times unit, truncated");

    // The tolerant stream input agrees with the strict conversion.
    std::istringstream stream(text);
    Nerlin::Bytes bytes;
    NERLIN_FUZZ_CHECK(static_cast<bool>(stream >> bytes) && size_t(bytes) == count,
                      "stream input reads the same count");
}

void checkWriter(const uint8_t* data, size_t size)
{
    if (size < 8)
        return;
    uint64_t raw = 0;
    std::memcpy(&raw, data, 8);
    // Spread the counts over every unit, not only the terabytes.
    const size_t count = static_cast<size_t>(raw >> (raw & 63));
    Nerlin::Bytes bytes;
    bytes = count;
    std::ostringstream out;
    out << bytes;
    const std::string text = out.str();
    size_t readBack = 0;
    NERLIN_FUZZ_CHECK(convert(text, readBack), "the written size is a valid option value");
    unsigned shift = 0;
    for (const Suffix& suffix : Suffixes)
        if ((count >> suffix.shift) > 1 && suffix.shift > shift)
            shift = suffix.shift;
    const size_t quotient = count >> shift;
    NERLIN_FUZZ_CHECK(readBack == (quotient << shift), "written quotient times the unit");
    NERLIN_FUZZ_CHECK(text.find_first_not_of("0123456789") == std::to_string(quotient).size(),
                      "the quotient in decimal digits");
}

void run(const uint8_t* data, size_t size)
{
    checkText(std::string(reinterpret_cast<const char*>(data), size));
    checkWriter(data, size);
}
} // namespace NerlinFuzzBytes

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    NerlinFuzzBytes::run(data, size);
    return 0;
}
