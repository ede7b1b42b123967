#include "client/midi_file.hpp"

// smf.h includes glib.h inside extern "C", where its C++ parts break.
#include <glib.h>
#include <smf.h>

#include <climits>
#include <memory>

#include "client/file_bytes.hpp"

namespace tonewhirl {
namespace {

struct SmfDelete {
  void operator()(smf_t* smf) const { smf_delete(smf); }
};
using SmfHandle = std::unique_ptr<smf_t, SmfDelete>;

// libsmf complains about a bad file on stderr through GLib's log; while this
// lives it keeps quiet, and we say it in one line of our own.
class QuietSmfLog {
 public:
  QuietSmfLog() : handler_(g_log_set_handler("libsmf", G_LOG_LEVEL_MASK, &ignore, nullptr)) {}
  ~QuietSmfLog() { g_log_remove_handler("libsmf", handler_); }
  QuietSmfLog(const QuietSmfLog&) = delete;
  QuietSmfLog& operator=(const QuietSmfLog&) = delete;

 private:
  static void ignore(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

  guint handler_;
};

SmfHandle parse(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() > INT_MAX) throw MidiFileError(path + " is too large to be a MIDI file.");
  const QuietSmfLog quiet;
  SmfHandle smf(smf_load_from_memory(bytes.data(), static_cast<int>(bytes.size())));
  if (!smf) throw MidiFileError(path + " is not a MIDI file that can be read.");
  return smf;
}

// The bytes a channel-voice message takes, or 0 for any other event.
std::size_t channelMessageLength(const smf_event_t& event) {
  if (event.midi_buffer_length < 1) return 0;
  const int kind = event.midi_buffer[0] & 0xF0;
  if (kind < 0x80 || kind > 0xE0) return 0;
  const int length = kind == 0xC0 || kind == 0xD0 ? 2 : 3;
  return event.midi_buffer_length >= length ? static_cast<std::size_t>(length) : 0;
}

}  // namespace

MidiFile readMidiFile(const std::string& path) {
  const SmfHandle smf = parse(path, readFileBytes(path));
  MidiFile file;
  smf_rewind(smf.get());
  while (const smf_event_t* event = smf_get_next_event(smf.get())) {
    const std::size_t length = channelMessageLength(*event);
    if (length == 0) continue;
    file.messages.push_back({event->time_seconds, {event->midi_buffer, event->midi_buffer + length}});
    file.lengthSeconds = event->time_seconds;
  }
  if (file.messages.empty()) throw MidiFileError(path + " holds no notes to play.");
  return file;
}

}  // namespace tonewhirl
