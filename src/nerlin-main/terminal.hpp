#ifndef NERLIN_MAIN_TERMINAL_HPP
#define NERLIN_MAIN_TERMINAL_HPP

// What the displays on the terminal (the progress line, the live view)
// write with.

#include <string>

namespace Nerlin
{
/// Writes all of `text` to standard error with write(2), unbuffered; a
/// terminal that refuses is left alone (the run goes on without its
/// display).
void writeTerminal(const std::string& text);
} // namespace Nerlin

#endif
