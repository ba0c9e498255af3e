// Snapshot header, checksum and the checks run before any byte of a payload is trusted.

#include "snapshot_io.hpp"

#include <string>

#include "vyx/snapshot.hpp"

namespace vyx::detail {
namespace {

// Seals a snapshot on saving and verifies it on loading. SnapshotBuilder lays out the header,
// hands its writer to the caller for the payload, and finish() stamps the checksum once the
// payload is complete. Loading goes through openSnapshot, which rejects bad input with
// std::invalid_argument before returning a reader over the payload. Both directions share
// snapshotChecksum, so a change to the hash makes existing snapshots unreadable.
constexpr std::uint64_t fnv_offset = 14695981039346656037ull;
constexpr std::uint64_t fnv_prime = 1099511628211ull;

// Takes the raw number, not the enum, because the kind read from a header may match no enumerator.
std::string kindName(std::uint32_t kind) {
    if (kind == static_cast<std::uint32_t>(SnapshotKind::environment)) return "an environment";
    if (kind == static_cast<std::uint32_t>(SnapshotKind::batch)) return "a batch";
    return "an unknown kind " + std::to_string(kind);
}

}  // namespace

std::uint64_t snapshotChecksum(std::string_view payload) {
    std::uint64_t lane[4] = {fnv_offset, fnv_offset, fnv_offset, fnv_offset};
    std::size_t i = 0;
    // A 70-byte payload takes two rounds here (i = 0 and 32) and leaves bytes 64 to 69 for the
    // byte loop below.
    for (; i + 32 <= payload.size(); i += 32) {
        ByteReader words(payload.substr(i, 32));
        for (std::uint64_t& h : lane) h = (h ^ words.u64()) * fnv_prime;
    }
    std::uint64_t h = fnv_offset;
    for (std::uint64_t l : lane) h = (h ^ l) * fnv_prime;
    // The unsigned cast stops bytes from 0x80 up being sign-extended into the high bits of the
    // hash where char is signed.
    for (; i < payload.size(); ++i) h = (h ^ static_cast<unsigned char>(payload[i])) * fnv_prime;
    return h;
}

// The writer points into the buffer of bytes, so bytes must stay declared before it and must not
// be resized while the writer is in use.
SnapshotBuilder::SnapshotBuilder(SnapshotKind kind, std::uint32_t num_envs,
                                 std::size_t payload_size)
    : bytes(snapshot_header_size + payload_size, '\0'),
      writer(bytes.data() + snapshot_header_size, bytes.data() + bytes.size()) {
    std::memcpy(bytes.data(), snapshot_magic, sizeof snapshot_magic);
    ByteWriter header(bytes.data() + sizeof snapshot_magic, bytes.data() + snapshot_header_size);
    header.u32(snapshot_format_version);
    header.u32(static_cast<std::uint32_t>(kind));
    header.u32(num_envs);
    header.u64(payload_size);  // the checksum follows, written by finish()
}

// Call once, last: the buffer is moved out. Overruns already throw in the writer, so only a
// shortfall needs checking here.
std::string SnapshotBuilder::finish() {
    if (!writer.full()) throw std::logic_error("snapshot: payload shorter than computed");
    const std::string_view payload = std::string_view(bytes).substr(snapshot_header_size);
    // The checksum fills the header's last 8 bytes, offsets 28 to 35, and covers the payload
    // alone.
    ByteWriter(bytes.data() + snapshot_header_size - 8, bytes.data() + snapshot_header_size)
        .u64(snapshotChecksum(payload));
    return std::move(bytes);
}

// The length check comes first so that the header reads below cannot run out of bytes.
OpenedSnapshot openSnapshot(std::string_view bytes, SnapshotKind kind) {
    if (bytes.size() < snapshot_header_size) {
        throw std::invalid_argument("snapshot: truncated: " + std::to_string(bytes.size()) +
                                    " bytes, shorter than the header");
    }
    if (bytes.compare(0, sizeof snapshot_magic,
                      std::string_view(snapshot_magic, sizeof snapshot_magic)) != 0) {
        throw std::invalid_argument("snapshot: not a vyx snapshot (bad magic)");
    }
    ByteReader header(bytes.substr(sizeof snapshot_magic, snapshot_header_size));
    const std::uint32_t version = header.u32();
    if (version != snapshot_format_version) {
        throw std::invalid_argument("snapshot: format version " + std::to_string(version) +
                                    " is not readable by this build (it reads version " +
                                    std::to_string(snapshot_format_version) + ")");
    }
    const std::uint32_t found_kind = header.u32();
    if (found_kind != static_cast<std::uint32_t>(kind)) {
        throw std::invalid_argument("snapshot: holds " + kindName(found_kind) + ", expected " +
                                    kindName(static_cast<std::uint32_t>(kind)));
    }
    const std::uint32_t envs = header.u32();
    const std::uint64_t payload_size = header.u64();
    const std::uint64_t checksum = header.u64();
    const std::string_view payload = bytes.substr(snapshot_header_size);
    // Compared before hashing, so a cut or extended snapshot is reported as such and not as
    // corrupted.
    if (payload.size() != payload_size) {
        throw std::invalid_argument("snapshot: " + std::string(payload.size() < payload_size
                                                                   ? "truncated"
                                                                   : "trailing bytes") +
                                    ": payload of " + std::to_string(payload.size()) +
                                    " bytes, the header says " + std::to_string(payload_size));
    }
    if (snapshotChecksum(payload) != checksum) {
        throw std::invalid_argument("snapshot: checksum mismatch (corrupted data)");
    }
    // The reader views the caller's bytes without copying, so they must outlive it. The checksum
    // does not cover the environment count, which callers compare with their own size or the
    // payload's.
    return {envs, ByteReader(payload)};
}

ByteReader openSnapshot(std::string_view bytes, SnapshotKind kind, std::uint32_t num_envs) {
    const OpenedSnapshot opened = openSnapshot(bytes, kind);
    if (opened.num_envs != num_envs) {
        throw std::invalid_argument("snapshot: holds " + std::to_string(opened.num_envs) +
                                    " environments, the target has " + std::to_string(num_envs) +
                                    "; restore into a batch of the same size");
    }
    return opened.payload;
}

}  // namespace vyx::detail
