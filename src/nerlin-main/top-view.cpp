/*
 * Turns successive samples of the capture's counters into a table that is redrawn on the
 * terminal's alternate screen. A timer tick takes a sample when one is due, the table turns it
 * into rates against the sample before, and the lines laid out for the current screen size go out
 * in a single text. Meanwhile std::cerr can be led into a buffer, whose last full line is shown at
 * the foot and whose text is printed after the normal screen is back. One lock guards timer and
 * table, the caller's lock the terminal; where both are held, the timer's is taken first.
 */
#include "top-view.hpp"
#include "terminal.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace Nerlin
{
namespace
{
// VT100/xterm sequences, which every terminal emulator in use takes: the
// alternate screen (the shell's screen comes back as it was when it is
// left) with the cursor saved, the cursor hidden and shown, home, the rest
// of the line and of the screen cleared.
const char EnterScreen[] = "\033[?1049h\033[?25l\033[H\033[2J";
const char LeaveScreen[] = "\033[?25h\033[?1049l";
const char Home[] = "\033[H";
const char ClearLine[] = "\033[K";
const char ClearBelow[] = "\033[J";

std::string format(const char* pattern, double value)
{
    char text[64];
    std::snprintf(text, sizeof(text), pattern, value);
    return text;
}

// A counter that stood still or went back gives 0, since the unsigned difference would otherwise
// wrap to a huge number; so does a span that is not positive. 1500 after 1000 over 2 s gives 250.
double rate(uint64_t now, uint64_t before, double seconds)
{
    return seconds > 0 && now > before ? static_cast<double>(now - before) / seconds : 0;
}

void add(SessionCounts& sum, const SessionCounts& counts)
{
    sum.packets += counts.packets;
    sum.bytes += counts.bytes;
    sum.lost += counts.lost;
    sum.reordered += counts.reordered;
    sum.repeated += counts.repeated;
}

// Compares for any difference, and leaves bytes out: a session whose byte count alone changed
// still counts as idle.
bool grew(const SessionCounts& now, const SessionCounts& before)
{
    return now.packets != before.packets || now.lost != before.lost ||
           now.reordered != before.reordered || now.repeated != before.repeated;
}

/// A column of the table: its head, whether its cells are numbers (right
/// aligned), and how much it is needed: the least needed go first when the
/// width is short.
struct Column
{
    const char* head;
    bool number;
    int need;
};
constexpr size_t COLUMNS = 12;
// The order is that of the cell numbers cellsOf() fills. render() drops only columns with a need
// below 10, from "repeated" (1) up to "Mbit/s" (9), so session, source, id and packets/s stay at
// any width.
const std::array<Column, COLUMNS> Columns = {{
    {"session", false, 11},
    {"source", false, 10},
    {"id", true, 10},
    {"packets/s", true, 11},
    {"Mbit/s", true, 9},
    {"lost/s", true, 8},
    {"lost", true, 7},
    {"late/s", true, 4},
    {"late", true, 3},
    {"repeated/s", true, 2},
    {"repeated", true, 1},
    {"idle s", true, 6},
}};
using Cells = std::array<std::string, COLUMNS>;

// A row without a key is the summed one, the only one to use otherSource.
Cells cellsOf(const TopTable::Row& row, const std::string& otherSource)
{
    Cells cells;
    if (row.key) {
        const SessionKey& key = *row.key;
        cells[0] = GetLayerKindName(key.kind);
        const std::string name = GetSessionName(key);
        // The sender as the session's name writes it: its second word.
        const size_t start = name.find(' ');
        // Takes what lies between the first and the second space. Without a second space the count
        // becomes very large and substr stops at the end of the name.
        cells[1] = key.family != 0 && start != std::string::npos
                       ? name.substr(start + 1, name.find(' ', start + 1) - start - 1)
                       : "-";
        cells[2] = key.kind == SessionKey::Kind::ERSPAN1 || key.kind == SessionKey::Kind::GRETEB
                       ? "-"
                       : std::to_string(key.id);
    } else {
        cells[0] = "other";
        cells[1] = otherSource;
        cells[2] = "-";
    }
    cells[3] = format("%.0f", row.packetRate);
    cells[4] = format("%.2f", row.bitRate / 1e6);
    // Dashes instead of zeros for a row that is not sequenced: a 0 would read as "nothing lost".
    if (row.sequenced) {
        cells[5] = format("%.1f", row.lostRate);
        cells[6] = std::to_string(row.total.lost);
        cells[7] = format("%.1f", row.lateRate);
        cells[8] = std::to_string(row.total.reordered);
        cells[9] = format("%.1f", row.repeatedRate);
        cells[10] = std::to_string(row.total.repeated);
    } else {
        for (size_t i = 5; i <= 10; ++i)
            cells[i] = "-";
    }
    cells[11] = format("%.0f", row.idleSeconds);
    return cells;
}

// One sequenced row is enough to show the sum's loss figures. The sum is as idle as its most
// recently active member, so the caller has to start idleSeconds from a real value, not from a
// placeholder 0.
void addRow(TopTable::Row& sum, const TopTable::Row& row)
{
    add(sum.total, row.total);
    sum.sequenced = sum.sequenced || row.sequenced;
    sum.packetRate += row.packetRate;
    sum.bitRate += row.bitRate;
    sum.lostRate += row.lostRate;
    sum.lateRate += row.lateRate;
    sum.repeatedRate += row.repeatedRate;
    sum.idleSeconds = std::min(sum.idleSeconds, row.idleSeconds);
}

// Keeps at most width - 1 bytes. The last column stays free, because a character there would leave
// the cursor on it and the clearing of the rest of the line would wipe it out. Width 0 is taken
// first, as width - 1 would wrap.
std::string cut(std::string line, size_t width)
{
    if (width == 0)
        return std::string();
    if (line.size() > width - 1)
        line.resize(width - 1);
    return line;
}
} // namespace

void TopTable::update(const TopSample& sample)
{
    // The first sample's rates are over the time since the start.
    const double seconds = std::chrono::duration<double>(
                               m_Started ? sample.elapsed - m_Elapsed : sample.elapsed)
                               .count();
    m_CaptureRate = rate(sample.totals.captured, m_Totals.captured, seconds);
    std::map<SessionKey, Seen> seen;
    m_Rows.clear();
    for (const SessionLine& line : sample.sessions) {
        const auto found = m_Seen.find(line.key);
        Seen now{line.counts, sample.elapsed};
        // A session not seen before is compared with empty counts, so all it has counted so far
        // falls into this interval.
        const SessionCounts before = found != m_Seen.end() ? found->second.counts : SessionCounts();
        // The older time is carried over while nothing changed: last grown at 12 s and sampled at
        // 15 s gives 3 s idle.
        if (found != m_Seen.end() && !grew(line.counts, before))
            now.lastGrowth = found->second.lastGrowth;
        Row row;
        row.key = line.key;
        row.sequenced = line.sequenced;
        row.total = line.counts;
        row.packetRate = rate(line.counts.packets, before.packets, seconds);
        // Bytes to bits: 1250000 bytes/s become 10000000 bit/s, shown as 10.00 Mbit/s.
        row.bitRate = 8 * rate(line.counts.bytes, before.bytes, seconds);
        row.lostRate = rate(line.counts.lost, before.lost, seconds);
        row.lateRate = rate(line.counts.reordered, before.reordered, seconds);
        row.repeatedRate = rate(line.counts.repeated, before.repeated, seconds);
        row.idleSeconds = std::chrono::duration<double>(sample.elapsed - now.lastGrowth).count();
        m_Rows.push_back(row);
        seen.emplace(line.key, now);
    }
    // Busiest first. The total and then the key settle ties, so that idle sessions keep their
    // places from one redraw to the next. Each row here was given its key above, which makes the
    // dereference valid.
    std::sort(m_Rows.begin(), m_Rows.end(), [](const Row& a, const Row& b) {
        if (a.packetRate != b.packetRate)
            return a.packetRate > b.packetRate;
        if (a.total.packets != b.total.packets)
            return a.total.packets > b.total.packets;
        return *a.key < *b.key;
    });
    // Sessions missing from this sample are forgotten; one that comes back is counted as new.
    m_Seen.swap(seen);

    // Worked out before m_Other and m_OtherSeen are replaced, as it needs both old values.
    // Unchanged counts add the interval, so 4 s idle become 5 s after one more second; a change or
    // the first sample gives 0.
    const double otherIdle = m_Started && !grew(sample.other, m_OtherSeen)
                                 ? m_Other.idleSeconds + std::max(0.0, seconds)
                                 : 0.0;
    m_Other = Row();
    m_Other.total = sample.other;
    m_Other.packetRate = rate(sample.other.packets, m_OtherSeen.packets, seconds);
    m_Other.bitRate = 8 * rate(sample.other.bytes, m_OtherSeen.bytes, seconds);
    m_Other.idleSeconds = otherIdle;
    m_OtherSeen = sample.other;
    m_Totals = sample.totals;
    m_Elapsed = sample.elapsed;
    m_Started = true;
}

std::vector<std::string> TopTable::render(size_t width, size_t height) const
{
    std::vector<std::string> lines;
    // cut() leaves one column unused, so a width below 2 has no room for text.
    if (height == 0 || width < 2)
        return lines;
    std::string totals =
        clock(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(m_Elapsed)
                                        .count())) +
        " elapsed  " + std::to_string(m_Totals.captured) + " captured (" +
        format("%.0f", m_CaptureRate) + "/s)";
    if (m_Totals.droppedKernel)
        totals += "  " + std::to_string(*m_Totals.droppedKernel) + " kernel drops";
    totals += "  " + std::to_string(m_Totals.droppedBuffer) + " ring drops";
    if (m_Totals.reassembled)
        totals += "  " + std::to_string(*m_Totals.reassembled) + " reassembled";
    totals += "  " + std::to_string(m_Totals.filteredOut) + " filtered out";
    lines.push_back(cut(totals, width));
    if (height < 3)
        return lines;

    // Rows below the heads; whatever does not fit goes into "other", with
    // the sessions the counter summed there.
    const size_t room = height - 2;
    const bool counterOther = m_Other.total.packets > 0;
    // A height of 10 leaves room for 8 rows. Twelve sessions then show 7 and sum 5 in the last
    // row, while exactly 8 all fit if the counter summed none itself. Room is at least 1 here, so
    // room - 1 cannot wrap.
    size_t shown = m_Rows.size();
    if (shown + (counterOther ? 1 : 0) > room)
        shown = room - 1;
    std::vector<Cells> table;
    Cells heads;
    for (size_t i = 0; i < COLUMNS; ++i)
        heads[i] = Columns[i].head;
    table.push_back(heads);
    for (size_t i = 0; i < shown; ++i)
        table.push_back(cellsOf(m_Rows[i], std::string()));
    if (shown < m_Rows.size() || counterOther) {
        Row other = m_Other;
        // Gives addRow's minimum a real start. Without counts in m_Other this branch is reached
        // only when shown < m_Rows.size(), so the row exists.
        if (!counterOther)
            other.idleSeconds = m_Rows[shown].idleSeconds;
        for (size_t i = shown; i < m_Rows.size(); ++i)
            addRow(other, m_Rows[i]);
        const size_t summed = m_Rows.size() - shown;
        std::string source = std::to_string(summed) + (summed == 1 ? " session" : " sessions");
        // How many sessions the counter summed is not known here, hence "5 sessions and more"
        // instead of a number.
        if (counterOther)
            source = summed > 0 ? source + " and more" : "more sessions";
        table.push_back(cellsOf(other, source));
    }

    std::array<size_t, COLUMNS> widths{};
    for (const Cells& cells : table)
        for (size_t i = 0; i < COLUMNS; ++i)
            widths[i] = std::max(widths[i], cells[i].size());
    // The least needed columns are left out until the rest fits.
    std::array<bool, COLUMNS> kept;
    kept.fill(true);
    // The line's width with two spaces between columns: widths 7, 10 and 5 make 7 + 12 + 7 = 26.
    auto total = [&] {
        size_t sum = 0;
        for (size_t i = 0; i < COLUMNS; ++i)
            if (kept[i])
                sum += widths[i] + (sum > 0 ? 2 : 0);
        return sum;
    };
    while (total() > width - 1) {
        size_t least = COLUMNS;
        for (size_t i = 0; i < COLUMNS; ++i)
            if (kept[i] && Columns[i].need < 10 && (least == COLUMNS || Columns[i].need < Columns[least].need))
                least = i;
        // Only columns that must stay are left; cut() shortens the lines instead.
        if (least == COLUMNS)
            break;
        kept[least] = false;
    }
    for (const Cells& cells : table) {
        std::string line;
        for (size_t i = 0; i < COLUMNS; ++i) {
            if (!kept[i])
                continue;
            if (!line.empty())
                line += "  ";
            const std::string pad(widths[i] - cells[i].size(), ' ');
            line += Columns[i].number ? pad + cells[i] : cells[i] + pad;
        }
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        lines.push_back(cut(line, width));
    }
    return lines;
}

constexpr size_t KeptMessages::MAX_LINES;

// The caller holds m_Lock. Text arrives in pieces of any size, so m_Partial collects it until a
// newline ends the line. Once MAX_LINES are kept, further lines are only counted, yet m_Last still
// follows them, so the foot shows the newest. The line is copied into m_Lines before the swap
// takes it away.
void KeptMessages::addLocked(const char* text, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        if (text[i] != '\n') {
            m_Partial += text[i];
            continue;
        }
        if (m_Lines.size() < MAX_LINES)
            m_Lines.push_back(m_Partial);
        else
            ++m_Dropped;
        m_Last.swap(m_Partial);
        m_Partial.clear();
    }
}

int KeptMessages::overflow(int c)
{
    // There is no character to store; returning eof itself would tell the stream that the write
    // failed.
    if (c == traits_type::eof())
        return traits_type::not_eof(c);
    const char text = static_cast<char>(c);
    std::lock_guard<std::mutex> lock(m_Lock);
    addLocked(&text, 1);
    return c;
}

// The lock is held for the whole block, so text from another thread cannot land inside it. A
// message built with several << is several calls.
std::streamsize KeptMessages::xsputn(const char* text, std::streamsize count)
{
    std::lock_guard<std::mutex> lock(m_Lock);
    addLocked(text, static_cast<size_t>(count));
    return count;
}

// Hands over the text and empties the buffer: the kept lines, the note on those left out, then an
// unfinished line without a newline. m_Last stays.
std::string KeptMessages::take()
{
    std::lock_guard<std::mutex> lock(m_Lock);
    std::string text;
    for (const std::string& line : m_Lines)
        text += line + "\n";
    if (m_Dropped > 0)
        text += "nerlin: " + std::to_string(m_Dropped) +
                " more lines written while --top was shown were left out\n";
    text += m_Partial;
    m_Lines.clear();
    m_Partial.clear();
    m_Dropped = 0;
    return text;
}

std::string KeptMessages::last() const
{
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_Last;
}

// Before C++17 a static constexpr member needs this definition when it is bound to a reference, as
// the duration operators in tick() do.
constexpr std::chrono::milliseconds TopView::INTERVAL;
constexpr std::chrono::milliseconds TopView::TICK;

TopView::TopView(boost::asio::io_service& service, Sampler sampler, std::mutex& terminalLock)
    : m_Sampler(std::move(sampler)), m_TerminalLock(terminalLock), m_TimerLock(), m_Timer(service)
{
}

TopView::~TopView()
{
    // The normal screen comes back first; messages printed on the alternate screen would vanish
    // with it.
    restore();
    releaseMessages();
}

void TopView::keepMessages()
{
    // A second call would save m_Messages as the stream's original buffer and lose the real one.
    if (m_StandardError)
        return;
    std::cerr.flush();
    m_StandardError = std::cerr.rdbuf(&m_Messages);
}

void TopView::releaseMessages()
{
    if (!m_StandardError)
        return;
    // The original buffer returns before the kept text is taken, so later messages on this thread
    // go straight out and none stays behind.
    std::cerr.rdbuf(m_StandardError);
    m_StandardError = nullptr;
    const std::string kept = m_Messages.take();
    std::lock_guard<std::mutex> terminal(m_TerminalLock);
    writeTerminal(kept);
}

std::string TopView::refusal()
{
    if (!isatty(STDERR_FILENO))
        return "--top needs a terminal on standard error";
    const char* term = std::getenv("TERM");
    if (!term || !*term || std::strcmp(term, "dumb") == 0)
        return std::string("--top needs a terminal that can move its cursor (TERM is ") +
               (term && *term ? "dumb" : "not set") + ")";
    return std::string();
}

void TopView::start()
{
    // Held to the end, so a first tick on another thread waits until the set-up is complete. After
    // stop() nothing is sampled and the screen is not entered.
    std::lock_guard<std::mutex> lock(m_TimerLock);
    if (m_Stopped)
        return;
    m_Table.update(m_Sampler());
    m_Sampled = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> terminal(m_TerminalLock);
        writeTerminal(EnterScreen);
        // Set before the drawing, which does nothing without it; it also tells restore() that
        // there is a screen to leave.
        m_Shown = true;
        drawLocked();
    }
    arm();
}

// The timer fires once per call, so each tick arms the next. The caller holds m_TimerLock.
void TopView::arm()
{
    if (m_Stopped)
        return;
    m_Timer.expires_after(TICK);
    // The handler keeps a plain pointer to the view, which must still exist when it runs. A
    // cancelled wait arrives with an error and ends here; one already queued as successful is
    // caught by m_Stopped in tick().
    m_Timer.async_wait([this](const boost::system::error_code& error) {
        if (!error)
            tick();
    });
}

void TopView::tick()
{
    std::lock_guard<std::mutex> lock(m_TimerLock);
    if (m_Stopped)
        return;
    const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    // Within half a tick of the interval: the timer's own lateness does not
    // put a redraw off to the next tick.
    const bool due = now - m_Sampled >= INTERVAL - TICK / 2;
    if (due) {
        m_Table.update(m_Sampler());
        m_Sampled = now;
    }
    // Ticks between samples only watch the size. A resize redraws the table already computed, so
    // the rates still cover a full interval.
    winsize window{};
    const bool resized = ioctl(STDERR_FILENO, TIOCGWINSZ, &window) == 0 &&
                         (window.ws_col != m_Width || window.ws_row != m_Height);
    if (due || resized) {
        std::lock_guard<std::mutex> terminal(m_TerminalLock);
        drawLocked();
    }
    arm();
}

// The caller holds both locks: m_TerminalLock for the output and m_Shown, m_TimerLock for the
// table.
void TopView::drawLocked()
{
    if (!m_Shown)
        return;
    winsize window{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &window) != 0 || window.ws_col == 0 ||
        window.ws_row == 0) {
        // The customary size when the terminal does not tell its own.
        window.ws_col = 80;
        window.ws_row = 24;
    }
    m_Width = window.ws_col;
    m_Height = window.ws_row;
    // The last message written meanwhile at the foot, where the screen has
    // a line for it below the totals.
    const std::string message = m_Messages.last();
    const bool foot = !message.empty() && m_Height > 1;
    std::vector<std::string> lines = m_Table.render(m_Width, m_Height - (foot ? 1 : 0));
    if (foot)
        lines.push_back(message.size() >= m_Width ? message.substr(0, m_Width - 1u) : message);
    // One write: home, each line with the rest of it cleared, and whatever
    // the last redraw left below cleared.
    std::string text = Home;
    for (size_t i = 0; i < lines.size(); ++i) {
        text += lines[i];
        text += ClearLine;
        // No line break after the last line: on a full screen it would scroll the totals off the
        // top.
        if (i + 1 < lines.size())
            text += "\r\n";
    }
    text += ClearBelow;
    writeTerminal(text);
}

// Waits for a running tick, so once this returns no tick samples, draws or arms the timer again.
// It must not be called with m_TimerLock held, for instance from the sampler.
void TopView::stop()
{
    std::lock_guard<std::mutex> lock(m_TimerLock);
    m_Stopped = true;
    m_Timer.cancel();
}

void TopView::restore()
{
    // Done before the terminal's lock is taken: tick() takes the timer's lock first, and the
    // opposite order could deadlock.
    stop();
    std::lock_guard<std::mutex> terminal(m_TerminalLock);
    // Makes a repeated call harmless, such as the destructor's after an explicit one.
    if (!m_Shown)
        return;
    writeTerminal(LeaveScreen);
    m_Shown = false;
}
} // namespace Nerlin
