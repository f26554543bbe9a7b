// A plug-in for the failure tests: --fail-at N adds a processor that passes
// every record on unchanged and fails on the Nth one, as a plug-in with a
// fault would, on a worker thread in the middle of the capture.

#include <nerlin/decapsulating-processor.hpp>
#include <nerlin/exception.hpp>
#include <nerlin/plugin>

#include <boost/make_shared.hpp>

#include <cstddef>

namespace
{
class FailingProcessor : public Nerlin::RecordProcessor<FailingProcessor>
{
public:
    FailingProcessor(boost::asio::io_service& service, Nerlin::CommonBuffer& buffer,
                     size_t failAt)
        : RecordProcessor(service, buffer, Nerlin::BurstPolicy::queued(0)), m_FailAt(failAt)
    {
    }

    // Serialised bursts: one thread at a time counts.
    void processImpl(Nerlin::PacketInfo*)
    {
        if (++m_Seen == m_FailAt)
            NERLIN_THROW("the test processor fails at record " << m_FailAt);
    }

private:
    const size_t m_FailAt;
    size_t m_Seen = 0;
};

class FailingProcessorPlugin : public Nerlin::Plugin
{
public:
    void init(boost::asio::io_service& service,
              boost::program_options::options_description& description) override
    {
        m_Service = &service;
        description.add_options()("fail-at", boost::program_options::value<size_t>(),
                                  "Fail on the Nth record (test plug-in)");
    }

    boost::shared_ptr<Nerlin::Processor> createProcessor(
        Nerlin::DataSource& source, boost::program_options::variables_map& map) override
    {
        if (!map.count("fail-at"))
            return {};
        return boost::make_shared<FailingProcessor>(*m_Service, source.getBuffer(),
                                                    map["fail-at"].as<size_t>());
    }

private:
    boost::asio::io_service* m_Service = nullptr;
};
} // namespace

NERLIN_PLUGIN(FailingProcessorPlugin)
