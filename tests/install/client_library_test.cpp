// SPDX-License-Identifier: ISC
// The installed client library: what it exports, and the example built
// against it from the temporary prefix, the two ways an application
// developer builds, playing a note through a real service.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <regex>

#include "tests/install/installed_prefix.hpp"
#include "tests/service/service_harness.hpp"

namespace tonewhirl {
namespace {

using namespace harness;
using testing::installedPrefix;
using testing::runCommand;

// Inspects the installed client library with readelf and nm, then builds the example program
// against it by each way listed at the end and runs it. Commands go through the shell: outputOf
// keeps what they print, while runCommand gives their exit status. For the example, filledIn puts
// the real paths into a command template, the build leaves play_note in the test's folder, and
// that program starts the service and plays the note.
std::string libraryFolder() { return installedPrefix() + "/" INSTALL_LIBDIR; }

// What a command line prints on stdout.
std::string outputOf(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  // A command that can't be started gives empty text, which callers see as missing output.
  if (!pipe) return output;
  char chunk[4096];
  for (std::size_t size; (size = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, size);
  pclose(pipe);
  return output;
}

TEST(ClientLibraryTest, ItNamesItsMajorVersionAndExportsOnlyThePublicApi) {
  const std::string library = libraryFolder() + "/libtonewhirl-client.so";
  EXPECT_NE(outputOf("readelf -d '" + library + "'").find("Library soname: [libtonewhirl-client.so.0]"),
            std::string::npos);
  // A symbol passes if it is a session member, an equality operator of the three value types or
  // the type information of the three exceptions, each with the default version tag that nm prints
  // after @@.
  const std::regex publicApi(
      "(tonewhirl::SoundHostSession::.*|tonewhirl::operator==\\(tonewhirl::SoundHost(Config|Event|Status) const&.*"
      "|typeinfo (name )?for tonewhirl::(ConnectionError|SessionLost|RequestRejected))@@TONEWHIRL_CLIENT_0");
  const std::vector<std::string> symbols =
      lines(outputOf("nm -D --defined-only -C --format=just-symbols '" + library + "'"));
  // Requires some symbols by name; without this, an empty listing from a failed nm would pass the
  // loop below.
  for (const char* needed :
       {"tonewhirl::SoundHostSession::connectOrStart(tonewhirl::SessionOptions const&)",
        "typeinfo for tonewhirl::ConnectionError",
        "tonewhirl::operator==(tonewhirl::SoundHostStatus const&, tonewhirl::SoundHostStatus const&)"})
    EXPECT_NE(std::find(symbols.begin(), symbols.end(), std::string(needed) + "@@TONEWHIRL_CLIENT_0"), symbols.end())
        << needed;
  for (const std::string& symbol : symbols) {
    if (symbol == "TONEWHIRL_CLIENT_0") continue;  // the version node
    EXPECT_TRUE(std::regex_match(symbol, publicApi)) << symbol;
  }
}

struct ExampleBuild {
  // Becomes part of the test's name, so it may hold only letters and digits.
  const char* way;
  // Builds the example as %F/play_note: %F is the test's folder, %P the
  // prefix, %L its library folder, %E the examples' sources.
  const char* command;
};

class ExampleTest : public ::testing::TestWithParam<ExampleBuild> {};

std::string filledIn(std::string command, const std::string& folder) {
  // Each pass also scans what earlier ones inserted, and regex_replace gives $ a meaning in
  // replacements, so the paths should hold neither these placeholders nor a dollar sign. With the
  // folder /tmp/x, %F/play_note becomes /tmp/x/play_note.
  command = std::regex_replace(command, std::regex("%P"), installedPrefix());
  command = std::regex_replace(command, std::regex("%F"), folder);
  command = std::regex_replace(command, std::regex("%L"), libraryFolder());
  return std::regex_replace(command, std::regex("%E"), EXAMPLES_DIR);
}

TEST_P(ExampleTest, TheExampleBuiltAgainstTheInstalledLibraryStartsTheServiceAndPlaysANote) {
  TempFolder folder;
  const std::string log = folder / "build.log";
  ASSERT_EQ(runCommand("(" + filledIn(GetParam().command, folder.path()) + ") > '" + log + "' 2>&1"), 0)
      << readFile(log);

  // No service on PATH: the library starts the one installed beside it.
  std::vector<std::string> environment = testEnvironment(folder, TEST_LV2_PATH);
  environment.emplace_back("PATH=/usr/bin:/bin");
  Child example({folder / "play_note", "Click"}, environment,
                Redirects{.out = folder / "out.txt", .err = folder / "err.txt"});
  EXPECT_EQ(example.waitForExit(), 0) << readFile(folder / "err.txt");
  EXPECT_TRUE(std::regex_search(readFile(folder / "out.txt"), std::regex("^Played 2 events on .*Click\\.\n$")))
      << readFile(folder / "out.txt") << readFile(folder / "com.tonewhirl.SoundHost.sock.log");
}

// Both ways write the library folder into the program as a run path, so it finds the shared
// library in the temporary prefix without LD_LIBRARY_PATH. The cmake way copies its result to
// where the test expects it.
INSTANTIATE_TEST_SUITE_P(
    Ways, ExampleTest,
    ::testing::Values(
        ExampleBuild{"pkgconfig",
                     "c++ -std=c++20 -Wall -Wextra -Werror -o '%F/play_note' '%E/play_note.cpp' -Wl,-rpath,'%L' "
                     "$(PKG_CONFIG_PATH='%L/pkgconfig' pkg-config --cflags --libs tonewhirl-client)"},
        ExampleBuild{"findpackage",
                     "cmake -S '%E' -B '%F/build' -DCMAKE_PREFIX_PATH='%P' -DCMAKE_BUILD_RPATH='%L' && "
                     "cmake --build '%F/build' && cp '%F/build/play_note' '%F/play_note'"}),
    [](const ::testing::TestParamInfo<ExampleBuild>& info) { return std::string(info.param.way); });

}  // namespace
}  // namespace tonewhirl
