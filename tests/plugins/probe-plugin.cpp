// A plug-in for the loader tests, built once per PROBE_NAME. init() adds the
// option --probe-<name>, so the option table shows in which order the plug-ins
// were initialised; the exported symbols let tests check the library itself.

#include <nerlin/plugin>

#include <string>

#ifndef PROBE_NAME
#error "PROBE_NAME must name the probe"
#endif

namespace
{
int InitCalls = 0;

class ProbePlugin : public Nerlin::Plugin
{
public:
    void init(boost::asio::io_service&, boost::program_options::options_description& description)
        override
    {
        ++InitCalls;
        const std::string name = std::string("probe-") + PROBE_NAME;
        if (!description.find_nothrow(name, false))
            description.add_options()(name.c_str(), boost::program_options::value<std::string>(),
                                      "Option of the test plug-in " PROBE_NAME);
    }
};
} // namespace

extern "C" __attribute__((visibility("default"))) const char* NerlinTestProbeName()
{
    return PROBE_NAME;
}

extern "C" __attribute__((visibility("default"))) int NerlinTestProbeInitCalls()
{
    return InitCalls;
}

NERLIN_PLUGIN(ProbePlugin)
