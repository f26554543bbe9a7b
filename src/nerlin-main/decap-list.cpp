/*
 * Turns comma-separated encapsulation lists into DecapEntry values, and those into rows of an
 * EncapsulationTable. parseDecapList cuts each value at its commas and hands the pieces to
 * parseEntry, which looks the name up among the rows of GetEncapsulations() and settles the port.
 * Several rows may share a name: parsing and the help text see only the first of each, while
 * addDecapRows goes back to the full set and adds them all.
 */
#include "decap-list.hpp"

#include <nerlin/exception.hpp>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace Nerlin
{
namespace
{
constexpr char AllName[] = "all";

/// The port a row is listed with by default (0: it takes none).
uint16_t defaultPort(const Encapsulation& row)
{
    return row.carrier == Carrier::UDP ? row.key : 0;
}

/// The first row of each name, in the order of `all`.
std::vector<const Encapsulation*> listedRows()
{
    std::vector<const Encapsulation*> listed;
    for (const Encapsulation* row : GetEncapsulations()) {
        const bool named =
            std::any_of(listed.begin(), listed.end(), [row](const Encapsulation* other) {
                return std::strcmp(other->name, row->name) == 0;
            });
        if (!named)
            listed.push_back(row);
    }
    return listed;
}

std::string knownNames()
{
    std::string known;
    for (const Encapsulation* row : listedRows()) {
        known += row->name;
        if (defaultPort(*row) != 0)
            known += "[:PORT]";
        known += ", ";
    }
    return known + AllName;
}

uint16_t parsePort(const std::string& entry, const std::string& text, const char* option)
{
    // At most five digits reach std::stoul, so it cannot overflow: 99999 gets through here and
    // fails the range check below, while 00080 is taken as 80.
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

void add(std::vector<DecapEntry>& entries, const DecapEntry& entry)
{
    // Name and port both count: the same name given with two different ports stays as two entries.
    if (std::find(entries.begin(), entries.end(), entry) == entries.end())
        entries.push_back(entry);
}

void parseEntry(std::vector<DecapEntry>& entries, const std::string& entry, const char* option)
{
    if (entry.empty())
        NERLIN_THROW("invalid " << option << " list: an entry is empty");
    const size_t colon = entry.find(':');
    const std::string name = entry.substr(0, colon);
    const std::vector<const Encapsulation*> listed = listedRows();
    // Only a bare `all` is expanded; with a colon behind it, it goes on to the name lookup like
    // other text.
    if (name == AllName && colon == std::string::npos) {
        for (const Encapsulation* known : listed)
            add(entries, {known->name, defaultPort(*known)});
        return;
    }
    for (const Encapsulation* known : listed) {
        if (name != known->name)
            continue;
        if (colon == std::string::npos) {
            // The entry keeps a bare pointer, so it takes the row's name and not the local `name`,
            // which is gone on return.
            add(entries, {known->name, defaultPort(*known)});
            return;
        }
        if (defaultPort(*known) == 0)
            NERLIN_THROW("invalid " << option << " entry \"" << entry << "\": " << name
                                    << " takes no port");
        add(entries, {known->name, parsePort(entry, entry.substr(colon + 1), option)});
        return;
    }
    NERLIN_THROW("invalid " << option << " entry \"" << entry << "\": expected one of "
                            << knownNames());
}
} // namespace

bool DecapEntry::operator==(const DecapEntry& other) const
{
    return std::strcmp(name, other.name) == 0 && port == other.port;
}

bool DecapEntry::is(const Encapsulation& row) const
{
    return std::strcmp(name, row.name) == 0;
}

std::vector<DecapEntry> parseDecapList(const std::vector<std::string>& values,
                                       const char* option)
{
    std::vector<DecapEntry> entries;
    for (const std::string& value : values) {
        size_t start = 0;
        while (true) {
            const size_t comma = value.find(',', start);
            // Without a further comma the count is a huge number, which substr cuts to the rest of
            // the value. A trailing comma, as in "a,", leaves an empty last piece, which
            // parseEntry refuses.
            parseEntry(entries, value.substr(start, comma - start), option);
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
    }
    return entries;
}

std::string decapListNames()
{
    std::string names = knownNames();
    // "a, b, all" reads "a, b, or all".
    const size_t last = names.rfind(", ");
    return names.insert(last + 2, "or ");
}

void addDecapRows(EncapsulationTable& table, const std::vector<DecapEntry>& entries,
                  bool insertVLANTag)
{
    // Rows that share a name are all added with the entry's one port, even where their own keys
    // differ.
    for (const DecapEntry& entry : entries)
        for (const Encapsulation* row : GetEncapsulations())
            if (entry.is(*row))
                table.add(*row, entry.port, insertVLANTag);
}
} // namespace Nerlin
