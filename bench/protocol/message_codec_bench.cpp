#include <benchmark/benchmark.h>

#include "platform/ipc/message_codec.hpp"

namespace tonewhirl {
namespace {

SoundHostRequest midiRequest(std::int64_t events) {
  std::vector<SoundHostEvent> list;
  for (std::int64_t i = 0; i < events; ++i) {
    list.push_back(
        {5000000u + static_cast<std::uint64_t>(i) * 1000u, {0x90, static_cast<std::uint8_t>(i & 0x7f), 0x64}});
  }
  return SoundHostRequest::midi(std::move(list));
}

void encodeMidi(benchmark::State& state) {
  const SoundHostRequest request = midiRequest(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(encodeRequestMessage(request));
}
BENCHMARK(encodeMidi)->Arg(1)->Arg(64);

void decodeMidi(benchmark::State& state) {
  const std::vector<std::uint8_t> payload = encodeRequestMessage(midiRequest(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(decodeRequestMessage(payload));
}
BENCHMARK(decodeMidi)->Arg(1)->Arg(64);

}  // namespace
}  // namespace tonewhirl
