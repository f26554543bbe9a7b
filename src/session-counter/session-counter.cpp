#include <nerlin/exception.hpp>
#include <nerlin/hp-erm-udp-data-source.hpp>
#include <nerlin/session-counter.hpp>

#include <boost/make_shared.hpp>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <ostream>
#include <sstream>
#include <string>
#include <unordered_map>

namespace Nerlin
{
namespace
{
// Sequence distances at or above it are steps back.
constexpr uint32_t HALF_RANGE = 0x80000000u;

// One bit for each number of the window: a window of 128 would take 2 words.
constexpr size_t WINDOW_WORDS = SessionCounter::SEQUENCE_WINDOW / 64;
// With a remainder the last slots would lie past the array: a window of 100 would give 1 word,
// while slot 99 needs word 1, the second.
static_assert(SessionCounter::SEQUENCE_WINDOW % 64 == 0, "the window is whole words of bits");

/// The rows of the encapsulations named, in the order UDP ports are tried.
EncapsulationTable tableOf(const SessionEncapsulations& encapsulations)
{
    EncapsulationTable table;
    if (encapsulations.erspan)
        table.add(ERSPANEncapsulation, false);
    if (encapsulations.erspan3)
        table.add(ERSPAN3Encapsulation, false);
    for (uint16_t port : encapsulations.vxlanPorts)
        table.add(VXLANEncapsulation, port, false);
    for (uint16_t port : encapsulations.genevePorts)
        table.add(GeneveEncapsulation, port, false);
    for (uint16_t port : encapsulations.hpermPorts)
        table.add(HPERMEncapsulation, port, false);
    return table;
}

/// The mirrored frame's bytes on the wire: those of [`offset`, `end`) plus
/// what the capture cut off behind them, as a processor would leave the
/// original length of the decapsulated record.
uint64_t frameBytes(size_t offset, size_t end, size_t captured, size_t original)
{
    // An original length below the captured one is raised to it, so the subtractions cannot wrap
    // as long as offset <= end <= captured. With 1600 bytes on the wire, 128 captured, the frame
    // at 50 and end at 128, the result is 1600 - 0 - 50 = 1550. With 64 on the wire and captured
    // and end at 60, the 4 bytes behind the packet are left out: 64 - 4 - 50 = 10.
    const size_t wire = std::max(original, captured);
    const size_t behind = captured - end;
    return wire - behind - offset;
}

// Gives "-" for a key whose family is neither 4 nor 6. The buffer has the IPv6 size, which is
// enough for both families.
std::string addressText(const SessionKey& key)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (key.family == 4 && inet_ntop(AF_INET, key.address.data(), text, sizeof(text)))
        return text;
    if (key.family == 6 && inet_ntop(AF_INET6, key.address.data(), text, sizeof(text)))
        return text;
    return "-";
}

struct KeyHash
{
    // Equal keys must hash alike, so only fields that belong to the key are mixed in. Outside IPv6
    // just the first four address bytes count, the ones observe() fills for IPv4.
    size_t operator()(const SessionKey& key) const
    {
        // FNV-1a over the fields that make the key.
        uint64_t hash = 0xcbf29ce484222325ull;
        auto mix = [&hash](unsigned char byte) {
            hash ^= byte;
            hash *= 0x100000001b3ull;
        };
        mix(key.family);
        mix(static_cast<unsigned char>(key.kind));
        for (size_t i = 0; i < (key.family == 6 ? 16u : 4u); ++i)
            mix(key.address[i]);
        // The id goes in byte by byte, lowest first, as FNV-1a takes one byte at a time.
        for (int shift = 0; shift < 32; shift += 8)
            mix(static_cast<unsigned char>(key.id >> shift));
        return static_cast<size_t>(hash);
    }
};

/// The sequence numbers of one session: the highest seen, and which of the
/// SEQUENCE_WINDOW numbers up to it have arrived (bit `n % window` for
/// number n).
struct SequenceWindow
{
    // False until the first number arrives; until then highest and span mean nothing.
    bool started = false;
    uint32_t highest = 0;
    /// Numbers from the session's first to the highest, at most the window.
    uint32_t span = 0;
    // Bits of numbers before the session's first are clear, so such a number is taken as new when
    // it arrives late.
    uint64_t seen[WINDOW_WORDS] = {};

    bool isSeen(uint32_t number) const
    {
        // The slot is split into a word and a bit: slot 70 is bit 6 of word 1.
        const uint32_t slot = number % SessionCounter::SEQUENCE_WINDOW;
        return (seen[slot / 64] >> (slot % 64)) & 1u;
    }
    void mark(uint32_t number, bool on)
    {
        const uint32_t slot = number % SessionCounter::SEQUENCE_WINDOW;
        const uint64_t bit = uint64_t(1) << (slot % 64);
        if (on)
            seen[slot / 64] |= bit;
        else
            seen[slot / 64] &= ~bit;
    }
    // Begins the numbering at this number, for a new session and for a sender that started over.
    // The counts are left alone, so losses found before a restart stay in the totals.
    void restart(uint32_t number)
    {
        std::memset(seen, 0, sizeof(seen));
        started = true;
        highest = number;
        span = 1;
        mark(number, true);
    }

    // Classifies one number against the highest seen: a step forward, a repeat, a late arrival or
    // a restart. For example, 10 and then 13 adds 2 to lost; a following 12 is counted as
    // reordered and takes lost back to 1; a second 12 is counted as repeated.
    void account(uint32_t number, SessionCounts& counts)
    {
        // The first number has no predecessor, so nothing can be counted lost.
        if (!started) {
            restart(number);
            return;
        }
        // Unsigned: the distance is right across the wrap from 2^32 - 1 to 0.
        const uint32_t ahead = number - highest;
        // A distance of 0 is the highest number again and falls through to the repeat check. From
        // 4294967295 to 1 the distance is 2, so only number 0 is counted lost.
        if (ahead != 0 && ahead < HALF_RANGE) {
            counts.lost += ahead - 1;
            // The slots of the numbers now entering the window held numbers
            // a whole window older.
            if (ahead >= SessionCounter::SEQUENCE_WINDOW) {
                // The jump passes the whole window, so no old bit stays valid; clearing all of it
                // also bounds the work, however large the jump.
                std::memset(seen, 0, sizeof(seen));
            } else {
                // Clears the skipped numbers and the new one. A stale bit would make a late
                // arrival look like a repeat and leave it counted as lost.
                for (uint32_t step = 1; step <= ahead; ++step)
                    mark(highest + step, false);
            }
            mark(number, true);
            highest = number;
            // Grows with the numbering until it reaches the window: a session that starts at 100
            // and goes on to 103 has a span of 4.
            span = static_cast<uint32_t>(
                std::min<uint64_t>(SessionCounter::SEQUENCE_WINDOW, uint64_t(span) + ahead));
            return;
        }
        // Here the number is equal to the highest or behind it, so this is the distance back, also
        // across the wrap.
        const uint32_t behind = highest - number;
        if (behind >= SessionCounter::SEQUENCE_WINDOW) {
            // Too far back to be late: the sender started its numbering
            // again.
            restart(number);
            return;
        }
        // Must come before mark(), which would make each late number look like a repeat.
        if (isSeen(number)) {
            ++counts.repeated;
            return;
        }
        mark(number, true);
        ++counts.reordered;
        // A number before the session's first was never counted lost.
        if (behind < span && counts.lost > 0)
            --counts.lost;
    }
};

struct Session
{
    SessionCounts counts;
    SequenceWindow window;
    /// From 1, in the order the sessions were first seen.
    uint32_t number = 0;
};

/// A record as the counter saw it, for takeRecordSessions.
struct RecordNote
{
    uint32_t session = SessionCounter::NO_SESSION;
    /// The record as it came in: one that comes out alike was not
    /// decapsulated.
    int linkType = 0;
    uint32_t captured = 0;
};
} // namespace

std::string GetSessionName(const SessionKey& key)
{
    std::string name;
    const char* identifier = nullptr;
    switch (key.kind) {
    case SessionKey::Kind::ERSPAN1: name = "erspan1"; break;
    case SessionKey::Kind::ERSPAN2: name = "erspan"; identifier = "session"; break;
    case SessionKey::Kind::ERSPAN3: name = "erspan3"; identifier = "session"; break;
    case SessionKey::Kind::VXLAN: name = "vxlan"; identifier = "vni"; break;
    case SessionKey::Kind::Geneve: name = "geneve"; identifier = "vni"; break;
    case SessionKey::Kind::HPERM: name = "hp-erm"; identifier = "vlan"; break;
    case SessionKey::Kind::GRETEB: name = "gre-teb"; break;
    }
    if (key.family != 0)
        name += " " + addressText(key);
    if (identifier)
        name += std::string(" ") + identifier + " " + std::to_string(key.id);
    return name;
}

// Orders by family, address, id and then kind, which puts the sessions of one sender next to each
// other in the sorted output. The address is compared over its full size, so bytes an IPv4 source
// does not fill must be equal in all such keys; observe() starts each key from SessionKey() for
// that.
bool SessionKey::operator<(const SessionKey& other) const
{
    if (family != other.family)
        return family < other.family;
    const int order = std::memcmp(address.data(), other.address.data(), address.size());
    if (order != 0)
        return order < 0;
    if (id != other.id)
        return id < other.id;
    return kind < other.kind;
}

/// What the counting in front found in one record of a burst, for the
/// outlet to count when the record comes out.
struct Pending
{
    bool observed = false;
    /// Null: counted in "other".
    Session* session = nullptr;
    uint64_t bytes = 0;
    /// The record as it came in: one that comes out alike was not
    /// decapsulated.
    int linkType = 0;
    uint32_t captured = 0;
};

struct SessionCounter::Sessions
{
    std::unordered_map<SessionKey, Session, KeyHash> kept;
    SessionCounts other;
    /// With an outlet: the bursts on their way to it, by their first
    /// record (which stays theirs until the sink releases it, after the
    /// outlet).
    bool outlet = false;
    std::unordered_map<const PacketInfo*, std::vector<Pending>> pending;
    /// The keys of the sessions kept, by number - 1 (elements of `kept`
    /// keep their address).
    std::vector<const SessionKey*> numbered;
    /// With noteRecordSessions: a note of every record counted and not yet
    /// taken, in capture order, the first of them the `taken`-th record.
    bool noting = false;
    std::deque<RecordNote> notes;
    uint64_t taken = 0;
};

class SessionCounter::Outlet : public Processor
{
public:
    explicit Outlet(SessionCounter& counter) : m_Counter(counter) {}

    void notify(PacketInfo* first, size_t count) override
    {
        m_Counter.countOut(first, count);
        if (m_Sink)
            m_Sink->notify(first, count);
    }

private:
    SessionCounter& m_Counter;
};

SessionCounter::SessionCounter(boost::asio::io_service& service, CommonBuffer& buffer,
                               const SessionEncapsulations& encapsulations,
                               const BurstPolicy& policy, size_t maxSessions)
    : SessionCounter(service, buffer, tableOf(encapsulations), policy, maxSessions)
{
}

SessionCounter::SessionCounter(boost::asio::io_service& service, CommonBuffer& buffer,
                               const EncapsulationTable& encapsulations,
                               const BurstPolicy& policy, size_t maxSessions)
    : DecapsulatingProcessor(service, buffer), m_Encapsulations(encapsulations),
      m_MaxSessions(maxSessions), m_Sessions(new Sessions()),
      m_Scheduler(service, policy, &SessionCounter::run, this)
{
    if (!policy.serialised)
        NERLIN_THROW("the session counts need the bursts one at a time, in capture order");
    m_Sessions->kept.reserve(std::min<size_t>(maxSessions, DEFAULT_MAX_SESSIONS));
}

// Defaulted behind the definition of Sessions, so that the type is complete where the members are
// destroyed.
SessionCounter::~SessionCounter() = default;

void SessionCounter::notify(PacketInfo* first, size_t count)
{
    m_Scheduler.submit(first, count);
}

// The scheduler takes a plain function and a context pointer; the constructor passes `this` as
// that context.
void SessionCounter::run(void* context, PacketInfo* first, size_t count)
{
    static_cast<SessionCounter*>(context)->process(first, count);
}

boost::shared_ptr<Processor> SessionCounter::makeOutlet()
{
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Sessions->outlet = true;
    return boost::make_shared<Outlet>(*this);
}

void SessionCounter::countOut(const PacketInfo* first, size_t count)
{
    std::lock_guard<std::mutex> lock(m_Lock);
    Sessions& sessions = *m_Sessions;
    const auto found = sessions.pending.find(first);
    if (found == sessions.pending.end())
        return;
    const std::vector<Pending>& records = found->second;
    const PacketInfo* record = first;
    for (size_t i = 0; i < count && i < records.size(); ++i) {
        const Pending& seen = records[i];
        const int linkType = record->getLinkType();
        // Decapsulated: rewritten by a processor, and kept by the filter.
        const bool out = seen.observed && linkType != LinkTypeFilteredOut &&
                         (linkType != seen.linkType ||
                          record->getPCAPHeader()->getCapturedLength() != seen.captured);
        if (out) {
            SessionCounts& counts = seen.session ? seen.session->counts : sessions.other;
            ++counts.packets;
            counts.bytes += seen.bytes;
        }
        if (i + 1 < count)
            record = m_Buffer.next(const_cast<PacketInfo*>(record));
    }
    sessions.pending.erase(found);
}

void SessionCounter::process(PacketInfo* first, size_t count)
{
    {
        // One lock per burst: the counting handler is the only writer, and
        // a reader of the table (any thread) sees the counts between two
        // bursts.
        std::lock_guard<std::mutex> lock(m_Lock);
        Sessions& sessions = *m_Sessions;
        // With the outlet, what this burst brings is counted as it comes
        // out; a burst of the same first record that never got there is
        // gone.
        std::vector<Pending>* pending = nullptr;
        if (sessions.outlet) {
            pending = &sessions.pending[first];
            pending->assign(count, Pending());
        }
        PacketInfo* record = first;
        SessionObservation observation;
        // The records of a burst mostly belong to one session: the last
        // one found is tried before the table. Elements of the map keep
        // their address when it grows.
        const SessionKey* lastKey = nullptr;
        Session* last = nullptr;
        for (size_t i = 0; i < count; ++i) {
            if (observe(record, observation)) {
                Session* session = nullptr;
                if (lastKey && *lastKey == observation.key) {
                    session = last;
                } else {
                    auto found = sessions.kept.find(observation.key);
                    if (found == sessions.kept.end() && sessions.kept.size() < m_MaxSessions) {
                        found = sessions.kept.emplace(observation.key, Session()).first;
                        sessions.numbered.push_back(&found->first);
                        found->second.number = static_cast<uint32_t>(sessions.numbered.size());
                    }
                    if (found != sessions.kept.end()) {
                        session = &found->second;
                        lastKey = &found->first;
                        last = session;
                    }
                }
                SessionCounts& counts = session ? session->counts : sessions.other;
                if (pending) {
                    Pending& seen = (*pending)[i];
                    seen.observed = true;
                    seen.session = session;
                    seen.bytes = observation.bytes;
                    seen.linkType = record->getLinkType();
                    seen.captured = record->getPCAPHeader()->getCapturedLength();
                } else {
                    ++counts.packets;
                    counts.bytes += observation.bytes;
                }
                if (observation.hasSequence && session)
                    session->window.account(observation.sequence, counts);
                if (sessions.noting)
                    sessions.notes.push_back(
                        {session ? session->number : OTHER_SESSIONS, record->getLinkType(),
                         record->getPCAPHeader()->getCapturedLength()});
            } else if (sessions.noting) {
                sessions.notes.push_back(RecordNote());
            }
            if (i + 1 < count)
                record = m_Buffer.next(record);
        }
    }
    if (m_Sink)
        m_Sink->notify(first, count);
}

bool SessionCounter::observe(const PacketInfo* record, SessionObservation& observation) const
{
    observation.hasSequence = false;
    observation.key = SessionKey();
    size_t captured = 0;
    if (!getCapturedBytes(record, captured))
        return false;
    const unsigned char* packet = GetPacket(const_cast<PacketInfo*>(record));
    OuterHeaders outer;
    Layer layer;
    if (!m_Encapsulations.find(record->getLinkType(), packet, captured, outer, layer))
        return false;
    if (!layer.row->sessions)
        return false; // a tunnel, no mirroring session
    observation.key.kind = layer.kind;
    observation.key.id = layer.id;
    observation.hasSequence = layer.sequenceAt != OuterHeaders::NONE;
    if (observation.hasSequence)
        observation.sequence = layer.getSequence(packet);
    observation.bytes = frameBytes(layer.inner, layer.end, captured,
                                   record->getPCAPHeader()->getOriginalLength());
    if (outer.version != 0) {
        // The sender is the outer IP header's source.
        observation.key.family = outer.version;
        std::memcpy(observation.key.address.data(), outer.sourceAddress(packet),
                    outer.addressSize());
        return true;
    }
    // A received payload; the receiver noted its sender behind it.
    SenderNote sender;
    if (SenderNote::read(record, sender)) {
        observation.key.family = sender.family;
        std::memcpy(observation.key.address.data(), sender.address, sizeof(sender.address));
    }
    return true;
}

void SessionCounter::noteRecordSessions()
{
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Sessions->noting = true;
}

void SessionCounter::takeRecordSessions(uint64_t index, const PacketInfo* first, size_t count,
                                        uint32_t* numbers)
{
    std::lock_guard<std::mutex> lock(m_Lock);
    Sessions& sessions = *m_Sessions;
    std::deque<RecordNote>& notes = sessions.notes;
    // The records in front were released without a write.
    const uint64_t skipped = std::min<uint64_t>(index - std::min(index, sessions.taken),
                                                notes.size());
    notes.erase(notes.begin(), notes.begin() + static_cast<std::ptrdiff_t>(skipped));
    sessions.taken += skipped;
    const PacketInfo* record = first;
    for (size_t i = 0; i < count; ++i) {
        uint32_t number = NO_SESSION;
        if (!notes.empty()) {
            const RecordNote& note = notes.front();
            // Rewritten by a processor: it came out of its session.
            if (note.session != NO_SESSION &&
                (record->getLinkType() != note.linkType ||
                 record->getPCAPHeader()->getCapturedLength() != note.captured))
                number = note.session;
            notes.pop_front();
            ++sessions.taken;
        }
        numbers[i] = number;
        if (i + 1 < count)
            record = m_Buffer.next(const_cast<PacketInfo*>(record));
    }
}

bool SessionCounter::getSession(uint32_t number, SessionLine& line) const
{
    std::lock_guard<std::mutex> lock(m_Lock);
    const Sessions& sessions = *m_Sessions;
    if (number == NO_SESSION || number > sessions.numbered.size())
        return false;
    const SessionKey& key = *sessions.numbered[number - 1];
    const Session& session = sessions.kept.at(key);
    line = {key, session.counts, session.window.started};
    return true;
}

std::vector<SessionLine> SessionCounter::getSessions() const
{
    std::vector<SessionLine> lines;
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        lines.reserve(m_Sessions->kept.size());
        for (const auto& entry : m_Sessions->kept)
            lines.push_back({entry.first, entry.second.counts, entry.second.window.started});
    }
    std::sort(lines.begin(), lines.end(),
              [](const SessionLine& a, const SessionLine& b) { return a.key < b.key; });
    return lines;
}

SessionCounts SessionCounter::getOther() const
{
    std::lock_guard<std::mutex> lock(m_Lock);
    // The returned copy is made before the lock is released.
    return m_Sessions->other;
}

void SessionCounter::writeTable(std::ostream& out) const
{
    writeTable(out, {this});
}

std::vector<SessionLine>
SessionCounter::mergeSessions(const std::vector<const SessionCounter*>& counters,
                              SessionCounts& other)
{
    // One snapshot of each counter: its lines and "other" between the same
    // two bursts. A session seen by several counters (a sender whose flow
    // moved to another socket) is one line.
    std::unordered_map<SessionKey, SessionLine, KeyHash> merged;
    other = SessionCounts();
    for (const SessionCounter* counter : counters) {
        std::lock_guard<std::mutex> lock(counter->m_Lock);
        for (const auto& entry : counter->m_Sessions->kept) {
            SessionLine& line = merged.emplace(entry.first, SessionLine{entry.first, {}, false})
                                    .first->second;
            const SessionCounts& counts = entry.second.counts;
            line.counts.packets += counts.packets;
            line.counts.bytes += counts.bytes;
            line.counts.lost += counts.lost;
            line.counts.reordered += counts.reordered;
            line.counts.repeated += counts.repeated;
            line.sequenced = line.sequenced || entry.second.window.started;
        }
        const SessionCounts& others = counter->m_Sessions->other;
        other.packets += others.packets;
        other.bytes += others.bytes;
    }
    std::vector<SessionLine> lines;
    lines.reserve(merged.size());
    for (const auto& entry : merged)
        lines.push_back(entry.second);
    std::sort(lines.begin(), lines.end(),
              [](const SessionLine& a, const SessionLine& b) { return a.key < b.key; });
    return lines;
}

void SessionCounter::writeTable(std::ostream& out,
                                const std::vector<const SessionCounter*>& counters)
{
    SessionCounts other;
    const std::vector<SessionLine> lines = mergeSessions(counters, other);

    using Row = std::array<std::string, 8>;
    std::vector<Row> rows;
    rows.push_back({"session", "source", "id", "packets", "bytes", "lost", "reordered", "repeated"});
    for (const SessionLine& line : lines) {
        const bool sequence = line.sequenced;
        const bool identified = line.key.kind != SessionKey::Kind::ERSPAN1;
        rows.push_back({GetLayerKindName(line.key.kind), addressText(line.key),
                        identified ? std::to_string(line.key.id) : "-",
                        std::to_string(line.counts.packets), std::to_string(line.counts.bytes),
                        sequence ? std::to_string(line.counts.lost) : "-",
                        sequence ? std::to_string(line.counts.reordered) : "-",
                        sequence ? std::to_string(line.counts.repeated) : "-"});
    }
    if (other.packets > 0)
        rows.push_back({"other", "-", "-", std::to_string(other.packets),
                        std::to_string(other.bytes), "-", "-", "-"});

    Row::size_type columns = rows.front().size();
    std::vector<size_t> widths(columns, 0);
    for (const Row& row : rows)
        for (size_t i = 0; i < columns; ++i)
            widths[i] = std::max(widths[i], row[i].size());
    std::ostringstream text;
    for (const Row& row : rows) {
        std::string line;
        for (size_t i = 0; i < columns; ++i) {
            line += row[i];
            if (i + 1 < columns)
                line.append(widths[i] - row[i].size() + 2, ' ');
        }
        text << line << '\n';
    }
    out << text.str();
}
} // namespace Nerlin
