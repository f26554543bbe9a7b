// A shared library that is not a plug-in: it exports a symbol, but no
// NerlinCreatePlugin.

extern "C" __attribute__((visibility("default"))) int NerlinTestNoEntryPoint()
{
    return 7;
}
