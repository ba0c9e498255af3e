#pragma once
// Bytes of a snapshot: little-endian writing into a buffer sized beforehand, bounds-checked
// reading, the checksum and the header (layout in vyx/snapshot.hpp).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vyx::detail {

enum class SnapshotKind : std::uint32_t { environment = 1, batch = 2 };

constexpr char snapshot_magic[8] = {'V', 'Y', 'X', 'S', 'N', 'A', 'P', '\0'};
constexpr std::size_t snapshot_header_size = 36;

// FNV-1a 64 in four lanes over 8-byte little-endian words (word i to lane i mod 4), the
// lanes folded into one FNV-1a 64 hash in order, then the bytes after the last whole group
// of four words one at a time. Four lanes keep the multiplies from waiting on each other,
// so checking costs a fraction of a step.
std::uint64_t snapshotChecksum(std::string_view payload);

// Little-endian hosts copy numbers as they lie in memory; others assemble them byte by byte.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr bool little_endian_host = false;
#else
constexpr bool little_endian_host = true;
#endif

// Fixed-size stores into a buffer of known size; writing past its end is a logic error.
class ByteWriter {
public:
    ByteWriter(char* begin, char* end) : at(begin), end(end) {}
    void u8(std::uint8_t v) { *room(1) = static_cast<char>(v); }
    void u32(std::uint32_t v) { put(v); }
    void u64(std::uint64_t v) { put(v); }
    void f64(double v) {  // the bits as they are: NaN payloads and signed zeros survive
        std::uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        put(bits);
    }
    void u32s(const std::uint32_t* v, std::size_t n) {
        if (little_endian_host) {
            std::memcpy(room(4 * n), v, 4 * n);
        } else {
            for (std::size_t i = 0; i < n; ++i) put(v[i]);
        }
    }
    void text(std::string_view s) {
        u32(static_cast<std::uint32_t>(s.size()));
        std::memcpy(room(s.size()), s.data(), s.size());
    }
    bool full() const { return at == end; }

private:
    template <class T>
    void put(T v) {
        char* p = room(sizeof v);
        if (little_endian_host) {
            std::memcpy(p, &v, sizeof v);
        } else {
            for (std::size_t i = 0; i < sizeof v; ++i) p[i] = static_cast<char>(v >> (8 * i));
        }
    }
    char* room(std::size_t n) {
        if (n > static_cast<std::size_t>(end - at)) {
            throw std::logic_error("snapshot: writing past the computed size");
        }
        char* p = at;
        at += n;
        return p;
    }
    char* at;
    char* end;
};

class ByteReader {
public:
    explicit ByteReader(std::string_view in) : in(in) {}
    std::uint8_t u8() { return static_cast<std::uint8_t>(*take(1)); }
    bool flag(const char* what) {
        const std::uint8_t v = u8();
        if (v > 1) throw std::invalid_argument(std::string("snapshot: malformed ") + what);
        return v == 1;
    }
    std::uint32_t u32() { return get<std::uint32_t>(); }
    std::uint64_t u64() { return get<std::uint64_t>(); }
    double f64() {
        const std::uint64_t bits = u64();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }
    void u32s(std::uint32_t* out, std::size_t n) {
        if (little_endian_host) {
            std::memcpy(out, take(4 * n), 4 * n);
        } else {
            for (std::size_t i = 0; i < n; ++i) out[i] = u32();
        }
    }
    std::string_view text() {
        const std::uint32_t n = u32();
        return std::string_view(take(n), n);
    }
    std::size_t left() const { return in.size() - pos; }

private:
    template <class T>
    T get() {
        const char* p = take(sizeof(T));
        T v = 0;
        if (little_endian_host) {
            std::memcpy(&v, p, sizeof v);
        } else {
            for (std::size_t i = 0; i < sizeof v; ++i) {
                v |= T(static_cast<unsigned char>(p[i])) << (8 * i);
            }
        }
        return v;
    }
    const char* take(std::size_t n) {
        if (n > left()) throw std::invalid_argument("snapshot: payload ends early (truncated)");
        const char* p = in.data() + pos;
        pos += n;
        return p;
    }
    std::string_view in;
    std::size_t pos = 0;
};

// Header then a payload of exactly payload_size bytes; finish() fills in the checksum.
class SnapshotBuilder {
public:
    SnapshotBuilder(SnapshotKind kind, std::uint32_t num_envs, std::size_t payload_size);
    ByteWriter& payload() { return writer; }
    std::string finish();

private:
    std::string bytes;
    ByteWriter writer;
};

// Checks the header against the expected kind, the payload's size and its checksum; returns
// the number of environments the header claims and a reader over the payload.
struct OpenedSnapshot {
    std::uint32_t num_envs;
    ByteReader payload;
};
OpenedSnapshot openSnapshot(std::string_view bytes, SnapshotKind kind);
// The same, with the number of environments checked against the target's.
ByteReader openSnapshot(std::string_view bytes, SnapshotKind kind, std::uint32_t num_envs);

}  // namespace vyx::detail
