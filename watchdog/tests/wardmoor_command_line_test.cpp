#include "watchdog/command_line.h"

#include <gtest/gtest.h>

namespace quor {
namespace {

using M = TQuorWardmoor_Mode;

struct ModeCase {
  TParamList params;
  M mode;
  std::string value;
};

class ChooseModeTest : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ChooseModeTest, PicksModeAndValue) {
  const auto& c = GetParam();
  const auto r = ChooseWardmoorMode(c.params);
  EXPECT_EQ(r.Mode, c.mode);
  EXPECT_EQ(r.Value, c.value);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ChooseModeTest,
    ::testing::Values(
        // No switch at all, or things that are no switch: the service program.
        ModeCase{{}, M::wmService, ""},
        ModeCase{{"STOP"}, M::wmService, ""},             // no prefix character
        ModeCase{{"/STOPNOW"}, M::wmService, ""},         // word must be the whole parameter
        ModeCase{{"/STOP:1"}, M::wmService, ""},
        ModeCase{{"/CONFIGSERVICE:1"}, M::wmService, ""},
        ModeCase{{"/INSTALL"}, M::wmService, ""},         // the framework's own switch
        ModeCase{{"+START"}, M::wmService, ""},
        ModeCase{{"/"}, M::wmService, ""},
        // Prefixes and case.
        ModeCase{{"/HELP"}, M::wmHelp, ""},
        ModeCase{{"-help"}, M::wmHelp, ""},
        ModeCase{{"\\Help"}, M::wmHelp, ""},
        ModeCase{{"/?"}, M::wmHelp, ""},
        ModeCase{{"-stop"}, M::wmStop, ""},
        ModeCase{{"\\Start"}, M::wmStart, ""},
        ModeCase{{"/configserver"}, M::wmConfig, ""},
        ModeCase{{"-CONFIGSERVICE"}, M::wmConfig, ""},
        // The first present switch in test order decides, whatever the parameter order.
        ModeCase{{"/STOP", "/START"}, M::wmStop, ""},
        ModeCase{{"/START", "/STOP"}, M::wmStop, ""},
        ModeCase{{"/START", "/?"}, M::wmHelp, ""},
        ModeCase{{"/CONFIGSERVICE", "/ENABLE:x"}, M::wmEnable, "x"},
        ModeCase{{"/ENABLE:x", "/DISABLE:y"}, M::wmDisable, "y"},
        ModeCase{{"/DISABLE:y", "/START"}, M::wmStart, ""},
        // Values: appended after the word, a leading ':' skipped, or the next parameter.
        ModeCase{{"/DISABLE:Quor_Dorvane"}, M::wmDisable, "Quor_Dorvane"},
        ModeCase{{"/disable:*"}, M::wmDisable, "*"},
        ModeCase{{"-DISABLEQuor_Dorvane"}, M::wmDisable, "Quor_Dorvane"},
        ModeCase{{"/DISABLE::x"}, M::wmDisable, ":x"},    // only one ':' is skipped
        ModeCase{{"/ENABLE", "quor_dorvane"}, M::wmEnable, "quor_dorvane"},
        ModeCase{{"\\Enable", "*"}, M::wmEnable, "*"},
        ModeCase{{"/ENABLE:", "next"}, M::wmEnable, ""},  // ':' alone is an empty value
        ModeCase{{"x", "/ENABLE:A", "B"}, M::wmEnable, "A"},
        // No value: the mode is still chosen, with an empty value.
        ModeCase{{"/DISABLE"}, M::wmDisable, ""},
        ModeCase{{"/ENABLE"}, M::wmEnable, ""}));

struct MatchCase {
  std::string value;
  std::string name;
  bool matches;
};

class MatchesAnyOfTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(MatchesAnyOfTest, Matches) {
  const auto& c = GetParam();
  EXPECT_EQ(MatchesAnyOf(c.value, c.name), c.matches) << c.value << " vs " << c.name;
}

INSTANTIATE_TEST_SUITE_P(Table, MatchesAnyOfTest,
                         ::testing::Values(MatchCase{"*", "Quor_Dorvane", true},
                                           MatchCase{"*", "", true},
                                           MatchCase{"quor_dorvane", "Quor_Dorvane", true},
                                           MatchCase{"QUOR_DORVANE", "Quor_Dorvane", true},
                                           MatchCase{"Quor_Dorvan", "Quor_Dorvane", false},
                                           MatchCase{"Quor_Dorvane ", "Quor_Dorvane", false},
                                           MatchCase{"**", "Quor_Dorvane", false},
                                           MatchCase{"", "", false},
                                           MatchCase{"", "Quor_Dorvane", false},
                                           // Beyond ASCII, by the registry's case folding.
                                           MatchCase{"quor_überlänge", "Quor_Überlänge", true},
                                           MatchCase{"QUOR_ÜBERLÄNGE", "quor_überlänge", true},
                                           MatchCase{"dienst_σ", "DIENST_Σ", true},
                                           MatchCase{"quor_uberlange", "Quor_Überlänge", false},
                                           MatchCase{"straße", "STRASSE", false},  // simple folding only
                                           MatchCase{"Quor_\xC3", "Quor_\xC3", true}));

TEST(MonitoringStateTest, OnlyBitZeroChanges) {
  EXPECT_EQ(MonitoringState(0, true), 1);
  EXPECT_EQ(MonitoringState(1, false), 0);
  EXPECT_EQ(MonitoringState(3, false), 2);
  EXPECT_EQ(MonitoringState(2, true), 3);
  EXPECT_EQ(MonitoringState(0x10001, false), 0x10000);
  EXPECT_EQ(MonitoringState(1, true), 1);
  EXPECT_EQ(MonitoringState(-2, true), -1);
}

}  // namespace
}  // namespace quor
