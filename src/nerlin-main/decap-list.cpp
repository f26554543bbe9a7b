/*
 * Turns the text of an encapsulation option into kind-and-port entries, and those entries into the
 * processors that peel the packets. One constant table drives parsing, the error text, the name
 * lookup and the UDP test, so they agree on spelling and default ports. Parsing keeps no state and
 * throws at the first bad entry, which lets the option checks call it just for its errors and drop
 * the result. Building the processors is a separate step that takes entries as given and does not
 * check ports again.
 */
#include "decap-list.hpp"

#include <nerlin/erspan-processor.hpp>
#include <nerlin/erspan3-processor.hpp>
#include <nerlin/exception.hpp>
#include <nerlin/geneve-processor.hpp>
#include <nerlin/gre-teb-processor.hpp>
#include <nerlin/hp-erm-processor.hpp>
#include <nerlin/vxlan-processor.hpp>

#include <boost/make_shared.hpp>

#include <algorithm>
#include <cstddef>

namespace Nerlin
{
namespace
{
// A new kind needs a row here and a case in makeDecapsulators; without the row, nameOf would
// answer with the first one, "erspan".
struct DecapName
{
    const char* name;
    DecapKind kind;
    uint16_t defaultPort; // 0: the encapsulation takes no port
};

// The order of `all`.
const DecapName Names[] = {
    {"erspan", DecapKind::ERSPAN, 0},
    {"hp-erm", DecapKind::HPERM, 7932},
    {"vxlan", DecapKind::VXLAN, VXLANProcessor::DEFAULT_PORT},
    {"geneve", DecapKind::Geneve, GeneveProcessor::DEFAULT_PORT},
    {"gre-teb", DecapKind::GRETEB, 0},
};

constexpr char AllName[] = "all";

std::string knownNames()
{
    std::string known;
    for (const DecapName& name : Names) {
        known += name.name;
        if (name.defaultPort != 0)
            known += "[:PORT]";
        known += ", ";
    }
    return known + AllName;
}

// `entry` is the whole entry and serves only the messages; `text` is what follows its first colon.
uint16_t parsePort(const std::string& entry, const std::string& text, const char* option)
{
    // Five digits at most keep stoul from overflowing, and the digit test refuses signs, blanks
    // and a second colon, as in "vxlan:1:2". Leading zeros pass: "00080" is port 80.
    if (text.empty() || text.size() > 5 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        NERLIN_THROW("invalid " << option << " entry \"" << entry
                                << "\": the port must be a number");
    const unsigned long port = std::stoul(text);
    if (port < 1 || port > 65535)
        NERLIN_THROW("invalid " << option << " entry \"" << entry
                                << "\": the port must be between 1 and 65535");
    return static_cast<uint16_t>(port);
}

const DecapName& nameOf(DecapKind kind)
{
    for (const DecapName& name : Names)
        if (name.kind == kind)
            return name;
    return Names[0]; // every kind has its row
}

// Kind and port must both match for a duplicate: "hp-erm,hp-erm:7932" leaves one entry,
// "hp-erm,hp-erm:8000" two.
void add(std::vector<DecapEntry>& entries, const DecapEntry& entry)
{
    if (std::find(entries.begin(), entries.end(), entry) == entries.end())
        entries.push_back(entry);
}

void parseEntry(std::vector<DecapEntry>& entries, const std::string& entry, const char* option)
{
    if (entry.empty())
        NERLIN_THROW("invalid " << option << " list: an entry is empty");
    const size_t colon = entry.find(':');
    const std::string name = entry.substr(0, colon);
    // "all" takes no port: "all:80" skips this branch, matches no row below and ends in the error
    // that lists the known names.
    if (name == AllName && colon == std::string::npos) {
        for (const DecapName& known : Names)
            add(entries, {known.kind, known.defaultPort});
        return;
    }
    for (const DecapName& known : Names) {
        if (name != known.name)
            continue;
        if (colon == std::string::npos) {
            add(entries, {known.kind, known.defaultPort});
            return;
        }
        if (known.defaultPort == 0)
            NERLIN_THROW("invalid " << option << " entry \"" << entry << "\": " << name
                                    << " takes no port");
        add(entries, {known.kind, parsePort(entry, entry.substr(colon + 1), option)});
        return;
    }
    NERLIN_THROW("invalid " << option << " entry \"" << entry << "\": expected one of "
                            << knownNames());
}
} // namespace

std::vector<DecapEntry> parseDecapList(const std::vector<std::string>& values,
                                       const char* option)
{
    std::vector<DecapEntry> entries;
    for (const std::string& value : values) {
        size_t start = 0;
        while (true) {
            const size_t comma = value.find(',', start);
            // Without a further comma the length is npos minus start, which substr cuts at the end
            // of the value. For "vxlan,hp-erm:8000" the comma is at 5, so the second entry starts
            // at 6. An empty value or a trailing comma yields an empty entry, which parseEntry
            // refuses.
            parseEntry(entries, value.substr(start, comma - start), option);
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
    }
    return entries;
}

const char* decapName(DecapKind kind)
{
    return nameOf(kind).name;
}

bool isCarriedInUDP(DecapKind kind)
{
    // Port 0 can stand for "no port" because parsePort never accepts it from the user.
    return nameOf(kind).defaultPort != 0;
}

// The result can be longer than `entries`, since ERSPAN adds two layers. A kind listed with two
// ports gets one layer for each.
DecapsulationChain::Layers makeDecapsulators(boost::asio::io_service& service,
                                             CommonBuffer& buffer,
                                             const std::vector<DecapEntry>& entries,
                                             bool insertVLANTag)
{
    DecapsulationChain::Layers layers;
    for (const DecapEntry& entry : entries) {
        switch (entry.kind) {
        case DecapKind::ERSPAN:
            // Types I and II, and type III.
            layers.push_back(boost::make_shared<ERSPANProcessor>(service, buffer, insertVLANTag));
            layers.push_back(boost::make_shared<ERSPAN3Processor>(service, buffer, insertVLANTag));
            break;
        case DecapKind::HPERM:
            layers.push_back(
                boost::make_shared<HPERMProcessor>(service, buffer, entry.port, insertVLANTag));
            break;
        case DecapKind::VXLAN:
            layers.push_back(boost::make_shared<VXLANProcessor>(service, buffer, entry.port));
            break;
        case DecapKind::Geneve:
            layers.push_back(boost::make_shared<GeneveProcessor>(service, buffer, entry.port));
            break;
        case DecapKind::GRETEB:
            layers.push_back(boost::make_shared<GRETEBProcessor>(service, buffer));
            break;
        }
    }
    return layers;
}
} // namespace Nerlin
