// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// Throughput of the text converters against glibc iconv in the same run, on
// about 4 KiB of mixed ASCII and Chinese text of the kind the device shows
// and stores (OSD captions, settings). MB/s are counted in input bytes; the
// summary prints the ratio sysutil / iconv per direction.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iconv.h>
#include <map>
#include <string>
#include <vector>

#include "charset.h"

namespace {

// Every character here must exist in GB2312 as well as in Unicode, because inputs() converts the
// text to EUC-CN and ends the program if iconv rejects anything.
const char paragraph[] =
    "设备名称: IPC-Camera 通道1 前门\n"
    "录像计划: 周一至周五 08:00-18:00 (motion detection enabled)\n"
    "网络设置: DHCP 已启用, DNS 服务器 192.168.1.1, gateway 192.168.1.254\n"
    "报警输入 1: 常开, 联动录像与抓图; alarm output relay 2 off\n"
    "字幕叠加: 仓库东门 温度 23 度 湿度 45%, firmware v2.3.1 build 20261222\n";

// One text in three encodings. The terminators count in size() but not in the measured length, so
// users subtract 1 for utf8, 2 for ucs2 and nothing for gb.
struct Inputs {
    std::vector<uint8_t> utf8; // NUL-terminated; size() - 1 bytes of text
    std::vector<uint8_t> ucs2; // zero-terminated
    std::vector<uint8_t> gb;   // no terminator
};

// Converts a whole buffer in one call and returns exactly the bytes produced, with no terminator
// added. Any failure ends the process, since without inputs there is nothing to measure.
std::vector<uint8_t> iconv_all(const char *to, const char *from, const uint8_t *in, size_t len)
{
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        std::fprintf(stderr, "iconv_open(%s, %s) failed\n", to, from);
        std::exit(1);
    }
    std::vector<uint8_t> out(4 * len + 16);
    char *ip = reinterpret_cast<char *>(const_cast<uint8_t *>(in)), *op = reinterpret_cast<char *>(out.data());
    size_t il = len, ol = out.size();
    // iconv moves ip and op forward and lowers il and ol, so afterwards ol is the unused space in
    // out.
    if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1)) {
        std::perror("iconv");
        std::exit(1);
    }
    iconv_close(cd);
    // For example, 100 ASCII bytes to UCS-2LE: the buffer has 416 bytes, 200 are written, ol is
    // 216 and the result shrinks to 200.
    out.resize(out.size() - ol);
    return out;
}

// Built on the first call and shared by all benchmarks. main() calls it before running them, so
// neither the conversion nor the check falls into a timed loop.
const Inputs &inputs()
{
    static const Inputs in = [] {
        Inputs x;
        std::string text;
        for (int i = 0; i < 12; ++i)
            text += paragraph;
        x.utf8.assign(text.begin(), text.end());
        x.ucs2 = iconv_all("UCS-2LE", "UTF-8", x.utf8.data(), x.utf8.size());
        x.gb = iconv_all("EUC-CN", "UTF-8", x.utf8.data(), x.utf8.size());
        // Terminators are added only after both conversions, or iconv would have carried the zero
        // into ucs2 and gb as text.
        x.utf8.push_back(0);
        x.ucs2.push_back(0);
        x.ucs2.push_back(0);
        // The library must produce what iconv produces before speed counts.
        std::vector<uint8_t> check(x.ucs2.size() + 16);
        const int n = charsetGB2312ToUCS2String(check.data(), static_cast<int>(check.size()), x.gb.data(),
                                                static_cast<int>(x.gb.size()));
        // The converter's return value has to count the two zero bytes of the terminator, as
        // ucs2.size() does here. Comparing sizes first also keeps a negative or too large n away
        // from memcmp.
        if (n != static_cast<int>(x.ucs2.size()) || std::memcmp(check.data(), x.ucs2.data(), n) != 0) {
            std::fprintf(stderr, "GB2312 -> UCS-2 differs from iconv\n");
            std::exit(1);
        }
        return x;
    }();
    return in;
}

// glibc iconv over the whole input, once per iteration.
void run_iconv(benchmark::State &state, const char *to, const char *from, const uint8_t *in, size_t len)
{
    // The descriptor and the output buffer are set up outside the loop, so the timing covers
    // conversion only.
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        state.SkipWithError("iconv_open failed");
        return;
    }
    std::vector<uint8_t> out(4 * len + 16);
    for (auto _ : state) {
        // The pointers and counters must be set anew in each iteration, because the previous call
        // left them at the end of the buffers.
        char *ip = reinterpret_cast<char *>(const_cast<uint8_t *>(in)), *op = reinterpret_cast<char *>(out.data());
        size_t il = len, ol = out.size();
        // A call with null buffers puts the descriptor back into its initial state, so each
        // iteration starts alike.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1)) {
            state.SkipWithError("iconv failed");
            // SkipWithError does not leave the loop by itself; breaking out, not returning, still
            // reaches iconv_close.
            break;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    iconv_close(cd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(len));
}

// A template parameter lets each converter's own argument list be wrapped in a lambda without the
// cost of an indirect std::function call. len is used for the buffer size and the reported rate;
// the lambda supplies the input itself.
template <typename F>
void run_sysutil(benchmark::State &state, size_t len, F convert)
{
    std::vector<uint8_t> out(4 * len + 16);
    for (auto _ : state) {
        benchmark::DoNotOptimize(convert(out.data(), static_cast<int>(out.size())));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(len));
}

void utf8_to_ucs2_sysutil(benchmark::State &state)
{
    const Inputs &in = inputs();
    const int len = static_cast<int>(in.utf8.size() - 1);
    run_sysutil(state, len, [&](uint8_t *dst, int size) {
        return charsetUTF8ToUCS2String(dst, size, in.utf8.data(), len);
    });
}

void utf8_to_ucs2_iconv(benchmark::State &state)
{
    const Inputs &in = inputs();
    run_iconv(state, "UCS-2LE", "UTF-8", in.utf8.data(), in.utf8.size() - 1);
}

void ucs2_to_utf8_sysutil(benchmark::State &state)
{
    const Inputs &in = inputs();
    const int len = static_cast<int>(in.ucs2.size() - 2);
    run_sysutil(state, len, [&](uint8_t *dst, int size) {
        return charsetUCS2ToUTF8String(dst, size, in.ucs2.data(), len);
    });
}

void ucs2_to_utf8_iconv(benchmark::State &state)
{
    const Inputs &in = inputs();
    run_iconv(state, "UTF-8", "UCS-2LE", in.ucs2.data(), in.ucs2.size() - 2);
}

void gb2312_to_ucs2_sysutil(benchmark::State &state)
{
    const Inputs &in = inputs();
    const int len = static_cast<int>(in.gb.size());
    run_sysutil(state, len, [&](uint8_t *dst, int size) {
        return charsetGB2312ToUCS2String(dst, size, in.gb.data(), len);
    });
}

void gb2312_to_ucs2_iconv(benchmark::State &state)
{
    const Inputs &in = inputs();
    run_iconv(state, "UCS-2LE", "EUC-CN", in.gb.data(), in.gb.size());
}

void ucs2_to_gb2312_sysutil(benchmark::State &state)
{
    const Inputs &in = inputs();
    // This converter takes no input length, so it relies on the zero unit at the end of ucs2; the
    // length given here serves only the buffer size and the rate.
    run_sysutil(state, in.ucs2.size() - 2, [&](uint8_t *dst, int size) {
        return charsetUCS2ToGB2312String(dst, size, in.ucs2.data());
    });
}

void ucs2_to_gb2312_iconv(benchmark::State &state)
{
    const Inputs &in = inputs();
    run_iconv(state, "EUC-CN", "UCS-2LE", in.ucs2.data(), in.ucs2.size() - 2);
}

// Prints the usual table, then sysutil's speed over iconv's per direction.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            // Takes single runs and, with repetitions, the median; mean, stddev and the like are
            // dropped. A later store overwrites an earlier one, so a median reported after its
            // repetitions replaces them.
            if (r.run_type != Run::RT_Iteration && r.aggregate_name != "median")
                continue;
            auto it = r.counters.find("bytes_per_second");
            if (it == r.counters.end())
                continue;
            std::string name = r.run_name.function_name;
            // "utf8_to_ucs2_sysutil" is cut at index 12 into direction "utf8_to_ucs2" and
            // converter "sysutil".
            const size_t cut = name.rfind('_');
            rates_[name.substr(0, cut)][name.substr(cut + 1)] = it->second.value;
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\n%-16s %12s %12s %8s\n", "direction", "sysutil MB/s", "iconv MB/s", "ratio");
        for (const auto &[dir, by] : rates_) {
            auto s = by.find("sysutil"), i = by.find("iconv");
            // A direction with only one side measured, as after a benchmark filter, has no ratio
            // and gets no row.
            if (s == by.end() || i == by.end())
                continue;
            // Rates of 500e6 and 250e6 bytes per second print as 500.0, 250.0 and 2.00; above 1
            // means sysutil is faster.
            std::printf("%-16s %12.1f %12.1f %8.2f\n", dir.c_str(), s->second / 1e6, i->second / 1e6,
                        s->second / i->second);
        }
    }

private:
    // Direction, then converter name, to bytes per second.
    std::map<std::string, std::map<std::string, double>> rates_;
};

} // namespace

// The function names are data for RatioReporter: both of a pair need the same prefix and must end
// in _sysutil or _iconv, or the pair is missing from the summary.
BENCHMARK(utf8_to_ucs2_sysutil);
BENCHMARK(utf8_to_ucs2_iconv);
BENCHMARK(ucs2_to_utf8_sysutil);
BENCHMARK(ucs2_to_utf8_iconv);
BENCHMARK(gb2312_to_ucs2_sysutil);
BENCHMARK(gb2312_to_ucs2_iconv);
BENCHMARK(ucs2_to_gb2312_sysutil);
BENCHMARK(ucs2_to_gb2312_iconv);

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    // Initialize has already removed the flags it knows from argv, so whatever remains is an
    // error.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    const Inputs &in = inputs();
    std::printf("input: %zu bytes UTF-8, %zu bytes UCS-2, %zu bytes GB2312\n", in.utf8.size() - 1,
                in.ucs2.size() - 2, in.gb.size());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
