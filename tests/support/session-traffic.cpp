#include "session-traffic.hpp"

#include "test-support.hpp"

#include <algorithm>

namespace NerlinTest
{
std::string SessionSpec::sourceText() const
{
    return ipv6 ? "2001:db8::" + std::to_string(sender) : "192.0.2." + std::to_string(sender);
}

std::vector<uint32_t> damagedSequence(uint32_t first)
{
    std::vector<uint32_t> numbers;
    auto run = [&](uint32_t from, uint32_t to) {
        for (uint32_t offset = from; offset <= to; ++offset)
            numbers.push_back(first + offset);
    };
    run(0, 9);     // 10 lost
    run(11, 20);   // 21 to 25 lost
    run(26, 35);   // 36 to 135 lost
    run(136, 140);
    numbers.push_back(first + 140); // repeated
    numbers.push_back(first + 142); // swapped with 141
    numbers.push_back(first + 141);
    run(143, 150);
    return numbers;
}

FrameBytes buildSessionFrame(const SessionSpec& spec, uint32_t sequence, size_t index)
{
    const FrameBytes inner = makeFrame(index, SESSION_FRAME_BYTES, 0x88B5);
    OuterLayout outer;
    outer.ipv6 = spec.ipv6;
    outer.dot1q = spec.dot1q;
    outer.srcIPv4[3] = spec.sender;
    outer.srcIPv6[15] = spec.sender;
    if (spec.erspan3) {
        ERSPAN3Layout layout;
        layout.outer = outer;
        layout.sequence = sequence;
        layout.session = spec.session;
        return buildERSPAN3(layout, inner);
    }
    ERSPANLayout layout;
    layout.outer = outer;
    layout.sequence = sequence;
    layout.session = spec.session;
    return buildERSPAN(layout, inner);
}

std::vector<FrameBytes> interleaveSessions(const std::vector<SessionSpec>& specs)
{
    std::vector<FrameBytes> frames;
    size_t longest = 0;
    for (const SessionSpec& spec : specs)
        longest = std::max(longest, spec.sequence.size());
    for (size_t i = 0; i < longest; ++i)
        for (const SessionSpec& spec : specs)
            if (i < spec.sequence.size())
                frames.push_back(buildSessionFrame(spec, spec.sequence[i], frames.size()));
    return frames;
}
} // namespace NerlinTest
