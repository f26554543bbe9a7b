/*
 * Turns the parsed command line into one RunOptions value and answers the questions about it that
 * take more than a field test. parseRunOptions fills the fields in one pass; small helpers
 * separate an absent option from a present one, and values with a form of their own are converted
 * on the way, so a malformed one throws before the caller holds any options. The RunOptions
 * methods then only read those fields, combining them afresh on each call and changing nothing.
 */
#include "run-options.hpp"
#include "bytes.hpp"
#include "option-names.hpp"

#include <nerlin/exception.hpp>

#include <boost/any.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <algorithm>
#include <arpa/inet.h>

namespace po = boost::program_options;

namespace Nerlin
{
namespace
{
constexpr size_t LowestPort = 1;
constexpr size_t HighestPort = 65535;

// T must be exactly the type stored for the option: as<T>() does not convert between number types
// but throws boost::bad_any_cast. That is why one port below is read as uint16_t and another as
// size_t.
template <typename T>
std::optional<T> optional(const po::variables_map& map, const char* option)
{
    if (!map.count(option))
        return std::nullopt;
    return map[option].as<T>();
}

// The map also counts an entry that holds a default, so this tells a flag was set only if the
// option is declared without one.
bool given(const po::variables_map& map, const char* option)
{
    return map.count(option) > 0;
}

/// The filter expression; several words on the command line make one
/// expression joined with blanks, as tcpdump does.
std::optional<std::string> filterExpression(const po::variables_map& map)
{
    if (!map.count(Options::Expression))
        return std::nullopt;
    const boost::any& value = map[Options::Expression].value();
    // The pointer form of any_cast yields null on another type, so a single stored string is told
    // apart here without an exception; the reference form below throws unless the value is a list
    // of strings.
    if (const std::string* single = boost::any_cast<std::string>(&value))
        return *single;
    std::string joined;
    for (const std::string& word : boost::any_cast<const std::vector<std::string>&>(value)) {
        // The words tcp, port and 80 become "tcp port 80", with no blank in front.
        if (!joined.empty())
            joined += ' ';
        joined += word;
    }
    return joined;
}

std::vector<DecapEntry> decapList(const po::variables_map& map, const char* option,
                                  const char* name)
{
    // An absent option is an empty list, which decapsulates() and receives() read as not asked
    // for.
    if (!map.count(option))
        return {};
    return parseDecapList(map[option].as<std::vector<std::string>>(), name);
}
} // namespace

TimestampPrecision parseTimestampPrecision(const std::string& text)
{
    if (text == "micro")
        return TimestampPrecision::Microseconds;
    if (text == "nano")
        return TimestampPrecision::Nanoseconds;
    NERLIN_THROW("unknown time stamp precision " << text << ": it must be micro or nano");
}

// The format outranks the name: -F pcap with -w a.pcapng gives false. An unknown format throws
// even without a path.
bool writesPcapng(const std::optional<std::string>& format, const std::optional<std::string>& path)
{
    if (format) {
        if (*format == "pcapng")
            return true;
        if (*format == "pcap")
            return false;
        NERLIN_THROW("unknown capture file format " << *format << ": it must be pcap or pcapng");
    }
    const std::string suffix = ".pcapng";
    // The size test comes first because the subtraction would wrap on a shorter name. It is
    // strict, so a file named just ".pcapng" does not count; "a.pcapng" has 8 characters and is
    // compared from position 1.
    return path && path->size() > suffix.size() &&
           path->compare(path->size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::vector<DecapEntry> RunOptions::receivedEntries() const
{
    std::vector<DecapEntry> entries = listen;
    if (hpERMServer) {
        const DecapEntry erm{HPERMEncapsulation.name, *hpERMServer};
        // A --listen entry equal to the one made from -H is kept once, in its place in the list.
        if (std::find(entries.begin(), entries.end(), erm) == entries.end())
            entries.push_back(erm);
    }
    return entries;
}

// hpERM is tested for presence, not for its port number. What a receiver takes in (-H, --listen)
// does not count here; receives() covers it.
bool RunOptions::decapsulates() const
{
    // --dummy only counts: nothing is decapsulated.
    return (erspan || hpERM || !decap.empty()) && !dummy;
}

FileRotation RunOptions::fileRotation() const
{
    FileRotation rotation;
    if (!rotates())
        return rotation;
    // A limit that was not given is passed on as 0.
    rotation.maxFileBytes = fileSize.value_or(0);
    // The cast would wrap a value beyond 32 bits; this method does not check the range itself.
    rotation.seconds = static_cast<uint32_t>(rotateSeconds.value_or(0));
    rotation.fileCount = fileCount.value_or(0);
    rotation.postRotate = postRotate.value_or(std::string());
    return rotation;
}

RunOptions parseRunOptions(const po::variables_map& map)
{
    RunOptions options;
    options.interface = optional<std::string>(map, Options::Interface);
    options.readBinary = optional<std::string>(map, Options::ReadBinary);
    options.expression = filterExpression(map);
    // Read without a count check, as are the buffer size, burst size, timeout and capture mode:
    // each needs an entry in the map, given or by default, or as() throws.
    options.snapshot = map[Options::Snaplen].as<size_t>();
    if (map.count(Options::TimeStampPrecision))
        options.timestampPrecision =
            parseTimestampPrecision(map[Options::TimeStampPrecision].as<std::string>());
    options.bufferSize = map[Options::BufferSize].as<Bytes>();
    options.lockMemory = !given(map, Options::DisableMemoryLocking);
    options.burstSize = map[Options::BurstSize].as<size_t>();
    options.timeout = map[Options::Timeout].as<size_t>();

    options.insertVLANTag = !given(map, Options::DisableVLANTag);
    options.erspan = given(map, Options::ERSPAN);
    options.hpERM = optional<uint16_t>(map, Options::HPERM);
    if (map.count(Options::HPERMServer)) {
        // Read wider than a port so that 65536 is still seen as such and refused; narrowed to 16
        // bits first, it would have become 0.
        const size_t port = map[Options::HPERMServer].as<size_t>();
        if (port < LowestPort || port > HighestPort)
            NERLIN_THROW("the HP ERM port must be between " << LowestPort << " and "
                                                            << HighestPort << ", not " << port);
        options.hpERMServer = static_cast<uint16_t>(port);
    }
    options.decap = decapList(map, Options::Decap, "--decap");
    options.listen = decapList(map, Options::Listen, "--listen");
    options.noReassembly = given(map, Options::NoReassembly);
    options.innerFilter = optional<std::string>(map, Options::InnerFilter);
    options.sessions = given(map, Options::Sessions);
    options.top = given(map, Options::Top);
    options.dummy = given(map, Options::Dummy);

    options.writeText = optional<std::string>(map, Options::WriteText);
    options.writeBinary = optional<std::string>(map, Options::WriteBinary);
    options.fileFormat = optional<std::string>(map, Options::FileFormat);
    // Must follow the two assignments above, whose results it reads.
    options.pcapng = writesPcapng(options.fileFormat, options.writeBinary);
    if (map.count(Options::FileSize))
        options.fileSize = static_cast<size_t>(map[Options::FileSize].as<Bytes>());
    options.rotateSeconds = optional<size_t>(map, Options::RotateSeconds);
    options.fileCount = optional<size_t>(map, Options::FileCount);
    options.postRotate = optional<std::string>(map, Options::PostRotate);
    options.tapDevice = optional<std::string>(map, Options::TAPDevice);
    // Without a TAP device the address is not read.
    if (options.tapDevice && map.count(Options::TAPDevAddr)) {
        const std::string& text = map[Options::TAPDevAddr].as<std::string>();
        // With an error code make_address_v4 reports bad text instead of throwing, so the message
        // can name the option.
        boost::system::error_code error;
        const boost::asio::ip::address_v4 address = boost::asio::ip::make_address_v4(text, error);
        if (error)
            NERLIN_THROW("invalid --tap-dev-addr " << text << ": not an IPv4 address");
        options.tapAddress = htonl(static_cast<uint32_t>(address.to_uint()));
    }
    options.tapPersist = given(map, Options::TAPPersist);
    options.inject = optional<std::string>(map, Options::Inject);
    options.discardPackets = given(map, Options::DiscardPackets);
    options.packetBuffered = given(map, Options::PacketBuffered);

    options.threadPinning = map.count(Options::ThreadPinning)
                                ? map[Options::ThreadPinning].as<std::string>()
                                : "disable";
    options.captureMode = map[Options::CaptureMode].as<std::string>();
    // Left empty when absent, so later code can tell that from a number; the two counts below
    // become 1 instead, though a 0 that was given stays 0.
    options.workerThreads = optional<size_t>(map, Options::WorkerThreads);
    options.captureThreads = optional<size_t>(map, Options::CaptureThreads).value_or(1);
    options.receiveThreads = optional<size_t>(map, Options::ReceiveThreads).value_or(1);
    options.daemonize = given(map, Options::Daemonize);
    options.pidFile = optional<std::string>(map, Options::PidFile);
    options.user = optional<std::string>(map, Options::RelinquishPrivileges);
    options.noProgress = given(map, Options::NoProgress);
    return options;
}
} // namespace Nerlin
