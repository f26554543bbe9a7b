#ifndef NERLIN_MAIN_RUN_OPTIONS_HPP
#define NERLIN_MAIN_RUN_OPTIONS_HPP

// The options of a run as its checks, assembly, threads and daemon mode use
// them: read from the parsed command line once, with every value that has a
// form of its own (the encapsulation lists, ports, the TAP address, sizes,
// the time stamp precision, the filter's words) turned into what it means.

#include "decap-list.hpp"

#include <nerlin/binary-sink.hpp>
#include <nerlin/pcap.hpp>

#include <boost/program_options/variables_map.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Nerlin
{
struct RunOptions
{
    // The input.
    std::optional<std::string> interface;
    /// -r: a file, or "-" for standard input.
    std::optional<std::string> readBinary;
    /// The filter expression, its words joined with blanks.
    std::optional<std::string> expression;
    size_t snapshot = 0;
    std::optional<TimestampPrecision> timestampPrecision;
    size_t bufferSize = 0;
    bool lockMemory = true;
    size_t burstSize = 0;
    size_t timeout = 0;

    // What is taken off.
    bool insertVLANTag = true;
    bool erspan = false;
    /// --hp-erm: the port of the HP ERM processor.
    std::optional<uint16_t> hpERM;
    /// --decap, in the order given; empty without.
    std::vector<DecapEntry> decap;
    /// -H: the port of the HP ERM destination host.
    std::optional<uint16_t> hpERMServer;
    /// --listen, in the order given; empty without.
    std::vector<DecapEntry> listen;
    bool noReassembly = false;
    std::optional<std::string> innerFilter;
    bool sessions = false;
    /// --top: the live view of the sessions on the terminal.
    bool top = false;
    /// --dummy: packets are only counted.
    bool dummy = false;

    // The output.
    std::optional<std::string> writeText;
    std::optional<std::string> writeBinary;
    /// -F as given; pcapng: -F pcapng, or a -w name ending in ".pcapng".
    std::optional<std::string> fileFormat;
    bool pcapng = false;
    std::optional<size_t> fileSize;
    std::optional<size_t> rotateSeconds;
    std::optional<size_t> fileCount;
    std::optional<std::string> postRotate;
    /// -t: the device's name, empty for one that the system names.
    std::optional<std::string> tapDevice;
    /// --tap-dev-addr with -t, as stored in a socket address: network byte
    /// order, first octet of the text in the lowest-addressed byte; 0 keeps
    /// the device's own.
    uint32_t tapAddress = 0;
    bool tapPersist = false;
    std::optional<std::string> inject;
    bool discardPackets = false;
    bool packetBuffered = false;

    // The run.
    std::string threadPinning;
    std::string captureMode;
    std::optional<size_t> workerThreads;
    /// --capture-threads and --receive-threads: the rings of a live capture
    /// or a receiver, each with its own capturing thread; 1 without.
    size_t captureThreads = 1;
    size_t receiveThreads = 1;
    bool daemonize = false;
    std::optional<std::string> pidFile;
    /// -Z: the user the run drops to.
    std::optional<std::string> user;
    bool noProgress = false;

    /// Report lines are on unless standard output carries a capture file.
    bool reportLinesOn() const { return !(writeBinary && *writeBinary == "-"); }
    /// -H or --listen: the run is a mirror destination.
    bool receives() const { return hpERMServer || !listen.empty(); }
    /// What -H and --listen ask to receive, in the order given, -H last.
    std::vector<DecapEntry> receivedEntries() const;
    /// A built-in decapsulation is asked for (not --dummy).
    bool decapsulates() const;
    /// Outer IP fragments are reassembled in a libpcap source whenever a
    /// decapsulation is asked for, unless --no-reassembly.
    bool reassemblesFragments() const { return decapsulates() && !noReassembly; }
    /// The records' sessions are counted: for --sessions, or for the live
    /// view or the interfaces of a pcapng file of a run that decapsulates.
    bool countsSessions() const
    {
        return sessions || ((top || (pcapng && writeBinary)) && (decapsulates() || receives()));
    }
    /// -C or -G: the capture file is cut.
    bool rotates() const { return fileSize || rotateSeconds; }
    /// The built-in outputs asked for: -w, -o, -t, -I and -D.
    size_t outputCount() const
    {
        return size_t{writeText.has_value()} + size_t{writeBinary.has_value()} +
               size_t{tapDevice.has_value()} + size_t{inject.has_value()} +
               size_t{discardPackets};
    }
    /// The cutting of -w that -C, -G, -W and --post-rotate ask for; none
    /// without -C or -G. The values are those given (checkOptions refuses
    /// those out of range).
    FileRotation fileRotation() const;
};

/// The value of --time-stamp-precision ("micro" or "nano", tcpdump's
/// words); throws Exception for any other.
TimestampPrecision parseTimestampPrecision(const std::string& text);

/// Whether -w is written as pcapng: -F's value ("pcap" or "pcapng"), or
/// without -F the name's suffix ".pcapng". Throws Exception for any other
/// value of -F.
bool writesPcapng(const std::optional<std::string>& format,
                  const std::optional<std::string>& path);

/// The options of the second parse of the command line. Throws, with the
/// message of the value's own check, for an encapsulation list that does
/// not parse, a -H port outside 1..65535, an unknown time stamp precision
/// and a --tap-dev-addr (with -t) that is not an IPv4 address.
RunOptions parseRunOptions(const boost::program_options::variables_map& map);
} // namespace Nerlin

#endif
