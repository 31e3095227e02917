/*
 * Writes a zip archive front to back to a descriptor, without ever going back to fill in a header.
 * Data passes from write through deflate in pump to emit, which collects it in a buffer that flush
 * writes out. One entry is open at a time: start_entry, any number of writes, then finish_entry or
 * abandon_entry, with finish as the last call. Finished entries leave a record in memory, and
 * finish builds the central directory from these records. Header positions come from the shared
 * `offset`, which therefore has to match the bytes in the file; a failed file write ends the
 * archive for good.
 */
#include <quenda/async_archive/zip_writer.hpp>

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

namespace quenda::async_archive {

namespace {

constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr std::uint32_t kDataDescriptorSignature = 0x08074b50;
constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;

// Bit 3 says that CRC and sizes follow the data in a descriptor, bit 11 that the name is UTF-8;
// together 0x0808.
constexpr std::uint16_t kFlags = (1u << 3) | (1u << 11);
constexpr std::uint16_t kMethodDeflate = 8;
constexpr std::uint16_t kVersionDefault = 20;  // 2.0: Deflate
constexpr std::uint16_t kVersionZip64 = 45;    // 4.5: ZIP64
constexpr std::uint16_t kZip64ExtraId = 0x0001;

// A field holding this value says "see the ZIP64 record".
constexpr std::uint32_t kMax32 = 0xFFFFFFFFu;
constexpr std::uint16_t kMax16 = 0xFFFFu;

constexpr std::size_t kOutputBufferSize = 64 * 1024;
constexpr std::size_t kDeflateChunk = 16 * 1024;

// Zip numbers are little-endian whatever the machine: 0x0808 goes out as 08 08, and 0x04034b50 in
// put32 as 50 4b 03 04.
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_bytes(std::vector<std::uint8_t>& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

// `>=` because 0xFFFFFFFF is itself the marker: 4294967294 still fits the classic field,
// 4294967295 already needs ZIP64.
bool needs_zip64(std::uint64_t v) { return v >= kMax32; }
std::uint32_t field32(std::uint64_t v) { return needs_zip64(v) ? kMax32 : static_cast<std::uint32_t>(v); }

// What the central directory needs to know about one entry. It is filled while the entry is open
// and kept in memory until finish.
struct CentralRecord {
    std::string name;
    DosTime modified;
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t uncompressed = 0;
    std::uint64_t header_offset = 0;
};

}  // namespace

// Kept behind a pointer so that moving a ZipWriter does not move the z_stream: zlib's internal
// state points back to it, and it must keep its address.
struct ZipWriter::State {
    // Owned: the destructor closes it unless finish has already done so and set it to -1.
    int fd = -1;
    // The file position after all emitted bytes, including those still waiting in `buffer`.
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> buffer;
    z_stream zs{};
    bool zs_ready = false;
    bool finished = false;
    // Set when a write to the file failed: bytes already counted in `offset` (possibly the
    // end of entries already recorded) never reached the file, so nothing written after
    // could be found again.
    bool broken = false;

    bool entry_open = false;
    CentralRecord entry;
    std::vector<CentralRecord> records;

    ~State() {
        if (zs_ready) deflateEnd(&zs);
        if (fd >= 0) ::close(fd);
    }

    base::Status flush() {
        if (broken) return base::fail(broken_error());
        std::size_t done = 0;
        // write may take less than it was given, so the loop goes on from `done` until the buffer
        // is out.
        while (done < buffer.size()) {
            const ssize_t n = ::write(fd, buffer.data() + done, buffer.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                // Saved before other calls can change errno.
                const int err = errno;
                buffer.clear();
                broken = true;
                return base::fail(base::os_error(err));
            }
            // Treated as a failure, since a write that takes nothing could otherwise repeat
            // forever.
            if (n == 0) {
                buffer.clear();
                broken = true;
                return base::fail("failed to write whole buffer");
            }
            done += static_cast<std::size_t>(n);
        }
        buffer.clear();
        return {};
    }

    static base::Error broken_error() { return base::Error("Zip archive is unusable after a failed write"); }

    // Success means only that the bytes are accepted. They may sit in the buffer, so a full disk
    // can show up in a later call, even one for another entry. `offset` moves before the flush,
    // which is why a failed flush has to set `broken`.
    base::Status emit(const std::uint8_t* data, std::size_t size) {
        if (broken) return base::fail(broken_error());
        buffer.insert(buffer.end(), data, data + size);
        offset += size;
        if (buffer.size() >= kOutputBufferSize) return flush();
        return {};
    }
    base::Status emit(const std::vector<std::uint8_t>& bytes) { return emit(bytes.data(), bytes.size()); }

    // Runs deflate over the pending input until it is consumed (or, with Z_FINISH, until
    // the stream ends), passing the output on.
    base::Status pump(int flush_mode) {
        std::uint8_t out[kDeflateChunk];
        for (;;) {
            zs.next_out = out;
            zs.avail_out = sizeof out;
            const int rc = deflate(&zs, flush_mode);
            // Z_BUF_ERROR is let through on purpose: it says only that no progress was possible.
            // That happens when the last round used up the input and filled `out` exactly; the
            // next round then produces nothing and the loop ends.
            if (rc == Z_STREAM_ERROR) return base::fail("Failed to compress zip entry: deflate stream error");
            const std::size_t produced = sizeof out - zs.avail_out;
            entry.compressed += produced;
            if (produced > 0) {
                if (auto st = emit(out, produced); !st) return st;
            }
            // With Z_FINISH only the end of the stream counts. Otherwise the input must be used up
            // and room left in `out`, as a full `out` may mean that deflate holds more output.
            if (flush_mode == Z_FINISH) {
                if (rc == Z_STREAM_END) return {};
            } else if (zs.avail_in == 0 && zs.avail_out != 0) {
                return {};
            }
        }
    }
};

ZipWriter::ZipWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipWriter::ZipWriter(ZipWriter&&) noexcept = default;
ZipWriter& ZipWriter::operator=(ZipWriter&&) noexcept = default;
ZipWriter::~ZipWriter() = default;

base::Result<ZipWriter> ZipWriter::open(int fd) {
    auto state = std::make_unique<State>();
    // Stored before anything can fail, so each error return below closes the descriptor through
    // State's destructor.
    state->fd = fd;
    // Offsets count from the start of the file, so an archive may begin after other data: started
    // at position 17, its first header is recorded at 17. A descriptor that cannot seek, such as a
    // pipe, is refused here.
    const off_t pos = ::lseek(fd, 0, SEEK_CUR);
    if (pos < 0) return base::fail(base::last_os_error());
    state->offset = static_cast<std::uint64_t>(pos);
    // Negative window bits: a raw deflate stream, as zip stores it.
    if (deflateInit2(&state->zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return base::fail("Failed to compress zip entry: cannot set up deflate");
    }
    state->zs_ready = true;
    // emit appends before it checks the size, so a buffer just under 64 KiB can still take a whole
    // 16 KiB deflate chunk without growing.
    state->buffer.reserve(kOutputBufferSize + kDeflateChunk);
    return ZipWriter(std::move(state));
}

std::uint64_t ZipWriter::offset() const { return state_->offset; }
bool ZipWriter::entry_open() const { return state_->entry_open; }

// Packs local time into two 16-bit fields: hour, minute and half seconds in 5, 6 and 5 bits; years
// since 1980, month and day in 7, 4 and 5. 2021-06-15 10:20:31 gives time 10, 20, 15 and date 41,
// 6, 15, and reads back as 10:20:30. tm_year counts from 1900, so 80 is 1980 and 207 is 2107;
// times outside are held to the nearest end.
DosTime dos_time_of(std::time_t when) {
    std::tm local{};
    if (::localtime_r(&when, &local) == nullptr || local.tm_year < 80) return DosTime{0, (1u << 5) | 1u};  // 1980-01-01
    if (local.tm_year > 207) {
        return DosTime{static_cast<std::uint16_t>((23u << 11) | (59u << 5) | 29u),
                       static_cast<std::uint16_t>((127u << 9) | (12u << 5) | 31u)};  // 2107-12-31 23:59:58
    }
    // A leap second (60) is written as the last step of its minute.
    const unsigned seconds = static_cast<unsigned>(std::min(local.tm_sec, 59)) / 2;
    return DosTime{static_cast<std::uint16_t>((static_cast<unsigned>(local.tm_hour) << 11) |
                                              (static_cast<unsigned>(local.tm_min) << 5) | seconds),
                   static_cast<std::uint16_t>((static_cast<unsigned>(local.tm_year - 80) << 9) |
                                              (static_cast<unsigned>(local.tm_mon + 1) << 5) |
                                              static_cast<unsigned>(local.tm_mday))};
}

base::Status ZipWriter::start_entry(std::string_view name, std::optional<std::time_t> modified) {
    auto& s = *state_;
    if (s.finished) return base::fail("Zip archive has been finished already");
    if (s.broken) return base::fail(State::broken_error());
    if (s.entry_open) return base::fail("Zip entry is still open");
    // The header stores the name's length in 16 bits.
    if (name.size() > kMax16) return base::fail("Zip entry name is too long: " + std::to_string(name.size()) + " bytes");
    // `offset` is read before the header is emitted, so it is the position of this entry's header.
    s.entry = CentralRecord{std::string(name), modified ? dos_time_of(*modified) : DosTime{}, 0, 0, 0, s.offset};
    // One deflate stream serves all entries. The reset also throws away what an abandoned entry
    // left inside it.
    if (deflateReset(&s.zs) != Z_OK) return base::fail("Failed to compress zip entry: cannot reset deflate");

    // Sizes and CRC are unknown yet: zero here, the data descriptor carries them.
    std::vector<std::uint8_t> h;
    h.reserve(30 + name.size());
    put32(h, kLocalHeaderSignature);
    put16(h, kVersionDefault);
    put16(h, kFlags);
    put16(h, kMethodDeflate);
    put16(h, s.entry.modified.time);
    put16(h, s.entry.modified.date);
    put32(h, 0);  // crc
    put32(h, 0);  // compressed size
    put32(h, 0);  // uncompressed size
    put16(h, static_cast<std::uint16_t>(name.size()));
    put16(h, 0);  // extra length
    put_bytes(h, name);
    if (auto st = s.emit(h); !st) return st;
    // Set only once the header is accepted, so after a failed start_entry there is no entry to
    // abandon.
    s.entry_open = true;
    return {};
}

// May be called any number of times for one entry; an empty span changes nothing. CRC and size are
// counted before compression, so after a failure they may be ahead of the output and the entry
// should be abandoned, not finished.
base::Status ZipWriter::write(std::span<const std::byte> data) {
    auto& s = *state_;
    if (!s.entry_open) return base::fail("No zip entry is open");
    // zlib counts in 32-bit units; feed large spans in slices.
    constexpr std::size_t kSlice = 1u << 30;
    while (!data.empty()) {
        const std::size_t n = std::min(data.size(), kSlice);
        auto* bytes = reinterpret_cast<const Bytef*>(data.data());
        s.entry.crc = static_cast<std::uint32_t>(crc32(s.entry.crc, bytes, static_cast<uInt>(n)));
        s.entry.uncompressed += n;
        // zlib declares next_in without const by default, but deflate only reads from it.
        s.zs.next_in = const_cast<Bytef*>(bytes);
        s.zs.avail_in = static_cast<uInt>(n);
        // pump succeeds here only when the whole slice is consumed, so `data` can move on by `n`
        // and zlib keeps no pointer into it that is still needed.
        if (auto st = s.pump(Z_NO_FLUSH); !st) return st;
        data = data.subspan(n);
    }
    return {};
}

base::Status ZipWriter::finish_entry() {
    auto& s = *state_;
    if (!s.entry_open) return base::fail("No zip entry is open");
    s.zs.next_in = nullptr;
    s.zs.avail_in = 0;
    // Needed for empty entries too: without any input, deflate still writes a two-byte stream.
    if (auto st = s.pump(Z_FINISH); !st) return st;

    // Either size being large switches both to 8 bytes. The header's offset plays no part, as the
    // descriptor does not hold it.
    const bool zip64 = needs_zip64(s.entry.compressed) || needs_zip64(s.entry.uncompressed);
    std::vector<std::uint8_t> d;
    put32(d, kDataDescriptorSignature);
    put32(d, s.entry.crc);
    if (zip64) {
        put64(d, s.entry.compressed);
        put64(d, s.entry.uncompressed);
    } else {
        put32(d, static_cast<std::uint32_t>(s.entry.compressed));
        put32(d, static_cast<std::uint32_t>(s.entry.uncompressed));
    }
    if (auto st = s.emit(d); !st) return st;
    // Recorded only after the descriptor is accepted, so the central directory names no entry that
    // was left incomplete.
    s.records.push_back(std::move(s.entry));
    s.entry = {};
    s.entry_open = false;
    return {};
}

// The bytes already emitted stay in the file and in `offset`; the entry just gets no record, so
// readers that go by the central directory pass over them. The next entry starts after them.
// Calling it with no entry open does no harm.
void ZipWriter::abandon_entry() {
    auto& s = *state_;
    s.entry = {};
    s.entry_open = false;
}

base::Status ZipWriter::finish() {
    auto& s = *state_;
    if (s.finished) return base::fail("Zip archive has been finished already");
    if (s.broken) return base::fail(State::broken_error());
    if (s.entry_open) return base::fail("Zip entry is still open");
    // Set before the first directory byte goes out, so a finish that fails halfway cannot be
    // repeated and add a second directory.
    s.finished = true;

    const std::uint64_t cd_offset = s.offset;
    bool any_zip64 = false;
    for (const auto& r : s.records) {
        const bool big_usize = needs_zip64(r.uncompressed);
        const bool big_csize = needs_zip64(r.compressed);
        const bool big_offset = needs_zip64(r.header_offset);
        const bool zip64 = big_usize || big_csize || big_offset;
        any_zip64 = any_zip64 || zip64;

        // The ZIP64 extra holds only the values whose classic field says so, in this order.
        std::vector<std::uint8_t> extra;
        // For an entry of 4 GiB and 1 MiB that compresses to a few MB near the start of the file,
        // `body` is one 8-byte value and `extra` is 12 bytes; with all three values large it is
        // 28.
        if (zip64) {
            std::vector<std::uint8_t> body;
            if (big_usize) put64(body, r.uncompressed);
            if (big_csize) put64(body, r.compressed);
            if (big_offset) put64(body, r.header_offset);
            put16(extra, kZip64ExtraId);
            put16(extra, static_cast<std::uint16_t>(body.size()));
            extra.insert(extra.end(), body.begin(), body.end());
        }
        const std::uint16_t version = zip64 ? kVersionZip64 : kVersionDefault;

        std::vector<std::uint8_t> h;
        h.reserve(46 + r.name.size() + extra.size());
        put32(h, kCentralHeaderSignature);
        put16(h, kVersionZip64);  // made by: 4.5, MS-DOS attributes (none set)
        put16(h, version);        // needed to extract
        put16(h, kFlags);
        put16(h, kMethodDeflate);
        put16(h, r.modified.time);
        put16(h, r.modified.date);
        put32(h, r.crc);
        put32(h, field32(r.compressed));
        put32(h, field32(r.uncompressed));
        put16(h, static_cast<std::uint16_t>(r.name.size()));
        put16(h, static_cast<std::uint16_t>(extra.size()));
        put16(h, 0);  // comment length
        put16(h, 0);  // disk number start
        put16(h, 0);  // internal attributes
        put32(h, 0);  // external attributes
        put32(h, field32(r.header_offset));
        put_bytes(h, r.name);
        h.insert(h.end(), extra.begin(), extra.end());
        if (auto st = s.emit(h); !st) return st;
    }
    const std::uint64_t cd_size = s.offset - cd_offset;
    const std::uint64_t count = s.records.size();

    // 65535 entries already need the ZIP64 end record, because that count is the marker in the
    // 16-bit field.
    const bool zip64_end = any_zip64 || count >= kMax16 || needs_zip64(cd_offset) || needs_zip64(cd_size);
    if (zip64_end) {
        // Taken before the emit, so the locator below points at the start of this record.
        const std::uint64_t end64_offset = s.offset;
        std::vector<std::uint8_t> e;
        put32(e, kZip64EndSignature);
        // Two 2-byte, two 4-byte and four 8-byte fields follow: 4 + 8 + 32.
        put64(e, 44);  // size of the rest of this record
        put16(e, kVersionZip64);
        put16(e, kVersionZip64);
        put32(e, 0);  // this disk
        put32(e, 0);  // disk of the central directory
        put64(e, count);
        put64(e, count);
        put64(e, cd_size);
        put64(e, cd_offset);
        put32(e, kZip64LocatorSignature);
        put32(e, 0);  // disk of the ZIP64 end record
        put64(e, end64_offset);
        put32(e, 1);  // total disks
        if (auto st = s.emit(e); !st) return st;
    }
    std::vector<std::uint8_t> e;
    const auto count16 = static_cast<std::uint16_t>(count >= kMax16 ? kMax16 : count);
    put32(e, kEndSignature);
    put16(e, 0);  // this disk
    put16(e, 0);  // disk of the central directory
    put16(e, count16);
    put16(e, count16);
    put32(e, field32(cd_size));
    put32(e, field32(cd_offset));
    put16(e, 0);  // comment length
    if (auto st = s.emit(e); !st) return st;
    // Whatever stayed below the buffer's threshold reaches the file only here; for a small archive
    // that is all of it.
    if (auto st = s.flush(); !st) return st;

    // Cleared before the close, so the destructor does not close the number again when it may
    // belong to another file.
    const int fd = std::exchange(s.fd, -1);
    // Some file systems report a lost write only at close. EINTR counts as done: Linux has
    // released the descriptor by then, so a retry could hit someone else's.
    if (::close(fd) != 0 && errno != EINTR) return base::fail(base::last_os_error());
    return {};
}

}  // namespace quenda::async_archive
