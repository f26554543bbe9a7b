#ifndef NERLIN_BYTES_HPP
#define NERLIN_BYTES_HPP

#include <boost/any.hpp>

#include <cstddef>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace Nerlin
{
/// An amount of memory written with a binary unit suffix: "100MB", "1.5GB",
/// "64KB", "4096B" (TB, GB, MB, KB and B; case-sensitive).
class Bytes
{
public:
    Bytes() : m_Count(0) {}
    /// Reads `text` like the stream input below (a blank before the unit is
    /// tolerated); throws Exception when it does not read.
    explicit Bytes(const std::string& text);

    Bytes& operator=(size_t count)
    {
        m_Count = count;
        return *this;
    }
    operator size_t() const { return m_Count; }

private:
    size_t m_Count;
};

/// Reads a number and a unit; sets the fail state and leaves the value alone
/// when the unit is unknown or missing, the number is negative, or the
/// product does not fit in 64 bits.
std::istream& operator>>(std::istream& stream, Bytes& bytes);
/// Writes the count in the largest unit whose whole quotient exceeds 1,
/// remainder dropped: 1 GB is "1024MB", 3000 bytes "2KB", 2047 bytes "2047B".
/// The quotient is written in plain decimal digits, whatever the stream's
/// number format.
std::ostream& operator<<(std::ostream& stream, const Bytes& bytes);

/// Command-line conversion for boost::program_options: the number directly
/// followed by the unit, nothing before or after, or invalid_option_value.
void validate(boost::any& value, const std::vector<std::string>& tokens, Bytes*, int);
} // namespace Nerlin

#endif
