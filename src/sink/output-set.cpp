#include <nerlin/exception.hpp>
#include <nerlin/output-set.hpp>

#include <boost/make_shared.hpp>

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
            // What this feed released of its ring in front of the run: its
            // place there, by which a member finds its records' sessions.
            m_Set.writeMembers(m_Source.getBuffer(), runIndex(), first, count);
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
    writeMembers(m_Source.getBuffer(), runIndex(), first, count);
    return count;
}

void OutputSet::writeMembers(CommonBuffer& ring, uint64_t index, PacketInfo* first, size_t count)
{
    // Each member counts what reached it and what it passed over; one
    // that throws has failed for good, and the run stays unreleased. The
    // records that the filter stage did not keep were released by the set
    // (or the feed) alone: the run's place in its ring comes from there.
    for (const boost::shared_ptr<DataSink>& member : m_Members)
        member->writeMemberRun(ring, index, first, count);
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
