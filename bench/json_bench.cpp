/*
 * Times the JSON decoders of configurations and single peers on documents held in memory. Each
 * benchmark builds its input once, before the timed loop, so only decoding is measured. The two
 * large ones also report throughput, computed from the document's real size.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "common/json_reader.hpp"
#include "config/config.hpp"

namespace {

// A configuration of about `bytes` bytes: many peers, each with a few networks.
std::string bigConfig(std::size_t bytes) {
  std::string doc =
      "{\"privateKey\":\"yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=\",\"listenPort\":51820,"
      "\"ipAddress\":\"10.0.0.1/16\",\"peers\":[";
  // The size is checked before each peer, so the document ends up past `bytes` by at most one peer
  // and the closing brackets.
  for (std::size_t i = 0; doc.size() < bytes; ++i) {
    if (i > 0) doc += ',';
    doc +=
        "{\"publicKey\":\"xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\",\"allowedIps\":[\"10.0.";
    doc += std::to_string(i % 256) + "." + std::to_string(i / 256 % 256) + "/32\",\"fd00::";
    doc += std::to_string(i) + "/128\"]}";
  }
  doc += "]}";
  return doc;
}

void BM_DecodeWgConfig10MB(benchmark::State& state) {
  const std::string doc = bigConfig(10 << 20);
  for (auto _ : state) {
    auto config = wgk::decodeWgConfig(doc);
    // A rejected document marks the run as failed, so the time of an early exit is not reported as
    // a decode.
    if (!config) state.SkipWithError(config.error().text.c_str());
    benchmark::DoNotOptimize(config);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_DecodeWgConfig10MB)->Unit(benchmark::kMillisecond);

// Ignored keys: one 10 MB string and 10 MB of shallow nesting are only checked and skipped.
void BM_SkipUnknown10MB(benchmark::State& state) {
  std::string doc = "{\"note\":\"" + std::string(5 << 20, 'a') + "\",\"nested\":[";
  // 5 << 18 is 1,310,720 copies of five bytes, 6.25 MiB beside the 5 MiB string.
  for (int i = 0; i < 5 << 18; ++i) doc += "[[]],";
  // The 0 follows the last copy's comma, which JSON does not allow before a closing bracket.
  doc += "0],\"listenPort\":1}";
  for (auto _ : state) {
    auto config = wgk::decodeWgConfig(doc);
    if (!config) state.SkipWithError(config.error().text.c_str());
    benchmark::DoNotOptimize(config);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_SkipUnknown10MB)->Unit(benchmark::kMillisecond);

void BM_DecodePeerStream(benchmark::State& state) {
  const std::string body =
      "{\"publicKey\":\"xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\","
      "\"allowedIps\":[\"10.0.0.2/32\",\"fd00::2/128\"]}";
  for (auto _ : state) {
    auto peer = wgk::decodePeerStream(body);
    benchmark::DoNotOptimize(peer);
  }
}
BENCHMARK(BM_DecodePeerStream);

}  // namespace
