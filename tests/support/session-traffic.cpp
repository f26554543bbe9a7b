/*
 * Turns session descriptions into encapsulated frames whose sequence numbers have known damage, so
 * that a counter's result can be checked exactly. Interleaving asks the frame builder for one
 * frame per session in each round.
 */
#include "session-traffic.hpp"

#include "test-support.hpp"

#include <algorithm>

namespace NerlinTest
{
std::string SessionTraffic::sourceText() const
{
    return ipv6 ? "2001:db8::" + std::to_string(sender) : "192.0.2." + std::to_string(sender);
}

std::vector<uint32_t> damagedSequence(uint32_t first)
{
    std::vector<uint32_t> numbers;
    // Both ends are included. The sum wraps at 32 bits, so a start close to the maximum continues
    // at 0.
    auto run = [&](uint32_t from, uint32_t to) {
        for (uint32_t offset = from; offset <= to; ++offset)
            numbers.push_back(first + offset);
    };
    run(0, 9);     // 10 lost
    run(11, 20);   // 21 to 25 lost
    run(26, 35);   // 36 to 135 lost
    run(136, 140);
    numbers.push_back(first + 140); // repeated
    // 142 makes 141 look lost until it arrives next. The total of 1 + 5 + 100 = 106 lost holds
    // only if that late arrival is not counted as a loss.
    numbers.push_back(first + 142); // swapped with 141
    numbers.push_back(first + 141);
    run(143, 150);
    return numbers;
}

FrameBytes buildSessionFrame(const SessionTraffic& traffic, uint32_t sequence, size_t index)
{
    const FrameBytes inner = makeFrame(index, SESSION_FRAME_BYTES, 0x88B5);
    OuterLayout outer;
    outer.ipv6 = traffic.ipv6;
    outer.dot1q = traffic.dot1q;
    outer.srcIPv4[3] = traffic.sender;
    outer.srcIPv6[15] = traffic.sender;
    if (traffic.erspan3) {
        ERSPAN3Layout layout;
        layout.outer = outer;
        layout.sequence = sequence;
        layout.session = traffic.session;
        return buildERSPAN3(layout, inner);
    }
    ERSPANLayout layout;
    layout.outer = outer;
    layout.sequence = sequence;
    layout.session = traffic.session;
    return buildERSPAN(layout, inner);
}

std::vector<FrameBytes> interleaveSessions(const std::vector<SessionTraffic>& traffics)
{
    std::vector<FrameBytes> frames;
    size_t longest = 0;
    for (const SessionTraffic& traffic : traffics)
        longest = std::max(longest, traffic.sequence.size());
    // Sessions with 3 and 1 numbers give A0, B0, A1, A2. The mirrored frame's index is the output
    // position, so it is unique across sessions.
    for (size_t i = 0; i < longest; ++i)
        for (const SessionTraffic& traffic : traffics)
            if (i < traffic.sequence.size())
                frames.push_back(buildSessionFrame(traffic, traffic.sequence[i], frames.size()));
    return frames;
}
} // namespace NerlinTest
