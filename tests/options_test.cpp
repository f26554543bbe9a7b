// The application object's option table, help and version output, the
// report-line rule, the options of a run as parsed once (the fields command
// lines give, the values refused with their messages) and plug-in loading
// (from --load-plugins in process, and from the plug-in directory beside a
// copied nerlin binary).

#include "application.hpp"
#include "bytes.hpp"
#include "run-options.hpp"

#include <nerlin/encapsulation.hpp>
#include <nerlin/exception.hpp>
#include <nerlin/link-types.hpp>
#include <nerlin/plugin>

#include "test-support.hpp"

#include <gtest/gtest.h>

#include <boost/program_options.hpp>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

using Nerlin::DecapEntry;
using Nerlin::NerlinApplication;
using Nerlin::RunOptions;
namespace po = boost::program_options;

namespace
{
/// Captures std::cout for its lifetime.
class CaptureStdout
{
public:
    // std::cout.rdbuf(buffer) installs the new buffer and returns the old one, so a single call
    // both starts the capture and saves what the destructor must put back.
    CaptureStdout() : m_Previous(std::cout.rdbuf(m_Stream.rdbuf())) {}
    // The destructor body runs before the members are destroyed, so std::cout stops pointing at
    // m_Stream's buffer while that buffer still exists. This also holds when an exception or a
    // fatal assertion leaves the scope early.
    ~CaptureStdout() { std::cout.rdbuf(m_Previous); }
    std::string text() const { return m_Stream.str(); }

private:
    // Must stay declared before m_Previous. Members are built in declaration order, and the
    // initialiser of m_Previous already hands this stream's buffer to std::cout.
    std::ostringstream m_Stream;
    std::streambuf* m_Previous;
};

// The returned string is built before the local capture is destroyed, so the caller gets a
// complete copy and std::cout is restored by the time it reads it.
std::string helpOf(NerlinApplication& application)
{
    CaptureStdout capture;
    application.showHelp();
    return capture.text();
}

/// Every run of blanks and newlines made one blank: the listing wraps long
/// help texts over several lines.
std::string collapse(const std::string& text)
{
    // A run of blanks is remembered in a flag and written as one blank just before the next
    // visible character. Blanks at the end are therefore dropped, and those at the start are
    // dropped by the check on an empty result: " a \n  b " becomes "a b". Tabs are ordinary
    // characters here and stay.
    std::string result;
    bool blank = false;
    for (char c : text) {
        if (c == ' ' || c == '\n') {
            blank = true;
            continue;
        }
        if (blank && !result.empty())
            result += ' ';
        blank = false;
        result += c;
    }
    return result;
}

/// Parses like the second pass of a run: the complete table, positional
/// words into `expression`.
po::variables_map parse(const NerlinApplication& application, std::vector<std::string> words)
{
    // The pointers refer to the strings in `words`, which is taken by value and lives until the
    // function returns. "nerlin" fills the place of the program name, which the parser skips;
    // without it the first word of a test would be lost.
    std::vector<const char*> argv{"nerlin"};
    for (const std::string& word : words)
        argv.push_back(word.c_str());
    po::positional_options_description positional;
    // The count -1 lets any number of positional words go to `expression`, so an unquoted filter
    // such as tcp port 80 arrives as three values.
    positional.add("expression", -1);
    po::variables_map map;
    // Nothing is tolerated in this pass: an unknown option, a missing value or one that does not
    // convert throws an exception derived from po::error. Plug-in options are thus accepted only
    // after initPlugins has registered them on the same application.
    po::store(po::command_line_parser(static_cast<int>(argv.size()), const_cast<char**>(argv.data()))
                  .options(application.getDescription())
                  .positional(positional)
                  .run(),
              map);
    po::notify(map);
    return map;
}

/// Parses like the first pass of a run, then loads the plug-ins.
void initPlugins(NerlinApplication& application, std::vector<std::string> words)
{
    // Plug-in options cannot be in the table yet, because the plug-ins that register them are
    // loaded from the result of this very parse. allow_unregistered lets such options pass and
    // leaves them out of the map; parse, run afterwards, is the strict pass.
    std::vector<const char*> argv{"nerlin"};
    for (const std::string& word : words)
        argv.push_back(word.c_str());
    po::variables_map map;
    po::store(po::command_line_parser(static_cast<int>(argv.size()), const_cast<char**>(argv.data()))
                  .options(application.getDescription())
                  .allow_unregistered()
                  .run(),
              map);
    po::notify(map);
    application.initPlugins(map);
}

// Cuts at the first ": " only, so later colons belong to the message: "where: could not load
// library: x" gives "could not load library: x". A text without that separator comes back whole.
// The tests can then compare messages without fixing what stands in front of them.
std::string messageAfterPrefix(const Nerlin::Exception& error)
{
    const std::string what = error.what();
    const size_t colon = what.find(": ");
    return colon == std::string::npos ? what : what.substr(colon + 2);
}

// One row holds the three strings that Boost.Program_options gives for an option: format_name,
// format_parameter and description. The name includes the short form when there is one, as in "-i
// [ --interface ]", and an option without a value has an empty parameter.
struct OptionRow
{
    const char* names;     // as the listing names the option
    const char* parameter; // as the listing shows its value
    const char* help;
};

// The complete table in registration order.
const OptionRow Table[] = {
    {"--disable-memory-locking", "", "Disable buffer memory locking"},
    {"--load-plugins", "arg", "Load the specified plug-in files"},
    {"--disable-vlan-tag", "",
     "Disable the insertion of the 802.1Q VLAN Tag inside the decapsulated packet by some "
     "processors"},
    {"-H [ --hp-erm-server ]", "[=arg(=7932)]", "Run the application as a HP ERM destination host"},
    {"--thread-pinning", "arg (=disable)",
     "Set the threads to run on the 'same' cpu, 'different' or 'disable' it and let the "
     "scheduler decide"},
    {"--capture-mode", "arg (=auto)",
     "Specify whether the capturing process should run separately or compete for resources "
     "with the rest of the application"},
    {"--worker-threads", "arg", "Force the application to spawn a given amount of worker threads"},
    {"--capture-threads", "N",
     "With -i, capture with N handles in one fanout group, each on its own thread with its own "
     "ring (default 1)"},
    {"--receive-threads", "N",
     "With -H or --listen, receive each UDP port on N sockets, each on its own thread with its "
     "own ring (default 1)"},
    {"--dummy", "", "Ignore any other output options and just count packets"},
    {"--expression", "arg", "Set the PCAP filter expression"},
    {"-t [ --tap-device ]", "[=arg(=\"\")]", "Output the raw packets to a TAP device"},
    {"--tap-dev-addr", "arg",
     "Set the address of the TAP device to the specified (this option is valid only if "
     "--tap-device is specified)"},
    {"--tap-persist", "", "Set the TAP device to persistent mode"},
    {"-r [ --read-binary ]", "arg",
     "Read the raw packets from the specified file or stdin, if ``-'' is passed"},
    {"-o [ --write-text ]", "arg",
     "Write some information about the captured packets in text format to the specified file or "
     "stdout, if ``-'' is passed (this option is used by default when no output method is "
     "specified)"},
    {"-w [ --write-binary ]", "arg",
     "Write the raw packets to the specified file or stdout, if ``-'' is passed"},
    {"-F [ --file-format ]", "FORMAT",
     "Write -w as pcap (the default) or pcapng, which keeps each mirror session on an interface "
     "of its own; a -w name ending in .pcapng chooses pcapng"},
    {"-C [ --file-size ]", "SIZE",
     "Start a new capture file (FILE1, FILE2, ...) before a packet would make the current one "
     "larger than SIZE, in the units of --buffer-size"},
    {"-G [ --rotate-seconds ]", "SECONDS",
     "Start a new capture file every SECONDS of packet time, its name made by strftime from the "
     "-w name in local time"},
    {"-W [ --file-count ]", "N",
     "With -C keep at most N files, overwriting the oldest; with -G alone end the run after N "
     "files"},
    {"--post-rotate", "CMD",
     "Run CMD with the path of each capture file closed by -C or -G, without waiting"},
    {"--pid-file", "PATH", "Write the process id to PATH and hold it for the run; removed at the end"},
    {"-D [ --discard-packets ]", "", "Discard all packets after processing"},
    {"-I [ --inject ]", "arg", "Write the raw packets to the specified Ethernet device"},
    {"-i [ --interface ]", "arg", "Set the network interface to listen on"},
    {"-b [ --buffer-size ]", "arg (=100MB)",
     "Set the internal buffer to the specified size in the specified unit"},
    {"-s [ --snaplen ]", "arg (=262144)", "Set the snapshot length in bytes"},
    {"--time-stamp-precision", "micro|nano",
     "Capture with microsecond or nanosecond time stamps; a capture file is converted to this "
     "precision (by default it keeps its own)"},
    {"--hp-erm", "arg", "Enable the HP ERM decapsulating processor"},
    {"--erspan", "", "Enable the ERSPAN decapsulating processor"},
    {"--decap", "LIST",
     "Peel the listed encapsulations off every packet, nested up to 8 deep: a comma-separated "
     "list of erspan, hp-erm[:PORT], vxlan[:PORT], geneve[:PORT], gre-teb, or all (e.g. --decap "
     "vxlan:8472,geneve or --decap all)"},
    {"--inner-filter", "EXPR",
     "Keep only the decapsulated frames that match this filter expression"},
    {"--no-reassembly", "", "Do not reassemble outer IP fragments before decapsulating"},
    {"--sessions", "",
     "Count the packets, bytes and losses of each mirroring session and print a table of them at "
     "the end"},
    {"--top", "",
     "Show the mirror sessions live on the terminal (standard error), fastest first, redrawn "
     "every second"},
    {"--listen", "LIST",
     "Run the application as a mirror destination: receive the listed encapsulations sent to "
     "this host and write only the frames they carry; a comma-separated list as --decap takes "
     "(e.g. --listen vxlan,geneve:6082 or --listen erspan)"},
    {"--no-progress", "", "Do not show the progress of reading a capture file on the terminal"},
    {"-U [ --packet-buffered ]", "",
     "Write each burst of packets to the capture file as soon as it is processed, instead of "
     "collecting them into larger writes"},
    {"-d [ --daemonize ]", "", "Launch Nerlin as a separate daemon process"},
    {"-Z [ --relinquish-privileges ]", "USER",
     "Drop to this user and its groups once every device, socket and output is open"},
    {"-T [ --timeout ]", "arg (=1)",
     "Specifies how much the application should wait in milliseconds before breaking the "
     "capture process to send the packets to the next element in the pipeline"},
    {"-B [ --burst-size ]", "arg (=10)", "How many packets should be processed at a time"},
    {"--help", "", "Display this help and exit"},
    {"--version", "", "Output version information and exit"},
};
// Also the index of the first option a plug-in adds, since plug-in options are appended behind the
// built-in ones; optionNamesAfterTable relies on this. An option added to the application needs
// its row in the table, at the same position.
constexpr size_t TableSize = sizeof(Table) / sizeof(Table[0]);

TEST(OptionTable, NamesValuesAndHelpTextsInRegistrationOrder)
{
    NerlinApplication application;
    const auto& options = application.getDescription().options();
    // Fatal on purpose: the loop indexes the options up to TableSize, and a shorter list would be
    // read past its end.
    ASSERT_EQ(options.size(), TableSize);
    for (size_t i = 0; i < TableSize; ++i) {
        SCOPED_TRACE(Table[i].names);
        EXPECT_EQ(options[i]->format_name(), Table[i].names);
        EXPECT_EQ(options[i]->format_parameter(), Table[i].parameter);
        EXPECT_EQ(options[i]->description(), Table[i].help);
    }
}

TEST(OptionTable, HelpListingShowsCaptionAndEveryOption)
{
    NerlinApplication application;
    const std::string help = helpOf(application);
    // rfind with start position 0 can match only at the beginning of the text, so a result of 0
    // means "starts with". The same idiom is used for the other prefix checks below.
    EXPECT_EQ(help.rfind("Usage: nerlin [OPTIONS]... [EXPRESSION]...\n\n"
                         "Captures packets from the specified network interface.\n\n"
                         "Available options:\n",
                         0),
              0u)
        << help;
    // Fatal because back() on an empty string is undefined.
    ASSERT_FALSE(help.empty());
    EXPECT_EQ(help.back(), '\n');
    EXPECT_NE(help.find("-b [ --buffer-size ] arg (=100MB)"), std::string::npos) << help;

    // Each option with its help text, in table order.
    const std::string listing = collapse(help);
    // The search for each row starts behind the previous match, so the entries must appear in
    // table order and not merely somewhere in the listing. When a row is missing the position
    // stays where it was, so one missing entry does not make the following rows fail too.
    size_t position = 0;
    for (const OptionRow& row : Table) {
        // For an option without a value the join leaves two blanks between name and help text;
        // collapse reduces them to one, as it does with the column padding and line wraps of the
        // listing.
        const std::string entry = collapse(std::string(row.names) + " " + row.parameter + " " + row.help);
        const size_t found = listing.find(entry, position);
        EXPECT_NE(found, std::string::npos) << entry;
        if (found != std::string::npos)
            position = found + entry.size();
    }
}

TEST(OptionTable, DefaultsAndOmittedOptions)
{
    NerlinApplication application;
    po::variables_map map = parse(application, {});
    EXPECT_EQ(map["thread-pinning"].as<std::string>(), "disable");
    EXPECT_EQ(map["capture-mode"].as<std::string>(), "auto");
    // The default of 100MB counts in powers of two: 100 * 1024 * 1024 = 104857600.
    EXPECT_EQ(static_cast<size_t>(map["buffer-size"].as<Nerlin::Bytes>()), 104857600u);
    EXPECT_EQ(map["snaplen"].as<size_t>(), 262144u);
    EXPECT_EQ(map["timeout"].as<size_t>(), 1u);
    EXPECT_EQ(map["burst-size"].as<size_t>(), 10u);
    // Options without a default must be absent from the map, not present with an empty or false
    // value. That includes hp-erm-server and tap-device, whose implicit values count only when the
    // option is given, and switches, whose presence is what count() reports.
    for (const char* name : {"hp-erm-server", "worker-threads", "expression", "tap-device",
                             "tap-dev-addr", "read-binary", "write-text", "write-binary", "inject",
                             "interface", "hp-erm", "load-plugins", "dummy", "erspan", "help"})
        EXPECT_EQ(map.count(name), 0u) << name;
}

TEST(OptionTable, ValuesReachTheMapWithTheirKinds)
{
    NerlinApplication application;
    // -H and -t are each followed by another option, so neither finds a value and both fall back
    // to their implicit one. The filter words come right after a complete --load-plugins pair,
    // which checks that this option takes one value per occurrence and does not swallow "tcp".
    po::variables_map map =
        parse(application, {"-H", "-t", "--hp-erm", "4000", "-b", "1.5GB", "-s", "96", "-T", "5",
                            "-B", "32", "--worker-threads", "3", "-i", "eth9", "-D", "-d",
                            "--load-plugins", "one.so", "--load-plugins", "two.so", "tcp", "port",
                            "80"});
    EXPECT_EQ(map["hp-erm-server"].as<size_t>(), 7932u); // implicit value
    EXPECT_EQ(map["tap-device"].as<std::string>(), "");  // implicit value
    EXPECT_EQ(map["hp-erm"].as<uint16_t>(), 4000);
    // Fractions are accepted before a unit: 1.5 * 1024 * 1024 * 1024 = 1610612736.
    EXPECT_EQ(static_cast<size_t>(map["buffer-size"].as<Nerlin::Bytes>()), 1610612736u);
    EXPECT_EQ(map["snaplen"].as<size_t>(), 96u);
    EXPECT_EQ(map["timeout"].as<size_t>(), 5u);
    EXPECT_EQ(map["burst-size"].as<size_t>(), 32u);
    EXPECT_EQ(map["worker-threads"].as<size_t>(), 3u);
    EXPECT_EQ(map["interface"].as<std::string>(), "eth9");
    EXPECT_EQ(map.count("discard-packets"), 1u);
    EXPECT_EQ(map.count("daemonize"), 1u);
    // Repeating this option collects the values in command-line order, unlike --read-binary, where
    // a second occurrence is an error (see RejectsInvalidValues).
    EXPECT_EQ(map["load-plugins"].as<std::vector<std::string>>(),
              (std::vector<std::string>{"one.so", "two.so"}));
    EXPECT_EQ(map["expression"].as<std::vector<std::string>>(),
              (std::vector<std::string>{"tcp", "port", "80"}));

    // The attached spellings: a value glued to a short option, and one joined to a long option by
    // an equals sign. Here the given values replace the implicit ones.
    po::variables_map attached = parse(application, {"-H9000", "--tap-device=tap7", "-Znobody"});
    EXPECT_EQ(attached["hp-erm-server"].as<size_t>(), 9000u);
    EXPECT_EQ(attached["tap-device"].as<std::string>(), "tap7");
    EXPECT_EQ(attached["relinquish-privileges"].as<std::string>(), "nobody");
}

TEST(OptionTable, RejectsInvalidValues)
{
    NerlinApplication application;
    // These are refused by the option parser itself, before parseRunOptions sees a map. Values
    // that have the right type but lie outside the allowed range, such as -H 0, get through here
    // and are covered by ValuesThatDoNotParseAreRefusedWithTheirMessage. A bare 100 fails for
    // --buffer-size because it has no unit.
    const std::vector<std::vector<std::string>> rejected = {
        {"--hp-erm", "70000"},      // beyond 16 bits
        {"--hp-erm", "-1"},         // would wrap around
        {"--hp-erm"},               // a value is required
        {"--snaplen", "-1"},
        {"--worker-threads", "-2"},
        {"-H-5"},
        {"--burst-size", "ten"},
        {"--buffer-size", "100"},
        {"--erspan=yes"},           // a switch takes no value
        {"--read-binary", "a", "--read-binary", "b"},
        {"--no-such-option"},
    };
    // The rows can share one application because parse takes it as const and fills a new map each
    // time, so a refused command line leaves nothing behind for the next.
    for (const auto& words : rejected) {
        std::string line;
        for (const std::string& word : words)
            line += word + " ";
        EXPECT_THROW(parse(application, words), po::error) << line;
    }
}

TEST(Application, VersionComesFirstThenNotice)
{
    NerlinApplication application;
    CaptureStdout capture;
    application.showVersion();
    const std::string text = capture.text();
    // NERLIN_RELEASE is a string literal joined to its neighbours at compile time. The newline in
    // the expected prefix makes sure that the release ends the first line; the size check after it
    // demands that something follows.
    EXPECT_EQ(text.rfind("Nerlin " NERLIN_RELEASE "\n", 0), 0u) << text;
    EXPECT_GT(text.size(), std::string("Nerlin " NERLIN_RELEASE "\n").size());
    EXPECT_EQ(text.back(), '\n');
}

TEST(Application, ReportLinesAreOffOnlyWhenCaptureDataGoesToStdout)
{
    NerlinApplication application;
    struct Case
    {
        std::vector<std::string> words;
        bool on;
    } cases[] = {
        {{}, true},
        {{"-w", "-"}, false},
        {{"--write-binary=-"}, false},
        {{"-w", "out.pcap"}, true},
        {{"-o", "-"}, true}, // text summaries share stdout with the report lines
    };
    // The first row has no words, and back() on an empty vector is undefined, hence the check
    // before the last word is printed.
    for (const Case& c : cases)
        EXPECT_EQ(Nerlin::parseRunOptions(parse(application, c.words)).reportLinesOn(), c.on)
            << (c.words.empty() ? "" : c.words.back());
}

// ---- the options of a run --------------------------------------------------

/// The options of a run of these words, as run() reads them.
Nerlin::RunOptions runOptions(const std::vector<std::string>& words)
{
    // Built once and shared by all the tests that call this function. That works because no
    // plug-ins are loaded into it and parse cannot change its table.
    static const NerlinApplication application;
    return Nerlin::parseRunOptions(parse(application, words));
}

std::string joined(const std::vector<std::string>& words)
{
    std::string line;
    for (const std::string& word : words)
        line += (line.empty() ? "" : " ") + word;
    return line;
}

/// The bytes of the TAP address as they lie in memory.
std::vector<int> octets(uint32_t address)
{
    unsigned char bytes[4];
    std::memcpy(bytes, &address, sizeof(bytes));
    return {bytes[0], bytes[1], bytes[2], bytes[3]};
}

// Turns each entry into "name:port", so that a whole list can be compared at once, order and
// duplicates included. An encapsulation without a port shows as port 0, for example "erspan:0".
std::vector<std::string> names(const std::vector<DecapEntry>& entries)
{
    std::vector<std::string> result;
    for (const DecapEntry& entry : entries)
        result.push_back(std::string(entry.name) + ":" + std::to_string(entry.port));
    return result;
}
TEST(RunOptions, DefaultsComeFromTheOptionTable)
{
    // An empty command line still goes through the option parser, so the numbers come from the
    // defaults in the table and have to agree with DefaultsAndOmittedOptions: 100u << 20 is the
    // same 104857600 bytes.
    const RunOptions options = runOptions({});
    EXPECT_EQ(options.snapshot, Nerlin::MaximumSnaplen);
    EXPECT_EQ(options.bufferSize, 100u << 20);
    EXPECT_EQ(options.burstSize, 10u);
    EXPECT_EQ(options.timeout, 1u);
    EXPECT_TRUE(options.lockMemory);
    EXPECT_TRUE(options.insertVLANTag);
    EXPECT_EQ(options.threadPinning, "disable");
    EXPECT_EQ(options.captureMode, "auto");
    EXPECT_FALSE(options.expression);
    EXPECT_FALSE(options.timestampPrecision);
    EXPECT_FALSE(options.receives());
    EXPECT_FALSE(options.decapsulates());
    EXPECT_FALSE(options.rotates());
    EXPECT_TRUE(options.reportLinesOn());
    EXPECT_EQ(options.tapAddress, 0u);
}

TEST(RunOptions, CommandLinesGiveTheirFields)
{
    struct Case
    {
        // Each row pairs a command line with a function that checks the fields those words affect.
        // This lets the rows look at members of different types and at derived answers such as
        // receives() or fileRotation().
        std::vector<std::string> words;
        std::function<void(const RunOptions&)> check;
    };
    const Case cases[] = {
        {{"-H"},
         [](const RunOptions& o) {
             // Ties the constant to the implicit value in the option table: the entry checked
             // below spells the port as 7932, so changing one of the two without the other fails
             // here.
             EXPECT_EQ(o.hpERMServer, Nerlin::HP_ERM_PORT);
             EXPECT_TRUE(o.receives());
             EXPECT_EQ(names(o.receivedEntries()), (std::vector<std::string>{"hp-erm:7932"}));
         }},
        {{"-H", "9000", "--listen", "vxlan,hp-erm:9000", "--listen", "geneve:6082"},
         [](const RunOptions& o) {
             // -H's entry is the one --listen already names: once.
             EXPECT_EQ(names(o.receivedEntries()),
                       (std::vector<std::string>{"vxlan:4789", "hp-erm:9000", "geneve:6082"}));
         }},
        {{"--listen", "erspan", "-H", "7000"},
         [](const RunOptions& o) {
             // `listen` keeps just what --listen named, while receivedEntries() adds the entry of
             // -H behind it. The order on the command line does not matter: --listen comes first
             // in this row and second in the one above, and the result is built the same way.
             EXPECT_EQ(names(o.listen), (std::vector<std::string>{"erspan:0"}));
             EXPECT_EQ(names(o.receivedEntries()),
                       (std::vector<std::string>{"erspan:0", "hp-erm:7000"}));
         }},
        {{"-r", "in.pcap", "--decap", "vxlan:8472,geneve", "--decap", "vxlan:8472"},
         [](const RunOptions& o) {
             // The lists of repeated --decap options are joined in order, and the second
             // vxlan:8472 is dropped as a duplicate. geneve was given without a port and gets
             // 6081.
             EXPECT_EQ(names(o.decap), (std::vector<std::string>{"vxlan:8472", "geneve:6081"}));
             EXPECT_TRUE(o.listen.empty());
             EXPECT_FALSE(o.receives());
             // Reading a file with --decap takes encapsulations off without being a mirror
             // destination, so this is true although receives() is false.
             EXPECT_TRUE(o.decapsulates());
             EXPECT_TRUE(o.reassemblesFragments());
             EXPECT_EQ(o.readBinary, std::string("in.pcap"));
         }},
        {{"--hp-erm", "4000", "--no-reassembly", "--disable-vlan-tag"},
         [](const RunOptions& o) {
             // --hp-erm alone is enough to decapsulate; it needs no --decap. Reassembly would
             // follow from that, but --no-reassembly switches it off.
             EXPECT_EQ(o.hpERM, uint16_t{4000});
             EXPECT_TRUE(o.decapsulates());
             EXPECT_FALSE(o.reassemblesFragments());
             EXPECT_FALSE(o.insertVLANTag);
         }},
        {{"--erspan", "--dummy"},
         [](const RunOptions& o) {
             // Packets that are only counted are not decapsulated.
             EXPECT_TRUE(o.erspan);
             // The field still records that --erspan was given. What --dummy changes is the
             // derived answers, so code that wants to know whether packets are really decapsulated
             // has to ask decapsulates() and not read `erspan`.
             EXPECT_FALSE(o.decapsulates());
             EXPECT_FALSE(o.reassemblesFragments());
         }},
        {{"-i", "eth0", "tcp", "port", "80"},
         [](const RunOptions& o) {
             EXPECT_EQ(o.interface, std::string("eth0"));
             // The three positional words are joined with single blanks into one filter string.
             EXPECT_EQ(o.expression, std::string("tcp port 80"));
         }},
        {{"-t", "--tap-dev-addr", "10.0.0.1", "--tap-persist"},
         [](const RunOptions& o) {
             // -t is followed by another option, so the device name is the implicit empty string.
             EXPECT_EQ(o.tapDevice, std::string());
             EXPECT_EQ(octets(o.tapAddress), (std::vector<int>{10, 0, 0, 1}));
             EXPECT_TRUE(o.tapPersist);
         }},
        {{"--tap-dev-addr", "not an address"},
         [](const RunOptions& o) {
             // Without a TAP device the address is not read.
             EXPECT_EQ(o.tapAddress, 0u);
         }},
        {{"-w", "out.pcap", "-C", "1MB", "-W", "3", "--post-rotate", "gzip"},
         [](const RunOptions& o) {
             const Nerlin::FileRotation rotation = o.fileRotation();
             EXPECT_TRUE(o.rotates());
             // 1MB is 1 << 20 = 1048576 bytes. A limit that was not given is 0, as `seconds` shows
             // here and maxFileBytes in the next row.
             EXPECT_EQ(rotation.maxFileBytes, 1u << 20);
             EXPECT_EQ(rotation.seconds, 0u);
             EXPECT_EQ(rotation.fileCount, 3u);
             EXPECT_EQ(rotation.postRotate, "gzip");
         }},
        {{"-w", "out-%H.pcap", "-G", "60"},
         [](const RunOptions& o) {
             EXPECT_EQ(o.fileRotation().seconds, 60u);
             EXPECT_EQ(o.fileRotation().maxFileBytes, 0u);
         }},
        {{"-w", "out.pcap", "-W", "3"},
         [](const RunOptions& o) {
             // -W alone cuts nothing (checkOptions refuses it).
             EXPECT_FALSE(o.rotates());
             // Both the run options and the FileRotation made from them must say no. The count
             // itself is still kept, so that a later check can see that -W was given.
             EXPECT_FALSE(o.fileRotation().rotates());
             EXPECT_EQ(o.fileCount, size_t{3});
         }},
        {{"-w", "-"}, [](const RunOptions& o) { EXPECT_FALSE(o.reportLinesOn()); }},
        {{"-o", "-"}, [](const RunOptions& o) { EXPECT_TRUE(o.reportLinesOn()); }},
        {{"--time-stamp-precision", "nano", "-s", "96", "-b", "2MB", "-B", "32", "-T", "5",
          "--disable-memory-locking"},
         [](const RunOptions& o) {
             EXPECT_EQ(o.timestampPrecision, Nerlin::TimestampPrecision::Nanoseconds);
             EXPECT_EQ(o.snapshot, 96u);
             EXPECT_EQ(o.bufferSize, 2u << 20);
             EXPECT_EQ(o.burstSize, 32u);
             EXPECT_EQ(o.timeout, 5u);
             EXPECT_FALSE(o.lockMemory);
         }},
        {{"--time-stamp-precision", "micro"},
         [](const RunOptions& o) {
             EXPECT_EQ(o.timestampPrecision, Nerlin::TimestampPrecision::Microseconds);
         }},
        {{"--thread-pinning", "different", "--worker-threads", "3", "--capture-mode", "sync", "-d",
          "-Z", "nobody", "--pid-file", "run.pid", "-U", "-D", "--sessions", "--inner-filter",
          "icmp", "--no-progress"},
         [](const RunOptions& o) {
             EXPECT_EQ(o.threadPinning, "different");
             EXPECT_EQ(o.workerThreads, size_t{3});
             EXPECT_EQ(o.captureMode, "sync");
             EXPECT_TRUE(o.daemonize);
             EXPECT_EQ(o.user, std::string("nobody"));
             EXPECT_EQ(o.pidFile, std::string("run.pid"));
             EXPECT_TRUE(o.packetBuffered);
             EXPECT_TRUE(o.discardPackets);
             EXPECT_TRUE(o.sessions);
             EXPECT_EQ(o.innerFilter, std::string("icmp"));
             EXPECT_TRUE(o.noProgress);
         }},
    };
    for (const Case& c : cases) {
        // Names the command line in any failure message. The expectations sit inside the functions
        // of the table and would otherwise report no more than their own place in the source.
        SCOPED_TRACE(joined(c.words));
        c.check(runOptions(c.words));
    }
}

TEST(RunOptions, TheSessionsAreCountedForTheTableTheViewAndPcapngOfARunThatDecapsulates)
{
    struct Case
    {
        std::vector<std::string> words;
        bool counted;
    };
    // --sessions asks for counting by itself, even with nothing to decapsulate. --top and a pcapng
    // output need a run that takes encapsulations off, be it through --erspan, --listen or -H. For
    // the output the name decides: out.pcapng counts the sessions, out.pcap does not.
    const Case cases[] = {
        {{"--sessions"}, true},
        {{"--top", "--erspan"}, true},
        {{"--top", "--listen", "vxlan"}, true},
        {{"--top", "-H"}, true},
        // Nothing taken off: no session to count.
        {{"--top"}, false},
        {{"--top", "--erspan", "--dummy"}, false},
        {{"--erspan", "-w", "out.pcapng"}, true},
        {{"--erspan", "-w", "out.pcap"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.words));
        EXPECT_EQ(runOptions(c.words).countsSessions(), c.counted);
    }
}

TEST(RunOptions, ValuesThatDoNotParseAreRefusedWithTheirMessage)
{
    struct Case
    {
        std::vector<std::string> words;
        const char* message;
    };
    // All of these satisfy the option parser and are refused by parseRunOptions. 65536, for
    // instance, fits the size_t that holds the value of -H but is one more than the largest port.
    // Both address rows include -t, because without a TAP device the address is not read and would
    // be accepted.
    const Case cases[] = {
        {{"-H", "0"}, "the HP ERM port must be between 1 and 65535, not 0"},
        {{"-H", "65536"}, "the HP ERM port must be between 1 and 65535, not 65536"},
        {{"--decap", "vxlan:0"}, "invalid --decap entry \"vxlan:0\": the port must be between 1 "
                                 "and 65535"},
        {{"--decap", "erspan,"}, "invalid --decap list: an entry is empty"},
        {{"--listen", "erspan:99"}, "invalid --listen entry \"erspan:99\": erspan takes no port"},
        {{"--listen", "vxlan:x"}, "invalid --listen entry \"vxlan:x\": the port must be a number"},
        {{"--time-stamp-precision", "milli"},
         "unknown time stamp precision milli: it must be micro or nano"},
        {{"-t", "tap0", "--tap-dev-addr", "10.0.0.256"},
         "invalid --tap-dev-addr 10.0.0.256: not an IPv4 address"},
        {{"-t", "--tap-dev-addr", "fe80::1"}, "invalid --tap-dev-addr fe80::1: not an IPv4 address"},
    };
    // Only Nerlin::Exception is caught. If the option parser refused a row first, its po::error
    // would escape and fail the test, so the table also checks which of the two stages does the
    // refusing.
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.words));
        try {
            runOptions(c.words);
            // A non-fatal failure, so the remaining rows are still tried.
            ADD_FAILURE() << "accepted";
        } catch (const Nerlin::Exception& error) {
            EXPECT_EQ(messageAfterPrefix(error), c.message);
        }
    }
}

// ---- plug-in loading -------------------------------------------------------

std::vector<std::string> optionNamesAfterTable(const NerlinApplication& application)
{
    // Skips the built-in rows by their number and not by name, so the result lists what plug-ins
    // registered, in the order they did so. It is empty when nothing was added.
    std::vector<std::string> names;
    const auto& options = application.getDescription().options();
    for (size_t i = TableSize; i < options.size(); ++i)
        names.push_back(options[i]->long_name());
    return names;
}

int probeInitCalls(const char* file)
{
    // Opening a shared object that is already loaded yields the existing mapping, so this reads
    // the very counter that the application's plug-ins have raised. The application must therefore
    // still be alive, with its plug-ins loaded, when this is called.
    Nerlin::Library library(file);
    void* address = library.getProcAddress("NerlinTestProbeInitCalls");
    int (*calls)();
    // Copies the bits of the address because ISO C++ does not guarantee a conversion from an
    // object pointer to a function pointer. The function is called while `library` is still in
    // scope.
    std::memcpy(&calls, &address, sizeof(calls));
    return calls();
}

TEST(PluginLoading, LoadPluginsInCommandLineOrderEachInitialisedOnce)
{
    NerlinApplication application;
    // Plug-in options are unknown to the first pass and tolerated there.
    initPlugins(application, {"--load-plugins", NERLIN_TEST_PROBE_B, "--probe-a", "x",
                              "--load-plugins", NERLIN_TEST_PROBE_A, "--load-plugins",
                              NERLIN_TEST_PROBE_B});

    // The same library twice: two plug-in objects sharing one mapping.
    ASSERT_EQ(application.getPlugins().size(), 3u);
    EXPECT_NE(application.getPlugins()[0].get(), application.getPlugins()[2].get());
    // The counter lives in the library, which the first and third plug-in share, so initialising
    // each of them once adds up to 2. The option is still expected just once in the list of names
    // checked next.
    EXPECT_EQ(probeInitCalls(NERLIN_TEST_PROBE_B), 2);
    EXPECT_EQ(probeInitCalls(NERLIN_TEST_PROBE_A), 1);

    // init ran in load order: b registered first.
    EXPECT_EQ(optionNamesAfterTable(application), (std::vector<std::string>{"probe-b", "probe-a"}));

    // Their options are listed in the help and accepted by the second pass.
    const std::string listing = collapse(helpOf(application));
    EXPECT_NE(listing.find("--probe-b arg Option of the test plug-in b"), std::string::npos);
    EXPECT_NE(listing.find("--probe-a arg Option of the test plug-in a"), std::string::npos);
    // The strict pass succeeds now because init has added both options to the table that parse
    // reads.
    po::variables_map map = parse(application, {"--probe-a", "x", "--probe-b=y"});
    EXPECT_EQ(map["probe-a"].as<std::string>(), "x");
    EXPECT_EQ(map["probe-b"].as<std::string>(), "y");
}

TEST(PluginLoading, NoPluginsLeavesTableAlone)
{
    NerlinApplication application;
    initPlugins(application, {"--interface", "lo"});
    // The map does hold an option here, just not --load-plugins, so an ordinary command line must
    // leave both the plug-in list and the table untouched.
    EXPECT_TRUE(application.getPlugins().empty());
    EXPECT_EQ(application.getDescription().options().size(), TableSize);
}

TEST(PluginLoading, FailuresCarryTheLoaderMessages)
{
    {
        NerlinApplication application;
        try {
            initPlugins(application, {"--load-plugins", NERLIN_TEST_NO_ENTRY_POINT, "--help"});
            FAIL() << "a library without entry point was accepted";
        } catch (const Nerlin::Exception& error) {
            const std::string message = messageAfterPrefix(error);
            // Just the beginning is compared, as the text behind the colon is not fixed by this
            // test.
            EXPECT_EQ(message.rfind("NerlinCreatePlugin is not found:", 0), 0u) << message;
        }
        // The library was opened, but without the entry point there is no plug-in to keep.
        EXPECT_TRUE(application.getPlugins().empty());
    }
    {
        NerlinApplication application;
        try {
            // A good plug-in first: it is loaded, but init is never reached.
            initPlugins(application, {"--load-plugins", NERLIN_TEST_PROBE_C, "--load-plugins",
                                      "/nonexistent/plugin.so"});
            FAIL() << "a missing library was accepted";
        } catch (const Nerlin::Exception& error) {
            const std::string message = messageAfterPrefix(error);
            EXPECT_EQ(message.rfind("could not load library: /nonexistent/plugin.so: ", 0), 0u)
                << message;
        }
        // All files are loaded before any init runs. The failure of the second file therefore
        // leaves the first plug-in in the list, with an init count of 0 and, as a result, no
        // options registered.
        EXPECT_EQ(application.getPlugins().size(), 1u);
        EXPECT_EQ(probeInitCalls(NERLIN_TEST_PROBE_C), 0);
    }
}

/// An installed-like tree: prefix/bin/nerlin (a copy of the built program)
/// and prefix/share/nerlin/plugins.
class InstalledTree : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // GoogleTest builds a new fixture object for each test, so every test gets its own prefix
        // and cannot see plug-ins installed by another.
        m_Bin = m_Prefix.file("bin");
        m_Plugins = m_Prefix.file("share/nerlin/plugins");
        // The program finds its library in ../lib, as installed.
        const NerlinTest::RunResult made =
            NerlinTest::runShell("mkdir -p " + NerlinTest::shellQuote(m_Bin) + " " +
                                 NerlinTest::shellQuote(m_Plugins) + " && cp " +
                                 NerlinTest::shellQuote(NERLIN_EXECUTABLE) + " " +
                                 NerlinTest::shellQuote(m_Bin + "/nerlin") + " && ln -s " +
                                 NerlinTest::shellQuote(std::string(NERLIN_BINARY_DIR) + "/lib") +
                                 " " + NerlinTest::shellQuote(m_Prefix.file("lib")));
        // The shell steps are joined by &&, so the status is that of the first step to fail. A
        // fatal failure in SetUp keeps the test body from running on an incomplete tree.
        ASSERT_EQ(made.status, 0) << made.err;
    }

    // The name in the plug-in directory is chosen separately from the source file, which lets a
    // test install the same library under a name that should or should not be picked up. A failed
    // copy is recorded as a failure but returns from this function only, not from the calling
    // test.
    void install(const std::string& from, const std::string& name)
    {
        const NerlinTest::RunResult copied =
            NerlinTest::runShell("cp " + NerlinTest::shellQuote(from) + " " +
                                 NerlinTest::shellQuote(m_Plugins + "/" + name));
        ASSERT_EQ(copied.status, 0) << copied.err;
    }

    // `arguments` goes into the shell command as it stands, so that it can hold several words;
    // callers must quote paths themselves with shellQuote. A run that hangs is ended by timeout
    // after 60 seconds, and killed 5 seconds later if it is still there, which gives a non-zero
    // status. Standard input is empty, so the program cannot wait for it.
    NerlinTest::RunResult nerlin(const std::string& arguments)
    {
        return NerlinTest::runShell("timeout -k 5 60 " + NerlinTest::shellQuote(m_Bin + "/nerlin") +
                                    " " + arguments + " </dev/null");
    }

    NerlinTest::TempDir m_Prefix;
    std::string m_Bin;
    std::string m_Plugins;
};

TEST_F(InstalledTree, LoadsSharedObjectsBesideTheExecutableThenLoadPlugins)
{
    install(NERLIN_EXAMPLE_PLUGIN, "vlan-stats.so");
    install(NERLIN_TEST_PROBE_A, "x.so");
    // Neither a versioned file name nor a directory named like a plug-in.
    install(NERLIN_TEST_PROBE_C, "libprobe.so.1");
    // The directory carries the right suffix but is no file that can be loaded. Since a broken
    // plug-in ends the run with status 1, the status 0 expected below also shows that neither it
    // nor the README was tried.
    ASSERT_EQ(NerlinTest::runShell("mkdir " + NerlinTest::shellQuote(m_Plugins + "/dir.so")).status, 0);
    NerlinTest::writeFile(m_Plugins + "/README", "not a plug-in\n");

    const NerlinTest::RunResult result =
        nerlin("--load-plugins " + NerlinTest::shellQuote(NERLIN_TEST_PROBE_B) + " --help");
    ASSERT_EQ(result.status, 0) << result.err;
    const std::string listing = collapse(result.out);
    EXPECT_NE(listing.find("--vlan-stats Count the packets of every VLAN"), std::string::npos)
        << result.out;
    // libprobe.so.1 is a working plug-in, so its option would be listed if the file had been
    // loaded. Its absence shows that a name must end in .so and not just contain it.
    EXPECT_EQ(result.out.find("--probe-c"), std::string::npos) << result.out;

    // Directory plug-ins (in directory order) come before --load-plugins.
    const size_t version = result.out.find("--version");
    const size_t vlan = result.out.find("--vlan-stats");
    const size_t a = result.out.find("--probe-a");
    const size_t b = result.out.find("--probe-b");
    // These checks must be fatal and come before the comparisons: npos is the largest size_t, so a
    // missing option would count as standing behind everything and satisfy a check such as version
    // < a.
    ASSERT_NE(a, std::string::npos) << result.out;
    ASSERT_NE(b, std::string::npos) << result.out;
    ASSERT_NE(vlan, std::string::npos);
    // --version is the last row of the built-in table, so standing behind it means standing behind
    // all built-in options. The two plug-ins from the directory are each compared with --probe-b
    // but not with each other.
    EXPECT_LT(version, vlan);
    EXPECT_LT(version, a);
    EXPECT_LT(vlan, b);
    EXPECT_LT(a, b);

    // Plug-in options are accepted on the command line.
    const NerlinTest::RunResult accepted = nerlin("--probe-a value --vlan-stats --version");
    // --version ends the run at once, so this tests the parsing of plug-in options without needing
    // an interface or any packets.
    EXPECT_EQ(accepted.status, 0) << accepted.err;
    EXPECT_EQ(accepted.out.rfind("Nerlin " NERLIN_RELEASE "\n", 0), 0u) << accepted.out;
}

TEST_F(InstalledTree, BrokenPluginEndsTheRunBeforeHelp)
{
    install(NERLIN_TEST_NO_ENTRY_POINT, "broken.so");
    const NerlinTest::RunResult result = nerlin("--help");
    EXPECT_EQ(result.status, 1);
    // The loader's message and the hint about the declaration are looked for separately, so the
    // text between them may change.
    EXPECT_NE(result.err.find("NerlinCreatePlugin is not found:"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("Make sure that the plug-in includes a NERLIN_PLUGIN declaration."),
              std::string::npos)
        << result.err;
    // Help was asked for but must not appear: plug-ins are loaded before the listing is printed,
    // because it includes their options.
    EXPECT_EQ(result.out.find("Usage:"), std::string::npos) << result.out;
}

// A plug-in built for another interface is refused before anything of it
// runs, whether it lies in the plug-in directory or is named on the command
// line, and the run ends before the help listing.
TEST_F(InstalledTree, PluginOfAnotherInterfaceVersionIsRefused)
{
    // Both numbers derive from the constant this test is built with, so raising the interface
    // version needs no change here.
    const std::string ours = std::to_string(Nerlin::PluginInterfaceVersion);
    const std::string later = std::to_string(Nerlin::PluginInterfaceVersion + 1);
    struct Case
    {
        const char* name;
        const char* file;
        bool inDirectory;
        std::string reason;
    };
    const Case cases[] = {
        {"later, loaded", NERLIN_TEST_OTHER_INTERFACE, false,
         "it was built for plug-in interface version " + later + ", this nerlin has version " + ours},
        {"later, in the directory", NERLIN_TEST_OTHER_INTERFACE, true,
         "it was built for plug-in interface version " + later + ", this nerlin has version " + ours},
        {"none, loaded", NERLIN_TEST_NO_INTERFACE_VERSION, false,
         "it records no plug-in interface version (built for an older nerlin), this nerlin has "
         "version " + ours},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Must equal the path the program prints: the one given on the command line, or the place
        // of the installed copy when the program finds it in the directory by itself.
        std::string path = c.file;
        std::string arguments = "--help";
        if (c.inDirectory) {
            install(c.file, "other.so");
            path = m_Plugins + "/other.so";
        } else {
            arguments = "--load-plugins " + NerlinTest::shellQuote(path) + " " + arguments;
        }
        const NerlinTest::RunResult result = nerlin(arguments);
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.err.find("nerlin:"), std::string::npos) << result.err;
        // The text is matched from ": refusing plug-in" up to the newline, so nothing may follow
        // the advice to rebuild. What stands between "nerlin:" and this part is left open.
        EXPECT_NE(result.err.find(": refusing plug-in " + path + ": " + c.reason +
                                  "; rebuild it against this nerlin\n"),
                  std::string::npos)
            << result.err;
        EXPECT_EQ(result.out.find("Usage:"), std::string::npos) << result.out;
        // The rows share one tree. A copy left behind by the second row would be found in the
        // directory by the third run too, and that row expects a different path and reason. For
        // rows that installed nothing the call finds no file, and its result is ignored.
        std::remove((m_Plugins + "/other.so").c_str());
    }
}

TEST_F(InstalledTree, EmptyPluginDirectory)
{
    const NerlinTest::RunResult result = nerlin("--help");
    ASSERT_EQ(result.status, 0) << result.err;
    // A plug-in directory without plug-ins is a normal state, so not even a warning may appear on
    // standard error.
    EXPECT_TRUE(result.err.empty()) << result.err;
    EXPECT_EQ(collapse(result.out).rfind("Usage: nerlin", 0), 0u);
}
} // namespace
