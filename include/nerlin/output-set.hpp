#ifndef NERLIN_OUTPUT_SET_HPP
#define NERLIN_OUTPUT_SET_HPP

#include <nerlin/sink.hpp>

#include <boost/asio/io_service.hpp>
#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace Nerlin
{
/// Terminal sink of several outputs at once (a capture file and a TAP
/// device, say): every run it writes goes to each member in the order they
/// were added, and is released once the last of them has taken it. So each
/// output gets the records in ring order, and a record's bytes stay in the
/// ring until every output is done with them.
///
/// The members are built with SinkScheduling::Member and never notified
/// themselves. Each counts its own records: getProcessed for those that
/// reached it, getPacketsNotWritten for those it passed over (a TAP device
/// that is down), without stopping the others. A member whose write throws
/// (a full disk) ends the set's output as a single sink's failure does;
/// flush then flushes every member and throws the first failure. The set's
/// own getProcessed counts the records handed to the members, its
/// getPacketsFilteredOut those released without a write.
///
/// The records of several rings (one per capture or receive thread) reach
/// the same outputs through the set's feeds (makeFeed), one sink per ring:
/// each feed writes its ring's runs to the members under the set's lock, so
/// every ring's records keep their order, interleaved with the others'.
class OutputSet : public DataSink
{
public:
    /// `scheduling` is the set's, as the program would give a single sink
    /// in its place (not Member, not Capture).
    OutputSet(boost::asio::io_service& service, DataSource& source,
              SinkScheduling scheduling = SinkScheduling::Inline);
    ~OutputSet() override;

    /// Adds `member`, built with SinkScheduling::Member over the same
    /// source, behind the members added so far. Set-up thread, before the
    /// first notify; throws Exception for a member scheduled otherwise.
    void add(boost::shared_ptr<DataSink> member);

    /// In the order they were added.
    const std::vector<boost::shared_ptr<DataSink>>& getMembers() const { return m_Members; }

    /// The sink of `ring` (a source of its own, whose records the members
    /// take as they take the set's), scheduled as a single sink behind that
    /// ring's pipeline would be: its runs go to every member under the
    /// set's lock, and it counts its own records (getProcessed,
    /// getPacketsFilteredOut). With feeds the set itself is attached to no
    /// pipeline; commit, flush and the members are still the set's. Once a
    /// member has failed for good, no feed writes any more: their runs stay
    /// unreleased, and the failure is the first member's. Set-up thread;
    /// the set must outlive its feeds' runs.
    boost::shared_ptr<DataSink> makeFeed(DataSource& ring, SinkScheduling scheduling);

    /// Any thread, several at once.
    void notify(PacketInfo* first, size_t count) override;
    /// Flushes every member, the later ones also when an earlier one
    /// fails; throws the first failure.
    void flush() override;
    /// The members' names, separated by commas.
    std::string getOutputName() const override;

protected:
    /// Commits every member, in order.
    void commitOutput() override;
    /// Writes the run to every member, in order.
    size_t writeRun(PacketInfo* first, size_t count) override;
    /// Every member's writeIdle.
    void writeIdle() override;

private:
    class Feed;
    /// Writes the run of `ring`, `index` records of which were released in
    /// front of it, to every member; the caller serialises.
    void writeMembers(CommonBuffer& ring, uint64_t index, PacketInfo* first, size_t count);

    std::vector<boost::shared_ptr<DataSink>> m_Members;
    /// Serialises the feeds' writes; a write that threw sets m_Failed.
    std::mutex m_Lock;
    bool m_Failed = false;
};
} // namespace Nerlin

#endif
