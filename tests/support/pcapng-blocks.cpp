/*
 * Walks the bytes of a pcapng file block by block, checks the framing with gtest expectations and
 * turns each block into a ReadBlock on which the other readers build. A ReadBlock holds the offset
 * of its block and a copy of its options, but no packet data, so readPcapngContent goes back to
 * the same bytes for interface numbers and packets. Numbers are read in the byte order of the
 * machine that runs the test. Two more helpers work on text instead: one takes interface names
 * from tshark, the other packet counts from a printed session table.
 */
#include "pcapng-blocks.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

namespace NerlinTest
{
namespace
{
// Copies instead of casting the pointer, as `at` need not be aligned for T. There is no bounds
// check: the caller makes sure that `at + sizeof(T)` lies within `bytes`.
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
        // The packet data begins at 28 and is padded to a multiple of 4: 61 captured bytes take up
        // 64, so the options begin at 28 + 64 = 92.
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
        // A block has at least 12 bytes: type, length and closing length. EXPECT_LE only records
        // the failure, so the same condition is tested again to leave before reading past the end.
        if (at + 12 > bytes.size())
            break;
        ReadBlock block{read<uint32_t>(bytes, at), at, read<uint32_t>(bytes, at + 4), {}};
        EXPECT_EQ(block.length % 4, 0u) << "block at " << at;
        EXPECT_LE(at + block.length, bytes.size()) << "block cut at " << at;
        // A length below 12, zero above all, could keep the walk from moving on, and one too large
        // would lead it out of the bytes. The blocks read so far are still returned.
        if (block.length < 12 || block.length % 4 != 0 || at + block.length > bytes.size())
            break;
        EXPECT_EQ(read<uint32_t>(bytes, at + block.length - 4), block.length)
            << "closing length of the block at " << at;
        size_t option = at + optionsOffset(bytes, block);
        // The options must stop where the closing length begins.
        const size_t end = at + block.length - 4;
        if (block.type == ENHANCED_PACKET) {
            const uint32_t captured = read<uint32_t>(bytes, at + 20);
            // With 61 captured bytes these are the three bytes at 89, 90 and 91 of the block.
            for (size_t pad = at + 28 + captured; pad < option; ++pad)
                EXPECT_EQ(bytes[pad], 0) << "padding of the packet at " << at;
        }
        // A block whose fixed part reaches the closing length has no options and needs no end
        // marker.
        bool ended = option == end;
        while (option + 4 <= end) {
            const uint16_t code = read<uint16_t>(bytes, option);
            const uint16_t size = read<uint16_t>(bytes, option + 2);
            // Code 0 is the end marker: it has no value, and nothing but the closing length may
            // follow it.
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
            // The size leaves out the padding, so a value of 5 bytes moves the walk on by 4 + 8 =
            // 12.
            option += 4 + (size + 3u) / 4 * 4;
        }
        EXPECT_TRUE(ended) << "options of the block at " << at << " not ended";
        blocks.push_back(block);
        at += block.length;
    }
    return blocks;
}

// Takes the value in the machine's byte order. It suits a code that occurs once in the block,
// since find may give any one of several equal codes.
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
PcapngContent readPcapngContent(const std::string& path)
{
    constexpr uint16_t IF_NAME = 2;
    const std::string text = readFile(path);
    // These must be the very bytes given to readBlocks, because `block.offset` is used as an index
    // into them below.
    const std::vector<unsigned char> bytes(text.begin(), text.end());
    PcapngContent content;
    for (const ReadBlock& block : readBlocks(bytes)) {
        if (block.type == INTERFACE_DESCRIPTION) {
            const auto name = block.options.find(IF_NAME);
            // An interface without a name still gets an entry, so that the position in the vector
            // stays equal to the interface number.
            content.interfaces.push_back(name == block.options.end() ? "" : name->second);
            continue;
        }
        if (block.type != ENHANCED_PACKET && block.type != INTERFACE_STATISTICS)
            continue;
        const uint32_t id = read<uint32_t>(bytes, block.offset + 8);
        // Interfaces are added as they are met, so the size here is the number described in front
        // of this block.
        EXPECT_LT(id, content.interfaces.size())
            << "a block of an interface not described in front of it, at " << block.offset;
        if (block.type == INTERFACE_STATISTICS) {
            content.statistics.emplace_back(id, block);
            continue;
        }
        const uint32_t captured = read<uint32_t>(bytes, block.offset + 20);
        const auto at = bytes.begin() + static_cast<long>(block.offset + 28);
        // Ends after the captured length, which leaves the padding out of the packet.
        content.packets.push_back({id, std::vector<unsigned char>(at, at + captured)});
    }
    return content;
}

// tshark prints one line per frame. An empty line is kept as an empty name, so the index in the
// result is the index of the frame.
std::vector<std::string> tsharkInterfaces(const std::string& path)
{
    const RunResult tshark =
        runShell("tshark -r " + shellQuote(path) + " -T fields -e frame.interface_name");
    EXPECT_EQ(tshark.status, 0) << tshark.err;
    std::vector<std::string> names;
    std::istringstream lines(tshark.out);
    for (std::string line; std::getline(lines, line);)
        names.push_back(line);
    return names;
}
std::map<std::string, long> tablePackets(const std::string& out)
{
    std::map<std::string, long> packets;
    std::istringstream lines(out);
    std::string line;
    bool inTable = false;
    while (std::getline(lines, line)) {
        // rfind from position 0 matches at the start of the line only. The rows count from this
        // heading on; everything before it is ignored.
        if (line.rfind("session  source", 0) == 0) {
            inTable = true;
            continue;
        }
        if (!inTable || line.empty())
            continue;
        std::istringstream words(line);
        std::string kind, source, id;
        // Stays 0 when the line has fewer than four words or the fourth is no number, so such
        // lines are dropped together with the sessions of no packets.
        long count = 0;
        words >> kind >> source >> id >> count;
        const std::string word = kind == "erspan2" ? "erspan" : kind;
        const std::string label = kind == "vxlan" || kind == "geneve" ? " vni "
                                  : kind == "hp-erm"                  ? " vlan "
                                                                      : " session ";
        if (count != 0)
            packets[word + " " + source + label + id] = count;
    }
    return packets;
}
} // namespace NerlinTest
