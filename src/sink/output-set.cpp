#include <nerlin/exception.hpp>
#include <nerlin/output-set.hpp>

#include <exception>
#include <utility>

namespace Nerlin
{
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

size_t OutputSet::writeRun(PacketInfo* first, size_t count)
{
    // Each member counts what reached it and what it passed over; one
    // that throws has failed for good, and the run stays unreleased.
    for (const boost::shared_ptr<DataSink>& member : m_Members)
        member->writeMemberRun(first, count);
    return count;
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
