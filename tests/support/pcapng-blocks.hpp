#ifndef NERLIN_TEST_PCAPNG_BLOCKS_HPP
#define NERLIN_TEST_PCAPNG_BLOCKS_HPP

// The blocks of a pcapng file read back, independently of the writer, each
// checked for its framing as it is read.

#include "test-support.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace NerlinTest
{
constexpr uint32_t SECTION_HEADER = 0x0A0D0D0A;
constexpr uint32_t INTERFACE_DESCRIPTION = 1;
constexpr uint32_t INTERFACE_STATISTICS = 5;
constexpr uint32_t ENHANCED_PACKET = 6;

struct ReadBlock
{
    uint32_t type;
    size_t offset;
    uint32_t length;
    /// The options: code → value bytes.
    std::multimap<uint16_t, std::string> options;
};

/// Every block of `bytes`, checked for its framing (a test failure where
/// it is wrong): both lengths equal, a multiple of 4, the packet padded with
/// zeros, the options well formed and ended, nothing left over.
std::vector<ReadBlock> readBlocks(const std::vector<unsigned char>& bytes);
std::vector<ReadBlock> readBlocksOfFile(const std::string& path);

/// The 64-bit value of option `code` of `block` (a test failure when it has
/// none).
uint64_t optionValue(const ReadBlock& block, uint16_t code);

/// A pcapng file as a reader of its interfaces sees it.
struct PcapngContent
{
    /// The name (if_name) of each interface, by its number.
    std::vector<std::string> interfaces;
    /// Each packet in file order: the number of its interface and its bytes.
    struct Packet
    {
        uint32_t interface;
        std::vector<unsigned char> bytes;
    };
    std::vector<Packet> packets;
    /// Each statistics block in file order, and the number of its interface.
    std::vector<std::pair<uint32_t, ReadBlock>> statistics;
};

/// The blocks of `path` (readBlocks) taken apart; a test failure for a packet
/// or statistics block of an interface not described in front of it.
PcapngContent readPcapngContent(const std::string& path);

/// The interface name of every frame of `path`, as tshark reads them.
std::vector<std::string> tsharkInterfaces(const std::string& path);

/// The packets column of the session table that the program printed in
/// `out`, by the interface name of the session; sessions of no packets are
/// left out.
std::map<std::string, long> tablePackets(const std::string& out);
} // namespace NerlinTest

#endif
