#ifndef NERLIN_MAIN_DECAP_LIST_HPP
#define NERLIN_MAIN_DECAP_LIST_HPP

// The list of encapsulations that --decap and --listen name, and the table
// of their rows.

#include <nerlin/encapsulation.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace Nerlin
{
/// One encapsulation of the list: the name of its rows, and the port of
/// one carried in UDP (0: carried in GRE).
struct DecapEntry
{
    const char* name;
    uint16_t port;

    bool operator==(const DecapEntry& other) const;
    /// Whether it is carried in UDP (it takes a port); otherwise in GRE.
    bool isCarriedInUDP() const { return port != 0; }
    /// Whether its rows are those of `row`'s name.
    bool is(const Encapsulation& row) const;
};

/// The entries of the --decap values, each a comma-separated list of
/// `name[:PORT]` or `all` (every encapsulation with its default port), in
/// the order given; an entry given twice counts once. Throws, saying which
/// entry is wrong and why, on a name it does not know, a port where none is
/// taken, a port outside 1..65535 or an empty entry; the messages name
/// `option`, the option whose values they are.
std::vector<DecapEntry> parseDecapList(const std::vector<std::string>& values,
                                       const char* option = "--decap");

/// The names the list takes, as the help text gives them:
/// "erspan, hp-erm[:PORT], ..., or all".
std::string decapListNames();

/// Adds the rows of the entries, in their order, to `table`.
void addDecapRows(EncapsulationTable& table, const std::vector<DecapEntry>& entries,
                  bool insertVLANTag);
} // namespace Nerlin

#endif
