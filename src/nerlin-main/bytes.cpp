#include "bytes.hpp"

#include <nerlin/exception.hpp>

#include <boost/program_options/errors.hpp>
#include <boost/program_options/value_semantic.hpp>

#include <cstdint>
#include <sstream>
#include <string>

namespace Nerlin
{
namespace
{
struct Unit
{
    unsigned shift;
    const char* suffix;
};

// Largest first: the order in which output picks a unit.
const Unit Units[] = {{40, "TB"}, {30, "GB"}, {20, "MB"}, {10, "KB"}, {0, "B"}};

// 2^64 as a double: the first product that no longer fits the count.
constexpr double CountLimit = 18446744073709551616.0;
} // namespace

Bytes::Bytes(const std::string& text) : m_Count(0)
{
    std::istringstream stream(text);
    if (!(stream >> *this))
        NERLIN_THROW("invalid byte size: " << text);
}

std::istream& operator>>(std::istream& stream, Bytes& bytes)
{
    double number = 0;
    std::string unit;
    if (!(stream >> number >> unit))
        return stream;
    for (const Unit& candidate : Units) {
        if (unit != candidate.suffix)
            continue;
        // Scaling by a power of two is exact, so the range check sees the
        // true product; NaN fails it too.
        const double product = number * static_cast<double>(uint64_t(1) << candidate.shift);
        if (number < 0 || !(product < CountLimit))
            break;
        bytes = static_cast<size_t>(product); // truncates towards zero
        return stream;
    }
    stream.setstate(std::ios_base::failbit);
    return stream;
}

std::ostream& operator<<(std::ostream& stream, const Bytes& bytes)
{
    // The quotient in decimal digits, whatever the stream's number format:
    // a count is never rounded or shown with an exponent. One insertion, so
    // that a field width applies to the whole text.
    const size_t count = bytes;
    for (const Unit& unit : Units) {
        const size_t quotient = count >> unit.shift;
        if (quotient > 1 || unit.shift == 0)
            return stream << (std::to_string(quotient) + unit.suffix);
    }
    return stream;
}

void validate(boost::any& value, const std::vector<std::string>& tokens, Bytes*, int)
{
    namespace po = boost::program_options;
    po::validators::check_first_occurrence(value);
    const std::string& text = po::validators::get_single_string(tokens);

    std::istringstream stream(text);
    stream >> std::noskipws;
    Bytes bytes;
    if (!(stream >> bytes) || stream.peek() != std::istringstream::traits_type::eof())
        throw po::invalid_option_value(text);
    value = bytes;
}
} // namespace Nerlin
