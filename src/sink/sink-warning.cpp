#include "sink-warning.hpp"

#include <iostream>

namespace Nerlin
{
void warnOnce(bool& warned, const std::string& text)
{
    if (warned)
        return;
    warned = true;
    // One write: the line is not split by what other threads print.
    std::cerr << ("nerlin: warning: " + text + "\n") << std::flush;
}
} // namespace Nerlin
