// HP ERM priority table, checksums, address classes and the text forms of
// addresses.

#include <nerlin/packet-headers.hpp>

#include <boost/regex.hpp>

#include <algorithm>
#include <cstring>
#include <iomanip>
#include <istream>
#include <iterator>
#include <ostream>
#include <string>

namespace Nerlin
{
// Priority codes 0 and 1 carry 802.1p priorities 1 and 2 (the two below
// best effort), code 2 carries best effort 0; the rest map to themselves.
const uint8_t HPERMHeader::m_PriorityLUT[8] = {1, 2, 0, 3, 4, 5, 6, 7};

bool IsMulticast(const ip4_t& address)
{
    return address[0] >= 224 && address[0] <= 239;
}

// Only the two uniform addresses count, all zeros and all ones. A subnet's own broadcast address
// gives false, since no prefix length is at hand here.
bool IsBroadcast(const ip4_t& address)
{
    const auto all = [&address](unsigned char value) {
        return std::all_of(address.begin(), address.end(),
                           [value](unsigned char byte) { return byte == value; });
    };
    return all(0) || all(255);
}

bool IsMulticast(const ip6_t& address)
{
    return (uint16_t(address[0]) & 0xFF00) == 0xFF00;
}

// IPv6 has no broadcast, so only the unspecified address :: matches, the counterpart of the
// all-zero IPv4 case. All ones starts with FF and is multicast instead.
bool IsBroadcast(const ip6_t& address)
{
    return std::all_of(address.begin(), address.end(), [](const NetworkByteOrder<uint16_t>& group) {
        return uint16_t(group) == 0;
    });
}

uint16_t InternetChecksum(const unsigned char* data, size_t size)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < size; i += 2)
        sum += uint32_t(data[i]) << 8 | data[i + 1];
    if (size % 2 != 0)
        sum += uint32_t(data[size - 1]) << 8;
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

uint16_t IPv4HeaderChecksum(const IPv4Header& header)
{
    // A copy with the checksum field zero; the largest header is 15 words.
    unsigned char bytes[15 * 4];
    const size_t length = std::max<size_t>(size_t(header.getIHL()) * 4, sizeof(IPv4Header));
    std::memcpy(bytes, &header, length);
    IPv4Header* copy = reinterpret_cast<IPv4Header*>(bytes);
    copy->setChecksum(0);
    return InternetChecksum(bytes, length);
}

namespace
{
/// Everything the stream still holds, without touching its state flags.
std::string readRemaining(std::istream& in)
{
    // Iterators on the stream buffer bypass the stream, so reaching the end sets neither eofbit
    // nor failbit and the callers need no clear() after a match.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

const boost::regex& macPattern()
{
    static const boost::regex pattern("([0-9a-fA-F][0-9a-fA-F]):([0-9a-fA-F][0-9a-fA-F]):"
                                      "([0-9a-fA-F][0-9a-fA-F]):([0-9a-fA-F][0-9a-fA-F]):"
                                      "([0-9a-fA-F][0-9a-fA-F]):([0-9a-fA-F][0-9a-fA-F])");
    return pattern;
}

const boost::regex& ip4Pattern()
{
    // Any number of digits passes here; the IPv4 reader enforces the limit of 255 itself.
    static const boost::regex pattern("([0-9]+)\\.([0-9]+)\\.([0-9]+)\\.([0-9]+)");
    return pattern;
}
} // namespace
} // namespace Nerlin

namespace std
{
std::ostream& operator<<(std::ostream& out, const Nerlin::mac_t& address)
{
    out << std::uppercase << std::hex << std::setfill('0');
    for (size_t i = 0; i < address.size(); ++i) {
        if (i != 0)
            out << ':';
        // The width lasts for one insertion, so it is set again for each byte. The cast makes the
        // byte print as a number instead of a character.
        out << std::setw(2) << static_cast<unsigned int>(address[i]);
    }
    return out;
}

std::ostream& operator<<(std::ostream& out, const Nerlin::ip4_t& address)
{
    // Writing a MAC or IPv6 address leaves the stream in hex, where 192 would come out as C0.
    out << std::dec;
    for (size_t i = 0; i < address.size(); ++i) {
        if (i != 0)
            out << '.';
        out << static_cast<unsigned int>(address[i]);
    }
    return out;
}

std::ostream& operator<<(std::ostream& out, const Nerlin::ip6_t& address)
{
    out << std::uppercase << std::hex;
    // Colons written since the last non-zero group: a run of zero groups
    // collapses to "::" (a single colon at either end of the address).
    unsigned colons = 0;
    const auto group = [&address](size_t i) {
        return static_cast<unsigned int>(uint16_t(address[i]));
    };

    if (group(0) != 0)
        out << group(0);
    out << ':';
    ++colons;

    if (group(1) != 0) {
        out << group(1);
        colons = 0;
    }
    out << ':';
    ++colons;

    for (size_t i = 2; i <= 6; ++i) {
        if (group(i) != 0) {
            out << group(i);
            colons = 0;
        }
        // After two colons in a row, further zero groups write nothing. For 2001:db8::1 groups 0
        // and 1 each write their digits and a colon, group 2 adds the second colon, groups 3 to 6
        // are silent and group 7 ends it as 2001:DB8::1.
        if (colons <= 1) {
            out << ':';
            ++colons;
        }
    }

    if (group(7) != 0)
        out << group(7);
    return out;
}

std::istream& operator>>(std::istream& in, Nerlin::mac_t& address)
{
    const std::istream::sentry sentry(in, true);
    if (!sentry)
        return in;
    // The match refers into this string, so it must stay a named local that outlives it. The whole
    // rest of the stream has to match: a trailing newline fails the read.
    const std::string text = Nerlin::readRemaining(in);
    boost::smatch match;
    if (!boost::regex_match(text, match, Nerlin::macPattern())) {
        in.setstate(std::ios::failbit);
        return in;
    }
    for (size_t i = 0; i < address.size(); ++i) {
        const std::string digits = match[int(i) + 1].str();
        address[i] = static_cast<unsigned char>(16 * Nerlin::hexValue(digits[0]) +
                                                Nerlin::hexValue(digits[1]));
    }
    return in;
}

std::istream& operator>>(std::istream& in, Nerlin::ip4_t& address)
{
    const std::istream::sentry sentry(in, true);
    if (!sentry)
        return in;
    const std::string text = Nerlin::readRemaining(in);
    boost::smatch match;
    if (!boost::regex_match(text, match, Nerlin::ip4Pattern())) {
        in.setstate(std::ios::failbit);
        return in;
    }
    for (size_t i = 0; i < address.size(); ++i) {
        // Leading zeros are decimal digits like any other (010 is 10).
        unsigned int value = 0;
        for (char c : match[int(i) + 1].str()) {
            value = 10 * value + static_cast<unsigned int>(c - '0');
            // Testing after each digit keeps value from overflowing on long input: it is at most
            // 255 before the next step. Octets stored earlier stay changed when a later one fails.
            if (value > 255) {
                in.setstate(std::ios::failbit);
                return in;
            }
        }
        address[i] = static_cast<unsigned char>(value);
    }
    return in;
}

// Parses one character at a time up to the end of the stream: a colon stores the group before it,
// and the end stores the last one. A failure can leave address partly overwritten.
std::istream& operator>>(std::istream& in, Nerlin::ip6_t& address)
{
    const std::istream::sentry sentry(in, true);
    if (!sentry)
        return in;

    constexpr size_t none = static_cast<size_t>(-1);
    size_t next = 0;             // index of the next group to store
    uint32_t accumulator = 0;    // value of the group being read
    bool afterColon = false;     // the previous character was ':'
    size_t doubleColon = none;   // group index where "::" stands

    for (;;) {
        const std::istream::int_type got = in.get();
        if (got == std::istream::traits_type::eof())
            break;
        const char c = std::istream::traits_type::to_char_type(got);
        const int digit = Nerlin::hexValue(c);
        if (digit >= 0) {
            accumulator = 16 * accumulator + static_cast<uint32_t>(digit);
            if (accumulator > 0xFFFF) {
                in.setstate(std::ios::failbit);
                return in;
            }
            afterColon = false;
        } else if (c == ':') {
            if (next > 7) {
                in.setstate(std::ios::failbit);
                return in;
            }
            if (afterColon) {
                if (doubleColon != none) {
                    in.setstate(std::ios::failbit);
                    return in;
                }
                // The first colon already stored a group, even at the start, where it stores 0; so
                // ::1 gives doubleColon = 1. Only the position is noted here.
                doubleColon = next;
            } else {
                address[next++] = static_cast<uint16_t>(accumulator);
                accumulator = 0;
            }
            afterColon = true;
        } else {
            in.setstate(std::ios::failbit);
            return in;
        }
    }

    // Without "::" the last group must be the eighth; it may never be a ninth.
    if ((doubleColon == none && next != 7) || next == 8) {
        in.setstate(std::ios::failbit);
        return in;
    }
    address[next++] = static_cast<uint16_t>(accumulator);

    if (doubleColon != none && next < address.size()) {
        // Groups after "::" move to the end; the gap is filled with zeros.
        const size_t tail = next - doubleColon;
        // For 1::2:3 next is 3, doubleColon 1 and tail 2: groups 1 and 2 move to 6 and 7, then 1
        // to 5 become zero. The ranges can overlap, hence the backward copy.
        std::copy_backward(address.begin() + long(doubleColon), address.begin() + long(next),
                           address.end());
        std::fill(address.begin() + long(doubleColon), address.end() - long(tail),
                  Nerlin::NetworkByteOrder<uint16_t>(0));
    }
    // Reading up to the end with get() set eofbit and failbit; without this a successful parse
    // would look failed.
    in.clear();
    return in;
}
} // namespace std
