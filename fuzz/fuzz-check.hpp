#ifndef NERLIN_FUZZ_FUZZ_CHECK_HPP
#define NERLIN_FUZZ_FUZZ_CHECK_HPP

// A property that must hold for every input of a fuzz target: when it does
// not, the target names it and aborts, so libFuzzer (or the corpus replay)
// keeps the input as a crash.

#include <cstdio>
#include <cstdlib>

#define NERLIN_FUZZ_CHECK(condition, what)                                                        \
    do {                                                                                          \
        if (!(condition)) {                                                                       \
            std::fprintf(stderr, "%s:%d: property failed: %s (%s)\n", __FILE__, __LINE__, what,   \
                         #condition);                                                             \
            std::abort();                                                                         \
        }                                                                                         \
    } while (false)

#endif
