// Load speed of both HEX readers on a realistic 128 KiB image: 16-byte data records with an
// extended-address record per 64 KiB, about 360 KB of text.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>

#include "firmware/hex/firmlift_hex.h"
#include "firmware/hex/hex_loader.h"

namespace {

// The generator has a fixed seed, so every run parses the same text and results can be compared.
std::string MakeImageText() {
  std::mt19937 rng(1);
  std::string out;
  char buf[64];
  for (uint32_t a = 0; a < 0x20000; a += 16) {
    if ((a & 0xFFFF) == 0) {
      uint32_t upper = a >> 16;
      // The checksum is the two's complement of the record's byte sum: for the second 64 KiB, 2 +
      // 4 + 0 + 1 = 7 gives F9.
      std::snprintf(buf, sizeof(buf), ":02000004%04X%02X\r\n", upper,
                    unsigned((0x100 - ((2 + 4 + (upper >> 8) + (upper & 0xFF)) & 0xFF)) & 0xFF));
      out += buf;
    }
    // The sum starts with the length and both address bytes; the record type is 0 and adds
    // nothing.
    uint32_t sum = 16 + ((a >> 8) & 0xFF) + (a & 0xFF);
    std::snprintf(buf, sizeof(buf), ":10%04X00", a & 0xFFFF);
    out += buf;
    for (int i = 0; i < 16; ++i) {
      uint8_t b = uint8_t(rng());
      sum += b;
      std::snprintf(buf, sizeof(buf), "%02X", b);
      out += buf;
    }
    // The outer mask matters when the low byte of the sum is 0: 0x100 must be printed as 00.
    std::snprintf(buf, sizeof(buf), "%02X\r\n", unsigned((0x100 - (sum & 0xFF)) & 0xFF));
    out += buf;
  }
  return out + ":00000001FF\r\n";
}

// Built on the first call and then shared by both benchmarks.
const std::string& Text() {
  static const std::string text = MakeImageText();
  return text;
}

// Argument 0 parses in Check mode and 1 in Program mode, into one image that is reused by all
// iterations.
void TouchBenchReader(benchmark::State& state) {
  auto image = std::make_unique<tavrin::hex::FirmwareImage>();
  const auto mode = state.range(0) ? tavrin::hex::LoadMode::Program : tavrin::hex::LoadMode::Check;
  for (auto _ : state) {
    auto r = tavrin::hex::ParseHexText(Text(), mode, *image);
    if (!r.ok) state.SkipWithError(r.error.c_str());
    benchmark::DoNotOptimize(image->whole.sum);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Text().size()));
}
BENCHMARK(TouchBenchReader)->Arg(0)->Arg(1)->ArgName("program");

// Drops the reader's messages, so that no output is timed along with the parsing.
struct Quiet final : tavrin::hex::MessageSink {
  void Message(const std::string&) override {}
};

void FirmLiftReader(benchmark::State& state) {
  auto image = std::make_unique<tavrin::hex::FirmLiftImage>();
  Quiet quiet;
  for (auto _ : state) {
    if (!tavrin::hex::ParseFirmLiftHex(Text(), *image, quiet,
                                       tavrin::hex::MessageTarget::Console)) {
      state.SkipWithError("load failed");
    }
    // Using a result of the parse keeps the compiler from removing the work.
    benchmark::DoNotOptimize(image->sum);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Text().size()));
}
BENCHMARK(FirmLiftReader);

}  // namespace

BENCHMARK_MAIN();
