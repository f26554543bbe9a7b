// libFuzzer target: the MAC, IPv4 and IPv6 text readers over arbitrary text,
// each compared with a plain reading of the same grammar, and the writers'
// text read back where the round trip holds (always for MAC and IPv4; for
// IPv6 when the address has at most one run of zero groups, since every run
// is written as "::").
// Input: the whole input is the text for the readers; its first 16, 6 and 4
// bytes are also taken as an IPv6, MAC and IPv4 address for the writers.

#include "fuzz-check.hpp"

#include <nerlin/packet-headers.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace NerlinFuzzAddresses
{
using Nerlin::ip4_t;
using Nerlin::ip6_t;
using Nerlin::mac_t;

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts(1);
    for (char c : text) {
        if (c == separator)
            parts.emplace_back();
        else
            parts.back() += c;
    }
    return parts;
}

template <typename Address> bool read(const std::string& text, Address& address)
{
    std::istringstream stream(text);
    stream >> address;
    return !stream.fail();
}

template <typename Address> std::string write(const Address& address)
{
    std::ostringstream stream;
    stream << address;
    return stream.str();
}

uint16_t group(const ip6_t& address, size_t i)
{
    return static_cast<uint16_t>(address[i]);
}

/// Six groups of exactly two hexadecimal digits separated by single colons.
bool expectedMAC(const std::string& text, mac_t& address)
{
    if (text.size() != 17)
        return false;
    for (size_t i = 0; i < 6; ++i) {
        const int high = hexDigit(text[3 * i]);
        const int low = hexDigit(text[3 * i + 1]);
        if (high < 0 || low < 0 || (i < 5 && text[3 * i + 2] != ':'))
            return false;
        address[i] = static_cast<unsigned char>(16 * high + low);
    }
    return true;
}

/// Four non-empty runs of decimal digits separated by dots, each at most 255
/// (leading zeros allowed).
bool expectedIPv4(const std::string& text, ip4_t& address)
{
    const std::vector<std::string> parts = split(text, '.');
    if (parts.size() != 4)
        return false;
    for (size_t i = 0; i < 4; ++i) {
        if (parts[i].empty())
            return false;
        unsigned value = 0;
        for (char c : parts[i]) {
            if (c < '0' || c > '9')
                return false;
            value = 10 * value + unsigned(c - '0');
            if (value > 255)
                return false;
        }
        address[i] = static_cast<unsigned char>(value);
    }
    return true;
}

/// Groups of hexadecimal digits (an empty one reads as 0) separated by
/// colons: eight of them, or at most eight around a single "::" that stands
/// for the missing zero groups.
bool expectedIPv6(const std::string& text, uint16_t (&groups)[8])
{
    size_t doubleColon = std::string::npos;
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] == ':' && text[i + 1] == ':') {
            if (doubleColon != std::string::npos)
                return false;
            doubleColon = i;
        }
    }
    const auto parse = [](const std::string& part, std::vector<uint16_t>& out) {
        for (const std::string& token : split(part, ':')) {
            uint32_t value = 0;
            for (char c : token) {
                const int digit = hexDigit(c);
                if (digit < 0)
                    return false;
                value = 16 * value + uint32_t(digit);
                if (value > 0xFFFF)
                    return false;
            }
            out.push_back(static_cast<uint16_t>(value));
        }
        return true;
    };
    std::vector<uint16_t> left;
    std::vector<uint16_t> right;
    if (doubleColon == std::string::npos) {
        if (!parse(text, left) || left.size() != 8)
            return false;
    } else {
        if (!parse(text.substr(0, doubleColon), left) ||
            !parse(text.substr(doubleColon + 2), right) || left.size() + right.size() > 8)
            return false;
    }
    for (size_t i = 0; i < 8; ++i)
        groups[i] = 0;
    for (size_t i = 0; i < left.size(); ++i)
        groups[i] = left[i];
    for (size_t i = 0; i < right.size(); ++i)
        groups[8 - right.size() + i] = right[i];
    return true;
}

/// Runs of consecutive zero groups.
size_t zeroRuns(const ip6_t& address)
{
    size_t runs = 0;
    for (size_t i = 0; i < 8; ++i)
        if (group(address, i) == 0 && (i == 0 || group(address, i - 1) != 0))
            ++runs;
    return runs;
}

void checkReaders(const std::string& text)
{
    mac_t mac{};
    mac_t expectedMac{};
    const bool macRead = read(text, mac);
    NERLIN_FUZZ_CHECK(macRead == expectedMAC(text, expectedMac), "MAC text accepted");
    if (macRead) {
        NERLIN_FUZZ_CHECK(mac == expectedMac, "MAC bytes read");
        std::string upper = text;
        for (char& c : upper)
            if (c >= 'a' && c <= 'f')
                c = static_cast<char>(c - 'a' + 'A');
        NERLIN_FUZZ_CHECK(write(mac) == upper, "MAC written as read, in capitals");
    }

    ip4_t ip4{};
    ip4_t expectedIp4{};
    const bool ip4Read = read(text, ip4);
    NERLIN_FUZZ_CHECK(ip4Read == expectedIPv4(text, expectedIp4), "IPv4 text accepted");
    if (ip4Read)
        NERLIN_FUZZ_CHECK(ip4 == expectedIp4, "IPv4 bytes read");

    ip6_t ip6{};
    uint16_t expectedGroups[8];
    const bool ip6Read = read(text, ip6);
    NERLIN_FUZZ_CHECK(ip6Read == expectedIPv6(text, expectedGroups), "IPv6 text accepted");
    if (ip6Read) {
        for (size_t i = 0; i < 8; ++i)
            NERLIN_FUZZ_CHECK(group(ip6, i) == expectedGroups[i], "IPv6 groups read");
        ip6_t again{};
        if (read(write(ip6), again))
            NERLIN_FUZZ_CHECK(again == ip6, "IPv6 read, written and read again");
        else
            NERLIN_FUZZ_CHECK(zeroRuns(ip6) > 1, "one run of zero groups always reads back");
    }
}

void checkWriters(const uint8_t* data, size_t size)
{
    if (size >= 6) {
        mac_t mac;
        std::memcpy(mac.data(), data, 6);
        mac_t again{};
        NERLIN_FUZZ_CHECK(read(write(mac), again) && again == mac, "MAC round trip");
    }
    if (size >= 4) {
        ip4_t ip4;
        std::memcpy(ip4.data(), data, 4);
        ip4_t again{};
        NERLIN_FUZZ_CHECK(read(write(ip4), again) && again == ip4, "IPv4 round trip");
        const bool multicast = data[0] >= 224 && data[0] <= 239;
        const bool broadcast = (data[0] | data[1] | data[2] | data[3]) == 0 ||
                               (data[0] & data[1] & data[2] & data[3]) == 255;
        NERLIN_FUZZ_CHECK(Nerlin::IsMulticast(ip4) == multicast, "IPv4 multicast class");
        NERLIN_FUZZ_CHECK(Nerlin::IsBroadcast(ip4) == broadcast, "IPv4 broadcast class");
    }
    if (size >= 16) {
        ip6_t ip6;
        std::memcpy(static_cast<void*>(ip6.data()), data, 16);
        const std::string text = write(ip6);
        ip6_t again{};
        const bool readBack = read(text, again);
        // Two inner zero runs are written as two "::", which the reader
        // refuses; a zero group at either end is written as a single colon.
        size_t doubleColons = 0;
        for (size_t at = text.find("::"); at != std::string::npos; at = text.find("::", at + 1))
            ++doubleColons;
        NERLIN_FUZZ_CHECK(readBack == (doubleColons <= 1), "IPv6 text read back unless two \"::\"");
        if (readBack)
            NERLIN_FUZZ_CHECK(again == ip6, "IPv6 round trip");
        if (zeroRuns(ip6) <= 1)
            NERLIN_FUZZ_CHECK(readBack, "one run of zero groups always reads back");
        bool zero = true;
        for (size_t i = 0; i < 16; ++i)
            zero = zero && data[i] == 0;
        NERLIN_FUZZ_CHECK(Nerlin::IsMulticast(ip6) == (data[0] == 0xFF), "IPv6 multicast class");
        NERLIN_FUZZ_CHECK(Nerlin::IsBroadcast(ip6) == zero, "IPv6 broadcast class");
    }
}

void run(const uint8_t* data, size_t size)
{
    checkReaders(std::string(reinterpret_cast<const char*>(data), size));
    checkWriters(data, size);
}
} // namespace NerlinFuzzAddresses

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    NerlinFuzzAddresses::run(data, size);
    return 0;
}
