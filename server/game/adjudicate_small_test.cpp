// Adjudication on the small three-power map: an island reached only by convoy and a province with
// two coasts.
#include <gtest/gtest.h>

#include "adjudicate_test_fixture.h"

namespace arbitrix::testing {
namespace {

// Each MovementCase runs as one test against the single shared game state, so a case sees whatever
// the previous case left behind.
class SmallMapTest : public ::testing::TestWithParam<MovementCase> {
protected:
    // Loading once per suite replaces the process-wide power and province names, so the case texts
    // below parse only while the small variant is loaded.
    static void SetUpTestSuite() { load_variant("small"); }
    // Other suites expect the standard names.
    static void TearDownTestSuite() { load_variant("standard"); }
};

// Passing false turns strict checking on, so every order must come back MBV before adjudication.
TEST_P(SmallMapTest, ResultsAndStandoffs) { check_movement_case(GetParam(), false); }

// In the last case the supported fleet wins two to one, so no province is left empty and the
// standoff set is empty.
const MovementCase small_cases[] = {
    {"ConvoyToTheIsland",
     {"ARD AMY MRS", "ARD FLT SOS"},
     {"( ARD AMY MRS ) CTO ISL VIA ( SOS )", "( ARD FLT SOS ) CVY ( ARD AMY MRS ) CTO ISL"},
     {{"ARD AMY MRS", "SUC"}, {"ARD FLT SOS", "SUC"}},
     {"SOS"}},
    {"MovesToTwoCoastsOfOneProvinceStandOff",
     {"BEX FLT BEP", "COR FLT SOS"},
     {"( BEX FLT BEP ) MTO ( NEK NCS )", "( COR FLT SOS ) MTO ( NEK SCS )"},
     {{"BEX FLT BEP", "BNC"}, {"COR FLT SOS", "BNC"}},
     {"NEK"}},
    {"SupportedFleetTakesACoast",
     {"BEX FLT BEP", "COR FLT SOS", "BEX AMY BEF"},
     {"( BEX FLT BEP ) MTO ( NEK NCS )", "( COR FLT SOS ) MTO ( NEK SCS )",
      "( BEX AMY BEF ) SUP ( BEX FLT BEP ) MTO NEK"},
     {{"BEX FLT BEP", "SUC"}, {"COR FLT SOS", "BNC"}, {"BEX AMY BEF", "SUC"}},
     {}},
};

// The case name becomes the test name, so each name must be a unique identifier.
INSTANTIATE_TEST_SUITE_P(Small, SmallMapTest, ::testing::ValuesIn(small_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace arbitrix::testing
