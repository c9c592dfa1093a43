// gbkToUtf8Copy against the bare iconv sequence (open, convert, close) on the same short text:
// instrument names and messages are short, so opening the converter dominates.
#include <benchmark/benchmark.h>
#include <iconv.h>

#include <cstddef>
#include <string>

#include "utils/text_codec.h"

namespace {

const std::string kGbkName = "\xC6\xBD\xB0\xB2\xD2\xF8\xD0\xD0 PAB";  // 平安银行 PAB

void BM_GbkToUtf8Copy(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(utils::gbkToUtf8Copy(kGbkName));
}

void BM_IconvOpenConvertCloseBaseline(benchmark::State& state) {
  for (auto _ : state) {
    iconv_t cd = iconv_open("UTF-8", "GBK");
    std::string out(kGbkName.size() * 3, '\0');
    char* in = const_cast<char*>(kGbkName.data());
    char* outPtr = out.data();
    std::size_t inLeft = kGbkName.size(), outLeft = out.size();
    iconv(cd, &in, &inLeft, &outPtr, &outLeft);
    iconv_close(cd);
    out.resize(out.size() - outLeft);
    benchmark::DoNotOptimize(out);
  }
}

BENCHMARK(BM_GbkToUtf8Copy);
BENCHMARK(BM_IconvOpenConvertCloseBaseline);

}  // namespace

BENCHMARK_MAIN();
