// libFuzzer target: the session counts of --sessions over a run of
// arbitrary records. Input layout:
//   byte 0: bit 0 the records are raw HP ERM payloads instead of Ethernet,
//           bit 1 their wire length exceeds the capture,
//           bits 2-7 the most sessions kept (0 to 63)
//   then records, each a 2-byte big-endian length and that many bytes.
// Each record is alone in a ring of exactly its size, so the address
// sanitizer catches a read beyond it, and is counted as a burst of its own.
// Properties: a record is never changed; what is observed is counted once,
// in a kept session or in "other"; no more sessions are kept than allowed;
// a session's late and repeated packets are packets of it; the bytes of a
// mirrored frame are no more than the record's wire length; the table has a
// line per session kept.

#include "fuzz-check.hpp"

#include <nerlin/common-buffer.hpp>
#include <nerlin/link-types.hpp>
#include <nerlin/session-counter.hpp>

#include <boost/asio/io_service.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace NerlinFuzzSessions
{
Nerlin::SessionEncapsulations everything()
{
    Nerlin::SessionEncapsulations encapsulations;
    encapsulations.erspan = true;
    encapsulations.erspan3 = true;
    encapsulations.vxlanPorts = {4789};
    encapsulations.genevePorts = {6081};
    // The same port as VXLAN too: the first that fits wins.
    encapsulations.hpermPorts = {7932, 4789};
    return encapsulations;
}
} // namespace NerlinFuzzSessions

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace Nerlin;
    if (size < 1)
        return 0;
    const int linkType = (data[0] & 1) ? LinkTypeHPERMRaw : LinkTypeEthernet;
    const bool longer = (data[0] & 2) != 0;
    const size_t maxSessions = data[0] >> 2;

    boost::asio::io_service service;
    CommonBuffer unused(64, false);
    SessionCounter counter(service, unused, NerlinFuzzSessions::everything(),
                           BurstPolicy::queued(0, 0), maxSessions);

    uint64_t observed = 0;
    size_t at = 1;
    while (at + 2 <= size) {
        const size_t length = std::min<size_t>(size_t(data[at]) << 8 | data[at + 1],
                                               size - at - 2);
        at += 2;
        const size_t allocated = sizeof(PacketInfo) + length;
        CommonBuffer ring(allocated, false);
        PacketInfo* record = ring.push(allocated);
        NERLIN_FUZZ_CHECK(record != nullptr, "a ring of the record's size holds it");
        if (length > 0)
            std::memcpy(GetPacket(record), data + at, length);
        const uint32_t original = static_cast<uint32_t>(length + (longer ? 1000 : 0));
        record->init(linkType, Time(1, 2), length, original, allocated);
        at += length;

        const std::vector<unsigned char> before(reinterpret_cast<unsigned char*>(record) + 1,
                                                reinterpret_cast<unsigned char*>(record) +
                                                    allocated);
        SessionObservation observation;
        if (counter.observe(record, observation)) {
            ++observed;
            NERLIN_FUZZ_CHECK(observation.bytes <= original, "frame bytes within the wire length");
            NERLIN_FUZZ_CHECK(observation.key.family == 0 || observation.key.family == 4 ||
                                  observation.key.family == 6,
                              "an address family");
        }
        counter.process(record, 1);
        NERLIN_FUZZ_CHECK(std::memcmp(before.data(), reinterpret_cast<unsigned char*>(record) + 1,
                                      before.size()) == 0,
                          "the record is left as it was");
    }

    const std::vector<SessionLine> lines = counter.getSessions();
    NERLIN_FUZZ_CHECK(lines.size() <= maxSessions, "no more sessions than allowed");
    uint64_t packets = counter.getOther().packets;
    for (size_t i = 0; i < lines.size(); ++i) {
        const SessionCounts& counts = lines[i].counts;
        packets += counts.packets;
        NERLIN_FUZZ_CHECK(counts.packets > 0, "a session has packets");
        NERLIN_FUZZ_CHECK(counts.reordered + counts.repeated < counts.packets,
                          "late and repeated packets came after a first one");
        if (i > 0)
            NERLIN_FUZZ_CHECK(lines[i - 1].key < lines[i].key, "sessions sorted and distinct");
    }
    NERLIN_FUZZ_CHECK(packets == observed, "every observed record counted once");

    std::ostringstream table;
    counter.writeTable(table);
    const std::string text = table.str();
    const size_t expectedLines = 1 + lines.size() + (counter.getOther().packets > 0 ? 1 : 0);
    NERLIN_FUZZ_CHECK(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) ==
                          expectedLines,
                      "a table line per session");
    return 0;
}
