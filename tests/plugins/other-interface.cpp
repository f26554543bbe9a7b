// A plug-in as a nerlin of another plug-in interface would build it: the
// entry point of NERLIN_PLUGIN and the interface version after this one, or,
// with RECORDS_NO_VERSION, none (a plug-in of a nerlin from before the
// interface had versions). Its entry point and init() leave a mark in the
// environment, so a test sees that nothing of it ran.

#include <nerlin/plugin>

#include <cstdlib>

namespace
{
class OtherInterfacePlugin : public Nerlin::Plugin
{
public:
    void init(boost::asio::io_service&, boost::program_options::options_description&) override
    {
        setenv("NERLIN_TEST_OTHER_INTERFACE_RAN", "init", 1);
    }
};
} // namespace

#ifndef RECORDS_NO_VERSION
NERLIN_PLUGIN_INTERFACE_VERSION_DEFINITION_(NERLIN_PLUGIN_INTERFACE_VERSION + 1)
#endif

NERLIN_PLUGIN_C_LINKAGE_BEGIN_
extern "C" __attribute__((visibility("default"))) boost::shared_ptr<Nerlin::Plugin>
NerlinCreatePlugin()
{
    setenv("NERLIN_TEST_OTHER_INTERFACE_RAN", "NerlinCreatePlugin", 1);
    return boost::make_shared<OtherInterfacePlugin>();
}
NERLIN_PLUGIN_C_LINKAGE_END_
