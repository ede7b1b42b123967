// SPDX-License-Identifier: ISC
#include "client/nearest_names.hpp"

#include <gtest/gtest.h>

namespace tonewhirl {
namespace {

TEST(NearestNamesTest, SuggestsNamesThatHoldTheTextGiveOrTakeAFewLetters) {
  const std::vector<std::string> installed = {"falkTX: Kars", "falkTX: Nekobi", "rncbc: synthv1", "Tonewhirl: Whirl"};
  struct Case {
    std::string typed;
    std::vector<std::string> names;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"Kras", installed, {"falkTX: Kars"}},       // two letters swapped
      {"nekobbi", installed, {"falkTX: Nekobi"}},  // one too many
      {"Wirl", installed, {"Tonewhirl: Whirl"}},   // one missing
      {"Nosuch", installed, {}},                   // nothing near
      {"SYNTHV1", installed, {}},                  // held as it is: the name is not the trouble
      {"Organ Tne", {"Organ Two", "Organ One"}, {"Organ One", "Organ Two"}},  // nearest first
      {"Kbrz", installed, {}},                                                // two edits are too many for four letters
  };
  for (const Case& c : cases) EXPECT_EQ(nearestNames(c.typed, c.names), c.expected) << c.typed;
}

TEST(NearestNamesTest, GivesAtMostTheNumberAsked) {
  EXPECT_EQ(nearestNames("abc", {"xbc", "axc", "abx", "zzz"}, 2), (std::vector<std::string>{"xbc", "axc"}));
}

}  // namespace
}  // namespace tonewhirl
