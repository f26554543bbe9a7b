// -F pcapng through the program: every frame on the interface of its mirror
// session as tshark and libpcap read it, the same frames in the same order as
// the classic file of the same run, the statistics blocks with the capture's
// and the sessions' counts, every rotated file complete on its own, and the
// choice of the format.

#include "cli-process.hpp"
#include "encap-frames.hpp"
#include "live-traffic.hpp"
#include "pcapng-blocks.hpp"
#include "session-traffic.hpp"
#include "test-support.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace NerlinTest;

namespace
{
using Names = std::vector<std::string>;

constexpr uint16_t IF_NAME = 2;
constexpr uint16_t IF_TSRESOL = 9;
constexpr uint16_t ISB_IFRECV = 4;
constexpr uint16_t ISB_IFDROP = 5;
constexpr uint16_t ISB_OSDROP = 7;

/// A capture of two ERSPAN sessions (one of type II on a damaged path, one
/// of type III from an IPv6 sender), a VXLAN session and plain frames,
/// interleaved; `names` gets the interface each frame belongs on, with
/// `plain` for the frames that do not decapsulate.
std::vector<Packet> sessionCapture(const std::string& plain, Names& names)
{
    std::vector<SessionTraffic> traffics(2);
    traffics[0].sequence = damagedSequence(1);
    traffics[1].ipv6 = true;
    traffics[1].erspan3 = true;
    traffics[1].session = 900;
    traffics[1].sequence = {5, 6, 7, 8};
    const Names sessionNames = {"erspan 192.0.2.1 session 7", "erspan3 2001:db8::1 session 900"};

    std::vector<FrameBytes> frames;
    std::vector<size_t> next(traffics.size(), 0);
    const FrameBytes inner = makeFrame(3, 90, 0x88B5);
    VXLANLayout vxlan;
    vxlan.outer.srcIPv4 = {{198, 51, 100, 7}};
    vxlan.vni = 42;
    for (size_t round = 0; next[0] < traffics[0].sequence.size(); ++round) {
        for (size_t t = 0; t < traffics.size(); ++t) {
            if (next[t] < traffics[t].sequence.size()) {
                frames.push_back(buildSessionFrame(traffics[t], traffics[t].sequence[next[t]],
                                                   frames.size()));
                names.push_back(sessionNames[t]);
                ++next[t];
            }
        }
        if (round % 10 == 3) {
            frames.push_back(buildVXLAN(vxlan, inner));
            names.push_back("vxlan 198.51.100.7 vni 42");
            frames.push_back(makeFrame(round, 70 + round % 4, 0x88B5));
            names.push_back(plain);
        }
    }
    std::vector<Packet> packets;
    for (size_t i = 0; i < frames.size(); ++i) {
        Packet packet;
        packet.seconds = 1700000000 + static_cast<uint32_t>(i / 50);
        packet.microseconds = static_cast<uint32_t>(i * 7 % 1000000);
        packet.bytes = frames[i];
        packets.push_back(packet);
    }
    return packets;
}

void expectSamePackets(const std::vector<Packet>& got, const std::vector<Packet>& expected)
{
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].bytes, expected[i].bytes) << "frame " << i;
        EXPECT_EQ(got[i].seconds, expected[i].seconds) << "frame " << i;
        EXPECT_EQ(got[i].microseconds, expected[i].microseconds) << "frame " << i;
        EXPECT_EQ(got[i].originalLength, expected[i].originalLength) << "frame " << i;
    }
}

std::vector<const ReadBlock*> blocksOf(const std::vector<ReadBlock>& blocks, uint32_t type)
{
    std::vector<const ReadBlock*> found;
    for (const ReadBlock& block : blocks)
        if (block.type == type)
            found.push_back(&block);
    return found;
}

std::string interfaceName(const ReadBlock& description)
{
    const auto name = description.options.find(IF_NAME);
    return name == description.options.end() ? std::string() : name->second;
}

uint32_t statisticsInterface(const std::vector<unsigned char>& bytes, const ReadBlock& block)
{
    uint32_t id;
    std::memcpy(&id, bytes.data() + block.offset + 8, sizeof id);
    return id;
}

std::vector<unsigned char> fileBytes(const std::string& path)
{
    const std::string text = readFile(path);
    return std::vector<unsigned char>(text.begin(), text.end());
}
} // namespace

// In every mode the frames are those of the classic file of the same run, in
// its order, each on its session's interface; the counts per interface are
// the session table's. The inner filter drops the VXLAN frames (no tag 100
// in them) between the others: the frames behind them stay on their own
// sessions.
TEST(CliPcapng, EveryFrameIsOnItsSessionsInterfaceAsTheTableCountsIt)
{
    TempDir dir;
    const std::string capture = dir.file("sessions.pcap");
    Names expected;
    writePcap(capture, sessionCapture(capture, expected));

    const std::vector<std::vector<std::string>> modes = {
        {},
        {"--worker-threads", "1"},
        {"--capture-mode", "async"},
        {"-B", "1", "--worker-threads", "8"},
        {"--inner-filter", "vlan 100 or not vlan"},
        {"--inner-filter", "vlan 100"},
        {"--inner-filter", "vlan 100", "-D"},
        {"--inner-filter", "vlan 100", "-o", "/dev/null"},
    };
    for (const std::vector<std::string>& mode : modes) {
        std::string trace;
        for (const std::string& word : mode)
            trace += word + " ";
        SCOPED_TRACE(trace);
        const std::string ng = dir.file("out.pcapng"), classic = dir.file("out.pcap");
        std::vector<std::string> args = {"-r", capture, "--decap", "all", "--sessions"};
        args.insert(args.end(), mode.begin(), mode.end());
        std::vector<std::string> ngArgs = args, classicArgs = args;
        ngArgs.insert(ngArgs.end(), {"-F", "pcapng", "-w", ng});
        classicArgs.insert(classicArgs.end(), {"-w", classic});
        const RunResult run = runNerlin(ngArgs);
        ASSERT_EQ(run.status, 0) << run.err;
        const RunResult reference = runNerlin(classicArgs);
        ASSERT_EQ(reference.status, 0) << reference.err;

        expectSamePackets(readPcap(ng), readPcap(classic));
        Names names = expected;
        if (!mode.empty() && mode[1] == "vlan 100") {
            // Only the ERSPAN frames carry the tag.
            names.clear();
            for (const std::string& name : expected)
                if (name.rfind("erspan", 0) == 0)
                    names.push_back(name);
        }
        EXPECT_EQ(tsharkInterfaces(ng), names);
        std::map<std::string, long> counted;
        for (const std::string& name : names)
            if (name != capture)
                ++counted[name];
        EXPECT_EQ(tablePackets(run.out), counted) << run.out;
    }
    // tcpdump reads it as well.
    const RunResult tcpdump = runShell("tcpdump -nn -r " + shellQuote(dir.file("out.pcapng")) +
                                       " | grep -c '^[0-9]'");
    EXPECT_EQ(tcpdump.status, 0) << tcpdump.err;
    EXPECT_EQ(std::stoul(tcpdump.out), readPcap(dir.file("out.pcapng")).size());
}

// The end of the file: one statistics block per interface behind the last
// packet. The capture's interface has what the capture received and
// dropped, each session the packets written on it, and a sequenced session
// the losses its GRE sequence numbers show.
TEST(CliPcapng, StatisticsBlocksCarryTheCapturesAndTheSessionsCounts)
{
    TempDir dir;
    const std::string capture = dir.file("sessions.pcap"), out = dir.file("out.pcapng");
    Names expected;
    writePcap(capture, sessionCapture(capture, expected));
    const RunResult run = runNerlin({"-r", capture, "--decap", "all", "-w", out});
    ASSERT_EQ(run.status, 0) << run.err;
    // Without --sessions the counts are kept, but no table is printed.
    EXPECT_EQ(run.out.find("session  source"), std::string::npos) << run.out;

    const std::vector<unsigned char> bytes = fileBytes(out);
    const std::vector<ReadBlock> blocks = readBlocks(bytes);
    ASSERT_FALSE(blocks.empty());
    EXPECT_EQ(blocks[0].type, SECTION_HEADER);
    const std::vector<const ReadBlock*> interfaces = blocksOf(blocks, INTERFACE_DESCRIPTION);
    const std::vector<const ReadBlock*> statistics = blocksOf(blocks, INTERFACE_STATISTICS);
    ASSERT_EQ(interfaces.size(), 4u);
    ASSERT_EQ(statistics.size(), interfaces.size());
    EXPECT_EQ(interfaceName(*interfaces[0]), capture);
    EXPECT_GT(statistics[0]->offset, blocksOf(blocks, ENHANCED_PACKET).back()->offset);

    std::map<std::string, long> perName;
    for (const std::string& name : expected)
        ++perName[name];
    for (size_t i = 0; i < statistics.size(); ++i) {
        const ReadBlock& block = *statistics[i];
        const uint32_t id = statisticsInterface(bytes, block);
        ASSERT_LT(id, interfaces.size());
        const std::string name = interfaceName(*interfaces[id]);
        SCOPED_TRACE(name);
        EXPECT_EQ(id, i);
        if (id == 0) {
            EXPECT_EQ(optionValue(block, ISB_IFRECV), expected.size());
            EXPECT_EQ(optionValue(block, ISB_IFDROP), 0u);
            EXPECT_EQ(optionValue(block, ISB_OSDROP), 0u);
            continue;
        }
        EXPECT_EQ(optionValue(block, ISB_IFRECV), static_cast<uint64_t>(perName[name]));
        EXPECT_EQ(block.options.count(ISB_OSDROP), 0u);
        if (name == "erspan 192.0.2.1 session 7")
            EXPECT_EQ(optionValue(block, ISB_IFDROP), DAMAGED_LOST);
        else if (name == "erspan3 2001:db8::1 session 900")
            EXPECT_EQ(optionValue(block, ISB_IFDROP), 0u);
        else
            EXPECT_EQ(block.options.count(ISB_IFDROP), 0u) << "VXLAN has no sequence numbers";
    }
    // capinfos counts one statistics entry per interface.
    const RunResult capinfos = runShell("capinfos " + shellQuote(out));
    EXPECT_EQ(capinfos.status, 0) << capinfos.err;
    EXPECT_NE(capinfos.out.find("Number of interfaces in file: 4"), std::string::npos)
        << capinfos.out;
}

// Cut by size, every file is a whole pcapng file: a section header, every
// interface known by then (under the numbers of the first file), its
// packets, statistics at its end; together they hold the run's frames.
TEST(CliPcapng, EveryRotatedFileStandsOnItsOwn)
{
    TempDir dir;
    const std::string capture = dir.file("sessions.pcap");
    Names expected;
    writePcap(capture, sessionCapture(capture, expected));
    const std::string pattern = dir.file("cut.pcapng");
    const RunResult run =
        runNerlin({"-r", capture, "--decap", "all", "-w", pattern, "-C", "1KB"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string classic = dir.file("whole.pcap");
    ASSERT_EQ(runNerlin({"-r", capture, "--decap", "all", "-w", classic}).status, 0);

    std::vector<Packet> all;
    Names names;
    size_t files = 0;
    size_t known = 0;
    for (;; ++files) {
        const std::string path = files == 0 ? pattern : pattern + std::to_string(files);
        if (runShell("test -e " + shellQuote(path)).status != 0)
            break;
        SCOPED_TRACE(path);
        const std::vector<unsigned char> bytes = fileBytes(path);
        EXPECT_LE(bytes.size(), 1024u + 1000u) << "a file of 1 KB and its statistics";
        const std::vector<ReadBlock> blocks = readBlocks(bytes);
        ASSERT_GE(blocks.size(), 3u);
        EXPECT_EQ(blocks[0].type, SECTION_HEADER);
        const std::vector<const ReadBlock*> interfaces = blocksOf(blocks, INTERFACE_DESCRIPTION);
        // A file describes again what the files before it did, first.
        EXPECT_GE(interfaces.size(), known);
        for (size_t i = 0; i < known && i < interfaces.size(); ++i)
            EXPECT_EQ(blocks[1 + i].type, INTERFACE_DESCRIPTION);
        known = interfaces.size();
        EXPECT_EQ(blocksOf(blocks, INTERFACE_STATISTICS).size(), interfaces.size());
        EXPECT_EQ(blocks.back().type, INTERFACE_STATISTICS);
        const std::vector<Packet> packets = readPcap(path);
        all.insert(all.end(), packets.begin(), packets.end());
        const Names fileNames = tsharkInterfaces(path);
        names.insert(names.end(), fileNames.begin(), fileNames.end());
    }
    EXPECT_GT(files, 3u);
    expectSamePackets(all, readPcap(classic));
    EXPECT_EQ(names, expected);
}

// -F chooses, a .pcapng name chooses without it; the refusals.
TEST(CliPcapng, TheFormatIsChosenByTheOptionOrTheName)
{
    TempDir dir;
    const std::string capture = dir.file("in.pcap");
    Names ignored;
    writePcap(capture, sessionCapture(capture, ignored));
    struct Case
    {
        std::vector<std::string> args; // behind -r capture --erspan
        std::string file;              // written, or empty for a refusal
        bool pcapng;
        std::string error;
    };
    const std::string ng = dir.file("x.pcapng"), classic = dir.file("x.pcap");
    const Case cases[] = {
        {{"-w", ng}, ng, true, ""},
        {{"-w", classic}, classic, false, ""},
        {{"-F", "pcapng", "-w", classic}, classic, true, ""},
        {{"-F", "pcap", "-w", ng}, ng, false, ""},
        {{"-F", "pcapng", "-w", ng, "-G", "60"}, "", true, ""},
        {{"-F", "pcapx", "-w", ng}, "", false,
         "unknown capture file format pcapx: it must be pcap or pcapng"},
        {{"-F", "pcapng", "-D"}, "", false, "-F needs -w"},
        {{"-F", "pcapng", "-w", "-", "-C", "1MB"}, "", false, "-C needs -w with a file name"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"-r", capture, "--erspan"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(args.back());
        runShell("rm -f " + shellQuote(ng) + " " + shellQuote(classic));
        const RunResult run = runNerlin(args);
        if (!c.error.empty()) {
            EXPECT_EQ(run.status, 1);
            EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
            EXPECT_NE(runShell("test -e " + shellQuote(ng)).status, 0) << "nothing written";
            continue;
        }
        ASSERT_EQ(run.status, 0) << run.err;
        if (c.file.empty())
            continue;
        const std::string bytes = readFile(c.file);
        ASSERT_GE(bytes.size(), 4u);
        uint32_t magic;
        std::memcpy(&magic, bytes.data(), sizeof magic);
        EXPECT_EQ(magic, c.pcapng ? SECTION_HEADER : 0xA1B2C3D4u);
    }
}

// The interfaces of a nanosecond capture say so, and the times keep their
// nanoseconds; a run that takes nothing off writes the input's link type on
// its one interface, and refuses one that an interface cannot hold (16
// bits) before it creates the file.
TEST(CliPcapng, InterfacesHaveTheInputsPrecisionAndLinkType)
{
    TempDir dir;
    const std::string capture = dir.file("in.pcap");
    Names expected;
    writePcap(capture, sessionCapture(capture, expected));

    const std::string nano = dir.file("nano.pcapng");
    ASSERT_EQ(runNerlin({"-r", capture, "--decap", "all", "--time-stamp-precision", "nano",
                         "-w", nano})
                  .status,
              0);
    const std::vector<ReadBlock> blocks = readBlocksOfFile(nano);
    for (const ReadBlock* description : blocksOf(blocks, INTERFACE_DESCRIPTION)) {
        const auto resolution = description->options.find(IF_TSRESOL);
        ASSERT_NE(resolution, description->options.end()) << interfaceName(*description);
        EXPECT_EQ(resolution->second, std::string(1, '\x09'));
    }
    const PcapReading read = readPcapAsFarAsItGoes(nano, nullptr, 1 /* nanoseconds */);
    ASSERT_TRUE(read.opened) << read.error;
    const std::vector<Packet> micro = readPcap(capture);
    ASSERT_EQ(read.packets.size(), micro.size());
    EXPECT_EQ(read.packets.back().microseconds, micro.back().microseconds * 1000);

    // Linux cooked frames, written as they are.
    const std::string cooked = dir.file("cooked.pcap"), out = dir.file("cooked.pcapng");
    Packet packet;
    packet.seconds = 1700000000;
    packet.bytes = std::vector<unsigned char>(60, 0x45);
    writePcap(cooked, {packet, packet}, 113);
    ASSERT_EQ(runNerlin({"-r", cooked, "-w", out}).status, 0);
    int linkType = 0;
    EXPECT_EQ(readPcap(out, &linkType).size(), 2u);
    EXPECT_EQ(linkType, 113);
    EXPECT_EQ(blocksOf(readBlocksOfFile(out), INTERFACE_DESCRIPTION).size(), 1u);

    // libpcap writes no such file: the header and a record by hand.
    const std::string wide = dir.file("wide.pcap"), refused = dir.file("wide.pcapng");
    const uint32_t header[6] = {0xA1B2C3D4u, 0x00040002u, 0, 0, 65535, 0x10001};
    const uint32_t record[4] = {1700000000, 0, 60, 60};
    writeFile(wide, std::string(reinterpret_cast<const char*>(header), sizeof header) +
                        std::string(reinterpret_cast<const char*>(record), sizeof record) +
                        std::string(60, '\0'));
    const RunResult run = runNerlin({"-r", wide, "-w", refused});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("a pcapng file cannot hold the input's link type 65537: write it as "
                           "pcap"),
              std::string::npos)
        << run.err;
    EXPECT_NE(runShell("test -e " + shellQuote(refused)).status, 0);
}

// On standard output the same bytes as into a file: through a pipe to
// tshark, into a new file, and behind what a file appended to holds.
TEST(CliPcapng, StandardOutputCarriesTheSameFile)
{
    TempDir dir;
    const std::string capture = dir.file("sessions.pcap"), file = dir.file("file.pcapng");
    Names expected;
    writePcap(capture, sessionCapture(capture, expected));
    ASSERT_EQ(runNerlin({"-r", capture, "--decap", "all", "-w", file}).status, 0);
    const std::string run = shellQuote(NERLIN_EXECUTABLE) + " -r " + shellQuote(capture) +
                            " --decap all -F pcapng -w -";

    const RunResult piped =
        runShell(run + " | tshark -r - -T fields -e frame.interface_name");
    ASSERT_EQ(piped.status, 0) << piped.err;
    Names names;
    std::istringstream lines(piped.out);
    for (std::string line; std::getline(lines, line);)
        names.push_back(line);
    EXPECT_EQ(names, expected);

    const std::string fresh = dir.file("fresh.pcapng"), appended = dir.file("appended");
    ASSERT_EQ(runShell(run + " > " + shellQuote(fresh)).status, 0);
    EXPECT_TRUE(readFile(fresh) == readFile(file));
    writeFile(appended, "kept");
    ASSERT_EQ(runShell(run + " >> " + shellQuote(appended)).status, 0);
    EXPECT_TRUE(readFile(appended) == "kept" + readFile(file));
}

// A mirror destination: the HP ERM and VXLAN senders each on the interface
// of their session (the sender's address is the receiver's), in the order
// each sent; the datagram that holds no frame is written nowhere.
TEST(CliPcapng, AReceiverWritesEachSenderOnItsSessionsInterface)
{
    NERLIN_REQUIRE_ROOT();
    NetNs ns("clipcapng");
    NetNsReaper reaper(ns);
    TempDir dir;
    const std::string output = dir.file("received.pcapng");
    NerlinProcess nerlin({"--listen", "hp-erm,vxlan", "--sessions", "-w", output}, ns.name());
    ASSERT_NO_FATAL_FAILURE(waitUntilCapturing(nerlin));

    std::map<std::string, std::vector<FrameBytes>> sent;
    std::vector<FrameBytes> erm, vxlan;
    VXLANLayout layout;
    layout.vni = 42;
    for (size_t i = 0; i < 20; ++i) {
        const FrameBytes inner = makeFrame(i, 80 + i);
        erm.push_back(buildHPERMPayload(400, 3, inner));
        sent["hp-erm 127.0.0.1 vlan 400"].push_back(insertTag(inner, 3, 400));
        vxlan.push_back(buildVXLANPayload(layout, inner));
        sent["vxlan 127.0.0.2 vni 42"].push_back(inner);
    }
    erm.push_back(buildHPERMPayload(400, 3, FrameBytes(10, 0xAB)));
    sendFrom(ns, "127.0.0.1", 7932, erm);
    sendFrom(ns, "127.0.0.2", 4789, vxlan);
    ASSERT_TRUE(waitFor([&] {
        const RunResult queues = ns.exec(
            "cat /proc/net/udp | awk '$2 ~ /:(1EFC|12B5)$/ {print $5}' | sort -u", false);
        return queues.out == "00000000:00000000\n";
    }));
    nerlin.signal(SIGINT);
    ASSERT_EQ(nerlin.wait(), 0) << nerlin.err();

    const std::vector<Packet> packets = readPcap(output);
    const Names names = tsharkInterfaces(output);
    ASSERT_EQ(names.size(), packets.size());
    std::map<std::string, std::vector<FrameBytes>> written;
    for (size_t i = 0; i < packets.size(); ++i)
        written[names[i]].push_back(packets[i].bytes);
    std::string found;
    for (const auto& session : written)
        found += session.first + ": " + std::to_string(session.second.size()) + "\n";
    SCOPED_TRACE(found);
    EXPECT_EQ(written.size(), sent.size());
    for (const auto& session : sent)
        EXPECT_TRUE(written[session.first] == session.second) << session.first << " "
                                                              << written[session.first].size();
    EXPECT_EQ(statistic(nerlin.out(), "packets were processed"), 40) << nerlin.out();
}

// A disk that fills: status 1, the message of a failed write, and a file
// that libpcap reads to its end, the first packets of the input whole (a
// small tmpfs in a private mount namespace). The copies written in parallel
// cut the file back to the last whole block in front of the failure.
TEST(CliPcapng, AFullDiskLeavesAFileReadToItsEnd)
{
    NERLIN_REQUIRE_ROOT();
    TempDir dir;
    const std::string in = dir.file("in.pcap");
    std::vector<Packet> packets;
    for (uint32_t i = 0; i < 20000; ++i) {
        Packet packet;
        packet.seconds = 1700000000 + i / 1000;
        packet.microseconds = i % 1000;
        packet.bytes = makeFrame(i, 600 + i % 900);
        packets.push_back(packet);
    }
    writePcap(in, packets);
    for (const char* threads : {"1", "4"}) {
        SCOPED_TRACE(std::string("worker threads ") + threads);
        TempDir mountPoint;
        TempDir kept;
        const std::string out = mountPoint.file("out.pcapng");
        const std::string command = shellQuote(NERLIN_EXECUTABLE) + " -r " + shellQuote(in) +
                                    " -w " + shellQuote(out) +
                                    " --disable-memory-locking --worker-threads " + threads;
        // The file vanishes with the mount: copied out before it goes.
        const RunResult result = runShell(
            "timeout -k 5 120 unshare -m sh -c " +
            shellQuote("mount -t tmpfs -o size=3m nerlin-full " + shellQuote(mountPoint.path()) +
                       " || exit 99; " + command + "; status=$?; cp -a " +
                       shellQuote(mountPoint.path()) + "/. " + shellQuote(kept.path()) +
                       "; exit $status"));
        ASSERT_EQ(result.status, 1) << result.err;
        EXPECT_NE(result.err.find("could not write to " + out + ": No space left on device"),
                  std::string::npos)
            << result.err;
        const PcapReading reading = readPcapAsFarAsItGoes(kept.file("out.pcapng"));
        ASSERT_TRUE(reading.opened) << reading.error;
        EXPECT_EQ(reading.error, "") << "the file ends in a partial block";
        ASSERT_GT(reading.packets.size(), 1000u);
        ASSERT_LT(reading.packets.size(), packets.size());
        size_t wrong = 0;
        for (size_t i = 0; i < reading.packets.size(); ++i)
            if (reading.packets[i].bytes != packets[i].bytes && wrong++ < 5)
                ADD_FAILURE() << "packet " << i << " is not input packet " << i;
        EXPECT_EQ(wrong, 0u);
        // Every block whole, up to the end.
        readBlocksOfFile(kept.file("out.pcapng"));
    }
}
