// SPDX-License-Identifier: ISC
// The wire codec beside GLib's own serialiser and normal-form reader doing
// the same work: decoding midi requests of 1 and 64 events (and so the cost
// of each further event), encoding a status reply and a one-event request.
// Wall and CPU time per operation. This machine is noisy, so each figure
// and its reference are timed in the same round, in alternating order, and
// the rounds repeated; min / median are printed, and the wall times as RATIO
// lines for the table of make bench.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "bench/ratio_line.hpp"
#include "platform/ipc/message_codec.hpp"

namespace tonewhirl {
namespace {

using bench::Spread;
using Bytes = std::vector<std::uint8_t>;

constexpr int kRounds = 41;
constexpr double kBatchNs = 5e6;  // each side's share of a round

struct Sample {
  double wallNs;
  double cpuNs;
};

double threadCpuNs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

double wallNs() {
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Keeps results alive so that the work is not optimised away.
std::size_t sink = 0;

// Per operation, over iterations runs of op.
Sample timed(const std::function<std::size_t()>& op, int iterations) {
  const double wall = wallNs();
  const double cpu = threadCpuNs();
  for (int i = 0; i < iterations; ++i) sink += op();
  return {(wallNs() - wall) / iterations, (threadCpuNs() - cpu) / iterations};
}

struct Contender {
  std::function<std::size_t()> op;
  int iterations = 1;
  std::vector<Sample> samples = {};
};

struct Figure {
  std::string name;
  std::string key;  // of its RATIO line
  Contender ours, glib;
};

// Enough iterations for a batch of about kBatchNs.
int calibrated(const std::function<std::size_t()>& op) {
  const Sample once = timed(op, 100);
  return std::max(100, static_cast<int>(kBatchNs / std::max(once.wallNs, 1.0)));
}

void run(std::vector<Figure>& figures) {
  for (Figure& figure : figures) {
    figure.ours.iterations = calibrated(figure.ours.op);
    figure.glib.iterations = calibrated(figure.glib.op);
  }
  for (int round = 0; round < kRounds; ++round) {
    for (Figure& figure : figures) {
      Contender* order[] = {&figure.ours, &figure.glib};
      if (round % 2 == 1) std::swap(order[0], order[1]);
      for (Contender* contender : order) contender->samples.push_back(timed(contender->op, contender->iterations));
    }
  }
}

std::vector<double> project(const std::vector<Sample>& samples, double Sample::*field) {
  std::vector<double> values;
  values.reserve(samples.size());
  for (const Sample& sample : samples) values.push_back(sample.*field);
  return values;
}

// Round by round, (many - one) / (events - 1): the cost of each further event.
std::vector<Sample> perFurtherEvent(const std::vector<Sample>& one, const std::vector<Sample>& many, int events) {
  std::vector<Sample> result;
  for (std::size_t i = 0; i < one.size(); ++i) {
    result.push_back({(many[i].wallNs - one[i].wallNs) / (events - 1), (many[i].cpuNs - one[i].cpuNs) / (events - 1)});
  }
  return result;
}

struct Row {
  std::string name;
  std::string key;
  std::vector<Sample> ours, glib;
};

void print(const Row& row) {
  const Spread oursWall = bench::spreadOf(project(row.ours, &Sample::wallNs));
  const Spread glibWall = bench::spreadOf(project(row.glib, &Sample::wallNs));
  const Spread oursCpu = bench::spreadOf(project(row.ours, &Sample::cpuNs));
  const Spread glibCpu = bench::spreadOf(project(row.glib, &Sample::cpuNs));
  std::printf("%-28s %9.1f %9.1f  %9.1f %9.1f  %6.3f   %9.1f %9.1f  %9.1f %9.1f  %6.3f\n", row.name.c_str(),
              oursWall.min, oursWall.median, glibWall.min, glibWall.median, oursWall.median / glibWall.median,
              oursCpu.min, oursCpu.median, glibCpu.min, glibCpu.median, oursCpu.median / glibCpu.median);
}

SoundHostRequest midiRequest(int events) {
  std::vector<SoundHostEvent> list;
  list.reserve(static_cast<std::size_t>(events));
  for (int i = 0; i < events; ++i) {
    list.push_back(
        {5000000u + static_cast<std::uint64_t>(i) * 1000u, {0x90, static_cast<std::uint8_t>(i & 0x7f), 0x64}});
  }
  return SoundHostRequest::midi(std::move(list));
}

SoundHostReply statusReply() {
  return SoundHostReply(SoundHostStatus{
      .instance = "4242.1700000000123",
      .loaded = true,
      .pluginName = "DISTRHO: Kars",
      .running = true,
      .deviceName = "system",
      .sampleRate = 48000,
      .latencyMilliseconds = 5.33,
      .bufferFrames = 256,
      .peakDecibels = -12.5,
      .midiReceived = 123456,
      .midiPlayed = 123450,
      .problem = std::nullopt,
  });
}

}  // namespace
}  // namespace tonewhirl

int main() {
  using namespace tonewhirl;
  const Bytes one = encodeRequestMessage(midiRequest(1));
  const Bytes many = encodeRequestMessage(midiRequest(64));
  const SoundHostRequest oneRequest = midiRequest(1);
  const SoundHostReply reply = statusReply();
  auto decoding = [](const Bytes& payload, SoundHostRequest (*decode)(std::span<const std::uint8_t>)) {
    return [&payload, decode] { return decode(payload).events().size(); };
  };
  std::vector<Figure> figures = {
      {"decode midi, 1 event",
       "codec_decode_midi_1_event_ns",
       {decoding(one, decodeRequestMessage)},
       {decoding(one, decodeRequestWithGLib)}},
      {"decode midi, 64 events",
       "codec_decode_midi_64_events_ns",
       {decoding(many, decodeRequestMessage)},
       {decoding(many, decodeRequestWithGLib)}},
      {"encode status reply", "codec_encode_status_reply_ns", {[&] { return encodeReplyMessage(reply).size(); }}, {[&] {
         return encodeReplyWithGLib(reply).size();
       }}},
      {"encode midi, 1 event",
       "codec_encode_midi_1_event_ns",
       {[&] { return encodeRequestMessage(oneRequest).size(); }},
       {[&] { return encodeRequestWithGLib(oneRequest).size(); }}},
  };
  run(figures);
  std::printf("ns per operation, %d rounds: ours beside GLib's serialiser and reader, interleaved\n", kRounds);
  std::printf("%-28s %9s %9s  %9s %9s  %6s   %9s %9s  %9s %9s  %6s\n", "", "wall min", "median", "GLib min", "median",
              "ratio", "CPU min", "median", "GLib min", "median", "ratio");
  std::vector<Row> rows;
  rows.reserve(std::size(figures) + 1);
  for (const Figure& figure : figures)
    rows.push_back({figure.name, figure.key, figure.ours.samples, figure.glib.samples});
  rows.push_back({"decode midi, each further", "codec_decode_midi_each_further_ns",
                  perFurtherEvent(figures[0].ours.samples, figures[1].ours.samples, 64),
                  perFurtherEvent(figures[0].glib.samples, figures[1].glib.samples, 64)});
  for (const Row& row : rows) print(row);
  for (const Row& row : rows) {
    bench::printRatio(row.key, bench::spreadOf(project(row.ours, &Sample::wallNs)),
                      bench::spreadOf(project(row.glib, &Sample::wallNs)));
  }
  return sink == 0 ? 1 : 0;
}
