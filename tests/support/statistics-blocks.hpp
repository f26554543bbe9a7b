#ifndef NERLIN_TEST_STATISTICS_BLOCKS_HPP
#define NERLIN_TEST_STATISTICS_BLOCKS_HPP

// The statistics that SIGUSR1 has the program write to standard error, read
// back block by block.

#include <map>
#include <string>
#include <vector>

namespace NerlinTest
{
/// One block of statistics lines: the text after each number → the number.
/// A block begins with "... packets were captured by the application".
using StatisticsBlock = std::map<std::string, long>;

/// The blocks of `text`. Every line that is not "<number> <text>" of a
/// statistics line, or that comes before the first block, is put in
/// `stray` (one line each, with its newline).
std::vector<StatisticsBlock> statisticsBlocks(const std::string& text, std::string& stray);
} // namespace NerlinTest

#endif
