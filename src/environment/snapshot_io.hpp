#pragma once
// Bytes of a snapshot: little-endian writing and bounds-checked reading, the checksum and
// the header (layout in vyx/snapshot.hpp).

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

// FNV-1a 64 over 8-byte little-endian words and then the tail bytes: a word at a time keeps
// it to one multiply per 8 bytes, so checking costs a fraction of a step.
std::uint64_t snapshotChecksum(std::string_view payload);

class ByteWriter {
public:
    explicit ByteWriter(std::string& out) : out(out) {}
    void u8(std::uint8_t v) { out.push_back(static_cast<char>(v)); }
    void u32(std::uint32_t v) {
        char b[4];
        for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(v >> (8 * i));
        out.append(b, 4);
    }
    void u64(std::uint64_t v) {
        char b[8];
        for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (8 * i));
        out.append(b, 8);
    }
    void f64(double v) {  // the bits as they are: NaN payloads and signed zeros survive
        std::uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        u64(bits);
    }
    void text(std::string_view s) {
        u32(static_cast<std::uint32_t>(s.size()));
        out.append(s.data(), s.size());
    }

private:
    std::string& out;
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
    std::uint32_t u32() {
        const char* b = take(4);
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= std::uint32_t(static_cast<unsigned char>(b[i])) << (8 * i);
        return v;
    }
    std::uint64_t u64() {
        const char* b = take(8);
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v |= std::uint64_t(static_cast<unsigned char>(b[i])) << (8 * i);
        return v;
    }
    double f64() {
        const std::uint64_t bits = u64();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }
    std::string_view text() {
        const std::uint32_t n = u32();
        return std::string_view(take(n), n);
    }
    std::size_t left() const { return in.size() - pos; }

private:
    const char* take(std::size_t n) {
        if (n > left()) throw std::invalid_argument("snapshot: payload ends early (truncated)");
        const char* p = in.data() + pos;
        pos += n;
        return p;
    }
    std::string_view in;
    std::size_t pos = 0;
};

// Header then payload, the checksum filled in at the end.
class SnapshotBuilder {
public:
    SnapshotBuilder(SnapshotKind kind, std::uint32_t num_envs, std::size_t payload_hint);
    ByteWriter& payload() { return writer; }
    std::string finish();

private:
    std::string bytes;
    ByteWriter writer;
};

// Checks the header against the expected kind and size and the checksum; returns a reader
// over the payload. num_envs < 0 accepts any number and stores it in *found_envs.
ByteReader openSnapshot(std::string_view bytes, SnapshotKind kind, std::int64_t num_envs,
                        std::uint32_t* found_envs = nullptr);

}  // namespace vyx::detail
