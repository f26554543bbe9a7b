/*
 * Sorts the lines of a text into blocks of statistics and stray lines. A line counts as a
 * statistic when the text after its number equals an entry of a fixed table, and the first entry
 * of that table also opens a new block, so reports that follow each other need no separator.
 */
#include "statistics-blocks.hpp"

#include <cctype>
#include <sstream>

namespace NerlinTest
{
namespace
{
// The first entry must stay first, as statisticsBlocks takes it for the start of a block; the
// order of the others has no effect. Texts are compared whole, so a changed wording turns the line
// into a stray one.
const char* const StatisticsTexts[] = {
    "packets were captured by the application",
    "packets were captured by the kernel",
    "packets were dropped by the kernel",
    "packets were dropped by the driver",
    "datagrams were dropped by the kernel on the receiving sockets",
    "packets were dropped due to buffer overflow",
    "datagrams were reassembled from fragments",
    "fragmented datagrams timed out",
    "fragmented datagrams were dropped",
    "ms execution time",
    "packets were processed",
    "packets were filtered out after decapsulation",
    "datagrams did not decapsulate",
    "datagrams were too short for HP ERM",
};
} // namespace

std::vector<StatisticsBlock> statisticsBlocks(const std::string& text, std::string& stray)
{
    std::vector<StatisticsBlock> blocks;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        size_t digits = 0;
        while (digits < line.size() && std::isdigit(static_cast<unsigned char>(line[digits])))
            ++digits;
        // For "12 ms execution time" two digits are counted and `rest` is "ms execution time".
        // Without leading digits and a space after them it stays empty and matches no entry.
        const std::string rest =
            digits > 0 && digits < line.size() && line[digits] == ' ' ? line.substr(digits + 1)
                                                                      : std::string();
        bool known = false;
        for (const char* statistic : StatisticsTexts)
            known = known || rest == statistic;
        // The second condition also protects `blocks.back()` below, which needs at least one
        // block.
        if (!known || (blocks.empty() && rest != StatisticsTexts[0])) {
            stray += line + "\n";
            continue;
        }
        if (rest == StatisticsTexts[0])
            blocks.emplace_back();
        // A statistic repeated within a block replaces the earlier number.
        blocks.back()[rest] = std::stol(line.substr(0, digits));
    }
    return blocks;
}
} // namespace NerlinTest
