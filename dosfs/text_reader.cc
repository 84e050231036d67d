// SPDX-License-Identifier: BSD-2-Clause
#include "text_reader.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unistd.h>

// DOSFS_PORTABLE_SCAN keeps to the plain loop and DOSFS_SSE2_SCAN to SSE2 even where the
// processor has AVX2, so that the tests can run each scan on any x86-64 machine.
#if defined(__SSE2__) && !defined(DOSFS_PORTABLE_SCAN)
#define DOSFS_HAVE_SSE2 1
#include <emmintrin.h>
#if !defined(DOSFS_SSE2_SCAN) && (defined(__GNUC__) || defined(__clang__))
#define DOSFS_HAVE_AVX2 1
#include <immintrin.h>
#endif
#endif

namespace dosfs {
namespace {

constexpr char ctrl_z = 0x1a;
constexpr std::size_t word_bytes = 64;
// The kernel copies from its page cache fastest into an address at the same place in its
// page as the file offset.
constexpr std::size_t page_bytes = 4096;

#if DOSFS_HAVE_SSE2

// Bit k set where byte k of the 64 equals c.
std::uint64_t bytes_equal(const __m128i (&v)[4], char c) {
    const __m128i cc = _mm_set1_epi8(c);
    std::uint64_t bits = 0;
    for (int i = 0; i < 4; ++i)
        bits |= std::uint64_t(unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v[i], cc)))) << (16 * i);
    return bits;
}

// The line feeds of 64 bytes as bits, and their Ctrl-Z characters in ctrl_zs.
std::uint64_t scan_word(const char* p, std::uint64_t& ctrl_zs) {
    __m128i v[4];
    for (int i = 0; i < 4; ++i)
        v[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p) + i);
    // Ctrl-Z is rare: one test of all 64 bytes, and its exact places only when present.
    const __m128i cz = _mm_set1_epi8(ctrl_z);
    __m128i any = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v[0], cz), _mm_cmpeq_epi8(v[1], cz)),
                               _mm_or_si128(_mm_cmpeq_epi8(v[2], cz), _mm_cmpeq_epi8(v[3], cz)));
    ctrl_zs = _mm_movemask_epi8(any) ? bytes_equal(v, ctrl_z) : 0;
    return bytes_equal(v, '\n');
}

#else

// The same one byte at a time, where SSE2 is not to be had.
std::uint64_t scan_word(const char* p, std::uint64_t& ctrl_zs) {
    std::uint64_t lf = 0;
    ctrl_zs = 0;
    for (std::size_t k = 0; k < word_bytes; ++k) {
        lf |= std::uint64_t(p[k] == '\n') << k;
        ctrl_zs |= std::uint64_t(p[k] == ctrl_z) << k;
    }
    return lf;
}

#endif

// The Ctrl-Z characters of word w that lie in buf[from, to): the rest of the word may be
// left from an earlier text.
std::uint64_t new_bytes_only(std::uint64_t bits, std::size_t w, std::size_t from, std::size_t to) {
    const std::size_t lo = w * word_bytes < from ? from - w * word_bytes : 0;
    const std::size_t hi = to - w * word_bytes < word_bytes ? to - w * word_bytes : word_bytes;
    bits &= ~std::uint64_t(0) << lo;
    if (hi < word_bytes)
        bits &= (std::uint64_t(1) << hi) - 1;
    return bits;
}

// Marks the line feeds of buf[from, to) in line_ends, whole words at a time, and returns
// the offset of the first Ctrl-Z among them, or `to` when there is none. The bytes of the
// last word past `to` are read too: they must lie within the buffer and hold no byte that
// was never written (their marks mean nothing).
std::size_t mark_words(const char* buf, std::uint64_t* line_ends, std::size_t from,
                       std::size_t to) {
    for (std::size_t w = from / word_bytes; w * word_bytes < to; ++w) {
        std::uint64_t ctrl_zs = 0;
        line_ends[w] = scan_word(buf + w * word_bytes, ctrl_zs);
        if (ctrl_zs && (ctrl_zs = new_bytes_only(ctrl_zs, w, from, to)))
            return w * word_bytes + std::size_t(std::countr_zero(ctrl_zs));
    }
    return to;
}

#if DOSFS_HAVE_AVX2

// mark_words with 32 bytes to a compare, for the processors that have it: half the
// instructions of the SSE2 scan, which matters at a gigabyte.
[[gnu::target("avx2")]] std::size_t mark_words_avx2(const char* buf, std::uint64_t* line_ends,
                                                    std::size_t from, std::size_t to) {
    const __m256i lf = _mm256_set1_epi8('\n');
    const __m256i cz = _mm256_set1_epi8(ctrl_z);
    for (std::size_t w = from / word_bytes; w * word_bytes < to; ++w) {
        const __m256i* p = reinterpret_cast<const __m256i*>(buf + w * word_bytes);
        const __m256i lo = _mm256_loadu_si256(p), hi = _mm256_loadu_si256(p + 1);
        line_ends[w] = std::uint64_t(unsigned(_mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, lf)))) |
                       std::uint64_t(unsigned(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, lf))))
                           << 32;
        const __m256i zlo = _mm256_cmpeq_epi8(lo, cz), zhi = _mm256_cmpeq_epi8(hi, cz);
        if (_mm256_testz_si256(_mm256_or_si256(zlo, zhi), _mm256_or_si256(zlo, zhi)))
            continue;
        std::uint64_t ctrl_zs = std::uint64_t(unsigned(_mm256_movemask_epi8(zlo))) |
                                std::uint64_t(unsigned(_mm256_movemask_epi8(zhi))) << 32;
        if ((ctrl_zs = new_bytes_only(ctrl_zs, w, from, to)))
            return w * word_bytes + std::size_t(std::countr_zero(ctrl_zs));
    }
    return to;
}

bool have_avx2() {
    static const bool yes = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
    return yes;
}

#endif

// The line feeds of buf[from, to) into the bitmap, with the widest scan the processor
// has; the offset of the first Ctrl-Z among them, or to.
std::size_t mark_line_ends(const char* buf, std::uint64_t* line_ends, std::size_t from,
                           std::size_t to) {
#if DOSFS_HAVE_AVX2
    if (have_avx2())
        return mark_words_avx2(buf, line_ends, from, to);
#endif
    return mark_words(buf, line_ends, from, to);
}

// Page-aligned, in whole pages. Not zeroed: a reader per file would clear a quarter
// megabyte each time. Memory that cannot be had is std::bad_alloc, as for operator new,
// for the program to report.
void* allocate(std::size_t bytes) {
    void* p = std::aligned_alloc(page_bytes, (bytes + page_bytes - 1) / page_bytes * page_bytes);
    if (!p)
        throw std::bad_alloc();
    return p;
}

// True when the line at p might begin with one of prefixes, or when too few bytes are
// read to tell. The raw bytes stand for the line's characters: a prefix holds no CR or
// LF, so a comparison that reaches the line end fails there, folded or not. Out of line:
// it is rare, and the skip loop keeps its registers without it.
[[gnu::noinline]] bool may_begin_with(const char* p, std::size_t avail,
                                      std::span<const std::string_view> prefixes) {
    for (std::string_view pre : prefixes)
        if (p[0] == pre[0] && (avail < pre.size() || std::memcmp(p, pre.data(), pre.size()) == 0))
            return true;
    return false;
}

// One read of up to room bytes into `into`, at file offset `at` when positional, else
// where the fd's offset stands. Retried when a signal cut it short before it read anything.
ssize_t read_some(int fd, bool positional, char* into, std::size_t room, std::uint64_t at) {
    for (;;) {
        ssize_t n = positional ? ::pread(fd, into, room, off_t(at)) : ::read(fd, into, room);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

} // namespace

// The tail keeps buffer and file congruent; its line-end words move with it, whole, as the
// move is a multiple of a word.
void reader_internals::move_down(text_reader& r, std::size_t to) {
    assert(to == r.begin % r.align);
    const std::size_t left = r.end - r.begin;
    const std::size_t shift = r.begin - to;
    std::memmove(r.buf + to, r.buf + r.begin, left);
    if (left) {
        const std::size_t first = r.begin / word_bytes, last = (r.end - 1) / word_bytes;
        std::memmove(r.line_ends + first - shift / word_bytes, r.line_ends + first,
                     (last - first + 1) * sizeof *r.line_ends);
    }
    // The word that begins below `to` is scanned again with the next read: let the bytes
    // before `to` hold something written.
    std::memset(r.buf + to / word_bytes * word_bytes, 0, to % word_bytes);
    r.base += shift;
    r.begin = to;
    r.end = to + left;
}

bool reader_internals::consistent(const text_reader& r) {
    return r.begin <= r.end && r.end <= r.cap && r.cap % word_bytes == 0 &&
           reinterpret_cast<std::uintptr_t>(r.buf) % page_bytes == 0 && r.align % word_bytes == 0 &&
           r.base % r.align == 0 && r.cap >= r.align + 2 * (r.max_piece + 2) &&
           r.base + r.end <= r.stop && ((!r.error && !r.ctrl_z) || r.at_eof);
}

void reader_internals::start(text_reader& r, int fd, bool owns_fd, std::size_t max_piece,
                             std::size_t block_size) {
    close_text(r);
    r.fd = fd;
    r.owns_fd = owns_fd;
    r.max_piece = max_piece;
    // A piece never needs more than max_piece + 1 bytes of the file, plus one to look
    // past a closing CR.
    std::size_t block = 2 * (max_piece + 2);
    if (block < block_size)
        block = block_size;
    block = (block + word_bytes - 1) / word_bytes * word_bytes;
    // Small blocks, for the tests, keep to words: a page in front would dwarf them.
    r.align = block >= page_bytes ? page_bytes : word_bytes;
    const std::size_t need = r.align + block;
    if (r.cap != need) {
        // Nothing freed is left behind for the destructor when an allocation fails.
        std::free(r.buf);
        std::free(r.line_ends);
        r.buf = nullptr;
        r.line_ends = nullptr;
        r.cap = 0;
        r.buf = static_cast<char*>(allocate(need));
        r.line_ends = static_cast<std::uint64_t*>(allocate(need / word_bytes * 8));
        r.cap = need;
    }
    r.begin = r.end = 0;
    r.base = 0;
    r.stop = to_end_of_file;
    r.positional = false;
    r.at_eof = r.ctrl_z = false;
    r.error = 0;
}

void reader_internals::fill(text_reader& r, std::size_t want) {
    assert(r.end - r.begin < want && want <= r.cap - r.align + 1);
    const std::size_t to = r.begin % r.align;
    if (r.begin > to)
        move_down(r, to);
    assert(r.begin + want <= r.cap);
    while (!r.at_eof && r.end - r.begin < want) {
        const std::uint64_t at = r.base + r.end; // file offset of the next byte
        std::size_t room = r.cap - r.end;
        if (r.stop - at < room)
            room = std::size_t(r.stop - at);
        const ssize_t n = room ? read_some(r.fd, r.positional, r.buf + r.end, room, at) : 0;
        if (n <= 0) {
            r.error = n < 0 ? errno : 0;
            r.at_eof = true;
            break;
        }
        const std::size_t got = r.end + std::size_t(n);
        // The rest of the last word is scanned with it: let it hold nothing that was
        // never written.
        const std::size_t word_end = (got + word_bytes - 1) / word_bytes * word_bytes;
        std::memset(r.buf + got, 0, word_end - got);
        r.end = mark_line_ends(r.buf, r.line_ends, r.end, got);
        if (r.end < got) {
            r.at_eof = r.ctrl_z = true;
            break;
        }
    }
    assert(consistent(r));
}

text_reader::~text_reader() {
    close_text(*this);
    std::free(buf);
    std::free(line_ends);
}

void open_text(text_reader& r, int fd, std::size_t max_piece, std::size_t block_size) {
    reader_internals::start(r, fd, true, max_piece, block_size);
}

void open_text_sized(text_reader& r, int fd, std::size_t max_piece, std::uint64_t size,
                     std::size_t block_size) {
    reader_internals::start(r, fd, true, max_piece, block_size);
    r.stop = size;
}

void open_text_range(text_reader& r, int fd, std::size_t max_piece, std::uint64_t begin,
                     std::uint64_t end, std::size_t block_size) {
    reader_internals::start(r, fd, false, max_piece, block_size);
    r.positional = true;
    // The first read lands where it keeps the buffer and the file congruent.
    const std::size_t head = std::size_t(begin % r.align);
    r.base = begin - head;
    r.begin = r.end = head;
    std::memset(r.buf + head / word_bytes * word_bytes, 0, head % word_bytes);
    r.stop = end < begin ? begin : end;
}

void close_text(text_reader& r) {
    if (r.fd >= 0 && r.owns_fd)
        ::close(r.fd);
    r.fd = -1;
    r.owns_fd = false;
}

line_prefixes::line_prefixes(std::span<const std::string_view> prefixes) : list(prefixes) {
    for (std::string_view pre : prefixes) {
        assert(!pre.empty() && pre.find_first_of("\r\n") == std::string_view::npos);
        first[static_cast<unsigned char>(pre[0])] = true;
    }
}

std::size_t skip_plain_lines(text_reader& r, const line_prefixes& prefixes, std::size_t limit) {
    const bool* const firsts = prefixes.first;
    // Locals, so that the loop keeps them in registers.
    const char* const buf = r.buf;
    const std::uint64_t* const line_ends = r.line_ends;
    const std::size_t end = limit < r.end - r.begin ? r.begin + limit : r.end, n = r.max_piece;
    std::size_t at = r.begin, count = 0;
    // With nothing unread, begin may be cap itself, and its word lies past the bitmap.
    if (at >= end)
        return 0;
    std::size_t word = at / word_bytes;
    std::uint64_t bits = line_ends[word] & (~std::uint64_t(0) << (at % word_bytes));
    // Each round: at < end is a line start, word is the word of at or of a later byte
    // before the next line feed, and bits holds the marks of that word from at on.
    while (at < end) {
        if (firsts[static_cast<unsigned char>(buf[at])] &&
            may_begin_with(buf + at, end - at, prefixes.list))
            break;
        // The line's end must come within n bytes: a line of n characters or more is
        // left to next_piece, which knows how it splits. No word at or past end is read.
        while (!bits) {
            if (++word * word_bytes >= end || word * word_bytes - at >= n)
                break;
            bits = line_ends[word];
        }
        const std::size_t lf = word * word_bytes + std::size_t(std::countr_zero(bits));
        // Marks past end are stale: a line feed there is no line end.
        if (!bits || lf >= end || lf - at >= n)
            break;
        bits &= bits - 1;
        at = lf + 1;
        ++count;
    }
    assert(at <= end);
    r.begin = at;
    return count;
}

void skip_lines_to(text_reader& r, std::size_t limit) {
    const std::size_t avail = r.end - r.begin;
    if (limit > avail)
        limit = avail;
    // Nothing to look at; begin may be cap, whose word does not exist.
    if (limit == 0)
        return;
    const std::size_t last = r.begin + limit - 1;
    // Backwards through the bitmap from the last byte that counts, down to begin.
    std::size_t word = last / word_bytes;
    std::uint64_t bits =
        r.line_ends[word] & (~std::uint64_t(0) >> (word_bytes - 1 - last % word_bytes));
    while (!bits && word > r.begin / word_bytes)
        bits = r.line_ends[--word];
    if (!bits)
        return;
    const std::size_t lf = word * word_bytes + word_bytes - 1 - std::size_t(std::countl_zero(bits));
    // A line feed before begin was consumed already.
    if (lf >= r.begin)
        r.begin = lf + 1;
}

read_result next_piece(text_reader& r, std::string_view& piece) {
    if (next_piece_ready(r, piece))
        return read_result::piece;
    if (!r.at_eof)
        reader_internals::fill(r, r.max_piece + 1);
    // After a failed read nothing more is trusted: the caller abandons the file.
    if (r.error)
        return read_result::error;
    if (next_piece_ready(r, piece))
        return read_result::piece;
    // Fewer than max_piece + 1 bytes are left, and no more will come: the last pieces of
    // the text.
    const std::size_t avail = r.end - r.begin;
    if (avail == 0)
        return read_result::end;
    reader_internals::take_piece(r, avail, piece);
    return read_result::piece;
}

} // namespace dosfs
