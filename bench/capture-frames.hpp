#ifndef NERLIN_BENCH_CAPTURE_FRAMES_HPP
#define NERLIN_BENCH_CAPTURE_FRAMES_HPP

// Test traffic for the capture generator and the benchmarks: mirrored
// Ethernet frames of a small office network and their remote-mirroring
// encapsulations (ERSPAN type II in GRE over IPv4 or IPv6, HP ERM in UDP)
// between a mirroring switch and a collector. The bytes are laid out by the
// frame library (testing/frames), which does not use the code the traffic is
// meant to exercise; this file chooses what goes into them.
//
// Everything is derived from one seeded generator. Only the raw output of
// std::mt19937_64 is used (its sequence is fixed by the C++ standard; the
// standard distributions are not), so a seed gives the same bytes with every
// compiler and standard library.

#include <frames/all.hpp>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace NerlinBench
{
using namespace NerlinFrames;

class Random
{
public:
    explicit Random(uint64_t seed) : m_Engine(seed) {}

    uint64_t next() { return m_Engine(); }
    /// A value in [low, high], both included.
    uint64_t uniform(uint64_t low, uint64_t high);
    /// True with a probability of `percent` in 100.
    bool chance(unsigned percent) { return uniform(0, 99) < percent; }
    void fill(unsigned char* data, size_t size);

private:
    std::mt19937_64 m_Engine;
};

/// The smallest and largest inner frame the builders make.
constexpr size_t MIN_FRAME_LENGTH = 60;
constexpr size_t MAX_FRAME_LENGTH = 9000;

/// An Ethernet / IPv4 / UDP or TCP frame of exactly `length` bytes between
/// two distinct hosts of a small office network, with valid checksums and a
/// random payload. `length` must lie in [MIN_FRAME_LENGTH, MAX_FRAME_LENGTH].
FrameBytes makeInnerFrame(Random& random, size_t length);

/// Ordinary traffic that no processor touches: UDP, TCP (as above, other
/// hosts) or an ARP request padded to 60 bytes.
FrameBytes makePlainFrame(Random& random, size_t length);

struct ERSPANParameters
{
    bool ipv6 = false;       // outer IPv6 instead of IPv4
    int outerVLAN = -1;      // 802.1Q tag of the outer frame, -1 for none
    bool greChecksum = false; // GRE checksum present (beside the sequence number)
    uint32_t sequence = 0;   // GRE sequence number
    uint16_t vlan = 0;       // VLAN of the mirrored frame (12 bits)
    uint8_t cos = 0;         // class of service of the mirrored frame (3 bits)
    uint16_t session = 1;    // ERSPAN session (10 bits)
    uint32_t index = 1;      // ERSPAN port index (20 bits)
    uint16_t ipID = 0;       // identification of the outer IPv4 header
};

/// Outer Ethernet [802.1Q] / IPv4 (IHL 5) or IPv6 / GRE (flags 0x1000, or
/// 0x9000 with the checksum) of protocol type 0x88BE / ERSPAN II / `inner`.
FrameBytes encapsulateERSPAN(const FrameBytes& inner, const ERSPANParameters& parameters);

struct ERSPAN1Parameters
{
    bool greChecksum = false; // GRE checksum present (no sequence number: type I)
    uint16_t ipID = 0;        // identification of the outer IPv4 header
};

/// Outer Ethernet / IPv4 (IHL 5) / GRE (flags 0x0000, or 0x8000 with the
/// checksum) of protocol type 0x88BE / `inner`: ERSPAN type I.
FrameBytes encapsulateERSPAN1(const FrameBytes& inner, const ERSPAN1Parameters& parameters);

struct ERSPAN3Parameters
{
    bool greChecksum = false;   // GRE checksum present (beside the sequence number)
    uint32_t sequence = 0;      // GRE sequence number
    uint16_t vlan = 0;          // VLAN of the mirrored frame (12 bits)
    uint8_t cos = 0;            // class of service of the mirrored frame (3 bits)
    uint16_t session = 1;       // ERSPAN session (10 bits)
    bool ipPacket = false;      // frame type 2: `inner` is an IP packet, not a frame
    bool subheader = false;     // O bit and the platform subheader (platform ID 3)
    uint64_t timestamp = 0;     // in units of 100 us; the low 32 bits go in the header,
                                // the high ones into the subheader
    uint16_t portIndex = 1;     // port index of the subheader (14 bits)
    uint16_t ipID = 0;          // identification of the outer IPv4 header
};

/// Outer Ethernet / IPv4 (IHL 5) / GRE (flags 0x1000, or 0x9000 with the
/// checksum) of protocol type 0x22EB / ERSPAN III [/ platform subheader] /
/// `inner`.
FrameBytes encapsulateERSPAN3(const FrameBytes& inner, const ERSPAN3Parameters& parameters);

struct GRETEBParameters
{
    bool greChecksum = false; // GRE checksum present (beside the key)
    uint32_t key = 1;         // GRE key of the tunnel
    uint16_t ipID = 0;        // identification of the outer IPv4 header
};

/// Outer Ethernet / IPv4 (IHL 5) / GRE (flags 0x2000, or 0xA000 with the
/// checksum) of protocol type 0x6558 / `inner`: a gretap tunnel with a key.
FrameBytes encapsulateGRETEB(const FrameBytes& inner, const GRETEBParameters& parameters);

struct HPERMParameters
{
    int outerVLAN = -1;         // 802.1Q tag of the outer frame, -1 for none
    uint16_t port = 7932;       // destination port of the datagram
    uint16_t sourcePort = 7932; // source port of the datagram
    uint16_t vlan = 0;          // VLAN of the mirrored frame (12 bits)
    uint8_t priority = 0;       // 802.1p priority of the mirrored frame (3 bits)
    uint16_t ipID = 0;          // identification of the outer IPv4 header
};

/// Outer Ethernet [802.1Q] / IPv4 / UDP / 12-byte HP ERM header / `inner`.
/// The header carries the priority code that stands for `priority`.
FrameBytes encapsulateHPERM(const FrameBytes& inner, const HPERMParameters& parameters);

struct VXLANParameters
{
    uint16_t sourcePort = 49152; // the sender's flow hash
    uint32_t vni = 0;            // VXLAN network identifier (24 bits)
    uint16_t ipID = 0;           // identification of the outer IPv4 header
};

/// Outer Ethernet / IPv4 (IHL 5) / UDP to 4789 / VXLAN with the I flag /
/// `inner`.
FrameBytes encapsulateVXLAN(const FrameBytes& inner, const VXLANParameters& parameters);

struct GeneveParameters
{
    uint16_t sourcePort = 49152;        // the sender's flow hash
    uint32_t vni = 0;                   // virtual network identifier (24 bits)
    uint16_t protocol = GENEVE_PROTOCOL_ETHERNET; // what `payload` is
    std::vector<GeneveOption> options;  // none critical
    uint16_t ipID = 0;                  // identification of the outer IPv4 header
};

/// Outer Ethernet / IPv4 (IHL 5) / UDP to 6081 / Geneve with the options /
/// `payload` (an Ethernet frame or an IP packet, as the protocol type says).
FrameBytes encapsulateGeneve(const FrameBytes& payload, const GeneveParameters& parameters);

/// What the capture generator writes.
enum class Kind
{
    ERSPAN,       // ERSPAN II over IPv4
    ERSPANTagged, // the same inside an 802.1Q-tagged outer frame
    ERSPANIPv6,   // ERSPAN II over IPv6
    HPERM,        // HP ERM in UDP
    Plain,        // no encapsulation at all
    Mix,          // all of the above, picked per packet
    VXLAN,        // VXLAN in UDP
    Geneve,       // Geneve in UDP: Ethernet frames and IPv4 packets, 0 to 3 options
    GeneveVXLAN,  // Geneve around VXLAN around the mirrored frame
    ERSPAN1,      // ERSPAN type I over IPv4
    ERSPAN3,      // ERSPAN type III over IPv4: frames and IP packets, some with the subheader
    GRETEB,       // GRE transparent Ethernet bridging over IPv4
};

bool parseKind(const std::string& text, Kind& kind);

struct GeneratorOptions
{
    Kind kind = Kind::ERSPAN;
    uint64_t seed = 1;
    size_t minLength = 64;            // inner frame length range
    size_t maxLength = 1514;
    uint16_t vlan = 100;              // VLAN carried in the encapsulation header
    int priority = -1;                // 802.1p priority, -1 for random per packet
    int outerVLAN = 20;               // outer tag of erspan-tagged (and of mix)
    bool greChecksum = false;         // every GRE packet with the GRE checksum
    uint16_t port = 7932;             // HP ERM UDP port
    uint32_t vni = 5000;              // VNI of VXLAN and Geneve
    int plainPercent = -1;            // share of plain packets, -1: 0, or 20 for mix
    uint32_t startSeconds = 1700000000; // timestamp of the first packet
};

struct GeneratedPacket
{
    uint32_t seconds = 0;
    uint32_t microseconds = 0;
    FrameBytes bytes;
};

/// Produces the packets of one capture, one after another.
class CaptureGenerator
{
public:
    explicit CaptureGenerator(const GeneratorOptions& options);

    void next(GeneratedPacket& packet);

private:
    /// The VXLAN, Geneve or Geneve-around-VXLAN packet of `inner`.
    FrameBytes encapsulateUDPTunnel(Kind kind, const FrameBytes& inner);

    GeneratorOptions m_Options;
    Random m_Random;
    uint64_t m_Time; // microseconds since the epoch
    uint32_t m_Sequence;
    uint16_t m_IPID;
};
} // namespace NerlinBench

#endif
