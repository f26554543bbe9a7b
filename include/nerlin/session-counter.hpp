#ifndef NERLIN_SESSION_COUNTER_HPP
#define NERLIN_SESSION_COUNTER_HPP

#include <nerlin/decapsulating-processor.hpp>

#include <boost/shared_ptr.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Nerlin
{
/// The encapsulations a SessionCounter recognises: those the run takes off.
struct SessionEncapsulations
{
    /// GRE of protocol type 0x88BE: ERSPAN types I and II.
    bool erspan = false;
    /// GRE of protocol type 0x22EB: ERSPAN type III.
    bool erspan3 = false;
    /// UDP ports (either end of the datagram) of each UDP encapsulation.
    std::vector<uint16_t> vxlanPorts;
    std::vector<uint16_t> genevePorts;
    std::vector<uint16_t> hpermPorts;
};

/// What identifies a mirroring session: the encapsulation, the sender (the
/// outer IP source address) and the identifier the encapsulation carries.
struct SessionKey
{
    /// The layer's kind (LayerKind): ERSPAN1 without identifier, ERSPAN2
    /// and ERSPAN3 with their session ID, VXLAN and Geneve with their VNI,
    /// HPERM with its VLAN.
    using Kind = LayerKind;
    /// 0: no address known (a raw HP ERM payload), 4 or 6.
    uint8_t family = 0;
    Kind kind = Kind::ERSPAN1;
    /// The address in network byte order; IPv4 in the first 4 bytes, the
    /// rest zero.
    std::array<unsigned char, 16> address{};
    uint32_t id = 0;

    bool operator==(const SessionKey& other) const
    {
        return family == other.family && kind == other.kind && id == other.id &&
               address == other.address;
    }
    /// Source (no address, IPv4, IPv6, each by its bytes), then identifier,
    /// then encapsulation: the order of the table.
    bool operator<(const SessionKey& other) const;
};

/// The counts of one session, or of the sessions summed as "other".
struct SessionCounts
{
    uint64_t packets = 0;
    /// Bytes of the mirrored frames as they were on the wire, without the
    /// encapsulation in front of them and whatever a capture cut off.
    uint64_t bytes = 0;
    /// From the GRE sequence numbers (ERSPAN II and III only): numbers that
    /// never arrived, numbers that arrived after a later one, and numbers
    /// that arrived again. A late one no longer counts as lost.
    uint64_t lost = 0;
    uint64_t reordered = 0;
    uint64_t repeated = 0;
};

/// The name of a session as a capture file's interface: the encapsulation,
/// the sender and the identifier ("erspan 192.0.2.1 session 7", "vxlan
/// 198.51.100.1 vni 42", "hp-erm 10.0.0.1 vlan 5").
std::string GetSessionName(const SessionKey& key);

struct SessionLine
{
    SessionKey key;
    SessionCounts counts;
    /// Its records carry sequence numbers (ERSPAN II; ERSPAN III when the
    /// sender sends them): the losses mean something.
    bool sequenced = false;
};

/// What the header parsing found in one record: the session and what the
/// record brings to it.
struct SessionObservation
{
    SessionKey key;
    bool hasSequence = false;
    uint32_t sequence = 0;
    /// Bytes of the mirrored frame (see SessionCounts::bytes).
    uint64_t bytes = 0;
};

/// The stage of --sessions: counts the records of each mirroring session,
/// from the outer headers, and hands every burst on unchanged. It must stand
/// in front of the first processor (it sees the records as captured) and
/// count the bursts in capture order, so that the sequence numbers mean
/// something: its policy must be serialised.
///
/// The sequence numbers of a session are followed in a window of
/// SEQUENCE_WINDOW numbers behind the highest seen. A number ahead of it
/// opens a gap (lost); one inside the window is late (reordered, and no
/// longer lost) or seen before (repeated); one further back is taken as a
/// restart of the sender, which starts the session's numbering afresh
/// without counting anything lost. Numbers wrap around at 2^32.
///
/// At most `maxSessions` sessions are kept, the first ones seen; the records
/// of every later session are summed in "other" (packets and bytes only).
///
/// With its outlet (makeOutlet) in the chain, a session's packets and bytes
/// are those of its records that came out: that a processor rewrote
/// (decapsulated) and that no stage filtered out by the time they reach the
/// outlet. Its sequence numbers count every record that arrived. Without
/// the outlet every record seen counts.
class SessionCounter : public DecapsulatingProcessor
{
public:
    /// Numbers behind the highest seen that still count as late rather than
    /// as a restart. Reordering on a mirror's path (several links or queues)
    /// is a few packets deep, a restarting sender goes back to its first
    /// number; 1024 covers a millisecond of reordering at a million packets
    /// a second, in 128 bytes of state per session.
    static constexpr uint32_t SEQUENCE_WINDOW = 1024;
    static constexpr size_t DEFAULT_MAX_SESSIONS = 1000;

    /// The bursts run as `policy` says (BurstScheduler); it must be
    /// serialised. Throws Exception when it is not.
    SessionCounter(boost::asio::io_service& service, CommonBuffer& buffer,
                   const SessionEncapsulations& encapsulations,
                   const BurstPolicy& policy = BurstPolicy(),
                   size_t maxSessions = DEFAULT_MAX_SESSIONS);
    /// The same, recognising the layers of the rows of `encapsulations`
    /// (the table the run's decapsulation peels by) that make sessions.
    SessionCounter(boost::asio::io_service& service, CommonBuffer& buffer,
                   const EncapsulationTable& encapsulations,
                   const BurstPolicy& policy = BurstPolicy(),
                   size_t maxSessions = DEFAULT_MAX_SESSIONS);
    ~SessionCounter() override;

    /// Runs or posts the burst as the policy says. Any thread.
    void notify(PacketInfo* first, size_t count) override;
    /// Counts each record of the burst, then notifies the attached sink with
    /// the same burst. One burst at a time (the policy serialises them).
    void process(PacketInfo* first, size_t count);

    /// The stage to put in front of the sink: it counts the packets and
    /// bytes of the records that come out, then hands the burst on
    /// unchanged, on the thread that notified it. Set-up thread, before the
    /// pipeline runs; one outlet a counter. The counter must outlive it.
    boost::shared_ptr<Processor> makeOutlet();

    /// Reads the session of one record from its outer headers. False when
    /// it is none of the recognised encapsulations (or too short to tell).
    /// Any thread; it reads the record only.
    bool observe(const PacketInfo* record, SessionObservation& observation) const;

    /// The sessions kept, sorted by source, then identifier, and the sum of
    /// the others. Any thread, at any time, also while bursts are counted:
    /// it sees the counts between two bursts.
    std::vector<SessionLine> getSessions() const;
    SessionCounts getOther() const;
    /// The table of the sessions as the program prints it: a header line,
    /// a line per session, and a line "other" when sessions were summed
    /// there. Any thread, at any time, as getSessions.
    void writeTable(std::ostream& out) const;
    /// The same table for the sessions of several counters (one per ring
    /// of a capture), a session's counts summed over the counters that saw
    /// it. Any thread, at any time, as getSessions.
    static void writeTable(std::ostream& out, const std::vector<const SessionCounter*>& counters);
    /// The sessions of several counters (one per ring of a capture), one
    /// line per key with its counts summed over the counters that saw it,
    /// sorted as getSessions sorts them; `other` gets the sum of their
    /// "other". What writeTable prints, and what a live view redraws. Any
    /// thread, at any time, as getSessions.
    static std::vector<SessionLine> mergeSessions(const std::vector<const SessionCounter*>& counters,
                                                  SessionCounts& other);

    /// The number of no session (getRecordSessions), and of the sessions
    /// summed in "other".
    static constexpr uint32_t NO_SESSION = 0;
    static constexpr uint32_t OTHER_SESSIONS = 0xFFFFFFFFu;

    /// For an output that writes each record under its session (the
    /// interfaces of a pcapng file): from now on the session of every
    /// record counted is noted, in capture order, until
    /// takeRecordSessions takes it. Set-up thread, before the pipeline runs.
    void noteRecordSessions();
    /// By the one writer of the records, in capture order: the sessions of
    /// the `count` records from `first`, the `index`-th record counted (from
    /// 0) and those behind it in the ring. A record's session is the number
    /// of its session (from 1, in the order the sessions were first seen;
    /// OTHER_SESSIONS for those summed in "other") when a processor rewrote
    /// it, NO_SESSION otherwise. The notes of the records in front of
    /// `index` (those released without a write) are dropped. Any thread,
    /// one at a time.
    void takeRecordSessions(uint64_t index, const PacketInfo* first, size_t count,
                            uint32_t* sessions);
    /// The session of `number` (from 1), when there is one. Any thread.
    bool getSession(uint32_t number, SessionLine& line) const;

    /// The ring whose records it counts.
    const CommonBuffer& getBuffer() const { return m_Buffer; }

    const EncapsulationTable& getEncapsulations() const { return m_Encapsulations; }
    const BurstPolicy& getPolicy() const { return m_Scheduler.getPolicy(); }

private:
    struct Sessions;
    class Outlet;
    /// What the outlet does with a burst: counts the records of it that
    /// came out. Any thread.
    void countOut(const PacketInfo* first, size_t count);

    static void run(void* context, PacketInfo* first, size_t count);

    const EncapsulationTable m_Encapsulations;
    const size_t m_MaxSessions;
    /// Guards m_Sessions: taken once per burst by the counting handler and
    /// by every reader of the table.
    mutable std::mutex m_Lock;
    const std::unique_ptr<Sessions> m_Sessions;
    BurstScheduler m_Scheduler;
};
} // namespace Nerlin

#endif
