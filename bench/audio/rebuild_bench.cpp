// SPDX-License-Identifier: ISC
// How long the sound host stays silent when its JACK output changes under
// it: the server or the device coming back, a new buffer size. Each figure
// stands beside a reference taken from the same event, round by round: the
// server's own start-up, a plain JACK client, jalv (a general-purpose LV2
// host), the cycle length. Fails only when something never sounded.
#include <fcntl.h>
#include <jack/jack.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "client/connection.hpp"
#include "tests/service/dummy_jack_server.hpp"

namespace tonewhirl {
namespace {

using namespace harness;

constexpr int kRounds = 7;
constexpr jack_nframes_t kPeriod = 256;
constexpr double kRate = 48000;
constexpr const char* kHostClient = "Tonewhirl Sound Host";
constexpr const char* kHostLeft = "Tonewhirl Sound Host:out_left";
constexpr const char* kNotice = "output configuration changed — rebuilding";
constexpr const char* kDroneUri = "https://tonewhirl.com/plugins/drone";
// Zeros in a row that make a gap rather than a sine crossing zero.
constexpr std::uint64_t kGapFrames = 8;
// How long sound must run unbroken before a change counts as over.
constexpr std::int64_t kSettledNs = 300'000'000;

std::int64_t nowNs() { return std::chrono::steady_clock::now().time_since_epoch() / std::chrono::nanoseconds(1); }
double ms(std::int64_t ns) { return static_cast<double>(ns) / 1e6; }
double framesMs(std::uint64_t frames) { return static_cast<double>(frames) * 1000.0 / kRate; }
std::int64_t framesNs(std::uint64_t frames) {
  return static_cast<std::int64_t>(static_cast<double>(frames) * 1e9 / kRate);
}

// Checks condition every period until it holds; false once patience runs out.
template <class Condition>
bool waitUntil(Condition condition, std::chrono::microseconds every = 1ms) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// One figure's rounds.
class Figures {
 public:
  void add(double value) { values_.push_back(value); }
  bool empty() const { return values_.empty(); }
  double min() const { return *std::min_element(values_.begin(), values_.end()); }
  double median() const {
    std::vector<double> sorted = values_;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t n = sorted.size();
    return n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
  }

 private:
  std::vector<double> values_;
};

void printRow(const char* label, const Figures& figures) {
  if (figures.empty()) {
    std::printf("    %-46s no rounds\n", label);
    return;
  }
  std::printf("    %-46s min %8.2f ms   median %8.2f ms\n", label, figures.min(), figures.median());
}

struct CloseClient {
  void operator()(jack_client_t* client) const { jack_client_close(client); }
};
using JackClient = std::unique_ptr<jack_client_t, CloseClient>;

JackClient openNow(DummyJackServer& server, const char* name) {
  JackClient client(server.openClient(name));
  if (!client) throw std::runtime_error(std::string("couldn't open the JACK client ") + name);
  return client;
}

// Asks for the server every period until it answers.
JackClient openPolling(const char* name, std::chrono::milliseconds every) {
  JackClient client;
  waitUntil(
      [&] {
        client.reset(jack_client_open(name, JackNoStartServer, nullptr));
        return client != nullptr;
      },
      every);
  if (!client) throw std::runtime_error("the JACK server never came back");
  return client;
}

// One input port's hearing since its last reset: written by the process
// callback, read by the bench. Times are the samples' cycle times.
struct PortWatch {
  std::atomic<bool> resetWanted{false};
  std::atomic<std::int64_t> firstSoundNs{0};
  std::atomic<std::int64_t> soundingSinceNs{0};  // the end of the last gap
  std::atomic<std::uint64_t> zeros{0};           // the current run
  std::atomic<std::uint64_t> longestZeros{0};
  std::atomic<std::int64_t> longestZerosEndNs{0};
};

// A JACK client whose input ports note when sound arrives and how long it
// stops; it also notes when the sound host's client leaves and comes back.
class Listener {
 public:
  Listener(JackClient client, const std::vector<std::string>& portNames)
      : watches_(portNames.size()), client_(std::move(client)) {
    for (const std::string& name : portNames) {
      ports_.push_back(jack_port_register(client_.get(), name.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0));
    }
    jack_set_process_callback(client_.get(), process, this);
    jack_set_client_registration_callback(client_.get(), clientRegistered, this);
    activatedNs_ = nowNs();
    if (jack_activate(client_.get()) != 0) throw std::runtime_error("couldn't activate a listening client");
  }

  jack_client_t* client() const { return client_.get(); }
  std::string portName(std::size_t port) const { return jack_port_name(ports_[port]); }
  const PortWatch& watch(std::size_t port) const { return watches_[port]; }
  std::int64_t activatedNs() const { return activatedNs_; }
  std::int64_t hostGoneNs() const { return hostGoneNs_.load(); }
  std::int64_t hostBackNs() const { return hostBackNs_.load(); }
  bool heard(std::size_t port) const { return watches_[port].firstSoundNs.load() != 0; }

  bool connectFrom(const char* source, std::size_t port) {
    const int status = jack_connect(client_.get(), source, jack_port_name(ports_[port]));
    return status == 0 || status == EEXIST;
  }

  // Sound that has run unbroken for a while, begun after sinceNs.
  bool soundingSteadily(std::size_t port, std::int64_t sinceNs) const {
    const PortWatch& w = watches_[port];
    const std::int64_t since = w.soundingSinceNs.load();
    return w.zeros.load() < kGapFrames && since > sinceNs && nowNs() - since > kSettledNs;
  }

  // Forgets what every port heard; takes a cycle.
  bool reset() {
    hostGoneNs_.store(0);
    hostBackNs_.store(0);
    for (PortWatch& w : watches_) w.resetWanted.store(true);
    return waitUntil([this] {
      return std::none_of(watches_.begin(), watches_.end(), [](const PortWatch& w) { return w.resetWanted.load(); });
    });
  }

 private:
  static int process(jack_nframes_t frames, void* self) {
    auto* listener = static_cast<Listener*>(self);
    for (std::size_t p = 0; p < listener->ports_.size(); ++p) {
      const auto* in = static_cast<const float*>(jack_port_get_buffer(listener->ports_[p], frames));
      listener->hear(listener->watches_[p], in, frames);
    }
    return 0;
  }

  static void clientRegistered(const char* name, int registered, void* self) {
    if (!name || std::strcmp(name, kHostClient) != 0) return;
    auto* listener = static_cast<Listener*>(self);
    (registered ? listener->hostBackNs_ : listener->hostGoneNs_).store(nowNs());
  }

  void hear(PortWatch& w, const float* in, jack_nframes_t frames) const {
    if (w.resetWanted.load()) {
      w.firstSoundNs.store(0);
      w.soundingSinceNs.store(0);
      w.zeros.store(0);
      w.longestZeros.store(0);
      w.longestZerosEndNs.store(0);
      w.resetWanted.store(false);
    }
    std::uint64_t zeros = w.zeros.load(std::memory_order_relaxed);
    for (jack_nframes_t i = 0; i < frames; ++i) {
      if (in[i] == 0.0f) {
        ++zeros;
        continue;
      }
      if (zeros > 0 || w.firstSoundNs.load(std::memory_order_relaxed) == 0) noteSound(w, zeros, sampleNs(i));
      zeros = 0;
    }
    w.zeros.store(zeros, std::memory_order_relaxed);
  }

  static void noteSound(PortWatch& w, std::uint64_t zerosBefore, std::int64_t at) {
    if (w.firstSoundNs.load() == 0) w.firstSoundNs.store(at);
    if (zerosBefore > w.longestZeros.load()) {
      w.longestZeros.store(zerosBefore);
      w.longestZerosEndNs.store(at);
    }
    if (zerosBefore >= kGapFrames || w.soundingSinceNs.load() == 0) w.soundingSinceNs.store(at);
  }

  // A sample of this cycle at JACK's frame time for it, carried over to
  // steady_clock by reading both clocks side by side.
  std::int64_t sampleNs(jack_nframes_t frame) const {
    const jack_time_t at = jack_frames_to_time(client_.get(), jack_last_frame_time(client_.get()) + frame);
    const std::int64_t offset = nowNs() - static_cast<std::int64_t>(jack_get_time()) * 1000;
    return static_cast<std::int64_t>(at) * 1000 + offset;
  }

  std::vector<PortWatch> watches_;
  std::vector<jack_port_t*> ports_;
  std::int64_t activatedNs_ = 0;
  std::atomic<std::int64_t> hostGoneNs_{0};
  std::atomic<std::int64_t> hostBackNs_{0};
  JackClient client_;  // last: closed first, before what its callbacks use
};

// A plain JACK client playing a steady tone on its one output.
class ToneSource {
 public:
  explicit ToneSource(JackClient client) : client_(std::move(client)) {
    port_ = jack_port_register(client_.get(), "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    jack_set_process_callback(client_.get(), process, this);
  }

  jack_client_t* client() const { return client_.get(); }
  void start() {
    if (jack_activate(client_.get()) != 0) throw std::runtime_error("couldn't activate the tone");
  }
  bool connectTo(const std::string& port) {
    const int status = jack_connect(client_.get(), jack_port_name(port_), port.c_str());
    return status == 0 || status == EEXIST;
  }

 private:
  static int process(jack_nframes_t frames, void* self) {
    auto* tone = static_cast<ToneSource*>(self);
    auto* out = static_cast<float*>(jack_port_get_buffer(tone->port_, frames));
    for (jack_nframes_t i = 0; i < frames; ++i) {
      out[i] = static_cast<float>(0.1 * std::sin(tone->phase_));
      tone->phase_ = std::fmod(tone->phase_ + 2 * std::numbers::pi * 440 / kRate, 2 * std::numbers::pi);
    }
    return 0;
  }

  jack_port_t* port_ = nullptr;
  double phase_ = 1.0;  // not zero, so that its very first sample sounds
  JackClient client_;
};

// A tone that connects to a device's port whenever the device's client
// registers. The notice only wakes a thread of ours, which connects.
class FollowingTone {
 public:
  FollowingTone(JackClient client, std::string deviceClient, std::string devicePort)
      : deviceClient_(std::move(deviceClient)),
        devicePort_(std::move(devicePort)),
        tone_(std::move(client)),
        worker_([this](const std::stop_token& stop) { run(stop); }) {
    jack_set_client_registration_callback(tone_.client(), clientRegistered, this);
    tone_.start();
  }

 private:
  static void clientRegistered(const char* name, int registered, void* self) {
    auto* following = static_cast<FollowingTone*>(self);
    if (!registered || !name || following->deviceClient_ != name) return;
    {
      const std::lock_guard guard(following->lock_);
      following->pending_ = true;
    }
    following->wake_.notify_one();
  }

  // The device registers its ports just after its client: retry briefly.
  void run(const std::stop_token& stop) {
    std::unique_lock guard(lock_);
    while (wake_.wait(guard, stop, [this] { return pending_; })) {
      pending_ = false;
      guard.unlock();
      const auto deadline = std::chrono::steady_clock::now() + 1s;
      while (!tone_.connectTo(devicePort_) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100us);
      }
      guard.lock();
    }
  }

  std::string deviceClient_, devicePort_;
  std::mutex lock_;
  std::condition_variable_any wake_;
  bool pending_ = false;
  ToneSource tone_;
  std::jthread worker_;  // last: stopped before the tone's client closes
};

// A file descriptor, closed with the object.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {
    if (fd_ < 0) throw std::runtime_error("couldn't open a file");
  }
  ~FileDescriptor() { close(); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

FileDescriptor openFifo(const std::string& path) {
  mkfifo(path.c_str(), 0600);
  // Read and write: opening doesn't wait for a reader, and jalv's read end
  // opens at once since a writer exists.
  return FileDescriptor(open(path.c_str(), O_RDWR | O_CLOEXEC));
}

// jalv playing the drone. Its console reads standard input, and jalv ends
// when that does; only this object holds it open.
class Jalv {
 public:
  Jalv(const TempFolder& folder, const std::string& name)
      : input_(openFifo(folder / "jalv.in")),
        child_({"/usr/bin/jalv", "-x", "-n", name, kDroneUri}, testEnvironment(folder, TEST_LV2_PATH),
               Redirects{.in = folder / "jalv.in", .out = folder / "jalv.out", .err = folder / "jalv.err"}),
        output_(name + ":out") {}
  // Ends it the way its console expects, before Child would kill it.
  ~Jalv() {
    input_.close();
    child_.waitForExit(2s);
  }

  const std::string& outputPort() const { return output_; }

 private:
  FileDescriptor input_;
  Child child_;
  std::string output_;
};

// The sound host playing the drone, on a device's pair when given.
class DroneService {
 public:
  DroneService(const TempFolder& folder, const std::string& name, std::optional<std::string> device = std::nullopt,
               std::optional<std::int64_t> channel = std::nullopt)
      : process_(folder, {"--socket", folder / (name + ".sock"), "--audio", "jack"}, name + ".log", TEST_LV2_PATH),
        session_(connect(folder / (name + ".sock"))) {
    SoundHostConfig config;
    config.plugin = "Testbed: Drone";
    config.outputDeviceUID = std::move(device);
    config.outputChannel = channel;
    const SoundHostReply reply = session_.request(SoundHostRequest::start(config));
    if (reply.error || !reply.status.running) throw std::runtime_error("the drone didn't start:\n" + log());
  }
  ~DroneService() {
    session_.close();
    process_.process().waitForExit(5s);
  }

  std::string log() const { return process_.log(); }
  std::size_t notices() const { return occurrences(log(), kNotice); }

 private:
  SoundHostConnection connect(const std::string& socket) {
    if (!process_.waitForLog("sound host up")) throw std::runtime_error("the sound host didn't start:\n" + log());
    return SoundHostConnection::open(socket);
  }

  ServiceProcess process_;
  SoundHostConnection session_;
};

// ---- 1. The server comes back ----

struct ServerReturnRound {
  double host, answers, plainTone;
};

// Stops the server and starts it again; times from the new jackd's spawn.
std::optional<ServerReturnRound> serverReturnRound(const TempFolder& folder, std::unique_ptr<DummyJackServer>& server) {
  server->stop(SIGTERM);
  server.reset();
  std::this_thread::sleep_for(1s);  // the sound host is back to asking for a server
  const std::int64_t t0 = nowNs();
  server = std::make_unique<DummyJackServer>(folder, kPeriod);
  JackClient client = openPolling("capture", 5ms);
  const std::int64_t answered = nowNs();
  Listener capture(std::move(client), {"host", "plain"});
  ToneSource plain(openNow(*server, "tone"));
  plain.start();
  plain.connectTo(capture.portName(1));
  const bool connected = waitUntil([&] { return jack_port_by_name(capture.client(), kHostLeft) != nullptr; }) &&
                         waitUntil([&] { return capture.connectFrom(kHostLeft, 0); });
  if (!connected || !waitUntil([&] { return capture.heard(0) && capture.heard(1); })) return std::nullopt;
  return ServerReturnRound{ms(capture.watch(0).firstSoundNs.load() - t0), ms(answered - t0),
                           ms(capture.watch(1).firstSoundNs.load() - t0)};
}

bool serverReturn(const TempFolder& folder) {
  std::printf("1. Server return -> first sounding frame (ms after the new jackd was spawned)\n");
  auto server = std::make_unique<DummyJackServer>(folder, kPeriod);
  openNow(*server, "probe").reset();  // the server answers
  DroneService service(folder, "server");
  Figures host, answers, plainTone;
  for (int round = 1; round <= kRounds; ++round) {
    const std::optional<ServerReturnRound> r = serverReturnRound(folder, server);
    if (!r) {
      std::printf("    round %d: the sound host never sounded again\n%s", round, service.log().c_str());
      return false;
    }
    std::printf("    round %d: sound host %7.1f   server answers %6.1f   plain tone %6.1f\n", round, r->host,
                r->answers, r->plainTone);
    host.add(r->host);
    answers.add(r->answers);
    plainTone.add(r->plainTone);
  }
  printRow("sound host (ours)", host);
  printRow("server answers a new client (reference)", answers);
  printRow("plain tone client opened then (reference)", plainTone);
  return true;
}

// ---- 2. The device comes back ----

std::vector<std::string> eightPorts() {
  std::vector<std::string> names;
  for (int i = 1; i <= 8; ++i) names.push_back("playback_" + std::to_string(i));
  return names;
}

struct DeviceReturnRound {
  double host, plainTone;
};

// Closes the device and opens it again; times from its activation. The
// sound host plays on its third pair, the plain tone on its first port.
std::optional<DeviceReturnRound> deviceReturnRound(DummyJackServer& server, std::unique_ptr<Listener>& device) {
  device.reset();
  std::this_thread::sleep_for(1500ms);  // the sound host has left it for the default output
  device = std::make_unique<Listener>(openNow(server, "eight"), eightPorts());
  const Listener& d = *device;
  if (!waitUntil([&] { return d.heard(0) && (d.heard(2) || d.heard(3)); })) return std::nullopt;
  const std::int64_t pair = std::min(d.heard(2) ? d.watch(2).firstSoundNs.load() : INT64_MAX,
                                     d.heard(3) ? d.watch(3).firstSoundNs.load() : INT64_MAX);
  return DeviceReturnRound{ms(pair - d.activatedNs()), ms(d.watch(0).firstSoundNs.load() - d.activatedNs())};
}

bool deviceReturn(const TempFolder& folder) {
  std::printf("2. Device return -> first sounding frame at the device (ms after its activation)\n");
  DummyJackServer server(folder, kPeriod);
  FollowingTone plain(openNow(server, "tone"), "eight", "eight:playback_1");
  auto device = std::make_unique<Listener>(openNow(server, "eight"), eightPorts());
  DroneService service(folder, "device", "eight", 2);
  Figures host, plainTone;
  for (int round = 1; round <= kRounds; ++round) {
    const std::optional<DeviceReturnRound> r = deviceReturnRound(server, device);
    if (!r) {
      std::printf("    round %d: nothing sounded on the device\n%s", round, service.log().c_str());
      return false;
    }
    std::printf("    round %d: sound host %7.1f   plain tone %6.1f\n", round, r->host, r->plainTone);
    host.add(r->host);
    plainTone.add(r->plainTone);
  }
  printRow("sound host (ours)", host);
  printRow("plain tone client on its notice (reference)", plainTone);
  return true;
}

// ---- 3 and 4. A new buffer size ----

// One buffer size change as the capture heard it.
struct Change {
  std::uint64_t hostZeros = 0, jalvZeros = 0;
  std::size_t notices = 0;
  // The sound host's gap, split where its JACK client left and came back.
  std::optional<double> silentRegistered, absent, backToSound;
};

Change measureChange(const Listener& capture, std::size_t notices) {
  Change c;
  c.hostZeros = capture.watch(0).longestZeros.load();
  c.jalvZeros = capture.watch(2).longestZeros.load();
  c.notices = notices;
  const std::int64_t end = capture.watch(0).longestZerosEndNs.load();
  const std::int64_t start = end - framesNs(c.hostZeros);
  const std::int64_t gone = capture.hostGoneNs(), back = capture.hostBackNs();
  if (gone != 0 && back > gone) {
    c.silentRegistered = ms(gone - start);
    c.absent = ms(back - gone);
    c.backToSound = ms(end - back);
  }
  return c;
}

std::optional<Change> changeBufferSize(const TempFolder& folder, const DroneService& service, Listener& capture,
                                       jack_nframes_t frames) {
  const std::size_t before = service.notices();
  if (!capture.reset()) return std::nullopt;
  Child bufsize({"/usr/bin/jack_bufsize", std::to_string(frames)}, testEnvironment(folder), Redirects{});
  if (bufsize.waitForExit() != 0) throw std::runtime_error("jack_bufsize failed");
  const bool noticed = waitUntil([&] { return service.notices() > before; }, 5ms);
  const bool settled =
      noticed && waitUntil(
                     [&] {
                       const std::int64_t back = capture.hostBackNs();
                       return back != 0 && capture.soundingSteadily(0, back) && capture.soundingSteadily(2, 0);
                     },
                     5ms);
  if (!settled) return std::nullopt;
  return measureChange(capture, service.notices() - before);
}

// Both changes of every round, 256 -> 512 and back.
struct Direction {
  Direction(jack_nframes_t from, jack_nframes_t to) : from(from), to(to) {}

  jack_nframes_t from, to;
  Figures host, jalv, silentRegistered, absent, backToSound;
  std::vector<std::size_t> notices;

  void add(const Change& c) {
    host.add(framesMs(c.hostZeros));
    jalv.add(framesMs(c.jalvZeros));
    notices.push_back(c.notices);
    if (!c.absent) return;
    silentRegistered.add(*c.silentRegistered);
    absent.add(*c.absent);
    backToSound.add(*c.backToSound);
  }
};

void printRebuild(const Direction& d) {
  const double cycle = framesMs(d.to);
  std::printf("  %u -> %u frames; reference: the new cycle, %.2f ms (%u frames at %.0f Hz)\n", d.from, d.to, cycle,
              d.to, kRate);
  printRow("silent gap = the rebuild's audible cost (ours)", d.host);
  if (!d.host.empty()) {
    std::printf("    %-46s min %8.1f      median %8.1f cycles\n", "  the same in cycles", d.host.min() / cycle,
                d.host.median() / cycle);
  }
  printRow("  of it: silent, old client still there", d.silentRegistered);
  printRow("  of it: no client of ours on the server", d.absent);
  printRow("  of it: new client registered -> sound", d.backToSound);
}

void printGap(const Direction& d) {
  std::printf("  %u -> %u frames:\n", d.from, d.to);
  printRow("sound host (ours)", d.host);
  printRow("jalv (reference)", d.jalv);
  std::printf("    rebuild notices per change:");
  for (const std::size_t n : d.notices) std::printf(" %zu", n);
  std::printf("\n");
}

bool bufferSizeChanges(const TempFolder& folder) {
  std::printf("3 and 4. Buffer-size changes, each round (longest run of zero samples)\n");
  DummyJackServer server(folder, kPeriod);
  // The sound host's chosen device, so that it reconnects it itself.
  Listener capture(openNow(server, "capture"), {"playback_1", "playback_2", "playback_3"});
  DroneService service(folder, "bufsize", "capture", 0);
  Jalv jalv(folder, "jalv-drone");
  if (!waitUntil([&] { return capture.connectFrom(jalv.outputPort().c_str(), 2); }, 10ms) ||
      !waitUntil([&] { return capture.soundingSteadily(0, 0) && capture.soundingSteadily(2, 0); })) {
    std::printf("    the sound host or jalv never sounded\n");
    return false;
  }
  Direction up(kPeriod, 2 * kPeriod), down(2 * kPeriod, kPeriod);
  for (int round = 1; round <= kRounds; ++round) {
    for (Direction* d : {&up, &down}) {
      const std::optional<Change> c = changeBufferSize(folder, service, capture, d->to);
      if (!c) {
        std::printf("    round %d: the sound host never sounded again after %u frames\n%s", round, d->to,
                    service.log().c_str());
        return false;
      }
      std::printf(
          "    round %d, %3u -> %3u: sound host %7.2f ms (%5llu frames)   jalv %5.2f ms (%3llu frames)   "
          "notices %zu\n",
          round, d->from, d->to, framesMs(c->hostZeros), static_cast<unsigned long long>(c->hostZeros),
          framesMs(c->jalvZeros), static_cast<unsigned long long>(c->jalvZeros), c->notices);
      d->add(*c);
    }
  }
  std::printf("3. Rebuild time against the cycle length (the sound host's gaps below)\n");
  printRebuild(up);
  printRebuild(down);
  std::printf("4. Gap a buffer-size change leaves (longest run of zero samples)\n");
  printGap(up);
  printGap(down);
  return true;
}

void printHeader() {
  std::printf(
      "rebuild_bench: silence while the sound host rebuilds for a changed JACK output.\n"
      "Private jackd, dummy backend, %u frames at %.0f Hz; the sound host plays Testbed: Drone.\n"
      "%d rounds per figure; ours and its reference come from the same event each round; min and median.\n"
      "A time of sound is the cycle time of the first non-zero sample at a bench client's input: JACK's\n"
      "frame time of that sample (jack_frames_to_time), carried over to steady_clock.\n"
      "By design the sound host rebuilds 0.5 s after a change and asks for a lost server every 0.5 s;\n"
      "figures 1 and 2 include both waits.\n"
      " 1: jackd stopped (SIGTERM) and started again under its name. Ours: first sample of the sound host's\n"
      "    out_left at a capture client that polls for the server (5 ms) and its port (1 ms). References:\n"
      "    when that capture client first opened (the server's own start-up), and a plain tone client\n"
      "    opened right then, to its first sample.\n"
      " 2: device \"eight\" (a bench client, 8 playback ports) closed, and 1.5 s later opened again. Ours:\n"
      "    first sample on its third pair. Reference: a plain tone client that connects to it from a thread\n"
      "    woken by its client-registration notice, first sample on its first port.\n"
      " 3: the sound host's silent gap at each change of figure 4 is the rebuild's audible cost; it is split\n"
      "    where its JACK client left and came back (client-registration notices). Reference: the cycle.\n"
      " 4: jack_bufsize 512 then 256 each round while the sound host and jalv play the drone, each into a\n"
      "    port of a bench capture client (the sound host's chosen device, so it reconnects on its own).\n"
      "    Longest run of zero samples around each change; jalv is the reference.\n\n",
      kPeriod, kRate, kRounds);
}

}  // namespace
}  // namespace tonewhirl

int main() {
  using namespace tonewhirl;
  jack_set_error_function([](const char*) {});  // a server being down is expected here
  jack_set_info_function([](const char*) {});
  printHeader();
  bool allSounded = true;
  for (bool (*figure)(const harness::TempFolder&) : {serverReturn, deviceReturn, bufferSizeChanges}) {
    harness::TempFolder folder;
    try {
      allSounded = figure(folder) && allSounded;
    } catch (const std::exception& e) {
      std::printf("    failed: %s\n", e.what());
      allSounded = false;
    }
    std::fflush(stdout);
  }
  return allSounded ? 0 : 1;
}
