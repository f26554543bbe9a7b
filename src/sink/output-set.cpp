#include <nerlin/exception.hpp>
#include <nerlin/output-set.hpp>

#include <boost/make_shared.hpp>

#include <algorithm>
#include <exception>
#include <utility>

namespace Nerlin
{
/// The sink of one of several rings: its runs go to the set's members, one
/// ring's write at a time.
class OutputSet::Feed : public DataSink
{
public:
    Feed(boost::asio::io_service& service, DataSource& ring, SinkScheduling scheduling,
         OutputSet& set)
        : DataSink(service, ring, scheduling), m_Set(set)
    {
    }

    void notify(PacketInfo* first, size_t count) override { release(first, count); }
    std::string getOutputName() const override { return m_Set.getOutputName(); }

protected:
    size_t writeRun(PacketInfo* first, size_t count) override
    {
        std::lock_guard<std::mutex> lock(m_Set.m_Lock);
        // Behind another ring's failure: the run stays where it is, and so
        // does everything behind it; the failure reported is that ring's.
        if (m_Set.m_Failed)
            return RUN_PENDING;
        try {
            m_Set.writeMembers(m_Source.getBuffer(), first, count);
        } catch (...) {
            m_Set.m_Failed = true;
            throw;
        }
        return count;
    }
    void writeIdle() override
    {
        std::lock_guard<std::mutex> lock(m_Set.m_Lock);
        if (!m_Set.m_Failed)
            m_Set.writeIdle();
    }

private:
    OutputSet& m_Set;
};

OutputSet::OutputSet(boost::asio::io_service& service, DataSource& source,
                     SinkScheduling scheduling)
    : DataSink(service, source, scheduling)
{
}

OutputSet::~OutputSet() = default;

void OutputSet::add(boost::shared_ptr<DataSink> member)
{
    if (!member || member->getScheduling() != SinkScheduling::Member)
        NERLIN_THROW("an output of a set must be built to be written by the set");
    m_Members.push_back(std::move(member));
}

void OutputSet::notify(PacketInfo* first, size_t count)
{
    release(first, count);
}

void OutputSet::commitOutput()
{
    for (const boost::shared_ptr<DataSink>& member : m_Members)
        member->commit();
}

boost::shared_ptr<DataSink> OutputSet::makeFeed(DataSource& ring, SinkScheduling scheduling)
{
    return boost::make_shared<Feed>(m_Service, ring, scheduling, *this);
}

size_t OutputSet::writeRun(PacketInfo* first, size_t count)
{
    writeMembers(m_Source.getBuffer(), first, count);
    return count;
}

void OutputSet::writeMembers(CommonBuffer& ring, PacketInfo* first, size_t count)
{
    // Each member counts what reached it and what it passed over; one
    // that throws has failed for good, and the run stays unreleased. The
    // records that the filter stage did not keep were released by the set
    // alone: each member's count of them follows, so that the sum of a
    // member's counts is what it has seen released (by which a pcapng file
    // of the one ring finds the sessions of its records).
    const uint64_t filteredOut = getPacketsFilteredOut();
    for (const boost::shared_ptr<DataSink>& member : m_Members) {
        const uint64_t behind = filteredOut - std::min(filteredOut, member->getPacketsFilteredOut());
        member->m_FilteredOut += static_cast<size_t>(behind);
        member->writeMemberRun(ring, first, count);
    }
}

void OutputSet::writeIdle()
{
    for (const boost::shared_ptr<DataSink>& member : m_Members)
        member->writeIdle();
}

void OutputSet::flush()
{
    std::exception_ptr failure;
    for (const boost::shared_ptr<DataSink>& member : m_Members) {
        try {
            member->flush();
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
    }
    if (failure)
        std::rethrow_exception(failure);
}

std::string OutputSet::getOutputName() const
{
    std::string names;
    for (const boost::shared_ptr<DataSink>& member : m_Members) {
        if (!names.empty())
            names += ", ";
        names += member->getOutputName();
    }
    return names;
}
} // namespace Nerlin
