// nerlin-gen-capture: writes a deterministic capture file of remote-mirrored
// test traffic (ERSPAN types I, II and III, GRE transparent Ethernet
// bridging, HP ERM, VXLAN, Geneve, plain frames) through libpcap.

#include "capture-frames.hpp"

#include <pcap/pcap.h>

#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

namespace
{
const char* const PROGRAM = "nerlin-gen-capture";

void usage(std::ostream& out)
{
    out << "Usage: " << PROGRAM << " [options] OUTPUT\n"
        << "Writes a capture file (classic libpcap format, Ethernet) of generated traffic to\n"
        << "OUTPUT (\"-\" for standard output). The same options give the same bytes.\n"
        << "\n"
        << "  -k, --kind KIND         erspan, erspan-tagged, erspan-ipv6, hp-erm, plain, mix,\n"
        << "                          erspan1, erspan3, gre-teb, vxlan, geneve or geneve-vxlan\n"
        << "                          (default erspan)\n"
        << "  -c, --count N           number of packets (default 32)\n"
        << "  -s, --seed N            seed of the generator (default 1)\n"
        << "      --min-length N      shortest mirrored frame in bytes (default 64, at least 60)\n"
        << "      --max-length N      longest mirrored frame in bytes (default 1514, at most 9000)\n"
        << "      --vlan N            VLAN in the ERSPAN / HP ERM header (default 100)\n"
        << "      --priority N        802.1p priority in the header, 0-7 (default: random)\n"
        << "      --outer-vlan N      802.1Q tag of the outer frames of erspan-tagged (default 20)\n"
        << "      --gre-checksum      set the GRE checksum bit on every GRE packet\n"
        << "      --port N            HP ERM destination UDP port (default 7932)\n"
        << "      --vni N             VNI of the VXLAN and Geneve headers (default 5000)\n"
        << "      --plain-percent N   share of plain UDP/TCP/ARP frames (default 0, mix 20)\n"
        << "      --start-time N      seconds since the epoch of the first packet\n"
        << "                          (default 1700000000)\n"
        << "      --snaplen N         keep at most N bytes of each packet (default 65535)\n"
        << "      --fragment-mtu N    fragment the outer IP packets longer than N bytes, as a\n"
        << "                          path of that MTU does (128 to 65535; default: none)\n"
        << "  -h, --help              show this text\n";
}

// Exit status 2 serves bad options and failed output alike. std::exit doesn't unwind the stack, so
// main closes its libpcap handles before calling this.
[[noreturn]] void fail(const std::string& message)
{
    std::cerr << PROGRAM << ": " << message << "\n";
    std::exit(2);
}

// Parses a whole decimal argument within [low, high] or ends the program. Callers rely on the
// range for their narrowing casts, so a wider range needs a wider target type.
unsigned long long number(const char* option, const char* text, unsigned long long low,
                          unsigned long long high)
{
    // strtoull leaves errno alone on success, so an old ERANGE would otherwise reject a good
    // value.
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    // An empty text would pass the end check, as end then points at its terminator, so it has a
    // test of its own. A leading minus is refused because strtoull would turn -1 into the largest
    // value. The end check rejects trailing characters such as in 12x.
    if (*text == '\0' || *text == '-' || *end != '\0' || errno == ERANGE || value < low ||
        value > high)
        fail(std::string("invalid value '") + text + "' for --" + option + " (expected " +
             std::to_string(low) + " to " + std::to_string(high) + ")");
    return value;
}
} // namespace

int main(int argc, char** argv)
{
    using namespace NerlinBench;
    enum
    {
        // Long-only options start above the range of a character, so their codes can't collide
        // with 'k', 'c', 's' or 'h'.
        MIN_LENGTH = 256,
        MAX_LENGTH,
        VLAN,
        PRIORITY,
        OUTER_VLAN,
        GRE_CHECKSUM,
        PORT,
        VNI,
        PLAIN_PERCENT,
        START_TIME,
        SNAPLEN,
        FRAGMENT_MTU,
    };
    // With a null flag pointer getopt_long returns the last member of the matching entry, the
    // value the switch tests. The all-zero entry ends the table.
    static const option options[] = {
        {"kind", required_argument, nullptr, 'k'},
        {"count", required_argument, nullptr, 'c'},
        {"seed", required_argument, nullptr, 's'},
        {"min-length", required_argument, nullptr, MIN_LENGTH},
        {"max-length", required_argument, nullptr, MAX_LENGTH},
        {"vlan", required_argument, nullptr, VLAN},
        {"priority", required_argument, nullptr, PRIORITY},
        {"outer-vlan", required_argument, nullptr, OUTER_VLAN},
        {"gre-checksum", no_argument, nullptr, GRE_CHECKSUM},
        {"port", required_argument, nullptr, PORT},
        {"vni", required_argument, nullptr, VNI},
        {"plain-percent", required_argument, nullptr, PLAIN_PERCENT},
        {"start-time", required_argument, nullptr, START_TIME},
        {"snaplen", required_argument, nullptr, SNAPLEN},
        {"fragment-mtu", required_argument, nullptr, FRAGMENT_MTU},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };

    GeneratorOptions generator;
    unsigned long long count = 32;
    unsigned long long snapLength = 65535;
    // 0 means no fragmentation; the option itself accepts nothing below 128, so it can't be
    // confused with a given value.
    unsigned long long fragmentMTU = 0;
    const unsigned long long all = std::numeric_limits<unsigned long long>::max();
    int choice;
    // The colons mark k, c and s as taking an argument. The short string and the table have to
    // agree on that.
    while ((choice = getopt_long(argc, argv, "k:c:s:h", options, nullptr)) != -1) {
        switch (choice) {
        case 'k':
            if (!parseKind(optarg, generator.kind))
                fail(std::string("unknown kind '") + optarg +
                     "' (erspan, erspan-tagged, erspan-ipv6, hp-erm, plain, mix, erspan1,"
                     " erspan3, gre-teb, vxlan, geneve or geneve-vxlan)");
            break;
        // A count of 0 is valid and gives a capture with a file header and no packets.
        case 'c': count = number("count", optarg, 0, all); break;
        case 's': generator.seed = number("seed", optarg, 0, all); break;
        case MIN_LENGTH:
            generator.minLength = number("min-length", optarg, MIN_FRAME_LENGTH, MAX_FRAME_LENGTH);
            break;
        case MAX_LENGTH:
            generator.maxLength = number("max-length", optarg, MIN_FRAME_LENGTH, MAX_FRAME_LENGTH);
            break;
        case VLAN: generator.vlan = static_cast<uint16_t>(number("vlan", optarg, 0, 4095)); break;
        // The default of -1, a random priority per packet, can't be typed: leaving the option out
        // is the way to get it.
        case PRIORITY: generator.priority = static_cast<int>(number("priority", optarg, 0, 7)); break;
        case OUTER_VLAN:
            generator.outerVLAN = static_cast<int>(number("outer-vlan", optarg, 0, 4095));
            break;
        case GRE_CHECKSUM: generator.greChecksum = true; break;
        case PORT: generator.port = static_cast<uint16_t>(number("port", optarg, 1, 65535)); break;
        // The upper limit is the largest 24-bit VNI.
        case VNI: generator.vni = static_cast<uint32_t>(number("vni", optarg, 0, 0xFFFFFF)); break;
        case PLAIN_PERCENT:
            generator.plainPercent = static_cast<int>(number("plain-percent", optarg, 0, 100));
            break;
        case START_TIME:
            generator.startSeconds = static_cast<uint32_t>(number("start-time", optarg, 0, 0xffffffffu));
            break;
        case SNAPLEN: snapLength = number("snaplen", optarg, 1, 262144); break;
        case FRAGMENT_MTU: fragmentMTU = number("fragment-mtu", optarg, 128, 65535); break;
        case 'h': usage(std::cout); return 0;
        // getopt_long has already printed what was wrong with the option, so only the usage text
        // follows.
        default: usage(std::cerr); return 2;
        }
    }
    // optind is the index of the first argument that isn't an option; exactly one must be left.
    if (optind + 1 != argc) {
        std::cerr << PROGRAM << ": exactly one OUTPUT path expected\n";
        usage(std::cerr);
        return 2;
    }
    // Compared after the loop, since the two options can come in either order. Together with the
    // limits in the switch this keeps the CaptureGenerator constructor from throwing.
    if (generator.minLength > generator.maxLength)
        fail("--min-length is above --max-length");
    const std::string path = argv[optind];

    // No device is opened: the handle only supplies the link type and snapshot length for the file
    // header. The snapshot length is at most 262144, so it fits an int.
    pcap_t* dead = pcap_open_dead(DLT_EN10MB, static_cast<int>(snapLength));
    if (!dead)
        fail("cannot create a libpcap handle");
    // libpcap itself takes the path "-" as standard output.
    pcap_dumper_t* dumper = pcap_dump_open(dead, path.c_str());
    if (!dumper) {
        // Copied into a string first, because pcap_geterr points into the handle that the next
        // line frees.
        const std::string reason = pcap_geterr(dead);
        pcap_close(dead);
        fail("cannot create '" + path + "': " + reason);
    }

    CaptureGenerator packets(generator);
    // Reused for each packet; next overwrites all of its fields.
    GeneratedPacket packet;
    for (unsigned long long i = 0; i < count; ++i) {
        packets.next(packet);
        // Plain frames that are not IP (ARP) pass as they are; the
        // identification of IPv6 fragments counts the packets.
        const bool ip = packet.bytes.size() > 14 && (packet.bytes[12] != 0x08 || packet.bytes[13] != 0x06);
        // Without an MTU, or for ARP, the packet becomes a list of one, so the loop below serves
        // both cases.
        const std::vector<NerlinFrames::FrameBytes> pieces =
            fragmentMTU && ip ? NerlinFrames::fragmentFrame(packet.bytes, fragmentMTU,
                                                            static_cast<uint32_t>(i + 1))
                              : std::vector<NerlinFrames::FrameBytes>{packet.bytes};
        for (const NerlinFrames::FrameBytes& bytes : pieces) {
            // The pieces of one packet share its timestamp.
            pcap_pkthdr header;
            std::memset(&header, 0, sizeof header);
            header.ts.tv_sec = packet.seconds;
            header.ts.tv_usec = packet.microseconds;
            // len is the size of the piece and caplen the part that is stored. With a snapshot
            // length of 96, a piece of 1500 bytes is recorded as 1500 long with 96 bytes kept. The
            // cut comes after fragmentation, so it applies to each piece separately.
            header.len = static_cast<bpf_u_int32>(bytes.size());
            header.caplen =
                static_cast<bpf_u_int32>(bytes.size() < snapLength ? bytes.size() : snapLength);
            // pcap_dump has the signature of a capture callback, which is why the dumper travels
            // as a u_char pointer.
            pcap_dump(reinterpret_cast<u_char*>(dumper), &header, bytes.data());
        }
    }

    // pcap_dump reports nothing; a full disk or a closed pipe shows up here.
    FILE* file = pcap_dump_file(dumper);
    // The flush pushes out data still buffered, and ferror catches errors from earlier writes.
    // Both must come before pcap_dump_close, which closes the stream.
    const bool failed = pcap_dump_flush(dumper) != 0 || std::ferror(file);
    pcap_dump_close(dumper);
    pcap_close(dead);
    if (failed)
        fail("writing '" + path + "' failed");
    return 0;
}
