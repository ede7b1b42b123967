// SPDX-License-Identifier: ISC
#include "service/service_options.hpp"

#include <glib.h>

#include "platform/ipc/socket_path.hpp"

namespace tonewhirl {
namespace {

// Turns the command line into ServiceOptions with GLib's option parser. parseServiceOptions lets
// GLib fill C strings and a flag, then text() copies each string, with null (option not given) as
// "", and audioChoice() maps the output's name to a choice. A bad option, a leftover argument or
// an unknown output name ends in a UsageError.
std::string text(const gchar* value) { return value ? value : ""; }

AudioOutputChoice audioChoice(const std::string& name) {
  if (const std::optional<AudioOutputChoice> choice = audioChoiceNamed(name)) return *choice;
  throw UsageError("--audio takes auto, jack or null, not " + name + ".");
}

}  // namespace

ServiceOptions parseServiceOptions(int argc, char** argv) {
  g_autofree gchar* serviceId = nullptr;
  g_autofree gchar* socketPath = nullptr;
  g_autofree gchar* audio = nullptr;
  g_autofree gchar* recordPath = nullptr;
  // GLib writes an int-sized gboolean through the entry's pointer, so a bool here would be
  // overrun.
  gboolean inProcess = FALSE;
  // The array has to end with an empty entry, which is GLib's end mark.
  const GOptionEntry entries[] = {
      {"service-id", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_STRING, &serviceId,
       "Name of the service: names the socket and the log subsystem (default: $TONEWHIRL_SERVICE_ID, "
       "else com.tonewhirl.SoundHost)",
       "ID"},
      {"socket", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_FILENAME, &socketPath,
       "Listen on this socket instead of $XDG_RUNTIME_DIR/ID.sock", "PATH"},
      {"audio", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_STRING, &audio,
       "Where to play: jack, null (a silent output clocked by the service), or auto (JACK when a server "
       "runs, else null; the default)",
       "OUTPUT"},
      {"record", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_FILENAME, &recordPath,
       "Also write everything played to this WAV file", "FILE.wav"},
      {"in-process", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE, &inProcess,
       "Run the instrument inside the service rather than in a process of its own (for debugging: a crash "
       "in the instrument then ends the service)",
       nullptr},
      {},
  };
  g_autoptr(GOptionContext) context = g_option_context_new(nullptr);
  g_option_context_set_summary(context,
                               "Hosts one LV2 instrument for one client over a Unix socket; stops when the "
                               "client's last session ends.");
  g_option_context_add_main_entries(context, entries, nullptr);
  g_autoptr(GError) error = nullptr;
  if (!g_option_context_parse(context, &argc, &argv, &error))
    throw UsageError(std::string(error->message) + ". Try --help.");
  // GLib takes the options it knows out of argv and lowers argc, leaving the program's name. After
  // "--audio null extra", argc is 2 and argv[1] is "extra".
  if (argc > 1) throw UsageError(std::string("Unexpected argument ") + argv[1] + ". Try --help.");
  // text() copies into std::string here, before the g_autofree strings are freed on return.
  return ServiceOptions{resolveServiceId(text(serviceId)), text(socketPath), audioChoice(text(audio)), text(recordPath),
                        inProcess != FALSE};
}

}  // namespace tonewhirl
