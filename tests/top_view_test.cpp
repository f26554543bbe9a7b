// The table of --top from the samples it is given: rates as the differences
// of the totals between two samples, rows fastest first with what does not
// fit summed in "other", the idle time of a session that stopped, and lines
// that fit the terminal's width and height.

#include "top-view.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

using namespace Nerlin;

namespace
{
using std::chrono::milliseconds;

SessionKey erspanKey(uint8_t sender, uint32_t session)
{
    SessionKey key;
    key.family = 4;
    key.kind = SessionKey::Kind::ERSPAN2;
    key.address = {192, 0, 2, sender};
    key.id = session;
    return key;
}

// For the same sender and number this differs from erspanKey's key in the kind alone.
SessionKey vxlanKey(uint8_t sender, uint32_t vni)
{
    SessionKey key = erspanKey(sender, vni);
    key.kind = SessionKey::Kind::VXLAN;
    return key;
}

// Both counts are running totals, as a sample carries them, not rates. Bytes are fixed at 100 per
// packet, so an expected bit rate is the packet rate times 800. Without `sequenced` the table
// shows "-" for the losses.
SessionLine line(const SessionKey& key, uint64_t packets, uint64_t lost = 0, bool sequenced = false)
{
    SessionLine line;
    line.key = key;
    line.counts.packets = packets;
    line.counts.bytes = packets * 100;
    line.counts.lost = lost;
    line.sequenced = sequenced;
    return line;
}

// `elapsed` is the time since the start, not since the sample before, so successive samples of one
// table need rising values. `captured` is not derived from the sessions; tests that don't look at
// it pass 0.
TopSample sample(milliseconds elapsed, uint64_t captured, std::vector<SessionLine> sessions,
                 SessionCounts other = SessionCounts())
{
    TopSample sample;
    sample.elapsed = elapsed;
    sample.totals.captured = captured;
    sample.sessions = std::move(sessions);
    sample.other = other;
    return sample;
}

/// The cell of the row whose first word is `first`, under the head `head`
/// (a number, right-aligned under it); "" when either is not there.
std::string cell(const std::vector<std::string>& lines, const std::string& first,
                 const std::string& head)
{
    if (lines.size() < 2)
        return "";
    const std::string& heads = lines[1];
    // The head as a whole word: "lost" is not the start of "lost/s".
    size_t at = std::string::npos;
    // Looking for "lost" first meets "  lost/s", where the next character is '/', so the search
    // goes on one character further. The two leading spaces keep the head from matching the end of
    // a longer one.
    for (size_t from = 0; (from = heads.find("  " + head, from)) != std::string::npos; ++from) {
        const size_t after = from + 2 + head.size();
        if (after == heads.size() || heads[after] == ' ') {
            at = from + 2;
            break;
        }
    }
    if (at == std::string::npos)
        return "";
    // Numbers are right-aligned, so a cell ends at the same offset as its head. Cutting the row
    // there makes the cell the last word left, however wide the columns before it are.
    const size_t end = at + head.size();
    for (size_t i = 2; i < lines.size(); ++i) {
        // The added space makes this a match of the whole first word. With several rows of one
        // kind the topmost is taken, so callers use kinds that occur once.
        if (lines[i].compare(0, first.size() + 1, first + " ") != 0)
            continue;
        std::istringstream words(lines[i].substr(0, end));
        std::string word, last;
        while (words >> word)
            last = word;
        return last;
    }
    return "";
}
} // namespace

TEST(TopTable, RatesAreTheGrowthOfTheTotalsOverTheTimeBetweenTwoSamples)
{
    TopTable table;
    // The first sample's rates are over the time since the start.
    table.update(sample(milliseconds(2000), 1000, {line(erspanKey(1, 7), 800, 10, true)}));
    ASSERT_EQ(table.getRows().size(), 1u);
    EXPECT_DOUBLE_EQ(table.getRows()[0].packetRate, 400);
    EXPECT_DOUBLE_EQ(table.getRows()[0].lostRate, 5);

    // Half a second after the first sample: 300 more packets give 600/s, 30 more losses give 60/s
    // and 600 more captured give 1200/s.
    table.update(sample(milliseconds(2500), 1600, {line(erspanKey(1, 7), 1100, 40, true)}));
    const TopTable::Row& row = table.getRows().at(0);
    EXPECT_DOUBLE_EQ(row.packetRate, 600);
    // 480000 bit/s, which the table prints below as 0.48 Mbit/s.
    EXPECT_DOUBLE_EQ(row.bitRate, 600 * 100 * 8);
    EXPECT_DOUBLE_EQ(row.lostRate, 60);
    EXPECT_EQ(row.total.lost, 40u);
    const std::vector<std::string> lines = table.render(200, 10);
    EXPECT_NE(lines.at(0).find("1600 captured (1200/s)"), std::string::npos) << lines[0];
    EXPECT_EQ(cell(lines, "erspan2", "packets/s"), "600");
    EXPECT_EQ(cell(lines, "erspan2", "Mbit/s"), "0.48");
    EXPECT_EQ(cell(lines, "erspan2", "lost/s"), "60.0");
    EXPECT_EQ(cell(lines, "erspan2", "lost"), "40");
}

TEST(TopTable, ASessionThatAppearsLaterHasItsRateFromNothing)
{
    TopTable table;
    table.update(sample(milliseconds(1000), 0, {line(erspanKey(1, 7), 100)}));
    // The new session counts as 0 in the sample before: 50 packets over the one second between the
    // samples, not 25/s over the two since the start. The older one grew by 100 and so stays on
    // top.
    table.update(sample(milliseconds(2000), 0, {line(erspanKey(1, 7), 200), line(vxlanKey(2, 5), 50)}));
    ASSERT_EQ(table.getRows().size(), 2u);
    EXPECT_TRUE(table.getRows()[0].key == erspanKey(1, 7));
    EXPECT_DOUBLE_EQ(table.getRows()[1].packetRate, 50);
}

TEST(TopTable, RowsGoFastestFirstAndWhatDoesNotFitIsSummedInOther)
{
    std::vector<SessionLine> sessions;
    const uint64_t rates[] = {30, 500, 10, 200, 70};
    // The id is the index into `rates`, so the order by rate is 1, 3, 4, 0, 2. The single sample
    // is taken at one second, which makes each rate equal to its total.
    for (uint8_t i = 0; i < 5; ++i)
        sessions.push_back(line(vxlanKey(i + 1, i), rates[i]));
    SessionCounts beyond;
    beyond.packets = 4;
    beyond.bytes = 400;

    struct Case
    {
        const char* title;
        size_t height;
        SessionCounts other;
        std::vector<std::string> order; // the ids, top down
        std::string otherRate;          // "" when no row "other"
    };
    // Two lines go to the totals and the heads, so five sessions need a height of 7. At 6 the row
    // "other" needs a line itself, so two sessions give way, 30 + 10 = 40. At 5 with the counter's
    // own 4 it is 70 + 30 + 10 + 4 = 114.
    const Case cases[] = {
        {"all of them fit", 20, {}, {"1", "3", "4", "0", "2"}, ""},
        {"exactly fit", 7, {}, {"1", "3", "4", "0", "2"}, ""},
        {"one line short: the last two summed", 6, {}, {"1", "3", "4"}, "40"},
        {"the counter's own other", 20, beyond, {"1", "3", "4", "0", "2"}, "4"},
        {"the counter's other and the rest", 5, beyond, {"1", "3"}, "114"},
        {"room for the sum alone", 3, {}, {}, "810"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        TopTable table;
        table.update(sample(milliseconds(1000), 810, sessions, c.other));
        const std::vector<std::string> lines = table.render(200, c.height);
        ASSERT_LE(lines.size(), c.height);
        std::vector<std::string> order;
        for (size_t i = 2; i < lines.size(); ++i) {
            std::istringstream words(lines[i]);
            std::string kind, source, id;
            words >> kind >> source >> id;
            // The sum has no source or id, so its third word is not a session's id.
            if (kind != "other")
                order.push_back(id);
        }
        EXPECT_EQ(order, c.order);
        // cell() gives "" when there is no such row, which is what the cases without a sum expect.
        EXPECT_EQ(cell(lines, "other", "packets/s"), c.otherRate);
    }
}

TEST(TopTable, IdleTimeCountsFromTheLastSampleThatSawTheSessionGrow)
{
    TopTable table;
    table.update(sample(milliseconds(1000), 0, {line(erspanKey(1, 7), 10), line(erspanKey(2, 7), 10)}));
    table.update(sample(milliseconds(2000), 0, {line(erspanKey(1, 7), 20), line(erspanKey(2, 7), 10)}));
    // The second session has stood at 10 packets since the sample at 1 s, so at 4 s it has been
    // idle for 3 s.
    table.update(sample(milliseconds(4000), 0, {line(erspanKey(1, 7), 30), line(erspanKey(2, 7), 10)}));
    ASSERT_EQ(table.getRows().size(), 2u);
    EXPECT_DOUBLE_EQ(table.getRows()[0].idleSeconds, 0);
    EXPECT_DOUBLE_EQ(table.getRows()[1].idleSeconds, 3);
    // A loss alone is news of the session too.
    table.update(sample(milliseconds(5000), 0, {line(erspanKey(1, 7), 30), line(erspanKey(2, 7), 10, 2, true)}));
    // Neither session gained packets in this sample, so the rate does not tell them apart; the row
    // is checked before its idle time is.
    ASSERT_TRUE(table.getRows()[1].key == erspanKey(2, 7));
    EXPECT_DOUBLE_EQ(table.getRows()[1].idleSeconds, 0);
    // Its last growth was seen at 4 s, and this sample is at 5 s.
    EXPECT_DOUBLE_EQ(table.getRows()[0].idleSeconds, 1);
}

TEST(TopTable, LinesFitTheWidthAndTheLeastNeededColumnsGoFirst)
{
    TopTable table;
    SessionKey ipv6 = erspanKey(1, 7);
    ipv6.family = 6;
    // 2001:db8::1, from the IPv6 documentation block. The kind remains ERSPAN2, so cell() still
    // finds this row as "erspan2".
    ipv6.address = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    table.update(sample(milliseconds(1000), 5000, {line(ipv6, 4000, 3, true), line(vxlanKey(2, 5), 1000)}));

    struct Case
    {
        size_t width;
        std::vector<std::string> shown, left;
    };
    const Case cases[] = {
        {200, {"session", "source", "packets/s", "lost", "repeated", "idle s"}, {}},
        {80, {"session", "source", "packets/s", "Mbit/s", "lost/s", "lost"}, {"repeated"}},
        {50, {"session", "source", "packets/s"}, {"repeated", "late", "lost"}},
        {12, {"session"}, {"id"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        const std::vector<std::string> lines = table.render(c.width, 24);
        // The totals, the heads and two sessions: a narrow screen costs columns, not rows.
        ASSERT_EQ(lines.size(), 4u);
        // Strictly less: at a width of 80 a line has at most 79 characters.
        for (const std::string& text : lines)
            EXPECT_LT(text.size(), c.width) << text;
        // The spaces on both sides make it a whole-word search that also works at the ends of the
        // line, so "lost/s" does not pass for "lost".
        for (const std::string& head : c.shown)
            EXPECT_NE((" " + lines[1] + " ").find(" " + head + " "), std::string::npos) << head;
        for (const std::string& head : c.left)
            EXPECT_EQ((" " + lines[1] + " ").find(" " + head + " "), std::string::npos) << head;
    }
    // Sessions without sequence numbers have no losses to show.
    const std::vector<std::string> wide = table.render(200, 24);
    EXPECT_EQ(cell(wide, "vxlan", "lost"), "-");
    EXPECT_EQ(cell(wide, "erspan2", "lost"), "3");
}

TEST(TopTable, AScreenTooSmallForTheTableKeepsTheTotals)
{
    TopTable table;
    table.update(sample(milliseconds(1000), 10, {line(erspanKey(1, 7), 10)}));
    EXPECT_TRUE(table.render(80, 0).empty());
    // Since lines stay shorter than the width, a width of 1 leaves no room for even one character.
    EXPECT_TRUE(table.render(1, 24).empty());
    // Two lines would hold the totals and the heads, but heads without a row below them are left
    // out, so both heights give one line.
    for (size_t height : {1u, 2u}) {
        const std::vector<std::string> lines = table.render(80, height);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("10 captured"), std::string::npos);
    }
}

TEST(TopTable, TheTotalsLineHasWhatTheRunCounts)
{
    // 3723 s is 1 h, 2 min and 3 s. The 65 s of the other sample print as 01:05, without an hour
    // part.
    TopSample live = sample(milliseconds(3723000), 900, {});
    live.totals.droppedKernel = 7;
    live.totals.droppedBuffer = 2;
    live.totals.reassembled = 5;
    live.totals.filteredOut = 11;
    // droppedKernel and reassembled are not set here, and their parts are then missing from the
    // line, while ring drops and filtered out are shown even at 0.
    TopSample file = sample(milliseconds(65000), 900, {});
    struct Case
    {
        const char* title;
        TopSample sample;
        std::vector<std::string> shown, left;
    };
    const Case cases[] = {
        {"a live capture that reassembles", live,
         {"1:02:03 elapsed", "900 captured", "7 kernel drops", "2 ring drops", "5 reassembled",
          "11 filtered out"},
         {}},
        {"a file", file, {"01:05 elapsed", "0 ring drops", "0 filtered out"},
         {"kernel", "reassembled"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        TopTable table;
        table.update(c.sample);
        const std::string totals = table.render(200, 24).at(0);
        for (const std::string& part : c.shown)
            EXPECT_NE(totals.find(part), std::string::npos) << totals;
        for (const std::string& part : c.left)
            EXPECT_EQ(totals.find(part), std::string::npos) << totals;
    }
}

TEST(KeptMessages, KeepsTheLinesWrittenMeanwhileUpToABound)
{
    KeptMessages kept;
    std::ostream out(&kept);
    EXPECT_EQ(kept.last(), "");
    out << "nerlin: warning: one\n" << std::flush;
    // The unfinished "half" is not yet a line for last(), but take() hands it over with the rest,
    // so no text is lost.
    out << "nerlin: warning: two\nhalf" << std::flush;
    EXPECT_EQ(kept.last(), "nerlin: warning: two");
    EXPECT_EQ(kept.take(), "nerlin: warning: one\nnerlin: warning: two\nhalf");
    // take() empties the buffer, so the loop below starts again from no lines.
    EXPECT_EQ(kept.take(), "");

    // Beyond the bound the lines are counted; the last one is still shown.
    for (size_t i = 0; i < KeptMessages::MAX_LINES + 2; ++i)
        out << "line " << i << '\n';
    out.flush();
    EXPECT_EQ(kept.last(), "line " + std::to_string(KeptMessages::MAX_LINES + 1));
    const std::string text = kept.take();
    // MAX_LINES kept lines and the one that reports the count of those left out.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'),
              static_cast<std::ptrdiff_t>(KeptMessages::MAX_LINES + 1));
    // Numbering starts at 0, so this is the last line within the bound: the earliest lines are
    // kept and the later ones dropped, although last() still follows the newest.
    EXPECT_NE(text.find("line " + std::to_string(KeptMessages::MAX_LINES - 1) + "\n"),
              std::string::npos);
    EXPECT_NE(text.find("nerlin: 2 more lines written while --top was shown were left out\n"),
              std::string::npos);
}
