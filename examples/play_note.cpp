// SPDX-License-Identifier: ISC
// Plays middle C for half a second on an installed instrument (Kars unless
// one is named), starting the sound host when none runs.
#include <iostream>
#include <thread>
#include <tonewhirl/client.hpp>

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  try {
    tonewhirl::SoundHostSession session = tonewhirl::SoundHostSession::connectOrStart();
    tonewhirl::SoundHostConfig config;
    config.plugin = argc > 1 ? argv[1] : "Kars";
    const tonewhirl::SoundHostReply started = session.request(tonewhirl::SoundHostRequest::start(config));
    if (started.error) throw std::runtime_error(*started.error);

    const std::uint64_t at = tonewhirl::hostTimeAfter(100ms);  // a little ahead, so that it is on time
    session.post(tonewhirl::SoundHostRequest::midi({{at, {0x90, 60, 100}}, {at + 500'000'000, {0x80, 60, 0}}}));
    std::this_thread::sleep_for(800ms);

    const tonewhirl::SoundHostStatus status = session.request(tonewhirl::SoundHostRequest::status()).status;
    std::cout << "Played " << status.midiPlayed << " events on " << status.pluginName.value_or("nothing") << ".\n";
  } catch (const std::exception& failure) {
    std::cerr << "play_note: " << failure.what() << "\n";
    return 1;
  }
}
