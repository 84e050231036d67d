// SPDX-License-Identifier: BSD-2-Clause
// Micro-benchmarks of the hot loops: the piece reader alone (whole or in ranges), the
// record builder's scan (reader and judging of every piece), and objprune's search of one
// file. Each works on a generated file in the page cache, so the figures are the loops'
// own, not the disk's.
#include "build.h"
#include "objprune.h"
#include "spool_gen.h"
#include "text_reader.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct sample_file {
    std::string path;
    std::uint64_t size = 0;
    sample_file(const std::string& name, const std::string& bytes) {
        const char* tmp = std::getenv("TMPDIR");
        path = std::string(tmp && *tmp ? tmp : "/tmp") + "/qirn-micro-" +
               std::to_string(::getpid()) + "-" + name;
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f.write(bytes.data(), std::streamsize(bytes.size()));
        size = bytes.size();
    }
    ~sample_file() { ::unlink(path.c_str()); }
};

const sample_file& mailbox() {
    static sample_file f("mailbox.txt", spoolgen::make_mailbox(64u << 20, 64));
    return f;
}

const sample_file& source() {
    spoolgen::rng r{5};
    static sample_file f("source.c", spoolgen::make_source(r, 4u << 20, ""));
    return f;
}

void read_pieces(benchmark::State& state) {
    const sample_file& f = mailbox();
    dosfs::text_reader r;
    for (auto _ : state) {
        dosfs::open_text(r, ::open(f.path.c_str(), O_RDONLY), dosfs::mailbox_piece);
        std::string_view piece;
        std::uint64_t pieces = 0;
        while (dosfs::next_piece(r, piece) == dosfs::read_result::piece)
            ++pieces;
        benchmark::DoNotOptimize(pieces);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * f.size));
}
BENCHMARK(read_pieces)->Unit(benchmark::kMillisecond);

// The same text read as eight ranges of one fd, one after another, as the threads of a
// large build read it: pread at line starts instead of read.
void read_ranges(benchmark::State& state) {
    const sample_file& f = mailbox();
    int fd = ::open(f.path.c_str(), O_RDONLY);
    std::vector<std::uint64_t> cuts{0};
    {
        std::ifstream in(f.path, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (int k = 1; k < 8; ++k)
            cuts.push_back(bytes.find('\n', bytes.size() / 8 * std::size_t(k)) + 1);
    }
    cuts.push_back(dosfs::to_end_of_file);
    dosfs::text_reader r;
    for (auto _ : state) {
        std::uint64_t pieces = 0;
        for (std::size_t k = 0; k + 1 < cuts.size(); ++k) {
            dosfs::open_text_range(r, fd, dosfs::mailbox_piece, cuts[k], cuts[k + 1]);
            std::string_view piece;
            while (dosfs::next_piece(r, piece) == dosfs::read_result::piece)
                ++pieces;
        }
        benchmark::DoNotOptimize(pieces);
    }
    ::close(fd);
    state.SetBytesProcessed(std::int64_t(state.iterations() * f.size));
}
BENCHMARK(read_ranges)->Unit(benchmark::kMillisecond);

void scan_records(benchmark::State& state) {
    const sample_file& f = mailbox();
    dosfs::text_reader r;
    std::string records;
    for (auto _ : state) {
        dosfs::open_text(r, ::open(f.path.c_str(), O_RDONLY), dosfs::mailbox_piece);
        mailndx::scan_state s;
        while (mailndx::scan_some(r, s, records) == mailndx::scan_end::more)
            records.clear();
        mailndx::finish_scan(s, records);
        benchmark::DoNotOptimize(records.data());
        records.clear();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * f.size));
}
BENCHMARK(scan_records)->Unit(benchmark::kMillisecond);

void search_source(benchmark::State& state) {
    const sample_file& f = source();
    for (auto _ : state)
        benchmark::DoNotOptimize(objprune::search_file(f.path, "radio_cfg.h"));
    state.SetBytesProcessed(std::int64_t(state.iterations() * f.size));
}
BENCHMARK(search_source)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
