// The pcapng block writer on its own: files of several named interfaces, in
// microseconds and nanoseconds, with packets of every padding and statistics
// blocks, read back by tshark, by libpcap and block by block.

#include "pcapng-blocks.hpp"
#include "test-support.hpp"

#include "pcapng-writer.hpp"

#include <nerlin/exception.hpp>

#include <gtest/gtest.h>

#include <pcap/pcap.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using Nerlin::PcapngInterface;
using Nerlin::PcapngPacketFraming;
using Nerlin::PcapngStatistics;
using Nerlin::PcapngWriter;
using Nerlin::Time;
using Nerlin::TimestampPrecision;
using NerlinTest::TempDir;
using NerlinTest::optionValue;
using NerlinTest::ReadBlock;
using NerlinTest::readBlocks;
namespace Pcapng = Nerlin::Pcapng;

namespace
{
using Bytes = std::vector<unsigned char>;

// Each serves in two roles below: the unit of a record's own fraction and the unit an interface
// keeps its times in. The two may differ for one packet.
constexpr auto MICRO = TimestampPrecision::Microseconds;
constexpr auto NANO = TimestampPrecision::Nanoseconds;

/// One packet of the file: its interface, its time as the record has it
/// (the fraction in `precision`), its lengths. `framed`: built from the
/// framing around the bytes, as a gathering write sends it.
struct PacketCase
{
    // Index into INTERFACES, which is also the number the writer gives, because wholeFile() adds
    // the interfaces in that order.
    uint32_t interface;
    uint32_t seconds;
    uint32_t fraction;
    TimestampPrecision precision;
    // Bytes held in the file; `original` is the length before any cut, so it is never the smaller
    // of the two in the table.
    uint32_t captured;
    uint32_t original;
    bool framed;
};

/// The interfaces of the file; the last is described only after the first
/// packets, as a session is met in the middle of a capture. libpcap reads a
/// pcapng file only when all its interfaces share link type and snapshot
/// length.
const std::vector<PcapngInterface> INTERFACES = {
    {1, 65535, "erspan 192.0.2.1 session 7", MICRO},
    {1, 65535, "vxlan 198.51.100.1 vni 42", NANO},
    {1, 65535, "", MICRO},
    {1, 65535, "hp-erm 10.0.0.1 vlan 5", NANO},
};
// Index of the late interface and, at the same time, the number of interfaces described before the
// first packet.
constexpr size_t LATE_INTERFACE = 3;

// A packet's index here also selects its frame bytes in packetBytes(), so moving an entry changes
// its content as well as its place.
const std::vector<PacketCase> PACKETS = {
    // every length modulo 4: 0, 1, 2 and 3 bytes of padding
    {0, 1700000000, 123456, MICRO, 60, 60, false},
    {1, 1700000000, 123456789, NANO, 61, 61, false},
    {0, 1700000001, 999999, MICRO, 62, 62, true},
    {1, 1700000001, 1, NANO, 63, 63, true},
    // a nanosecond record on a microsecond interface loses the nanoseconds,
    // a microsecond one on a nanosecond interface keeps its value
    {0, 1700000002, 987654321, NANO, 64, 64, false},
    {1, 1700000002, 654321, MICRO, 65, 65, false},
    // cut short of its original length
    {2, 1700000003, 500000, MICRO, 66, 1514, true},
    {3, 1700000004, 42, NANO, 67, 67, false},
    {3, 4000000000u, 999999999, NANO, 14, 14, true},
};
// Packets 0 to 6 use interfaces 0 to 2, packets 7 and 8 use interface 3. An edit of the table must
// keep each packet of the late interface at or after this index, or the writer is asked for an
// interface it does not know yet.
constexpr size_t PACKETS_BEFORE_LATE = 7;

/// The statistics blocks at the end: a counter not given is left out.
struct StatisticsCase
{
    uint32_t interface;
    PcapngStatistics counters;
};

// A negative argument leaves its counter unset, which is different from zero: counters(0, -1, -1)
// would give a received count of 0 and nothing else.
PcapngStatistics counters(long received, long interfaceDropped, long systemDropped)
{
    PcapngStatistics statistics;
    if (received >= 0)
        statistics.setReceived(static_cast<uint64_t>(received));
    if (interfaceDropped >= 0)
        statistics.setInterfaceDropped(static_cast<uint64_t>(interfaceDropped));
    if (systemDropped >= 0)
        statistics.setSystemDropped(static_cast<uint64_t>(systemDropped));
    return statistics;
}

// One entry for each interface, in order: all counters, one of them in two ways, and none. The
// entry without counters still makes a block, which the block counts below include.
const std::vector<StatisticsCase> STATISTICS = {
    {0, counters(1000, 3, 7)},
    {1, counters(-1, -1, 12)},
    {2, counters(5, -1, -1)},
    {3, counters(-1, -1, -1)},
};
// The fraction is in microseconds, so this is a quarter of a second past 1700000010; on a
// nanosecond interface it has to be converted.
const Time STATISTICS_TIME(1700000010, 250000);

// The tests call this again with the same index and length to get the bytes a packet must come
// back with.
Bytes packetBytes(size_t index, uint32_t length)
{
    return NerlinTest::makeFrame(index, length);
}

/// The time tshark and libpcap give in nanoseconds: the fraction in the
/// interface's unit.
uint64_t expectedNanoseconds(const PacketCase& packet)
{
    // The four combinations: 987654321 ns on a microsecond interface is cut to 987654000, 654321
    // µs becomes 654321000 on either kind of interface, and nanoseconds on a nanosecond interface
    // stay as they are.
    uint64_t fraction = packet.fraction;
    if (packet.precision == NANO && INTERFACES[packet.interface].precision == MICRO)
        fraction = fraction / 1000 * 1000;
    else if (packet.precision == MICRO)
        fraction *= 1000;
    return fraction;
}

// Appends one table packet by either of the writer's two routes. The readers' expectations do not
// depend on the route, so both must give equally valid blocks.
void addPacket(PcapngWriter& writer, Bytes& out, size_t index)
{
    const PacketCase& packet = PACKETS[index];
    const Bytes bytes = packetBytes(index, packet.captured);
    const Time time(packet.seconds, packet.fraction);
    if (!packet.framed) {
        writer.addPacket(out, packet.interface, time, packet.precision, bytes.data(),
                         packet.captured, packet.original);
        return;
    }
    PcapngPacketFraming framing;
    writer.packetFraming(framing, packet.interface, time, packet.precision, packet.captured,
                         packet.original);
    // The head has a fixed size and is taken whole. The tail carries the padding, whose length
    // depends on the packet, so only its first tailSize bytes count: a 62-byte packet needs 2
    // bytes of padding, a 63-byte one needs 1.
    out.insert(out.end(), framing.head, framing.head + sizeof framing.head);
    out.insert(out.end(), bytes.begin(), bytes.end());
    out.insert(out.end(), framing.tail, framing.tail + framing.tailSize);
}

/// The whole file: section, the first interfaces, packets, the late
/// interface, the rest of the packets, statistics.
Bytes wholeFile(PcapngWriter& writer)
{
    // The order matters: the section header opens the file, and an interface must be described
    // before a packet or statistics block names it.
    Bytes out;
    writer.startSection(out);
    // The returned number must equal the table index, since the packets and statistics refer to
    // interfaces by that index.
    for (size_t i = 0; i < LATE_INTERFACE; ++i)
        EXPECT_EQ(writer.addInterface(out, INTERFACES[i]), i);
    for (size_t i = 0; i < PACKETS_BEFORE_LATE; ++i)
        addPacket(writer, out, i);
    EXPECT_EQ(writer.addInterface(out, INTERFACES[LATE_INTERFACE]), LATE_INTERFACE);
    for (size_t i = PACKETS_BEFORE_LATE; i < PACKETS.size(); ++i)
        addPacket(writer, out, i);
    for (const StatisticsCase& statistics : STATISTICS)
        writer.addStatistics(out, statistics.interface, STATISTICS_TIME, MICRO,
                             statistics.counters);
    return out;
}

// The string is built from iterators, not from a C string, so zero bytes in the file are kept.
void save(const std::string& path, const Bytes& bytes)
{
    NerlinTest::writeFile(path, std::string(bytes.begin(), bytes.end()));
}

// Gives one line for each packet with tab-separated fields, in the order expectedFields() builds
// them; -n keeps tshark from resolving names. A failed run is reported here but does not stop the
// caller, whose comparison then fails too.
std::string tsharkFields(const std::string& path)
{
    const NerlinTest::RunResult run = NerlinTest::runShell(
        "tshark -n -r " + NerlinTest::shellQuote(path) +
        " -T fields -e frame.interface_id -e frame.interface_name -e frame.time_epoch"
        " -e frame.len -e frame.cap_len");
    EXPECT_EQ(run.status, 0) << run.err;
    return run.out;
}

// `from` skips the packets of an earlier file. Packet 7 gives interface 3, its name,
// 1700000004.000000042, 67 and 67.
std::string expectedFields(size_t from = 0)
{
    std::ostringstream lines;
    for (size_t i = from; i < PACKETS.size(); ++i) {
        const PacketCase& packet = PACKETS[i];
        // Room for nine digits and the terminating zero. The leading zeros are needed, as 42 ns
        // would otherwise read as .42 of a second.
        char fraction[16];
        std::snprintf(fraction, sizeof fraction, "%09llu",
                      static_cast<unsigned long long>(expectedNanoseconds(packet)));
        // tshark calls an interface without a name "unknown".
        const std::string& name = INTERFACES[packet.interface].name;
        lines << packet.interface << '\t' << (name.empty() ? "unknown" : name) << '\t'
              << packet.seconds << '.' << fraction << '\t' << packet.original << '\t'
              << packet.captured << '\n';
    }
    return lines.str();
}

// Copies a value in the machine's byte order from any offset, aligned or not. The range is not
// checked: the caller passes offsets inside a block already found whole.
template <typename T> T read(const Bytes& bytes, size_t at)
{
    T value;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

TEST(PcapngWriter, TsharkReadsEveryPacketOnItsInterfaceAtItsTime)
{
    TempDir dir;
    const std::string path = dir.file("sessions.pcapng");
    PcapngWriter writer("nerlin test");
    save(path, wholeFile(writer));
    EXPECT_EQ(tsharkFields(path), expectedFields());
}

// Reads the file in-process with libpcap, which has a single link type for the whole file, and
// then once more through tcpdump.
TEST(PcapngWriter, LibpcapReadsThePacketsTheirLengthsAndTimes)
{
    TempDir dir;
    const std::string path = dir.file("sessions.pcapng");
    PcapngWriter writer;
    save(path, wholeFile(writer));
    int linkType = -1;
    // With nanosecond precision asked for, libpcap scales the times of every interface to
    // nanoseconds, whatever unit the interface has.
    const NerlinTest::PcapReading reading =
        NerlinTest::readPcapAsFarAsItGoes(path, &linkType, PCAP_TSTAMP_PRECISION_NANO);
    ASSERT_TRUE(reading.opened) << reading.error;
    EXPECT_EQ(reading.error, "");
    EXPECT_EQ(linkType, 1);
    // Fatal, because the loop indexes both lists with the same i.
    ASSERT_EQ(reading.packets.size(), PACKETS.size());
    for (size_t i = 0; i < PACKETS.size(); ++i) {
        SCOPED_TRACE("packet " + std::to_string(i));
        const NerlinTest::Packet& packet = reading.packets[i];
        EXPECT_EQ(packet.seconds, PACKETS[i].seconds);
        // The field holds nanoseconds here, in spite of its name, because of the precision asked
        // for above.
        EXPECT_EQ(packet.microseconds, expectedNanoseconds(PACKETS[i]));
        EXPECT_EQ(packet.originalLength, PACKETS[i].original);
        EXPECT_EQ(packet.bytes, packetBytes(i, PACKETS[i].captured));
    }

    // tcpdump prints a line for each packet. The pipeline's status is that of wc, so a tcpdump
    // that stops early shows in the count.
    const NerlinTest::RunResult tcpdump =
        NerlinTest::runShell("tcpdump -nn -r " + NerlinTest::shellQuote(path) + " | wc -l");
    EXPECT_EQ(tcpdump.status, 0) << tcpdump.err;
    EXPECT_EQ(std::stoul(tcpdump.out), PACKETS.size()) << tcpdump.err;
}

TEST(PcapngWriter, TheBlocksAreWholeAndCarryTheInterfacesAndTheCounters)
{
    PcapngWriter writer("nerlin test");
    const Bytes file = wholeFile(writer);
    const std::vector<ReadBlock> blocks = readBlocks(file);
    // One section header, 4 interfaces, 9 packets and 4 statistics blocks: 18 in all.
    ASSERT_EQ(blocks.size(), 1 + INTERFACES.size() + PACKETS.size() + STATISTICS.size());

    const ReadBlock& section = blocks[0];
    EXPECT_EQ(section.type, Pcapng::SECTION_HEADER);
    // The section's body starts at byte 8 with the byte-order magic, which reads back as this
    // value only if the file is in this machine's order. Version 1.0 follows, then a section
    // length of all ones, which in pcapng means the length is not given.
    EXPECT_EQ(read<uint32_t>(file, 8), 0x1A2B3C4Du);
    EXPECT_EQ(read<uint16_t>(file, 12), 1);
    EXPECT_EQ(read<uint16_t>(file, 14), 0);
    EXPECT_EQ(read<uint64_t>(file, 16), ~uint64_t{0});
    EXPECT_EQ(section.options.find(Pcapng::SHB_USER_APPLICATION)->second, "nerlin test");

    // These point into `blocks`, which must not change while they are in use.
    std::vector<const ReadBlock*> interfaces, statistics;
    for (const ReadBlock& block : blocks) {
        if (block.type == Pcapng::INTERFACE_DESCRIPTION)
            interfaces.push_back(&block);
        if (block.type == Pcapng::INTERFACE_STATISTICS)
            statistics.push_back(&block);
    }
    ASSERT_EQ(interfaces.size(), INTERFACES.size());
    for (size_t i = 0; i < INTERFACES.size(); ++i) {
        SCOPED_TRACE("interface " + std::to_string(i));
        const ReadBlock& block = *interfaces[i];
        // After the block's type and length come the link type, two reserved bytes that must be
        // zero, and the snapshot length.
        EXPECT_EQ(read<uint16_t>(file, block.offset + 8), INTERFACES[i].linkType);
        EXPECT_EQ(read<uint16_t>(file, block.offset + 10), 0);
        EXPECT_EQ(read<uint32_t>(file, block.offset + 12), INTERFACES[i].snapLength);
        const auto name = block.options.find(Pcapng::IF_NAME);
        // An interface without a name has no name option at all, rather than an empty one.
        if (INTERFACES[i].name.empty()) {
            EXPECT_EQ(name, block.options.end());
        } else {
            EXPECT_EQ(name->second, INTERFACES[i].name);
        }
        // The option's single byte 9 means units of 10^-9 seconds. Without the option pcapng
        // readers assume microseconds, so the writer leaves it out for those.
        const auto resolution = block.options.find(Pcapng::IF_TSRESOL);
        if (INTERFACES[i].precision == NANO) {
            EXPECT_EQ(resolution->second, std::string(1, '\x09'));
        } else {
            EXPECT_EQ(resolution, block.options.end());
        }
    }

    ASSERT_EQ(statistics.size(), STATISTICS.size());
    for (size_t i = 0; i < STATISTICS.size(); ++i) {
        SCOPED_TRACE("statistics " + std::to_string(i));
        const ReadBlock& block = *statistics[i];
        const StatisticsCase& expected = STATISTICS[i];
        EXPECT_EQ(read<uint32_t>(file, block.offset + 8), expected.interface);
        // pcapng stores a timestamp as two 32-bit halves, the high one first. Reading it as one
        // 64-bit value would swap the halves on a little-endian machine.
        const uint64_t units = uint64_t{read<uint32_t>(file, block.offset + 12)} << 32 |
                               read<uint32_t>(file, block.offset + 16);
        // The same moment is 1700000010250000 on a microsecond interface and 1700000010250000000
        // on a nanosecond one. The conversion itself is checked against fixed numbers in
        // TimestampsComeInTheInterfacesUnit.
        EXPECT_EQ(units, PcapngWriter::timestamp(STATISTICS_TIME, MICRO,
                                                 INTERFACES[expected.interface].precision));
        // Each option's code with whether it must be there. A counter that was not set must be
        // absent, since a zero would claim that nothing was received or dropped.
        const std::vector<std::pair<uint16_t, bool>> given = {
            {Pcapng::ISB_IFRECV, expected.counters.hasReceived},
            {Pcapng::ISB_IFDROP, expected.counters.hasInterfaceDropped},
            {Pcapng::ISB_OSDROP, expected.counters.hasSystemDropped},
        };
        for (const auto& option : given)
            EXPECT_EQ(block.options.count(option.first), option.second ? 1u : 0u)
                << "option " << option.first;
        // The value is looked up only for a counter that was given; for the others the loop above
        // has checked that the option is missing.
        if (expected.counters.hasReceived) {
            EXPECT_EQ(optionValue(block, Pcapng::ISB_IFRECV), expected.counters.received);
        }
        if (expected.counters.hasInterfaceDropped) {
            EXPECT_EQ(optionValue(block, Pcapng::ISB_IFDROP), expected.counters.interfaceDropped);
        }
        if (expected.counters.hasSystemDropped) {
            EXPECT_EQ(optionValue(block, Pcapng::ISB_OSDROP), expected.counters.systemDropped);
        }
    }
}

// Matches the wording of capinfos's report, so a change of that wording fails the test even when
// the file is right.
TEST(PcapngWriter, CapinfosCountsTheInterfacesAndTheirStatistics)
{
    TempDir dir;
    const std::string path = dir.file("sessions.pcapng");
    PcapngWriter writer;
    save(path, wholeFile(writer));
    const NerlinTest::RunResult run =
        NerlinTest::runShell("capinfos " + NerlinTest::shellQuote(path));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("Number of interfaces in file: " + std::to_string(INTERFACES.size())),
              std::string::npos)
        << run.out;
    for (const PcapngInterface& interface : INTERFACES) {
        if (!interface.name.empty()) {
            EXPECT_NE(run.out.find("Name = " + interface.name), std::string::npos) << run.out;
        }
    }
    // One statistics block read for each interface.
    size_t entries = 0;
    // The newline in the pattern keeps counts such as 10 from matching; starting again at `at + 1`
    // moves past the match just counted.
    for (size_t at = run.out.find("Number of stat entries = 1\n"); at != std::string::npos;
         at = run.out.find("Number of stat entries = 1\n", at + 1))
        ++entries;
    EXPECT_EQ(entries, STATISTICS.size()) << run.out;
}

// Checks that the writer keeps its interfaces from one section to the next, and that the second
// file can be read without the first.
TEST(PcapngWriter, TheNextFileDescribesTheSameInterfacesAndStandsOnItsOwn)
{
    TempDir dir;
    PcapngWriter writer;
    // The bytes of the first file are dropped; the call is made for the interfaces the writer
    // knows afterwards.
    wholeFile(writer);
    // The next file of a rotation: a section of its own with every
    // interface under its number, then the later packets.
    Bytes next;
    writer.startSection(next);
    for (size_t i = PACKETS_BEFORE_LATE; i < PACKETS.size(); ++i)
        addPacket(writer, next, i);
    const std::string path = dir.file("next.pcapng");
    save(path, next);
    // Both remaining packets are on interface 3. They keep that number only if the three
    // interfaces before it are described again, though no packet here uses them.
    EXPECT_EQ(tsharkFields(path), expectedFields(PACKETS_BEFORE_LATE));
    size_t described = 0;
    for (const ReadBlock& block : readBlocks(next))
        described += block.type == Pcapng::INTERFACE_DESCRIPTION;
    EXPECT_EQ(described, INTERFACES.size());
}

// Only tshark reads this file, because libpcap refuses interfaces of different link types in one
// file.
TEST(PcapngWriter, APacketOfAnotherLinkTypeKeepsItOnItsOwnInterface)
{
    TempDir dir;
    PcapngWriter writer;
    Bytes out;
    writer.startSection(out);
    writer.addInterface(out, {1, 65535, "erspan 192.0.2.1 session 7", MICRO});
    writer.addInterface(out, {101, 65535, "", MICRO}); // raw IP
    // The EtherType is not IP, so tshark has no destination address to show for this packet.
    const Bytes ethernet = NerlinTest::makeFrame(0, 60, 0x88B5);
    const Bytes ip = {0x45, 0, 0, 20, 0, 0, 0, 0, 64, 17, 0, 0, 192, 0, 2, 1, 192, 0, 2, 2};
    writer.addPacket(out, 0, Time(1, 0), MICRO, ethernet.data(), 60, 60);
    writer.addPacket(out, 1, Time(2, 0), MICRO, ip.data(), 20, 20);
    const std::string path = dir.file("mixed.pcapng");
    save(path, out);
    const NerlinTest::RunResult run = NerlinTest::runShell(
        "tshark -n -r " + NerlinTest::shellQuote(path) + " -T fields -e frame.interface_id"
        " -e ip.dst");
    EXPECT_EQ(run.status, 0) << run.err;
    // The empty field in the first line and the address in the second show that each packet was
    // decoded by its own interface's link type.
    EXPECT_EQ(run.out, "0\t\n1\t192.0.2.2\n");
}

TEST(PcapngWriter, TimestampsComeInTheInterfacesUnit)
{
    struct Case
    {
        Time time;
        // The unit of the fraction in `time`; `unit` is that of the result, as an interface would
        // have it.
        TimestampPrecision precision;
        TimestampPrecision unit;
        uint64_t units;
    };
    // Going to microseconds cuts and does not round: 2999 ns counts as 2 µs. The last case has the
    // largest 32-bit second, whose product with 1000000000 fits only in 64 bits.
    const std::vector<Case> cases = {
        {Time(1, 2), MICRO, MICRO, 1000002},
        {Time(1, 2), MICRO, NANO, 1000002000},
        {Time(1, 2999), NANO, MICRO, 1000002},
        {Time(1, 2999), NANO, NANO, 1000002999},
        {Time(0xFFFFFFFFu, 999999999), NANO, NANO, 0xFFFFFFFFull * 1000000000 + 999999999},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PcapngWriter::timestamp(c.time, c.precision, c.unit), c.units)
            << c.time.getSeconds() << "." << c.time.getFraction();
}

// A caller can catch the error and go on with the same writer and buffer, as the final
// addInterface() does after all the failures.
TEST(PcapngWriter, ABlockThatCannotBeWrittenLeavesTheBufferAsItWas)
{
    PcapngWriter writer;
    Bytes out;
    writer.startSection(out);
    // The only interface, number 0, so that 1 and 7 below are unknown.
    writer.addInterface(out, {1, 65535, "erspan 192.0.2.1 session 7", MICRO});
    const Bytes before = out;
    const Bytes frame = NerlinTest::makeFrame(0, 61);
    PcapngPacketFraming framing;
    struct Case
    {
        const char* what;
        // Run in the loop below, not when the table is built; the lambdas work on the shared
        // writer, buffer and framing by reference.
        std::function<void()> write;
        const char* message;
    };
    // An option's length has 16 bits, so 65536 is the first name length that does not fit. A
    // block's length has 32 bits: 4294967280 bytes and the 32 bytes of a packet block around them
    // exceed it. packetFraming() takes lengths and no data, so no such packet has to exist.
    const std::vector<Case> cases = {
        {"name too long",
         [&] { writer.addInterface(out, {1, 65535, std::string(65536, 'n'), MICRO}); },
         "interface name of 65536 bytes is too long for a pcapng option"},
        {"packet of an unknown interface",
         [&] { writer.addPacket(out, 1, Time(1, 0), MICRO, frame.data(), 61, 61); },
         "pcapng interface 1 has not been described"},
        {"framing of an unknown interface",
         [&] { writer.packetFraming(framing, 7, Time(1, 0), MICRO, 61, 61); },
         "pcapng interface 7 has not been described"},
        {"packet too long for a block",
         [&] { writer.packetFraming(framing, 0, Time(1, 0), MICRO, 0xFFFFFFF0u, 0xFFFFFFF0u); },
         "packet of 4294967280 bytes is too long for a pcapng block"},
        {"statistics of an unknown interface",
         [&] { writer.addStatistics(out, 1, Time(1, 0), MICRO, counters(1, 2, 3)); },
         "pcapng interface 1 has not been described"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            c.write();
            // Reached only when nothing was thrown. It is not fatal, so the buffer is still
            // compared and the other cases still run.
            ADD_FAILURE() << "no error";
        } catch (const Nerlin::Exception& error) {
            const std::string text = error.what();
            // The message must name the writer's source file as the place of the error, besides
            // saying what was wrong.
            EXPECT_NE(text.find("pcapng-writer.cpp:"), std::string::npos) << text;
            EXPECT_NE(text.find(c.message), std::string::npos) << text;
        }
        EXPECT_EQ(out, before);
        // A refused interface must not use up a number, or later packets would refer to a
        // description that is not in the file.
        EXPECT_EQ(writer.interfaceCount(), 1u);
    }
    // The longest name an option holds is written.
    writer.addInterface(out, {1, 65535, std::string(65535, 'n'), MICRO});
    const std::vector<ReadBlock> blocks = readBlocks(out);
    // The section header, the first interface and the long-named one; none of the failed calls
    // left a block behind.
    ASSERT_EQ(blocks.size(), 3u);
    // The name needs one byte of padding to reach a multiple of four, and that byte must not count
    // as part of it.
    EXPECT_EQ(blocks[2].options.find(Pcapng::IF_NAME)->second.size(), 65535u);
}
} // namespace
