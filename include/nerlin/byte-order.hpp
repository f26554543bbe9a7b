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
/// Size-indexed byte reversal behind ByteSwap.
template <size_t N>
struct ByteSwapImpl;

template <>
struct ByteSwapImpl<1>
{
    using Word = uint8_t;
    /// The bit pattern of `value` as an unsigned integer of the same size.
    template <typename T>
    static Word convert(const T& value)
    {
        static_assert(sizeof(T) == sizeof(Word), "size mismatch");
        Word word;
        std::memcpy(&word, &value, sizeof(word));
        return word;
    }
    static Word exec(Word value) { return value; }
};

template <>
struct ByteSwapImpl<2>
{
    using Word = uint16_t;
    template <typename T>
    static Word convert(const T& value)
    {
        static_assert(sizeof(T) == sizeof(Word), "size mismatch");
        Word word;
        std::memcpy(&word, &value, sizeof(word));
        return word;
    }
    static Word exec(Word value) { return static_cast<Word>((value << 8) | (value >> 8)); }
};

template <>
struct ByteSwapImpl<4>
{
    using Word = uint32_t;
    template <typename T>
    static Word convert(const T& value)
    {
        static_assert(sizeof(T) == sizeof(Word), "size mismatch");
        Word word;
        std::memcpy(&word, &value, sizeof(word));
        return word;
    }
    static Word exec(Word value) { return __builtin_bswap32(value); }
};

template <>
struct ByteSwapImpl<8>
{
    using Word = uint64_t;
    template <typename T>
    static Word convert(const T& value)
    {
        static_assert(sizeof(T) == sizeof(Word), "size mismatch");
        Word word;
        std::memcpy(&word, &value, sizeof(word));
        return word;
    }
    static Word exec(Word value) { return __builtin_bswap64(value); }
};

/// Returns `value` with its bytes reversed: integers, bool, enumerations,
/// float and double (the bit pattern is reversed, not the number).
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

/// One value of type T stored in network byte order.
template <typename T>
class __attribute__((packed)) NetworkByteOrder
{
public:
    /// Leaves the stored bytes as the memory held them, so the field can be
    /// laid over packet data.
    NetworkByteOrder() = default;
    NetworkByteOrder(T value) : m_Value(ByteSwap(value)) {}

    NetworkByteOrder& operator=(T value)
    {
        m_Value = ByteSwap(value);
        return *this;
    }

    operator T() const
    {
        const T stored = m_Value;
        return ByteSwap(stored);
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
        return static_cast<T>((ByteSwap(stored) >> shift(I)) & mask(I));
    }

    /// Replaces field I only; bits of `value` above the field's width are
    /// dropped. Read-modify-write of the whole word.
    template <size_t I>
    void set(T value)
    {
        static_assert(I < FIELDS, "no such field");
        const T stored = m_Value;
        T host = ByteSwap(stored);
        host = static_cast<T>(host & ~static_cast<T>(mask(I) << shift(I)));
        host = static_cast<T>(host | static_cast<T>((value & mask(I)) << shift(I)));
        m_Value = ByteSwap(host);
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
