#ifndef NERLIN_TEST_PCAPNG_BLOCKS_HPP
#define NERLIN_TEST_PCAPNG_BLOCKS_HPP

// The blocks of a pcapng file read back, independently of the writer, each
// checked for its framing as it is read.

#include "test-support.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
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
} // namespace NerlinTest

#endif
