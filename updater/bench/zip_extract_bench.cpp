// Extraction speed of the package reader on a 64 MiB encrypted, deflated package.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/settings.h"
#include "platform/text.h"
#include "src/package/zip_reader.h"
#include "tests/support/zip_writer.h"

namespace {

namespace fs = std::filesystem;

// The same value is set on each encrypted member and, in main, put into the environment before any
// benchmark runs.
constexpr const char* kPassword = "5fd9524e2c4262caa012857f2e10d550";
constexpr size_t kMiB = 1024 * 1024;

// dir holds both the package and the extraction output. bytes counts only the four image payloads.
struct Package {
    fs::path dir;
    fs::path zip;
    size_t bytes = 0;
};

// Firmware-like content: runs of text, tables and noise, so that deflate has real work.
std::string Payload(size_t size, uint32_t seed) {
    // Every byte advances the seed with a multiply-add step modulo 2^32, whichever kind of block
    // it falls in.
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        seed = seed * 1664525u + 1013904223u;
        // The kind changes every 8192 bytes and repeats in threes. For example, i = 8192 falls in
        // case 1 and i = 16384 falls in the default case.
        switch ((i / 8192) % 3) {
            case 0:
                // seed >> 28 is 0..15, so this gives letters 'a' to 'p'.
                out[i] = static_cast<char>('a' + (seed >> 28));
                break;
            case 1:
                // This is a repeating pattern of values 0..63.
                out[i] = static_cast<char>((i * 31) & 0x3F);
                break;
            default:
                out[i] = static_cast<char>(seed >> 24);
                break;
        }
    }
    return out;
}

const Package& GetPackage() {
    // The package is built once, on the first call, and is then shared by every iteration and by
    // main's cleanup. A failure aborts because there is no state to report it through.
    static const Package package = [] {
        Package p;
        char tmpl[] = "/tmp/pondrel-bench-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) std::abort();
        p.dir = tmpl;
        p.zip = p.dir / "package.zip";
        testsupport::ZipWriter w;
        w.Add(testsupport::UnixDir("fs/")).Add(testsupport::UnixDir("fs/etc/"));
        testsupport::ZipMember release =
            testsupport::UnixFile("fs/etc/os-release", "NAME=mic\nVERSION=9.9\n");
        release.password = kPassword;
        w.Add(release);
        for (int i = 0; i < 4; ++i) {
            testsupport::ZipMember m =
                testsupport::UnixFile("vorn/mic_array/image" + std::to_string(i) + ".bin",
                                      Payload(16 * kMiB, static_cast<uint32_t>(i + 1)));
            m.password = kPassword;
            // The small os-release member is left out, so throughput is measured over 4 × 16 = 64
            // MiB.
            p.bytes += m.data.size();
            w.Add(std::move(m));
        }
        if (!w.WriteTo(p.zip.string())) std::abort();
        return p;
    }();
    return package;
}

void BM_ZipReaderExtract(benchmark::State& state) {
    const Package& p = GetPackage();
    const fs::path out = p.dir / "reader";
    for (auto _ : state) {
        // A fresh empty directory each iteration means extraction never meets files left from the
        // run before.
        fs::remove_all(out);
        fs::create_directory(out);
        ZipHandle* h = ZipReaderOpen(platform::NarrowToWide(p.zip.string()));
        if (h == nullptr) {
            state.SkipWithError("package does not open");
            return;
        }
        ZipReaderSetBaseDir(h, platform::NarrowToWide(out.string()));
        ZipItemInfo info;
        // Asked with index -1, the reader reports the item count in info.index, and the loop below
        // uses that count.
        ZipReaderGetItem(h, -1, &info);
        const int count = info.index;
        for (int i = 0; i < count; ++i) {
            ZipReaderGetItem(h, i, &info);
            // A failed item marks the run as an error, but the loop still goes on and the handle
            // is still closed.
            if (ZipReaderExtractItem(h, i, info.name) != kZipOk) state.SkipWithError("extraction failed");
        }
        ZipReaderClose(h);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.bytes));
    state.counters["MiB/s"] = benchmark::Counter(static_cast<double>(state.iterations() * p.bytes) / kMiB,
                                                 benchmark::Counter::kIsRate);
}
// Repeats until at least 2 s of wall time has passed.
BENCHMARK(BM_ZipReaderExtract)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    setenv(platform::kOtaPasswordVariable, kPassword, 1);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    // GetPackage builds the package if no benchmark ran, so cleanup always has a directory to
    // remove. The error_code form keeps a failure here from throwing.
    fs::remove_all(GetPackage().dir, ec);
    return 0;
}
