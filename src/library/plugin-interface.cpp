/*
 * Compares the interface version a loaded plug-in exports with this library's own, and throws when
 * the number is missing or different, naming the plug-in's file.
 */
#include <nerlin/plugin>

namespace Nerlin
{
unsigned GetPluginInterfaceVersion()
{
    return PluginInterfaceVersion;
}

void CheckPluginInterface(Library& library)
{
    // Read, not called: a plug-in of another interface may not even survive
    // its own constructor against this library.
    const void* address = library.getProcAddress("NerlinPluginInterfaceVersion");
    // The symbol is data, so a null address means the plug-in does not export it and there is
    // nothing to read.
    if (!address)
        NERLIN_THROW("refusing plug-in " << library.getFile()
                                         << ": it records no plug-in interface version (built "
                                            "for an older nerlin), this nerlin has version "
                                         << PluginInterfaceVersion
                                         << "; rebuild it against this nerlin");
    const unsigned version = *static_cast<const unsigned*>(address);
    // Only equality passes: with version 3 here, plug-ins recording 2 and 4 are both refused.
    if (version != PluginInterfaceVersion)
        NERLIN_THROW("refusing plug-in " << library.getFile()
                                         << ": it was built for plug-in interface version "
                                         << version << ", this nerlin has version "
                                         << PluginInterfaceVersion
                                         << "; rebuild it against this nerlin");
}
} // namespace Nerlin
