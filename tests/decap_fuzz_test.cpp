// Random and truncated records through every decapsulating processor, with
// a fixed seed and a bounded count. Each record sits alone in a ring buffer
// of exactly its size, so the address sanitizer catches any access beyond
// it; the record's header is checked for consistency after each processor.
// The same routine drives the libFuzzer target fuzz/processors_fuzz.

#include "../fuzz/processors-fuzz.hpp"
#include "encap-frames.hpp"
#include "test-support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>

using namespace NerlinTest;

namespace
{
/// An input in the layout of NerlinFuzz::runProcessors.
FrameBytes makeInput(uint8_t control, uint16_t port, uint8_t linkType, const FrameBytes& packet)
{
    FrameBytes input = {control, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port),
                        linkType};
    input.insert(input.end(), packet.begin(), packet.end());
    return input;
}

/// `frame` followed now and then by bytes outside its IP packet (padding, a
/// frame check sequence).
FrameBytes withTrailer(std::mt19937& random, FrameBytes frame)
{
    if (std::uniform_int_distribution<int>(0, 3)(random) == 0)
        frame.resize(frame.size() + std::uniform_int_distribution<size_t>(1, 46)(random),
                     static_cast<unsigned char>(random()));
    return frame;
}

/// A valid encapsulated frame with random outer headers and options.
FrameBytes randomEncapsulation(std::mt19937& random, bool& raw)
{
    std::uniform_int_distribution<int> coin(0, 1);
    std::uniform_int_distribution<int> kind(0, 4);
    std::uniform_int_distribution<size_t> innerLength(0, 120);
    std::uniform_int_distribution<int> percent(0, 99);
    OuterLayout outer;
    outer.dot1q = coin(random);
    outer.ipv6 = coin(random);
    outer.ihl = std::uniform_int_distribution<unsigned>(5, 15)(random);
    // Mirrored frames from nothing up to runts and beyond.
    const FrameBytes full = makeFrame(random(), 120);
    const FrameBytes mirrored(full.begin(), full.begin() + static_cast<long>(innerLength(random)));
    raw = false;
    switch (kind(random)) {
    case 0: {
        ERSPANLayout layout;
        layout.outer = outer;
        static const uint16_t flags[] = {0x0000, 0x1000, 0x8000, 0x9000, 0x3000, 0xB000, 0x2000,
                                         0x4000};
        layout.greFlags = flags[std::uniform_int_distribution<size_t>(0, 7)(random)];
        layout.vlan = static_cast<uint16_t>(random());
        layout.cos = static_cast<uint8_t>(random());
        layout.encapsulation = static_cast<uint8_t>(random() & 0x3);
        return withTrailer(random, buildERSPAN(layout, mirrored));
    }
    case 1: {
        HPERMLayout layout;
        layout.outer = outer;
        layout.sourcePort = coin(random) ? 7932 : 4000;
        layout.destinationPort = coin(random) ? 7932 : 5000;
        layout.vlan = static_cast<uint16_t>(random());
        layout.priorityCode = static_cast<uint8_t>(random());
        return withTrailer(random, buildHPERM(layout, mirrored));
    }
    case 3: {
        ERSPAN3Layout layout;
        layout.outer = outer;
        static const uint16_t flags[] = {0x1000, 0x9000, 0x3000, 0xB000, 0x0000, 0x5000};
        layout.greFlags = flags[std::uniform_int_distribution<size_t>(0, 5)(random)];
        layout.version = static_cast<uint8_t>(percent(random) < 90 ? 2 : random());
        static const uint8_t types[] = {0, 2, 0, 2, 1, 3};
        layout.frameType = types[std::uniform_int_distribution<size_t>(0, 5)(random)];
        layout.subheader = coin(random);
        layout.vlan = static_cast<uint16_t>(random());
        layout.cos = static_cast<uint8_t>(random());
        layout.bso = static_cast<uint8_t>(random());
        FrameBytes inner = mirrored;
        if (layout.frameType == 2 && !inner.empty())
            inner[0] = coin(random) ? 0x45 : 0x60; // an IP version nibble
        return withTrailer(random, buildERSPAN3(layout, inner));
    }
    case 4: {
        GRETEBLayout layout;
        layout.outer = outer;
        static const uint16_t flags[] = {0x0000, 0x8000, 0x2000, 0x1000, 0xB000, 0x4000, 0x0001};
        layout.greFlags = flags[std::uniform_int_distribution<size_t>(0, 6)(random)];
        return withTrailer(random, buildGRETEB(layout, mirrored));
    }
    default:
        raw = true;
        return buildHPERMPayload(static_cast<uint16_t>(random()), static_cast<uint8_t>(random()),
                                 mirrored);
    }
}

TEST(DecapFuzz, RandomAndTruncatedRecordsStayInsideTheRecord)
{
    std::mt19937 random(0x5EED);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> percent(0, 99);
    size_t decapsulated = 0; // the generator must reach the rewrite, not only the early returns
    for (int i = 0; i < 20000; ++i) {
        bool raw = false;
        FrameBytes packet;
        if (percent(random) < 10) {
            packet.resize(std::uniform_int_distribution<size_t>(0, 200)(random));
            for (unsigned char& b : packet)
                b = static_cast<unsigned char>(byte(random));
            raw = percent(random) < 50;
        } else {
            packet = randomEncapsulation(random, raw);
            // Cut anywhere, most often inside the headers.
            if (percent(random) < 60 && !packet.empty())
                packet.resize(std::uniform_int_distribution<size_t>(0, packet.size())(random));
            // Flip a few bytes now and then.
            const int flips = percent(random) < 30 ? 1 + percent(random) % 4 : 0;
            for (int f = 0; f < flips && !packet.empty(); ++f)
                packet[std::uniform_int_distribution<size_t>(0, packet.size() - 1)(random)] ^=
                    static_cast<unsigned char>(1 + byte(random) % 255);
        }
        uint8_t control = static_cast<uint8_t>(byte(random) & 0x0C);
        const int linkChoice = percent(random);
        uint8_t linkType = 0;
        if (linkChoice < 10) {
            control |= 3;
            linkType = static_cast<uint8_t>(byte(random));
        } else if (raw) {
            control |= 2;
        }
        const uint16_t port = percent(random) < 90 ? 7932 : static_cast<uint16_t>(random());
        const FrameBytes input = makeInput(control, port, linkType, packet);

        bool changed = false;
        const std::string fault = NerlinFuzz::runProcessors(input.data(), input.size(), &changed);
        ASSERT_EQ(fault, "") << "input " << i << " of " << input.size() << " bytes";
        decapsulated += changed;
    }
    EXPECT_GT(decapsulated, 2000u);
}

TEST(DecapFuzz, CommittedCorpusReplaysCleanly)
{
    // The seed and regression inputs of the libFuzzer target.
    const std::string directory = std::string(NERLIN_SOURCE_DIR) + "/fuzz/corpus/processors";
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        const std::string content = readFile(entry.path().string());
        const std::string fault = NerlinFuzz::runProcessors(
            reinterpret_cast<const uint8_t*>(content.data()), content.size());
        EXPECT_EQ(fault, "") << entry.path();
        ++files;
    }
    EXPECT_GT(files, 0u);
}
} // namespace
