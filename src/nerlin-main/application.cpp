/*
 * Prepares a command line run and takes it down again. The constructor fills the option table and
 * takes over the stop signals; initPlugins then loads the plug-ins and hands each of them the same
 * service and option table, so the order matters for anything that reads the table afterwards. The
 * outputs hang off one sink, which may be a set of several, and the report functions look at it to
 * choose their stream. Teardown is order-sensitive too: plug-in objects must go before the
 * libraries holding their code, and the signal set needs special handling when a stop action has
 * replaced its own.
 */
#include "application.hpp"
#include "option-names.hpp"

#include "bytes.hpp"
#include "decap-list.hpp"
#include "progress.hpp"
#include "top-view.hpp"
#include "run-options.hpp"

#include <nerlin/encapsulation.hpp>
#include <nerlin/exception.hpp>
#include <nerlin/link-types.hpp>
#include <nerlin/output-set.hpp>
#include <nerlin/text-sink.hpp>

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <pthread.h>
#include <unistd.h>

namespace po = boost::program_options;

namespace Nerlin
{
namespace
{
/// An unsigned number option that refuses a leading minus sign, which the
/// stock conversion would silently wrap around to a huge value.
template <typename T>
class UnsignedValue : public po::typed_value<T>
{
public:
    // The null pointer tells boost that there is no variable to fill: the parsed value is found in
    // the variables map only.
    UnsignedValue() : po::typed_value<T>(nullptr) {}

    // Checks every token for a sign before the stock conversion sees it. Without this, "-1" for a
    // 16-bit option would be taken as 65535.
    void xparse(boost::any& store, const std::vector<std::string>& tokens) const override
    {
        for (const std::string& token : tokens) {
            const size_t first = token.find_first_not_of(" \t");
            // An empty or blank token has no first character to test (npos must not be used as an
            // index) and is left to the stock conversion. For "  -5" the first non-blank is at
            // index 2, a minus, so the token is refused.
            if (first != std::string::npos && token[first] == '-')
                throw po::invalid_option_value(token);
        }
        // With no token at all the loop above does nothing, and this call stores the implicit
        // value, as for the HP ERM server option given without a port.
        po::typed_value<T>::xparse(store, tokens);
    }
};

/// "name,x": a long option name with its one-letter form. The table below
/// is one expression, so the text lives until boost has copied it.
std::string withShort(const char* name, char letter)
{
    return std::string(name) + ',' + letter;
}

// The option that receives the pointer owns it: boost keeps it in a shared pointer, so nobody
// deletes it by hand. Chained calls such as default_value() return the base type, but xparse is
// virtual and the sign check still runs.
template <typename T>
po::typed_value<T>* unsignedValue()
{
    return new UnsignedValue<T>();
}

// Serves as the caption of the option table. It ends without a colon because boost prints one
// after the caption.
const char* const Usage = "Usage: nerlin [OPTIONS]... [EXPRESSION]...\n"
                          "\n"
                          "Captures packets from the specified network interface.\n"
                          "\n"
                          "Available options";

// Written to a stream, not used as a printf format, so the percent signs of the strftime name
// stand single.
const char* const Examples =
    "Examples:\n"
    "  Store and feed: hourly capture files, each compressed once closed, and the same\n"
    "  frames into the TAP device mirror0 for an IDS that sniffs it:\n"
    "    nerlin -i eth1 --erspan -w mirror-%Y%m%d-%H.pcap -G 3600 --post-rotate gzip \\\n"
    "           -t mirror0 ip proto 47\n"
    "  Each mirror session on an interface of its own, then one session's frames:\n"
    "    nerlin --listen vxlan,erspan -w collector.pcapng\n"
    "    tshark -r collector.pcapng -Y 'frame.interface_name == \"vxlan 198.51.100.1 vni 42\"'\n";

// Room for the path of the executable plus the terminating zero.
constexpr size_t ExecutablePathSize = 1024;
} // namespace

// Once the signal set exists, SIGINT, SIGTERM and SIGHUP no longer end the process by default: one
// that arrives before anything waits on the set is queued for the first wait. The second length
// given to the table is the least width kept for the descriptions, half of a help line.
NerlinApplication::NerlinApplication()
    : m_Description(Usage, po::options_description::m_default_line_length,
                    po::options_description::m_default_line_length / 2),
      m_Signals(make_unique<boost::asio::signal_set>(m_IOService, SIGINT, SIGTERM, SIGHUP))
{
    // Registration order is the order of the help listing.
    m_Description.add_options()
        (Options::DisableMemoryLocking, "Disable buffer memory locking")
        (Options::LoadPlugins, po::value<std::vector<std::string>>(),
         "Load the specified plug-in files")
        (Options::DisableVLANTag,
         "Disable the insertion of the 802.1Q VLAN Tag inside the decapsulated packet by some "
         "processors")
        (withShort(Options::HPERMServer, 'H').c_str(),
         unsignedValue<size_t>()->implicit_value(HP_ERM_PORT),
         "Run the application as a HP ERM destination host")
        (Options::ThreadPinning, po::value<std::string>()->default_value("disable"),
         "Set the threads to run on the 'same' cpu, 'different' or 'disable' it and let the "
         "scheduler decide")
        (Options::CaptureMode, po::value<std::string>()->default_value("auto"),
         "Specify whether the capturing process should run separately or compete for resources "
         "with the rest of the application")
        (Options::WorkerThreads, unsignedValue<size_t>(),
         "Force the application to spawn a given amount of worker threads")
        (Options::CaptureThreads, unsignedValue<size_t>()->value_name("N"),
         "With -i, capture with N handles in one fanout group, each on its own thread with its "
         "own ring (default 1)")
        (Options::ReceiveThreads, unsignedValue<size_t>()->value_name("N"),
         "With -H or --listen, receive each UDP port on N sockets, each on its own thread with "
         "its own ring (default 1)")
        (Options::Dummy, "Ignore any other output options and just count packets")
        // Composing and a list, so that run() can take every positional word
        // of a filter written as several words.
        (Options::Expression, po::value<std::vector<std::string>>()->composing(),
         "Set the PCAP filter expression")
        (withShort(Options::TAPDevice, 't').c_str(),
         po::value<std::string>()->implicit_value(std::string(), "\"\""),
         "Output the raw packets to a TAP device")
        (Options::TAPDevAddr, po::value<std::string>(),
         "Set the address of the TAP device to the specified (this option is valid only if "
         "--tap-device is specified)")
        (Options::TAPPersist, "Set the TAP device to persistent mode")
        (withShort(Options::ReadBinary, 'r').c_str(), po::value<std::string>(),
         "Read the raw packets from the specified file or stdin, if ``-'' is passed")
        (withShort(Options::WriteText, 'o').c_str(), po::value<std::string>(),
         "Write some information about the captured packets in text format to the "
         "specified file or stdout, if ``-'' is passed (this option is used by default when no "
         "output method is specified)")
        (withShort(Options::WriteBinary, 'w').c_str(), po::value<std::string>(),
         "Write the raw packets to the specified file or stdout, if ``-'' is passed")
        (withShort(Options::FileFormat, 'F').c_str(), po::value<std::string>()->value_name("FORMAT"),
         "Write -w as pcap (the default) or pcapng, which keeps each mirror session on an "
         "interface of its own; a -w name ending in .pcapng chooses pcapng")
        (withShort(Options::FileSize, 'C').c_str(), po::value<Bytes>()->value_name("SIZE"),
         "Start a new capture file (FILE1, FILE2, ...) before a packet would make the current "
         "one larger than SIZE, in the units of --buffer-size")
        (withShort(Options::RotateSeconds, 'G').c_str(),
         unsignedValue<size_t>()->value_name("SECONDS"),
         "Start a new capture file every SECONDS of packet time, its name made by strftime from "
         "the -w name in local time")
        (withShort(Options::FileCount, 'W').c_str(), unsignedValue<size_t>()->value_name("N"),
         "With -C keep at most N files, overwriting the oldest; with -G alone end the run after "
         "N files")
        (Options::PostRotate, po::value<std::string>()->value_name("CMD"),
         "Run CMD with the path of each capture file closed by -C or -G, without waiting")
        (Options::PidFile, po::value<std::string>()->value_name("PATH"),
         "Write the process id to PATH and hold it for the run; removed at the end")
        (withShort(Options::DiscardPackets, 'D').c_str(), "Discard all packets after processing")
        (withShort(Options::Inject, 'I').c_str(), po::value<std::string>(),
         "Write the raw packets to the specified Ethernet device")
        (withShort(Options::Interface, 'i').c_str(), po::value<std::string>(),
         "Set the network interface to listen on")
        (withShort(Options::BufferSize, 'b').c_str(),
         po::value<Bytes>()->default_value(Bytes("100MB")),
         "Set the internal buffer to the specified size in the specified unit")
        (withShort(Options::Snaplen, 's').c_str(),
         unsignedValue<size_t>()->default_value(MaximumSnaplen),
         "Set the snapshot length in bytes")
        (Options::TimeStampPrecision, po::value<std::string>()->value_name("micro|nano"),
         "Capture with microsecond or nanosecond time stamps; a capture file is converted to "
         "this precision (by default it keeps its own)")
        (Options::HPERM, unsignedValue<uint16_t>(), "Enable the HP ERM decapsulating processor")
        (Options::ERSPAN, "Enable the ERSPAN decapsulating processor")
        // Composing, so that several --decap add up to one list.
        (Options::Decap, po::value<std::vector<std::string>>()->composing()->value_name("LIST"),
         ("Peel the listed encapsulations off every packet, nested up to 8 deep: a "
          "comma-separated list of " + decapListNames() +
          " (e.g. --decap vxlan:8472,geneve or --decap all)")
             .c_str())
        (Options::InnerFilter, po::value<std::string>()->value_name("EXPR"),
         "Keep only the decapsulated frames that match this filter expression")
        (Options::NoReassembly, "Do not reassemble outer IP fragments before decapsulating")
        (Options::Sessions,
         "Count the packets, bytes and losses of each mirroring session and print a table of "
         "them at the end")
        (Options::Top,
         "Show the mirror sessions live on the terminal (standard error), fastest first, "
         "redrawn every second")
        // Composing, so that several --listen add up to one list.
        (Options::Listen, po::value<std::vector<std::string>>()->composing()->value_name("LIST"),
         "Run the application as a mirror destination: receive the listed encapsulations sent "
         "to this host and write only the frames they carry; a comma-separated list as --decap "
         "takes (e.g. --listen vxlan,geneve:6082 or --listen erspan)")
        (Options::NoProgress, "Do not show the progress of reading a capture file on the terminal")
        (withShort(Options::PacketBuffered, 'U').c_str(),
         "Write each burst of packets to the capture file as soon as it is processed, instead of "
         "collecting them into larger writes")
        (withShort(Options::Daemonize, 'd').c_str(), "Launch Nerlin as a separate daemon process")
        (withShort(Options::RelinquishPrivileges, 'Z').c_str(),
         po::value<std::string>()->value_name("USER"),
         "Drop to this user and its groups once every device, socket and output is open")
        (withShort(Options::Timeout, 'T').c_str(), unsignedValue<size_t>()->default_value(1),
         "Specifies how much the application should wait in milliseconds before breaking the "
         "capture process to send the packets to the next element in the pipeline")
        (withShort(Options::BurstSize, 'B').c_str(), unsignedValue<size_t>()->default_value(10),
         "How many packets should be processed at a time")
        (Options::Help, "Display this help and exit")
        (Options::Version, "Output version information and exit");
}

// The members go in reverse declaration order: interrupt affinity restored
// first, then the signal set, the pipeline, the service, the option table,
// the plug-in objects and last the libraries whose code made them.
NerlinApplication::~NerlinApplication()
{
    // Destroying the signal set gives SIGINT, SIGTERM and SIGHUP their
    // default action. Once terminate() has put its own action in place
    // (the absorber while the output of an input that ended is still being
    // written), that one stays until the process is gone: the set goes with
    // the three signals blocked on this thread, the last one of the run (a
    // signal meanwhile waits for the unblock), and the action is put back.
    if (!m_Signals || !m_SignalWaitEnded)
        return;
    // The same signals as in the constructor. The array, the three slots of `actions` and the
    // bounds of both loops belong together: a further signal has to be added to all of them.
    const int stopSignals[] = {SIGINT, SIGTERM, SIGHUP};
    sigset_t blocked;
    sigset_t previous;
    // A sigset_t has no defined content until it is initialised, so it is emptied before signals
    // are added.
    sigemptyset(&blocked);
    for (const int number : stopSignals)
        sigaddset(&blocked, number);
    // The old mask is saved for the end. From here until it is restored, a stop signal stays
    // pending instead of meeting the default action that the reset below puts in place for a
    // moment.
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    struct sigaction actions[3];
    // With a null new action sigaction only reads the current one. This has to come before the
    // reset, which overwrites it.
    for (size_t i = 0; i < 3; ++i)
        sigaction(stopSignals[i], nullptr, &actions[i]);
    // Reset here and not left to the member's own destruction, which would run after this body and
    // undo the actions put back below.
    m_Signals.reset();
    for (size_t i = 0; i < 3; ++i)
        sigaction(stopSignals[i], &actions[i], nullptr);
    // Restores the saved mask instead of unblocking the three signals, so one that was blocked
    // before stays blocked. A signal that arrived meanwhile is delivered now and meets the action
    // put back above, which is why this comes last.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// Loads the plug-ins of the installation's own directory, then the files named in `map`, which
// must therefore hold the parsed command line already. Initialisation waits until all are loaded:
// a refused file throws before any plug-in has been given the service or the option table.
void NerlinApplication::initPlugins(po::variables_map& map)
{
    // readlink writes no terminating zero. The array starts out zeroed and its last byte is
    // withheld from the call, so the path is terminated at any length.
    char executable[ExecutablePathSize] = {};
    // Asks for at most 1023 bytes. A result of 1023 is treated as cut short, since readlink gives
    // the same answer for a path that just fits.
    const ssize_t length = readlink("/proc/self/exe", executable, sizeof(executable) - 1);
    if (length < 0)
        NERLIN_THROW("could not read executable absolute path from /proc/self/exe: "
                     << std::strerror(errno));
    // A path that fills the buffer may have been cut short; searching a
    // truncated path would quietly miss the plug-ins.
    if (static_cast<size_t>(length) >= sizeof(executable) - 1)
        NERLIN_THROW("could not read executable absolute path from /proc/self/exe: "
                     << std::strerror(ENAMETOOLONG));

    namespace fs = boost::filesystem;
    // Found relative to the executable, so a moved installation keeps its plug-ins:
    // /usr/bin/nerlin leads to /usr, and from there to /usr/share/nerlin/plugins.
    const fs::path directory =
        fs::path(executable).parent_path().parent_path() / "share" / "nerlin" / "plugins";

    // A plug-in runs with the program's privileges (root, as a rule): only
    // files that nobody else can have changed are loaded.
    auto loadPlugin = [this](const std::string& file) {
        // The library goes into its list first, because the plug-in made from it runs code inside
        // it. If the file is refused, the constructor throws before either list has changed.
        m_Libraries.push_back(boost::make_shared<Library>(file, LibraryTrust::Protected));
        // If this throws, the library just added stays in its list without a plug-in, and is
        // closed along with the others.
        m_Plugins.push_back(LoadNerlinPlugin(*m_Libraries.back()));
    };

    // A missing directory is no error: the run then has just the plug-ins named on the command
    // line.
    if (fs::is_directory(directory)) {
        // Refused even while it holds no plug-in: anyone could add one.
        Library::checkProtectedDirectory(directory.string());
        // The iterator gives the entries in no particular order, so plug-ins must not depend on
        // being loaded one before another.
        for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
            // A directory whose name ends in .so would otherwise reach the loader's check, be
            // refused as not a regular file, and end the start-up.
            if (fs::is_directory(entry.path()))
                continue;
            // extension() is the last suffix alone: filter.so is loaded, while filter.so.1 has the
            // extension .1 and is passed over.
            if (entry.path().extension() == ".so")
                loadPlugin(entry.path().string());
        }
    }

    // The option has no default value, so without this test as() would throw on an empty entry.
    if (map.count(Options::LoadPlugins)) {
        // These files pass the same check as those of the directory. A name without a slash is
        // refused there, so a file in the working directory has to be given as ./filter.so.
        for (const std::string& file : map[Options::LoadPlugins].as<std::vector<std::string>>())
            loadPlugin(file);
    }

    // Runs in load order: the directory's plug-ins first, then the named ones.
    for (const boost::shared_ptr<Plugin>& plugin : m_Plugins)
        plugin->init(m_IOService, m_Description);
}

// Prints the option table as it stands at the call, so anything added to it later is not listed.
void NerlinApplication::showHelp()
{
    std::cout << m_Description << "\n"
              << Examples << std::flush;
}

void NerlinApplication::showVersion()
{
    // NERLIN_RELEASE has to be a string literal: the compiler joins it with its neighbours, hence
    // no operator between them.
    std::cout << "Nerlin " NERLIN_RELEASE "\n"
                 "This is free software: you may use, study, share and change it.\n"
                 "It comes with NO WARRANTY, to the extent permitted by law."
              << std::endl;
}

std::ostream& NerlinApplication::reportStream() const
{
    // Leaves standard output to a ConsoleSink when the run has one, so that report lines do not
    // mix with its text. The question is asked at each call, not remembered.
    return writesTo<ConsoleSink>() ? std::cerr : std::cout;
}

// Flattens the sink into a list: a set of three members gives three pointers, a single sink one,
// no sink an empty list. The pointers are borrowed and stay valid only while m_Sink keeps its
// sinks alive.
std::vector<DataSink*> NerlinApplication::outputs() const
{
    std::vector<DataSink*> sinks;
    // The cast of a null sink gives null as well, so a run without a sink falls through both
    // branches. Only one level is opened: a set inside a set would be returned as a single sink.
    if (const auto* set = dynamic_cast<const OutputSet*>(m_Sink.get())) {
        for (const boost::shared_ptr<DataSink>& member : set->getMembers())
            sinks.push_back(member.get());
    } else if (m_Sink) {
        sinks.push_back(m_Sink.get());
    }
    return sinks;
}

// Writes the pending source line at most once, however often it is called; an empty line means
// that nothing is pending.
void NerlinApplication::writeSourceLine(const RunOptions& options)
{
    if (options.reportLinesOn() && !m_SourceLine.empty())
        reportStream() << m_SourceLine << std::endl;
    // Cleared even when report lines are off, so that a later call cannot bring the line out after
    // all.
    m_SourceLine.clear();
}
} // namespace Nerlin
