// The catalogue follows the bundle folders, and never waits for an
// instrument being made.
#include "platform/lv2/lv2_registry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>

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

  bool listed(const std::string& name) {
    for (const CatalogueEntry& e : InstrumentCatalogue(host)) {
      if (e.name == name) return true;
    }
    return false;
  }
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
  host.instantiate(kars, [&](std::unique_ptr<InstrumentUnit> unit, std::exception_ptr) { made.set_value(!!unit); });

  addBundle("tonewhirl-click.lv2");
  auto listing = std::async(std::launch::async, [&] { return listed("falkTX: Kars") && listed("Testbed: Click"); });
  const std::future_status answered = listing.wait_for(std::chrono::seconds(30));
  release.set_value();
  ASSERT_EQ(answered, std::future_status::ready);
  EXPECT_TRUE(listing.get());
  EXPECT_TRUE(made.get_future().get());
}

}  // namespace
}  // namespace tonewhirl
