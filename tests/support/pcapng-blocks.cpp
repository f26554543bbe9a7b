#include "pcapng-blocks.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace NerlinTest
{
namespace
{
template <typename T> T read(const std::vector<unsigned char>& bytes, size_t at)
{
    T value;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

/// Where a block's options begin, after its fixed part; 0: it has none
/// (an enhanced packet block without options, as the writer makes them).
size_t optionsOffset(const std::vector<unsigned char>& bytes, const ReadBlock& block)
{
    switch (block.type) {
    case SECTION_HEADER:
        return 24;
    case INTERFACE_DESCRIPTION:
        return 16;
    case INTERFACE_STATISTICS:
        return 20;
    case ENHANCED_PACKET: {
        const uint32_t captured = read<uint32_t>(bytes, block.offset + 20);
        return 28 + (captured + 3) / 4 * 4;
    }
    default:
        ADD_FAILURE() << "unexpected block type " << block.type;
        return 0;
    }
}

} // namespace

/// Every block of `bytes`, checked for its framing: both lengths equal, a
/// multiple of 4, the options well formed and ended, nothing left over.
std::vector<ReadBlock> readBlocks(const std::vector<unsigned char>& bytes)
{
    std::vector<ReadBlock> blocks;
    size_t at = 0;
    while (at < bytes.size()) {
        EXPECT_LE(at + 12, bytes.size()) << "block head cut at " << at;
        if (at + 12 > bytes.size())
            break;
        ReadBlock block{read<uint32_t>(bytes, at), at, read<uint32_t>(bytes, at + 4), {}};
        EXPECT_EQ(block.length % 4, 0u) << "block at " << at;
        EXPECT_LE(at + block.length, bytes.size()) << "block cut at " << at;
        if (block.length < 12 || block.length % 4 != 0 || at + block.length > bytes.size())
            break;
        EXPECT_EQ(read<uint32_t>(bytes, at + block.length - 4), block.length)
            << "closing length of the block at " << at;
        size_t option = at + optionsOffset(bytes, block);
        const size_t end = at + block.length - 4;
        if (block.type == ENHANCED_PACKET) {
            const uint32_t captured = read<uint32_t>(bytes, at + 20);
            for (size_t pad = at + 28 + captured; pad < option; ++pad)
                EXPECT_EQ(bytes[pad], 0) << "padding of the packet at " << at;
        }
        bool ended = option == end;
        while (option + 4 <= end) {
            const uint16_t code = read<uint16_t>(bytes, option);
            const uint16_t size = read<uint16_t>(bytes, option + 2);
            if (code == 0) {
                EXPECT_EQ(size, 0);
                EXPECT_EQ(option + 4, end) << "end of options before the block's end";
                ended = true;
                break;
            }
            EXPECT_LE(option + 4 + size, end);
            block.options.emplace(
                code, std::string(bytes.begin() + static_cast<long>(option + 4),
                                  bytes.begin() + static_cast<long>(option + 4 + size)));
            option += 4 + (size + 3u) / 4 * 4;
        }
        EXPECT_TRUE(ended) << "options of the block at " << at << " not ended";
        blocks.push_back(block);
        at += block.length;
    }
    return blocks;
}

uint64_t optionValue(const ReadBlock& block, uint16_t code)
{
    const auto found = block.options.find(code);
    EXPECT_NE(found, block.options.end()) << "option " << code;
    EXPECT_EQ(found->second.size(), 8u);
    uint64_t value = 0;
    std::memcpy(&value, found->second.data(), sizeof value);
    return value;
}

std::vector<ReadBlock> readBlocksOfFile(const std::string& path)
{
    const std::string bytes = readFile(path);
    return readBlocks(std::vector<unsigned char>(bytes.begin(), bytes.end()));
}
} // namespace NerlinTest
