#ifndef NERLIN_SINK_WARNING_HPP
#define NERLIN_SINK_WARNING_HPP

// The warning of a device sink that releases a record without output.

#include <string>

namespace Nerlin
{
/// Writes "nerlin: warning: " and `text` to standard error, the first time
/// only (`warned` remembers it). Called by the one thread that holds the
/// buffer's head, like everything else of the sink's output.
void warnOnce(bool& warned, const std::string& text);
} // namespace Nerlin

#endif
