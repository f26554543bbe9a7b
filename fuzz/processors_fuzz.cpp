// libFuzzer target: arbitrary records through the HP ERM, ERSPAN, Geneve
// and VXLAN processors. Every access must stay inside the record (the sanitizers
// check that) and the record's header must stay consistent.

#include "processors-fuzz.hpp"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string fault = NerlinFuzz::runProcessors(data, size);
    if (!fault.empty()) {
        std::fprintf(stderr, "processors_fuzz: %s\n", fault.c_str());
        std::abort();
    }
    return 0;
}
