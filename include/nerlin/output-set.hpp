#ifndef NERLIN_OUTPUT_SET_HPP
#define NERLIN_OUTPUT_SET_HPP

#include <nerlin/sink.hpp>

#include <boost/asio/io_service.hpp>
#include <boost/shared_ptr.hpp>

#include <cstddef>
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
    std::vector<boost::shared_ptr<DataSink>> m_Members;
};
} // namespace Nerlin

#endif
