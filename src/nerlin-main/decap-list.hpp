#ifndef NERLIN_MAIN_DECAP_LIST_HPP
#define NERLIN_MAIN_DECAP_LIST_HPP

// The list of encapsulations that --decap names, and the decapsulators
// that peel them.

#include <nerlin/common-buffer.hpp>
#include <nerlin/decapsulation-chain.hpp>

#include <boost/asio/io_service.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace Nerlin
{
enum class DecapKind
{
    ERSPAN,
    HPERM,
    VXLAN,
    Geneve,
    GRETEB,
};

/// One encapsulation of the list; the port of those carried in UDP.
struct DecapEntry
{
    DecapKind kind;
    uint16_t port;

    bool operator==(const DecapEntry& other) const
    {
        return kind == other.kind && port == other.port;
    }
};

/// The entries of the --decap values, each a comma-separated list of
/// `name[:PORT]` or `all` (every encapsulation with its default port), in
/// the order given; an entry given twice counts once. Throws, saying which
/// entry is wrong and why, on a name it does not know, a port where none is
/// taken, a port outside 1..65535 or an empty entry; the messages name
/// `option`, the option whose values they are.
std::vector<DecapEntry> parseDecapList(const std::vector<std::string>& values,
                                       const char* option = "--decap");

/// The name of an entry's encapsulation, as the list spells it.
const char* decapName(DecapKind kind);
/// Whether an encapsulation is carried in UDP (it takes a port); the others
/// in GRE.
bool isCarriedInUDP(DecapKind kind);

/// The decapsulators of the entries, in their order.
DecapsulationChain::Layers makeDecapsulators(boost::asio::io_service& service,
                                             CommonBuffer& buffer,
                                             const std::vector<DecapEntry>& entries,
                                             bool insertVLANTag);
} // namespace Nerlin

#endif
