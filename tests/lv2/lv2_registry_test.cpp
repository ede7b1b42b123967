// SPDX-License-Identifier: ISC
// The catalogue follows the bundle folders, and never waits for an
// instrument being made; the list kept between runs never outlives a
// change to a bundle.
#include "platform/lv2/lv2_registry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>

#include "platform/lv2/catalogue_cache.hpp"
#include "platform/lv2/instrument_thread.hpp"
#include "tests/lv2/lv2_fixture.hpp"
#include "tests/temp_folder.hpp"

namespace tonewhirl {
namespace {

namespace fs = std::filesystem;

// LV2_PATH is a folder of the test's own, in which bundles come and go,
// and Debian's folder for the specifications and Kars.
struct Lv2FolderTest : Lv2Test {
  testing::TempFolder folder;
  const std::string savedPath = std::getenv("LV2_PATH");

  void SetUp() override { setenv("LV2_PATH", (folder.path() + ":/usr/lib/lv2").c_str(), 1); }
  void TearDown() override { setenv("LV2_PATH", savedPath.c_str(), 1); }

  bool listed(const std::string& name, AudioHost& by) {
    for (const CatalogueEntry& e : InstrumentCatalogue(by)) {
      if (e.name == name) return true;
    }
    return false;
  }
  bool listed(const std::string& name) { return listed(name, host); }
  void addBundle(const std::string& bundle) {
    fs::copy(fs::path(TONEWHIRL_LV2_DIR) / bundle, folder / bundle, fs::copy_options::recursive);
  }
};

TEST_F(Lv2FolderTest, AnAddedOrRemovedBundleShowsAtTheNextListing) {
  EXPECT_TRUE(listed("falkTX: Kars"));
  EXPECT_FALSE(listed("Testbed: Click"));

  addBundle("tonewhirl-click.lv2");
  addBundle("tonewhirl-drone.lv2");
  EXPECT_TRUE(listed("Testbed: Click"));
  EXPECT_TRUE(listed("Testbed: Drone"));

  fs::remove_all(folder / "tonewhirl-click.lv2");
  EXPECT_FALSE(listed("Testbed: Click"));
  EXPECT_TRUE(listed("Testbed: Drone"));
  EXPECT_TRUE(listed("falkTX: Kars"));
}

TEST_F(Lv2FolderTest, AnInstrumentKeepsItsBundleAfterItWasRemoved) {
  addBundle("tonewhirl-memo.lv2");
  std::unique_ptr<Lv2Instrument> memo = load("Testbed: Memo");
  fs::remove_all(folder / "tonewhirl-memo.lv2");
  EXPECT_FALSE(listed("Testbed: Memo"));

  // Made again for another rate from the world it came from.
  std::unique_ptr<InstrumentUnit> remade = memo->remadeFor(44100);
  ASSERT_NE(remade, nullptr);
  EXPECT_TRUE(remade->documentState().has_value());
}

TEST_F(Lv2FolderTest, AListingNeverWaitsForAnInstrumentBeingMade) {
  const CatalogueEntry kars = entryNamed("falkTX: Kars");
  // The instruments' thread hangs as in an instantiation that never ends,
  // and another instrument waits behind it.
  std::promise<void> release;
  std::promise<void> hanging;
  instrument_thread::post([&, held = release.get_future().share()] {
    hanging.set_value();
    held.wait();
  });
  hanging.get_future().wait();
  std::promise<bool> made;
  host.instantiate(kars,
                   [&](std::unique_ptr<InstrumentUnit> unit, const std::exception_ptr&) { made.set_value(!!unit); });

  addBundle("tonewhirl-click.lv2");
  auto listing = std::async(std::launch::async, [&] { return listed("falkTX: Kars") && listed("Testbed: Click"); });
  const std::future_status answered = listing.wait_for(std::chrono::seconds(30));
  release.set_value();
  ASSERT_EQ(answered, std::future_status::ready);
  EXPECT_TRUE(listing.get());
  EXPECT_TRUE(made.get_future().get());
}

// Each run of the service is a host of its own that keeps its list in the
// same file.
struct KeptListTest : Lv2FolderTest {
  testing::TempFolder cacheFolder;
  const std::string cacheFile = fs::path(cacheFolder.path()) / "tonewhirl" / "instruments.cache";
  std::unique_ptr<ServiceAudioHost> nextRun() {
    return std::make_unique<ServiceAudioHost>(AudioOptions{AudioOutputChoice::null, nullptr, nullptr}, mainQueue,
                                              cacheFile);
  }
  std::vector<FolderStamp> stampsNow() {
    std::vector<FolderStamp> stamps = stampLv2Folders();
    const std::vector<FolderStamp> files = stampFilesIn(stamps);
    stamps.insert(stamps.end(), files.begin(), files.end());
    return stamps;
  }
  // Rewritten in place, as some editors save: its folder's stamp stays.
  void rename(const fs::path& ttl, const std::string& from, const std::string& to) {
    std::string text;
    {
      std::ifstream in(ttl);
      text.assign(std::istreambuf_iterator<char>(in), {});
    }
    text.replace(text.find(from), from.size(), to);
    std::ofstream(ttl, std::ios::in | std::ios::out | std::ios::trunc) << text;
    // File times move on in steps of a few milliseconds.
    fs::last_write_time(ttl, fs::last_write_time(ttl) + std::chrono::seconds(2));
  }
};

TEST_F(KeptListTest, IsUsedOnlyWhileEveryBundleIsAsItWas) {
  addBundle("tonewhirl-click.lv2");
  EXPECT_TRUE(listed("Testbed: Click", *nextRun()));
  ASSERT_TRUE(fs::exists(cacheFile));

  // A list that matches the folders is believed, whatever it says.
  ASSERT_TRUE(writeCatalogueCache(cacheFile, stampsNow(), {{"urn:forged", "Forged: Synth", true}}));
  EXPECT_TRUE(listed("Forged: Synth", *nextRun()));

  // After an edit in place the plug-ins are read again, and kept again.
  rename(fs::path(folder.path()) / "tonewhirl-click.lv2" / "click.ttl", "doap:name \"Click\"", "doap:name \"Clack\"");
  {
    const auto run = nextRun();
    EXPECT_TRUE(listed("Testbed: Clack", *run));
    EXPECT_FALSE(listed("Forged: Synth", *run));
  }
  EXPECT_TRUE(readCatalogueCache(cacheFile, stampsNow()).has_value());

  // A damaged file is no list at all.
  for (const std::string& damage : {std::string("\x01\x00garbage", 9), std::string()}) {
    std::ofstream(cacheFile, std::ios::binary | std::ios::trunc) << damage;
    EXPECT_TRUE(listed("Testbed: Clack", *nextRun())) << damage.size() << " bytes";
  }
}

TEST_F(KeptListTest, AnInstrumentFoundThroughItPlays) {
  addBundle("tonewhirl-click.lv2");
  nextRun()->findInstruments();
  const auto run = nextRun();
  CatalogueEntry click;
  for (const CatalogueEntry& e : InstrumentCatalogue(*run)) {
    if (e.name == "Testbed: Click") click = e;
  }
  ASSERT_FALSE(click.identity.empty());
  std::unique_ptr<InstrumentUnit> unit = instantiateInstrument(*run, click);
  auto* instrument = static_cast<Lv2Instrument*>(unit.get());
  EXPECT_EQ(firstSound(renderNotes(*instrument, 256, 4, {{300, {0x90, 60, 100}}})), 300u);
}

}  // namespace
}  // namespace tonewhirl
