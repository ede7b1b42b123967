// SPDX-License-Identifier: ISC
// Memo: a test instrument that keeps part of its sound in a file of its
// own. Each note-on plays one sample of height loudness x level at its
// frame. Saving writes the loudness into a file in the host's state folder
// and stores that file's path; restoring schedules work that reads the
// file back. Its restore is not safe beside run(), and it says so in the
// host's log when a host calls it there anyway.
#include <lv2/log/log.h>
#include <lv2/state/state.h>
#include <lv2/worker/worker.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "lv2_plugin.hpp"
#include "midi_stereo_ports.hpp"

// Plays its loudness as single samples and carries that value through a file when its state is
// saved and restored. save() writes the file and stores its abstract path; restore() turns the
// path back into an absolute one and schedules work(), which reads the number and responds, and
// workResponse() puts it into loudness_, where render() picks it up. Meanwhile running_ lets
// restore() notice a run() going on beside it.
#define MEMO_URI "https://tonewhirl.com/plugins/memo"

namespace tonewhirl::plugin {
namespace {

constexpr float kInitialLoudness = 0.25f;

class Memo {
 public:
  static constexpr const char* uri = MEMO_URI;

  static Memo* create(double, const LV2_Feature* const* features) {
    const auto* map = findUridMap(features);
    const auto* log = static_cast<const LV2_Log_Log*>(findFeature(features, LV2_LOG__log));
    // Both features are required here, as restore() logs without checking again. Those for paths
    // and scheduling are looked up in the calls that use them.
    return map && log ? make<Memo>(*map, *log) : nullptr;
  }

  Memo(const LV2_URID_Map& map, const LV2_Log_Log& log)
      : midiEvent_(map.map(map.handle, LV2_MIDI__MidiEvent)),
        atomPath_(map.map(map.handle, LV2_ATOM__Path)),
        memoKey_(map.map(map.handle, MEMO_URI "#memo")),
        logError_(map.map(map.handle, LV2_LOG__Error)),
        log_(log) {}

  // The shared ports take 0 to 2, so this is port 3.
  static constexpr std::uint32_t kLevel = MidiStereoPorts::kCount;

  void connect(std::uint32_t port, void* data) {
    if (!ports_.connect(port, data) && port == kLevel) level_ = static_cast<const float*>(data);
  }

  void run(std::uint32_t frames) {
    running_ = true;
    // With 64 frames and a note at frame 10, render(0, 10) is silent, the note sets notePending_,
    // and render(10, 64) puts the sample at frame 10. Events are held to the last frame at most,
    // so a stretch always follows to play the note in the same block.
    splitAtEvents(
        ports_.events, frames, [this](std::uint32_t from, std::uint32_t to) { render(from, to); },
        [this](const LV2_Atom& atom) { notePending_ |= readMidi(atom, midiEvent_).type == LV2_MIDI_MSG_NOTE_ON; });
    running_ = false;
  }

  static const void* extensionData(const char* uri) {
    static const LV2_State_Interface state{save, restore};
    static const LV2_Worker_Interface worker{work, workResponse, nullptr};
    if (std::strcmp(uri, LV2_STATE__interface) == 0) return &state;
    if (std::strcmp(uri, LV2_WORKER__interface) == 0) return &worker;
    return nullptr;
  }

 private:
  void render(std::uint32_t from, std::uint32_t to) {
    ports_.silence(from, to);
    // Comes after the silence, which would wipe it out. An unconnected level port counts as 1, so
    // the initial loudness plays as 0.25.
    if (notePending_) ports_.left[from] = ports_.right[from] = loudness_ * (level_ ? *level_ : 1.0f);
    notePending_ = false;
  }

  static LV2_State_Status save(LV2_Handle handle, LV2_State_Store_Function store, LV2_State_Handle state, std::uint32_t,
                               const LV2_Feature* const* features) {
    auto& self = *static_cast<Memo*>(handle);
    const auto* makePath = static_cast<const LV2_State_Make_Path*>(findFeature(features, LV2_STATE__makePath));
    const auto* mapPath = static_cast<const LV2_State_Map_Path*>(findFeature(features, LV2_STATE__mapPath));
    const auto* freePath = static_cast<const LV2_State_Free_Path*>(findFeature(features, LV2_STATE__freePath));
    if (!makePath || !mapPath || !freePath) return LV2_STATE_ERR_NO_FEATURE;

    char* file = makePath->path(makePath->handle, "memo/loudness.txt");
    if (FILE* out = std::fopen(file, "w")) {
      // Nine significant digits are enough to read the same float back.
      std::fprintf(out, "%.9g\n", static_cast<double>(self.loudness_.load()));
      std::fclose(out);
    }
    char* abstract = mapPath->abstract_path(mapPath->handle, file);
    // The size includes the terminating zero. The path is stored in its abstract form, so the
    // state stays portable when its folder moves.
    const LV2_State_Status status = store(state, self.memoKey_, abstract, std::strlen(abstract) + 1, self.atomPath_,
                                          LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE);
    freePath->free_path(freePath->handle, abstract);
    freePath->free_path(freePath->handle, file);
    return status;
  }

  static LV2_State_Status restore(LV2_Handle handle, LV2_State_Retrieve_Function retrieve, LV2_State_Handle state,
                                  std::uint32_t, const LV2_Feature* const* features) {
    auto& self = *static_cast<Memo*>(handle);
    // Looked at before and after the wait, to catch both a run() already under way and one that is
    // going on when the wait ends.
    if (self.running_) self.log_.printf(self.log_.handle, self.logError_, "restore ran beside run()\n");
    // Long enough that a host running it beside run() gets caught at it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (self.running_) self.log_.printf(self.log_.handle, self.logError_, "restore ran beside run()\n");

    std::size_t size = 0;
    std::uint32_t type = 0;
    std::uint32_t flags = 0;
    const void* value = retrieve(state, self.memoKey_, &size, &type, &flags);
    // A state without a memo is not an error: it resets the loudness to 0.25, and needs none of
    // the features below.
    if (!value || type != self.atomPath_) {
      self.loudness_ = kInitialLoudness;
      return LV2_STATE_SUCCESS;
    }
    const auto* mapPath = static_cast<const LV2_State_Map_Path*>(findFeature(features, LV2_STATE__mapPath));
    const auto* freePath = static_cast<const LV2_State_Free_Path*>(findFeature(features, LV2_STATE__freePath));
    const auto* schedule = static_cast<const LV2_Worker_Schedule*>(findFeature(features, LV2_WORKER__schedule));
    if (!mapPath || !freePath || !schedule) return LV2_STATE_ERR_NO_FEATURE;
    char* file = mapPath->absolute_path(mapPath->handle, static_cast<const char*>(value));
    // Copied so that the host's string can go back through free_path at once. The copy is
    // scheduled with its terminating zero, since work() opens the data as a C string.
    const std::string path = file;
    freePath->free_path(freePath->handle, file);
    // Reading the file is the worker's job, as a sampler loads its sample.
    schedule->schedule_work(schedule->handle, static_cast<std::uint32_t>(path.size() + 1), path.c_str());
    return LV2_STATE_SUCCESS;
  }

  // May run on another thread beside run(), so it leaves the instance alone and hands the number
  // over through respond. If the file cannot be opened or holds no number, loudness_ keeps its old
  // value.
  static LV2_Worker_Status work(LV2_Handle, LV2_Worker_Respond_Function respond, LV2_Worker_Respond_Handle handle,
                                std::uint32_t, const void* data) {
    float loudness = 0;
    FILE* in = std::fopen(static_cast<const char*>(data), "r");
    if (!in) return LV2_WORKER_ERR_UNKNOWN;
    const bool read = std::fscanf(in, "%f", &loudness) == 1;
    std::fclose(in);
    return read ? respond(handle, sizeof loudness, &loudness) : LV2_WORKER_ERR_UNKNOWN;
  }

  static LV2_Worker_Status workResponse(LV2_Handle handle, std::uint32_t size, const void* data) {
    if (size != sizeof(float)) return LV2_WORKER_ERR_UNKNOWN;
    float loudness;
    // Copied bytewise, since data comes without a promise of alignment for a float.
    std::memcpy(&loudness, data, sizeof loudness);
    static_cast<Memo*>(handle)->loudness_ = loudness;
    return LV2_WORKER_SUCCESS;
  }

  LV2_URID midiEvent_, atomPath_, memoKey_, logError_;
  LV2_Log_Log log_;
  MidiStereoPorts ports_;
  const float* level_ = nullptr;
  bool notePending_ = false;
  std::atomic<bool> running_{false};
  // Atomic because save() may read it on another thread while the audio side plays it or
  // workResponse() replaces it.
  std::atomic<float> loudness_{kInitialLoudness};
};

}  // namespace
}  // namespace tonewhirl::plugin

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(std::uint32_t index) {
  return index == 0 ? tonewhirl::plugin::Entry<tonewhirl::plugin::Memo>::descriptor() : nullptr;
}
