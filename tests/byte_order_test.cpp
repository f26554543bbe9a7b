// Byte reversal, network-order fields and network-order bit fields, read and
// written at unaligned addresses.

#include <nerlin/byte-order.hpp>
#include <nerlin/packet-headers.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

using Nerlin::ByteSwap;
using Nerlin::NetworkByteOrder;
using Nerlin::NetworkByteOrderBitfield;

namespace
{
// Takes the object representation, so values compare bit for bit: -0.0 differs from 0.0, and the
// order of the bytes in memory shows. T must be trivially copyable for the memcpy to be defined.
template <typename T>
std::vector<unsigned char> bytesOf(const T& value)
{
    std::vector<unsigned char> bytes(sizeof(T));
    std::memcpy(bytes.data(), &value, sizeof(T));
    return bytes;
}

// ---------------------------------------------------------------- ByteSwap

TEST(ByteSwap, ReversesIntegersOfEverySize)
{
    EXPECT_EQ(ByteSwap<uint16_t>(0x1234), 0x3412);
    EXPECT_EQ(ByteSwap<uint32_t>(0x12345678u), 0x78563412u);
    EXPECT_EQ(ByteSwap<uint64_t>(0x0102030405060708ull), 0x0807060504030201ull);
    // 0x0080 reversed is 0x8000, the bit pattern of -32768: the sign of the result comes from what
    // was the low byte.
    EXPECT_EQ(ByteSwap<int16_t>(int16_t(0x0080)), int16_t(-32768));
    // -2 is 0xFFFFFFFE, so the 0xFE moves from the low end to the high end.
    EXPECT_EQ(ByteSwap<int32_t>(-2), int32_t(0xFEFFFFFF));
    EXPECT_EQ(ByteSwap<uint16_t>(0xFF00), 0x00FF); // no sign or carry bleed
}

TEST(ByteSwap, LeavesOneByteTypesUnchanged)
{
    // The counter is wider than uint8_t because a uint8_t would wrap from 255 to 0 and the loop
    // would not end.
    for (unsigned v = 0; v < 256; ++v)
        EXPECT_EQ(ByteSwap<uint8_t>(uint8_t(v)), v);
    EXPECT_EQ(ByteSwap(true), true);
    EXPECT_EQ(ByteSwap(false), false);
    EXPECT_EQ(ByteSwap(Nerlin::ProtocolType::GRE), Nerlin::ProtocolType::GRE);
    EXPECT_EQ(ByteSwap(int8_t(-5)), int8_t(-5));
}

TEST(ByteSwap, ReversesTheBitPatternOfFloatingPoint)
{
    // A numeric conversion would turn 1.5f into some other number; the bit
    // pattern reversal must give exactly the mirrored bytes.
    for (float value : {1.5f, -0.0f, std::numeric_limits<float>::denorm_min(),
                        std::numeric_limits<float>::infinity(), 3.14159f}) {
        // The expected bytes come from std::reverse on the original, so they don't depend on
        // ByteSwap.
        std::vector<unsigned char> expected = bytesOf(value);
        std::reverse(expected.begin(), expected.end());
        EXPECT_EQ(bytesOf(ByteSwap(value)), expected) << value;
    }
    for (double value : {1.5, -0.0, 2.718281828459045, std::numeric_limits<double>::max()}) {
        std::vector<unsigned char> expected = bytesOf(value);
        std::reverse(expected.begin(), expected.end());
        // Bytes are compared because the swapped value may be a NaN, which is unequal even to
        // itself: the largest double, 0x7FEFFFFFFFFFFFFF, reverses to 0xFFFFFFFFFFFFEF7F, a NaN.
        EXPECT_EQ(bytesOf(ByteSwap(value)), expected) << value;
    }
}

TEST(NetworkOrder, PutsTheMostSignificantByteFirstInMemoryOnThisHost)
{
    // Whatever the host's order, the stored bytes are the value's from the
    // most significant down, and reading converts them back.
    const auto bigEndian = [](uint64_t value, size_t size) {
        std::vector<unsigned char> bytes(size);
        // Shifts work on the value and not on memory, so the result is the same on every host. For
        // 0x88BE and size 2, i = 0 shifts by 8 and stores 0x88, then i = 1 shifts by 0 and stores
        // 0xBE.
        for (size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<unsigned char>(value >> (8 * (size - 1 - i)));
        return bytes;
    };
    // The narrower variants take the low bits: 0x0102030405060708 is tested as 0x0708 and
    // 0x05060708, while 0x1 gives leading zero bytes at all three sizes.
    for (const uint64_t value : {0x0102030405060708ull, 0x88BEull, 0xFF00FF00ull, 0x1ull}) {
        SCOPED_TRACE(value);
        const auto v16 = static_cast<uint16_t>(value);
        const auto v32 = static_cast<uint32_t>(value);
        EXPECT_EQ(bytesOf(Nerlin::NetworkOrder(v16)), bigEndian(v16, 2));
        EXPECT_EQ(bytesOf(Nerlin::NetworkOrder(v32)), bigEndian(v32, 4));
        EXPECT_EQ(bytesOf(Nerlin::NetworkOrder(value)), bigEndian(value, 8));
        // One function serves both directions, so applying it twice must give back the host value.
        EXPECT_EQ(Nerlin::NetworkOrder(Nerlin::NetworkOrder(v32)), v32);
        // The wrappers store the same bytes.
        EXPECT_EQ(bytesOf(NetworkByteOrder<uint32_t>(v32)), bigEndian(v32, 4));
    }
    // The compiler's own macros are the reference here; on a little-endian host both sides are
    // false.
    EXPECT_EQ(Nerlin::HostIsBigEndian, __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__);
}

// Empty on purpose: the fixture just carries the type parameter, and googletest runs the test
// below once for each type in the list.
template <typename T>
class ByteSwapTwice : public ::testing::Test
{
};

using SwappableTypes =
    ::testing::Types<uint8_t, uint16_t, uint32_t, uint64_t, int8_t, int16_t, int32_t, int64_t,
                     bool, float, double, Nerlin::EtherType, Nerlin::ProtocolType,
                     Nerlin::ARPHardwareType, Nerlin::ARPOpcode, Nerlin::ICMPv6MessageType,
                     Nerlin::NDPOption, Nerlin::DHCPOptionTag, Nerlin::DHCPv6OptionCode>;
// The default generator names the instances by their index in the type list, so a failure in
// ByteSwapTwice/3 concerns uint64_t.
TYPED_TEST_SUITE(ByteSwapTwice, SwappableTypes, ::testing::internal::DefaultNameGenerator);

TYPED_TEST(ByteSwapTwice, IsTheIdentity)
{
    // Distinct bytes so that any misplaced byte shows; bool gets 0 and 1.
    std::vector<std::vector<unsigned char>> patterns;
    if (std::is_same<TypeParam, bool>::value) {
        // A bool may hold no other byte than 0 or 1; reading one with another pattern is
        // undefined.
        patterns = {{0}, {1}};
    } else {
        std::vector<unsigned char> ascending(sizeof(TypeParam)), high(sizeof(TypeParam));
        for (size_t i = 0; i < sizeof(TypeParam); ++i) {
            // For eight bytes this gives 0x11 to 0x88, and the second pattern 0xF0 to 0xF7. The
            // second has the top bit set in each byte, so a sign extension during the swap would
            // show.
            ascending[i] = static_cast<unsigned char>(0x11 * (i + 1));
            high[i] = static_cast<unsigned char>(0xF0 | i);
        }
        patterns = {ascending, high};
    }
    for (const std::vector<unsigned char>& pattern : patterns) {
        TypeParam value;
        std::memcpy(&value, pattern.data(), sizeof(value));
        EXPECT_EQ(bytesOf(ByteSwap(ByteSwap(value))), pattern);
        if (sizeof(TypeParam) > 1) {
            // Without this check a ByteSwap that did nothing would pass, since doing nothing twice
            // is also the identity. Neither pattern reads the same backwards, so one swap must
            // change it; a single byte has nothing to reverse.
            EXPECT_NE(bytesOf(ByteSwap(value)), pattern);
        }
    }
}

// -------------------------------------------------------- NetworkByteOrder

static_assert(sizeof(NetworkByteOrder<uint16_t>) == 2 && alignof(NetworkByteOrder<uint16_t>) == 1);
// Exact size and alignment 1 are what allow a wrapper to be laid over packet bytes at an odd
// address, and to sit in a header structure without padding.
static_assert(sizeof(NetworkByteOrder<uint32_t>) == 4 && alignof(NetworkByteOrder<uint32_t>) == 1);
static_assert(sizeof(NetworkByteOrder<uint64_t>) == 8 && alignof(NetworkByteOrder<uint64_t>) == 1);
static_assert(sizeof(NetworkByteOrder<double>) == 8 && alignof(NetworkByteOrder<double>) == 1);
static_assert(sizeof(NetworkByteOrder<Nerlin::EtherType>) == 2);
// bytesOf copies wrappers with memcpy, which is defined for trivially copyable types only.
static_assert(std::is_trivially_copyable<NetworkByteOrder<uint32_t>>::value);

TEST(NetworkByteOrder, StoresBigEndianAtAnyOffset)
{
    // Eight consecutive offsets cover every position relative to an 8-byte boundary.
    for (size_t offset = 0; offset < 8; ++offset) {
        SCOPED_TRACE(offset);
        // The three fields lie back to back at offset, offset + 2 and offset + 6, so the largest
        // offset, 7, uses bytes up to 20 of the 24.
        unsigned char buffer[24] = {};
        auto* ether = reinterpret_cast<NetworkByteOrder<uint16_t>*>(buffer + offset);
        *ether = 0x88BE;
        EXPECT_EQ(buffer[offset], 0x88);
        EXPECT_EQ(buffer[offset + 1], 0xBE);

        auto* word = reinterpret_cast<NetworkByteOrder<uint32_t>*>(buffer + offset + 2);
        *word = 0x0A0B0C0Du;
        const unsigned char expected32[] = {0x0A, 0x0B, 0x0C, 0x0D};
        EXPECT_EQ(std::memcmp(buffer + offset + 2, expected32, 4), 0);

        auto* wide = reinterpret_cast<NetworkByteOrder<uint64_t>*>(buffer + offset + 6);
        *wide = 0x0102030405060708ull;
        for (unsigned i = 0; i < 8; ++i)
            EXPECT_EQ(buffer[offset + 6 + i], i + 1);

        // The earlier fields are intact and read back as host values.
        EXPECT_EQ(uint16_t(*ether), 0x88BE);
        EXPECT_EQ(uint32_t(*word), 0x0A0B0C0Du);
        EXPECT_EQ(uint64_t(*wide), 0x0102030405060708ull);
    }
}

TEST(NetworkByteOrder, ReadsWireBytesAsHostValues)
{
    // The leading 0xFF puts the fields at the odd offsets 1, 3 and 5. It also exposes a read that
    // starts one byte early, which would give 0xFF08 for the first field.
    const unsigned char wire[] = {0xFF, 0x08, 0x00, 0x86, 0xDD, 0x3F, 0xF0, 0x00, 0x00,
                                  0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(uint16_t(*reinterpret_cast<const NetworkByteOrder<uint16_t>*>(wire + 1)), 0x0800);
    EXPECT_EQ(Nerlin::EtherType(*reinterpret_cast<const NetworkByteOrder<Nerlin::EtherType>*>(
                  wire + 3)),
              Nerlin::EtherType::IPv6);
    // 0x3FF0000000000000 is 1.0 as an IEEE double.
    EXPECT_EQ(double(*reinterpret_cast<const NetworkByteOrder<double>*>(wire + 5)), 1.0);
}

TEST(NetworkByteOrder, ConstructorAndAssignmentConvert)
{
    NetworkByteOrder<uint16_t> constructed(0x1234);
    EXPECT_EQ(bytesOf(constructed), (std::vector<unsigned char>{0x12, 0x34}));
    NetworkByteOrder<float> real(1.0f); // 0x3F800000
    EXPECT_EQ(bytesOf(real), (std::vector<unsigned char>{0x3F, 0x80, 0x00, 0x00}));
    EXPECT_EQ(float(real), 1.0f);
    NetworkByteOrder<uint32_t> assigned;
    // Assignment must return the wrapper itself, not a copy or the host value; comparing the
    // addresses shows this.
    NetworkByteOrder<uint32_t>& result = (assigned = 0xCAFEBABEu);
    EXPECT_EQ(&result, &assigned);
    EXPECT_EQ(bytesOf(assigned), (std::vector<unsigned char>{0xCA, 0xFE, 0xBA, 0xBE}));
}

TEST(NetworkByteOrder, DefaultConstructionLeavesTheBytes)
{
    unsigned char buffer[9];
    std::memset(buffer, 0xA5, sizeof(buffer));
    // There are no parentheses after the type on purpose: they would ask for value-initialization,
    // which can zero the object before its constructor has a say.
    new (buffer + 1) NetworkByteOrder<uint64_t>;
    for (unsigned char byte : buffer)
        EXPECT_EQ(byte, 0xA5);
}

// ------------------------------------------------ NetworkByteOrderBitfield

// Runtime dispatch onto get<I>/set<I>, so that cases can be tables.
template <typename Field, size_t... I>
auto getAt(const Field& field, size_t index, std::index_sequence<I...>)
{
    using T = decltype(field.template get<0>());
    // Stays 0 when the index matches no field. The type comes from get<0>, so the other fields'
    // values are converted to it.
    T result = 0;
    ((index == I ? (result = field.template get<I>(), 0) : 0), ...);
    return result;
}
// The fold visits the indexes in order and calls set<I> for the matching one; an index past the
// last field writes nothing. The value is handed on uncut, so trimming it to the field's width is
// left to set.
template <typename Field, typename T, size_t... I>
void setAt(Field& field, size_t index, T value, std::index_sequence<I...>)
{
    ((index == I ? (field.template set<I>(value), 0) : 0), ...);
}

/// A bit-field layout of the headers, with its widths repeated as data so
/// that the expected bits come from the widths, not from the code under test.
template <typename T, unsigned... Widths>
struct Layout
{
    using Storage = T;
    using Field = NetworkByteOrderBitfield<T, Widths...>;
    static std::vector<unsigned> widths() { return {Widths...}; }
    using Indexes = std::make_index_sequence<sizeof...(Widths)>;
};

template <typename L>
class BitfieldLayout : public ::testing::Test
{
};

using HeaderLayouts =
    ::testing::Types<Layout<uint8_t, 4, 4>, Layout<uint8_t, 1, 1, 6>, Layout<uint16_t, 3, 1, 12>,
                     Layout<uint16_t, 3, 13>, Layout<uint16_t, 1, 1, 1, 1, 1, 3, 5, 3>,
                     Layout<uint16_t, 4, 12>, Layout<uint16_t, 3, 1, 1, 1, 10>,
                     Layout<uint32_t, 4, 8, 20>, Layout<uint32_t, 1, 1, 1, 29>,
                     Layout<uint32_t, 8, 3, 1, 12, 8>, Layout<uint32_t, 32>>;
TYPED_TEST_SUITE(BitfieldLayout, HeaderLayouts, ::testing::internal::DefaultNameGenerator);

/// Host-order value of the word stored big-endian at `bytes`.
uint64_t wordAt(const unsigned char* bytes, size_t size)
{
    uint64_t word = 0;
    // The first byte ends up highest: {0x60, 0x64} gives 0x60, then 0x6064. More than eight bytes
    // would push the first ones out of the word.
    for (size_t i = 0; i < size; ++i)
        word = (word << 8) | bytes[i];
    return word;
}

TYPED_TEST(BitfieldLayout, EachFieldOwnsExactlyItsBits)
{
    using T = typename TypeParam::Storage;
    using Field = typename TypeParam::Field;
    static_assert(sizeof(Field) == sizeof(T) && alignof(Field) == 1);
    const std::vector<unsigned> widths = TypeParam::widths();
    const unsigned bits = 8 * sizeof(T);
    // A 64-bit word needs its own branch because shifting a 64-bit 1 by 64 is undefined.
    const uint64_t all = bits == 64 ? ~0ull : (1ull << bits) - 1;

    unsigned used = 0;
    for (size_t i = 0; i < widths.size(); ++i) {
        SCOPED_TRACE("field " + std::to_string(i));
        used += widths[i];
        // Fields are counted from the most significant bit down. With widths 3, 1, 12 in 16 bits,
        // used becomes 3, 4, 16 and the masks are 0xE000, 0x1000 and 0x0FFF.
        const uint64_t fieldMask = ((1ull << widths[i]) - 1) << (bits - used);

        // At an odd offset between guard bytes that must survive.
        unsigned char buffer[sizeof(T) + 2];
        std::memset(buffer, 0x5A, sizeof(buffer));
        Field* field = new (buffer + 1) Field; // all fields 0
        EXPECT_EQ(wordAt(buffer + 1, sizeof(T)), 0u);

        // Ones in the whole storage type are more than a field narrower than the word can hold, so
        // set must cut them and leave the neighbours at 0. The cast undoes the promotion to int
        // that ~ causes for small types.
        setAt(*field, i, static_cast<T>(~T(0)), typename TypeParam::Indexes());
        EXPECT_EQ(wordAt(buffer + 1, sizeof(T)), fieldMask);
        EXPECT_EQ(uint64_t(getAt(*field, i, typename TypeParam::Indexes())),
                  (1ull << widths[i]) - 1);
        for (size_t k = 0; k < widths.size(); ++k)
            if (k != i) {
                EXPECT_EQ(getAt(*field, k, typename TypeParam::Indexes()), 0u) << "field " << k;
            }

        // The opposite case: starting from all ones, writing 0 must clear the field's own bits. A
        // set that merely ORed its value in would pass the first half and fail here.
        std::memset(buffer + 1, 0xFF, sizeof(T));
        setAt(*field, i, T(0), typename TypeParam::Indexes());
        EXPECT_EQ(wordAt(buffer + 1, sizeof(T)), all & ~fieldMask);

        EXPECT_EQ(buffer[0], 0x5A);
        EXPECT_EQ(buffer[sizeof(T) + 1], 0x5A);
    }
    // The widths must fill the word exactly; a layout with a missing or surplus bit in the table
    // fails here.
    EXPECT_EQ(used, bits);
}

struct BitfieldCase
{
    const char* name;
    std::vector<unsigned char> before; // wire bytes
    // Index counted from the most significant field, as in the template arguments.
    size_t field;
    uint32_t value;
    std::vector<unsigned char> after;  // wire bytes after set
    std::vector<uint32_t> fields;      // every field read after set
};

// fieldCount must match the length of Indexes: a larger one would add zeros to the fields read, a
// smaller one would leave fields out.
template <typename Field, typename Indexes>
void runCases(const std::vector<BitfieldCase>& cases, size_t fieldCount)
{
    using T = decltype(std::declval<Field>().template get<0>());
    for (const BitfieldCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Stops before the memcpy below could read past a table entry that is too short.
        ASSERT_EQ(c.before.size(), sizeof(T));
        unsigned char buffer[sizeof(T) + 3] = {};
        std::memcpy(buffer + 3, c.before.data(), sizeof(T));
        // The wrapper is laid over the copied bytes and not constructed there, because its default
        // constructor would zero them.
        Field& field = *reinterpret_cast<Field*>(buffer + 3);
        setAt(field, c.field, static_cast<T>(c.value), Indexes());
        EXPECT_EQ(std::vector<unsigned char>(buffer + 3, buffer + 3 + sizeof(T)), c.after);
        std::vector<uint32_t> read;
        for (size_t i = 0; i < fieldCount; ++i)
            read.push_back(getAt(field, i, Indexes()));
        EXPECT_EQ(read, c.fields);
    }
}

TEST(NetworkByteOrderBitfield, TagControlWordCases)
{
    using TCI = NetworkByteOrderBitfield<uint16_t, 3, 1, 12>;
    // 0x6064 is 011 0 000001100100 in binary, hence {3, 0, 100}. Priority 9 is 1001, whose low
    // three bits leave 1, so the first byte turns from 0x60 into 0x20.
    runCases<TCI, std::make_index_sequence<3>>(
        {
            {"wire 0x6064 unchanged by rewriting VLAN 100", {0x60, 0x64}, 2, 100, {0x60, 0x64},
             {3, 0, 100}},
            {"VLAN 0x1FFF is cut to 0xFFF, priority 3 kept", {0x60, 0x64}, 2, 0x1FFF, {0x6F, 0xFF},
             {3, 0, 0xFFF}},
            {"priority 9 stores 1", {0x60, 0x64}, 0, 9, {0x20, 0x64}, {1, 0, 100}},
            {"canonical bit alone", {0x60, 0x64}, 1, 1, {0x70, 0x64}, {3, 1, 100}},
            {"canonical value 2 keeps only bit 0, i.e. 0", {0x70, 0x64}, 1, 2, {0x60, 0x64},
             {3, 0, 100}},
            {"priority 7 over all-zero", {0x00, 0x00}, 0, 7, {0xE0, 0x00}, {7, 0, 0}},
            {"VLAN 0 clears only the identifier", {0xFF, 0xFF}, 2, 0, {0xF0, 0x00}, {7, 1, 0}},
        },
        3);
}

TEST(NetworkByteOrderBitfield, FlagsFragmentAndHPERMWordCases)
{
    using FlagsFragment = NetworkByteOrderBitfield<uint16_t, 3, 13>;
    // In the first case 9 is cut to 001, which sets 0x2000 beside the kept 0x1FFF and gives
    // 0x3FFF.
    runCases<FlagsFragment, std::make_index_sequence<2>>(
        {
            {"set<0>(9) stores 1, lower 13 bits kept", {0x1F, 0xFF}, 0, 9, {0x3F, 0xFF},
             {1, 0x1FFF}},
            {"don't fragment", {0x00, 0x00}, 0, 2, {0x40, 0x00}, {2, 0}},
            {"fragment offset wider than 13 bits", {0xA0, 0x00}, 1, 0xFFFF, {0xBF, 0xFF},
             {5, 0x1FFF}},
        },
        2);
    using HPERMWord = NetworkByteOrderBitfield<uint32_t, 8, 3, 1, 12, 8>;
    // The 12-bit field straddles two bytes: 0xABC leaves its 0xA in the low half of the second
    // byte and 0xBC in the third, while the 3-bit and 1-bit fields share the upper half of the
    // second.
    runCases<HPERMWord, std::make_index_sequence<5>>(
        {
            {"priority code 5", {0xFF, 0x10, 0x0F, 0xFF}, 1, 5, {0xFF, 0xB0, 0x0F, 0xFF},
             {0xFF, 5, 1, 0x00F, 0xFF}},
            {"VLAN 0xABC among set bits", {0xFF, 0xFF, 0xFF, 0xFF}, 3, 0xABC,
             {0xFF, 0xFA, 0xBC, 0xFF}, {0xFF, 7, 1, 0xABC, 0xFF}},
        },
        5);
}

TEST(NetworkByteOrderBitfield, DefaultConstructionZeroesTheWord)
{
    unsigned char buffer[5];
    std::memset(buffer, 0xFF, sizeof(buffer));
    auto* field = new (buffer + 1) NetworkByteOrderBitfield<uint32_t, 4, 8, 20>;
    EXPECT_EQ(field->get<0>(), 0u);
    EXPECT_EQ(field->get<1>(), 0u);
    EXPECT_EQ(field->get<2>(), 0u);
    EXPECT_EQ(buffer[0], 0xFF);
    // Unlike NetworkByteOrder, whose default constructor leaves memory alone, the bit field must
    // clear its four bytes and still not touch the 0xFF in front of them.
    EXPECT_EQ(buffer[1] | buffer[2] | buffer[3] | buffer[4], 0);
}
} // namespace
