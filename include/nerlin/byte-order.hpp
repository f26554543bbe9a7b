#ifndef NERLIN_BYTE_ORDER_HPP
#define NERLIN_BYTE_ORDER_HPP

// Fields kept in network (big-endian) byte order, for header overlays laid
// directly over packet bytes. Every wrapper is packed: it has the size of its
// value and may sit at any byte offset.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace Nerlin
{
// The host stores multi-byte values either least significant byte first
// (x86-64, the usual Linux targets) or most significant first; the overlays
// work on both, converting only where the host's order is not the network's.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ || __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__,
              "the host stores integers neither little- nor big-endian");
/// The host's order is the network's: no conversion is needed.
constexpr bool HostIsBigEndian = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

/// The unsigned integer of N bytes (N = 1, 2, 4 or 8).
template <size_t N>
using UnsignedWord =
    std::conditional_t<N == 1, uint8_t,
                       std::conditional_t<N == 2, uint16_t,
                                          std::conditional_t<N == 4, uint32_t, uint64_t>>>;

/// Size-indexed byte reversal behind ByteSwap, for 1, 2, 4 and 8 bytes.
template <size_t N>
struct ByteSwapImpl
{
    static_assert(N == 1 || N == 2 || N == 4 || N == 8, "values of 1, 2, 4 or 8 bytes only");
    using Word = UnsignedWord<N>;

    /// The bit pattern of `value` as an unsigned integer of the same size.
    template <typename T>
    static Word convert(const T& value)
    {
        static_assert(sizeof(T) == sizeof(Word), "size mismatch");
        Word word;
        std::memcpy(&word, &value, sizeof(word));
        return word;
    }

    /// `value` with its bytes in reverse order.
    static Word exec(Word value)
    {
        if constexpr (N == 1)
            return value;
        else if constexpr (N == 2)
            return __builtin_bswap16(value);
        else if constexpr (N == 4)
            return __builtin_bswap32(value);
        else
            return __builtin_bswap64(value);
    }
};

/// Returns `value` with its bytes reversed, whatever the host's order:
/// integers, bool, enumerations, float and double (the bit pattern is
/// reversed, not the number).
template <typename T>
inline T ByteSwap(T value)
{
    static_assert(std::is_trivially_copyable<T>::value, "ByteSwap needs a plain value type");
    using Impl = ByteSwapImpl<sizeof(T)>;
    const typename Impl::Word swapped = Impl::exec(Impl::template convert<T>(value));
    T result;
    std::memcpy(&result, &swapped, sizeof(result));
    return result;
}

/// `value` converted from host to network order, or back (the same
/// conversion both ways): reversed on a little-endian host, unchanged on a
/// big-endian one.
template <typename T>
inline T NetworkOrder(T value)
{
    if constexpr (HostIsBigEndian)
        return value;
    else
        return ByteSwap(value);
}

/// One value of type T stored in network byte order.
template <typename T>
class __attribute__((packed)) NetworkByteOrder
{
public:
    /// Leaves the stored bytes as the memory held them, so the field can be
    /// laid over packet data.
    NetworkByteOrder() = default;
    NetworkByteOrder(T value) : m_Value(NetworkOrder(value)) {}

    NetworkByteOrder& operator=(T value)
    {
        m_Value = NetworkOrder(value);
        return *this;
    }

    operator T() const
    {
        const T stored = m_Value;
        return NetworkOrder(stored);
    }

private:
    T m_Value;
};

/// One network-order word of type T split into bit fields of the given
/// widths, field 0 being the most significant bits.
template <typename T, unsigned... Widths>
class __attribute__((packed)) NetworkByteOrderBitfield
{
    static_assert(std::is_same<T, uint8_t>::value || std::is_same<T, uint16_t>::value ||
                      std::is_same<T, uint32_t>::value,
                  "bit-field storage is an unsigned 8-, 16- or 32-bit integer");

    static constexpr unsigned s_Bits = 8 * sizeof(T);
    static constexpr unsigned s_Widths[] = {Widths...};

    static constexpr unsigned widthSum()
    {
        unsigned sum = 0;
        for (unsigned width : s_Widths)
            sum += width;
        return sum;
    }
    static_assert(widthSum() == s_Bits, "the widths fill the storage word exactly");

public:
    static constexpr size_t FIELDS = sizeof...(Widths);

    /// Bit position of the lowest bit of field i.
    static constexpr unsigned shift(size_t i)
    {
        unsigned used = 0;
        for (size_t k = 0; k <= i; ++k)
            used += s_Widths[k];
        return s_Bits - used;
    }
    /// Right-aligned mask of field i.
    static constexpr T mask(size_t i)
    {
        return s_Widths[i] >= s_Bits ? static_cast<T>(~T(0))
                                     : static_cast<T>((uint64_t(1) << s_Widths[i]) - 1);
    }

    NetworkByteOrderBitfield() : m_Value(0) {}

    template <size_t I>
    T get() const
    {
        static_assert(I < FIELDS, "no such field");
        const T stored = m_Value;
        return static_cast<T>((NetworkOrder(stored) >> shift(I)) & mask(I));
    }

    /// Replaces field I only; bits of `value` above the field's width are
    /// dropped. Read-modify-write of the whole word.
    template <size_t I>
    void set(T value)
    {
        static_assert(I < FIELDS, "no such field");
        const T stored = m_Value;
        T host = NetworkOrder(stored);
        host = static_cast<T>(host & ~static_cast<T>(mask(I) << shift(I)));
        host = static_cast<T>(host | static_cast<T>((value & mask(I)) << shift(I)));
        m_Value = NetworkOrder(host);
    }

private:
    T m_Value;
};

// The instances the library provides; the enumerations' instances are
// declared beside the enumerations (packet-headers.hpp).
extern template class NetworkByteOrder<uint8_t>;
extern template class NetworkByteOrder<uint16_t>;
extern template class NetworkByteOrder<uint32_t>;
extern template class NetworkByteOrder<uint64_t>;
extern template class NetworkByteOrder<bool>;
extern template class NetworkByteOrder<float>;
extern template class NetworkByteOrder<double>;
} // namespace Nerlin

#endif
