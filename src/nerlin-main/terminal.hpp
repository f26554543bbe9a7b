#ifndef NERLIN_MAIN_TERMINAL_HPP
#define NERLIN_MAIN_TERMINAL_HPP

// What the displays on the terminal (the progress line, the live view)
// write with.

#include <cstdint>
#include <string>

namespace Nerlin
{
/// Writes all of `text` to standard error with write(2), unbuffered; a
/// terminal that refuses is left alone (the run goes on without its
/// display).
void writeTerminal(const std::string& text);

/// An elapsed or remaining time: "1:02:03", or "02:03" under an hour.
std::string clock(uint64_t seconds);
} // namespace Nerlin

#endif
