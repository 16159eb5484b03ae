// The well-known situations of the board game's rules, played on the standard map: illegal orders,
// supports and cuts, head-to-head battles, beleaguered garrisons, circular movement, convoys and their
// disruption, convoy paradoxes, retreats and builds. Where this adjudicator's rules decide a case
// otherwise than the common rules, the case says so.
#include <gtest/gtest.h>

#include <utility>

#include "adjudicate_test_fixture.h"

namespace arbitrix::testing {
namespace {

// Each instance runs one entry of rules_cases, which gives a position as unit strings, one order
// per unit, the expected note for each unit and the expected standoff provinces. The class adds
// only suite-level setup, so all cases in the suite share the one loaded map and the fixture's
// game.
class RulesTest : public ::testing::TestWithParam<MovementCase> {
protected:
    // This runs once before the suite's first case, not before each case, so each case relies on
    // check_movement_case to place its own units and orders. Loading the standard variant per
    // suite lets the suite run alone under a test filter while names such as BER, ( SPA NCS ) or (
    // STP SCS ) still resolve.
    static void SetUpTestSuite() { load_variant("standard"); }
};

// The false passed here is the only difference from AnyOrdersRulesTest, which calls the same
// helper with true. No expected note in rules_cases is FAR, the note the order check gives an
// impossible move in check_cases, so each note compared here comes from adjudicating the battle
// rather than from the check.
TEST_P(RulesTest, ResultsAndStandoffs) { check_movement_case(GetParam(), false); }

// A province on a convoy's route and a province where a unit held against an attack are standoff
// provinces too (harmless: the unit still stands there).
const MovementCase rules_cases[] = {
    // --- Own units and foreign supports ---------------------------------------------------------
    {"ReturningOwnUnitIsNotDislodged",
     {"GER AMY BER", "GER FLT KIE", "GER AMY MUN", "RUS AMY WAR"},
     {"( GER AMY BER ) MTO PRU", "( GER FLT KIE ) MTO BER", "( GER AMY MUN ) SUP ( GER FLT KIE ) MTO BER",
      "( RUS AMY WAR ) MTO PRU"},
     {{"GER AMY BER", "BNC"}, {"GER FLT KIE", "BNC"}, {"GER AMY MUN", "SUC"}, {"RUS AMY WAR", "BNC"}},
     {"BER", "PRU"}},
    {"ForeignUnitSupportedAgainstAReturningUnitOfTheSupporterBounces",
     {"AUS FLT TRI", "AUS AMY VIE", "ITA AMY VEN", "ITA FLT APU"},
     {"( AUS FLT TRI ) MTO ADR", "( AUS AMY VIE ) SUP ( ITA AMY VEN ) MTO TRI", "( ITA AMY VEN ) MTO TRI",
      "( ITA FLT APU ) MTO ADR"},
     {{"AUS FLT TRI", "BNC"}, {"AUS AMY VIE", "SUC"}, {"ITA AMY VEN", "BNC"}, {"ITA FLT APU", "BNC"}},
     {"ADR", "TRI"}},
    {"SupportingTheAttackerDoesNotSaveTheSupportersUnit",
     {"AUS FLT TRI", "AUS AMY VIE", "ITA AMY VEN", "ITA AMY TYR", "ITA FLT ADR"},
     {"( AUS FLT TRI ) HLD", "( AUS AMY VIE ) SUP ( ITA AMY VEN ) MTO TRI", "( ITA AMY VEN ) MTO TRI",
      "( ITA AMY TYR ) SUP ( ITA AMY VEN ) MTO TRI", "( ITA FLT ADR ) SUP ( ITA AMY VEN ) MTO TRI"},
     {{"AUS FLT TRI", "RET"},
      {"AUS AMY VIE", "SUC"},
      {"ITA AMY VEN", "SUC"},
      {"ITA AMY TYR", "SUC"},
      {"ITA FLT ADR", "SUC"}},
     {}},
    {"UnwantedSupportFromAnotherPowerCounts",
     {"AUS AMY SER", "AUS AMY VIE", "RUS AMY GAL", "TUR AMY BUL"},
     {"( AUS AMY SER ) MTO BUD", "( AUS AMY VIE ) MTO BUD", "( RUS AMY GAL ) SUP ( AUS AMY SER ) MTO BUD",
      "( TUR AMY BUL ) MTO SER"},
     {{"AUS AMY SER", "SUC"}, {"AUS AMY VIE", "BNC"}, {"RUS AMY GAL", "SUC"}, {"TUR AMY BUL", "SUC"}},
     {}},
    {"SupportAgainstOwnUnitStillPreventsAThirdPower",
     // SER's support cannot dislodge its own BUD, but it still keeps RUS out.
     {"AUS AMY BUD", "AUS AMY SER", "ITA AMY VIE", "RUS AMY GAL", "RUS AMY RUM"},
     {"( AUS AMY BUD ) MTO RUM", "( AUS AMY SER ) SUP ( ITA AMY VIE ) MTO BUD", "( ITA AMY VIE ) MTO BUD",
      "( RUS AMY GAL ) MTO BUD", "( RUS AMY RUM ) SUP ( RUS AMY GAL ) MTO BUD"},
     {{"AUS AMY BUD", "BNC"},
      {"AUS AMY SER", "SUC"},
      {"ITA AMY VIE", "BNC"},
      {"RUS AMY GAL", "BNC"},
      {"RUS AMY RUM", "SUC"}},
     {"BUD", "RUM"}},

    // --- Supports and cuts -------------------------------------------------------------------------
    {"SupportToHoldOfAUnitSupportingAMove",
     {"GER AMY BER", "GER FLT KIE", "GER AMY MUN", "RUS FLT BAL", "RUS AMY PRU"},
     {"( GER AMY BER ) SUP ( GER AMY MUN ) MTO SIL", "( GER FLT KIE ) SUP ( GER AMY BER )", "( GER AMY MUN ) MTO SIL",
      "( RUS FLT BAL ) SUP ( RUS AMY PRU ) MTO BER", "( RUS AMY PRU ) MTO BER"},
     {{"GER AMY BER", "CUT"},
      {"GER FLT KIE", "SUC"},
      {"GER AMY MUN", "SUC"},
      {"RUS FLT BAL", "SUC"},
      {"RUS AMY PRU", "BNC"}},
     {"BER"}},
    {"UnitWhoseSupportIsVoidCanBeSupportedToHold",
     {"GER AMY BER", "GER FLT KIE", "RUS FLT BAL", "RUS AMY PRU"},
     {"( GER AMY BER ) SUP ( RUS AMY PRU )", "( GER FLT KIE ) SUP ( GER AMY BER )",
      "( RUS FLT BAL ) SUP ( RUS AMY PRU ) MTO BER", "( RUS AMY PRU ) MTO BER"},
     {{"GER AMY BER", "NSO"}, {"GER FLT KIE", "SUC"}, {"RUS FLT BAL", "SUC"}, {"RUS AMY PRU", "BNC"}},
     {"BER"}},
    {"FleetWhoseConvoyIsVoidCanBeSupportedToHold",
     {"ENG FLT SWE", "ENG FLT DEN", "GER AMY BER", "RUS FLT BAL", "RUS FLT PRU"},
     {"( ENG FLT SWE ) MTO BAL", "( ENG FLT DEN ) SUP ( ENG FLT SWE ) MTO BAL", "( GER AMY BER ) HLD",
      "( RUS FLT BAL ) CVY ( GER AMY BER ) CTO LVN", "( RUS FLT PRU ) SUP ( RUS FLT BAL )"},
     {{"ENG FLT SWE", "BNC"},
      {"ENG FLT DEN", "SUC"},
      {"GER AMY BER", "SUC"},
      {"RUS FLT BAL", "NSO"},
      {"RUS FLT PRU", "SUC"}},
     {"BAL"}},
    {"ArmyWhoseConvoyFailedCannotBeSupportedToHold",
     // GRE is ordered to move; ION does not convoy it, so its move fails, and a move that failed takes
     // no support to hold.
     {"AUS FLT ION", "AUS AMY SER", "AUS AMY ALB", "TUR AMY GRE", "TUR AMY BUL"},
     {"( AUS FLT ION ) HLD", "( AUS AMY SER ) SUP ( AUS AMY ALB ) MTO GRE", "( AUS AMY ALB ) MTO GRE",
      "( TUR AMY GRE ) CTO NAP VIA ( ION )", "( TUR AMY BUL ) SUP ( TUR AMY GRE )"},
     {{"AUS FLT ION", "SUC"},
      {"AUS AMY SER", "SUC"},
      {"AUS AMY ALB", "SUC"},
      {"TUR AMY GRE", "NSO RET"},
      {"TUR AMY BUL", "NSO"}},
     {}},
    {"SurvivingSupporterKeepsItsSupport",
     {"RUS FLT CON", "RUS FLT BLA", "RUS AMY BUL", "TUR FLT ANK", "TUR AMY SMY", "TUR AMY ARM"},
     {"( RUS FLT CON ) SUP ( RUS FLT BLA ) MTO ANK", "( RUS FLT BLA ) MTO ANK", "( RUS AMY BUL ) SUP ( RUS FLT CON )",
      "( TUR FLT ANK ) MTO CON", "( TUR AMY SMY ) SUP ( TUR FLT ANK ) MTO CON", "( TUR AMY ARM ) MTO ANK"},
     {{"RUS FLT CON", "SUC"},
      {"RUS FLT BLA", "SUC"},
      {"RUS AMY BUL", "SUC"},
      {"TUR FLT ANK", "BNC RET"},
      {"TUR AMY SMY", "SUC"},
      {"TUR AMY ARM", "BNC"}},
     {"CON"}},
    {"SupporterSurvivesBecauseItsOwnPowerSupportsTheAttack",
     {"RUS FLT CON", "RUS FLT BLA", "RUS AMY SMY", "TUR FLT ANK"},
     {"( RUS FLT CON ) SUP ( RUS FLT BLA ) MTO ANK", "( RUS FLT BLA ) MTO ANK",
      "( RUS AMY SMY ) SUP ( TUR FLT ANK ) MTO CON", "( TUR FLT ANK ) MTO CON"},
     {{"RUS FLT CON", "SUC"}, {"RUS FLT BLA", "SUC"}, {"RUS AMY SMY", "SUC"}, {"TUR FLT ANK", "BNC RET"}},
     {"CON"}},
    {"AttackerThatIsDislodgedStillCuts",
     {"AUS FLT TRI", "ITA AMY VEN", "ITA AMY TYR", "GER AMY MUN", "RUS AMY SIL", "RUS AMY BER"},
     {"( AUS FLT TRI ) HLD", "( ITA AMY VEN ) MTO TRI", "( ITA AMY TYR ) SUP ( ITA AMY VEN ) MTO TRI",
      "( GER AMY MUN ) MTO TYR", "( RUS AMY SIL ) MTO MUN", "( RUS AMY BER ) SUP ( RUS AMY SIL ) MTO MUN"},
     {{"AUS FLT TRI", "SUC"},
      {"ITA AMY VEN", "BNC"},
      {"ITA AMY TYR", "CUT"},
      {"GER AMY MUN", "BNC RET"},
      {"RUS AMY SIL", "SUC"},
      {"RUS AMY BER", "SUC"}},
     {"TRI", "TYR"}},

    {"SupportCutFromTheOtherCoast",
     {"ENG FLT IRI", "ENG FLT NAO", "FRA FLT ( SPA NCS )", "FRA FLT MAO", "ITA FLT GOL"},
     {"( ENG FLT IRI ) SUP ( ENG FLT NAO ) MTO MAO", "( ENG FLT NAO ) MTO MAO",
      "( FRA FLT ( SPA NCS ) ) SUP ( FRA FLT MAO )", "( FRA FLT MAO ) HLD", "( ITA FLT GOL ) MTO ( SPA SCS )"},
     {{"ENG FLT IRI", "SUC"},
      {"ENG FLT NAO", "SUC"},
      {"FRA FLT ( SPA NCS )", "CUT"},
      {"FRA FLT MAO", "RET"},
      {"ITA FLT GOL", "BNC"}},
     {"SPA"}},

    // --- Head-to-head battles and beleaguered garrisons ---------------------------------------------
    {"HeadToHeadLoserDoesNotHoldTheProvinceItAttacked",
     // A lone attacker's rival count is -1, so KIE takes BER once BER has left.
     {"GER AMY BER", "GER FLT KIE", "GER AMY SIL", "RUS AMY PRU"},
     {"( GER AMY BER ) MTO PRU", "( GER FLT KIE ) MTO BER", "( GER AMY SIL ) SUP ( GER AMY BER ) MTO PRU",
      "( RUS AMY PRU ) MTO BER"},
     {{"GER AMY BER", "SUC"}, {"GER FLT KIE", "SUC"}, {"GER AMY SIL", "SUC"}, {"RUS AMY PRU", "BNC RET"}},
     {}},
    {"NoSelfDislodgementInAHeadToHead",
     {"GER AMY BER", "GER FLT KIE", "GER AMY MUN"},
     {"( GER AMY BER ) MTO KIE", "( GER FLT KIE ) MTO BER", "( GER AMY MUN ) SUP ( GER AMY BER ) MTO KIE"},
     {{"GER AMY BER", "BNC"}, {"GER FLT KIE", "BNC"}, {"GER AMY MUN", "SUC"}},
     {"BER", "KIE"}},
    {"NoHelpInDislodgingOwnUnitInAHeadToHead",
     {"GER AMY BER", "GER AMY MUN", "ENG FLT KIE"},
     {"( GER AMY BER ) MTO KIE", "( GER AMY MUN ) SUP ( ENG FLT KIE ) MTO BER", "( ENG FLT KIE ) MTO BER"},
     {{"GER AMY BER", "BNC"}, {"GER AMY MUN", "SUC"}, {"ENG FLT KIE", "BNC"}},
     {"BER", "KIE"}},
    {"HeadToHeadHeldEvenByASupportThatCannotDislodge",
     // ECH's support of HOL adds strength but cannot dislodge FRA's NTH: the swap is even.
     {"GER FLT HOL", "GER FLT HEL", "FRA FLT NTH", "FRA FLT BEL", "FRA FLT ECH", "AUS AMY KIE", "AUS AMY RUH"},
     {"( GER FLT HOL ) MTO NTH", "( GER FLT HEL ) SUP ( GER FLT HOL ) MTO NTH", "( FRA FLT NTH ) MTO HOL",
      "( FRA FLT BEL ) SUP ( FRA FLT NTH ) MTO HOL", "( FRA FLT ECH ) SUP ( GER FLT HOL ) MTO NTH",
      "( AUS AMY KIE ) SUP ( AUS AMY RUH ) MTO HOL", "( AUS AMY RUH ) MTO HOL"},
     {{"GER FLT HOL", "BNC"},
      {"GER FLT HEL", "SUC"},
      {"FRA FLT NTH", "BNC"},
      {"FRA FLT BEL", "SUC"},
      {"FRA FLT ECH", "SUC"},
      {"AUS AMY KIE", "SUC"},
      {"AUS AMY RUH", "BNC"}},
     {"HOL", "NTH"}},
    {"NoCoastalCrawl",
     {"TUR FLT ( BUL SCS )", "TUR FLT CON"},
     {"( TUR FLT ( BUL SCS ) ) MTO CON", "( TUR FLT CON ) MTO ( BUL ECS )"},
     {{"TUR FLT ( BUL SCS )", "BNC"}, {"TUR FLT CON", "BNC"}},
     {"BUL", "CON"}},
    {"FriendlyHeadToHead",
     {"ENG FLT HOL", "ENG AMY RUH", "FRA AMY KIE", "FRA AMY MUN", "FRA AMY SIL", "GER AMY BER", "GER FLT DEN",
      "GER FLT HEL", "RUS FLT BAL", "RUS AMY PRU"},
     {"( ENG FLT HOL ) SUP ( ENG AMY RUH ) MTO KIE", "( ENG AMY RUH ) MTO KIE", "( FRA AMY KIE ) MTO BER",
      "( FRA AMY MUN ) SUP ( FRA AMY KIE ) MTO BER", "( FRA AMY SIL ) SUP ( FRA AMY KIE ) MTO BER",
      "( GER AMY BER ) MTO KIE", "( GER FLT DEN ) SUP ( GER AMY BER ) MTO KIE",
      "( GER FLT HEL ) SUP ( GER AMY BER ) MTO KIE", "( RUS FLT BAL ) SUP ( RUS AMY PRU ) MTO BER",
      "( RUS AMY PRU ) MTO BER"},
     {{"ENG FLT HOL", "SUC"},
      {"ENG AMY RUH", "BNC"},
      {"FRA AMY KIE", "BNC"},
      {"FRA AMY MUN", "SUC"},
      {"FRA AMY SIL", "SUC"},
      {"GER AMY BER", "BNC"},
      {"GER FLT DEN", "SUC"},
      {"GER FLT HEL", "SUC"},
      {"RUS FLT BAL", "SUC"},
      {"RUS AMY PRU", "BNC"}},
     {"BER", "KIE"}},
    {"ThreeWayBeleagueredGarrisonHolds",
     {"ENG FLT EDI", "ENG FLT YOR", "FRA FLT BEL", "FRA FLT ECH", "GER FLT NTH", "RUS FLT NWG", "RUS FLT NWY"},
     {"( ENG FLT EDI ) SUP ( ENG FLT YOR ) MTO NTH", "( ENG FLT YOR ) MTO NTH", "( FRA FLT BEL ) MTO NTH",
      "( FRA FLT ECH ) SUP ( FRA FLT BEL ) MTO NTH", "( GER FLT NTH ) HLD", "( RUS FLT NWG ) MTO NTH",
      "( RUS FLT NWY ) SUP ( RUS FLT NWG ) MTO NTH"},
     {{"ENG FLT EDI", "SUC"},
      {"ENG FLT YOR", "BNC"},
      {"FRA FLT BEL", "BNC"},
      {"FRA FLT ECH", "SUC"},
      {"GER FLT NTH", "SUC"},
      {"RUS FLT NWG", "BNC"},
      {"RUS FLT NWY", "SUC"}},
     {"NTH"}},
    {"BeleagueredGarrisonOfTheSupportersOwnPowerHolds",
     {"ENG FLT NTH", "ENG FLT YOR", "GER FLT HOL", "GER FLT HEL", "RUS FLT SKA", "RUS FLT NWY"},
     {"( ENG FLT NTH ) HLD", "( ENG FLT YOR ) SUP ( RUS FLT NWY ) MTO NTH",
      "( GER FLT HOL ) SUP ( GER FLT HEL ) MTO NTH", "( GER FLT HEL ) MTO NTH",
      "( RUS FLT SKA ) SUP ( RUS FLT NWY ) MTO NTH", "( RUS FLT NWY ) MTO NTH"},
     {{"ENG FLT NTH", "SUC"},
      {"ENG FLT YOR", "SUC"},
      {"GER FLT HOL", "SUC"},
      {"GER FLT HEL", "BNC"},
      {"RUS FLT SKA", "SUC"},
      {"RUS FLT NWY", "BNC"}},
     {"NTH"}},
    {"BeleagueredGarrisonInAHeadToHeadHolds",
     {"ENG FLT NTH", "ENG FLT YOR", "GER FLT HOL", "GER FLT HEL", "RUS FLT SKA", "RUS FLT NWY"},
     {"( ENG FLT NTH ) MTO NWY", "( ENG FLT YOR ) SUP ( RUS FLT NWY ) MTO NTH",
      "( GER FLT HOL ) SUP ( GER FLT HEL ) MTO NTH", "( GER FLT HEL ) MTO NTH",
      "( RUS FLT SKA ) SUP ( RUS FLT NWY ) MTO NTH", "( RUS FLT NWY ) MTO NTH"},
     {{"ENG FLT NTH", "BNC"},
      {"ENG FLT YOR", "SUC"},
      {"GER FLT HOL", "SUC"},
      {"GER FLT HEL", "BNC"},
      {"RUS FLT SKA", "SUC"},
      {"RUS FLT NWY", "BNC"}},
     {"NTH", "NWY"}},
    {"GarrisonThatLeavesIsFollowedByTheStrongest",
     {"ENG FLT NTH", "ENG FLT YOR", "GER FLT HOL", "GER FLT HEL", "RUS FLT SKA", "RUS FLT NWY"},
     {"( ENG FLT NTH ) MTO NWG", "( ENG FLT YOR ) SUP ( RUS FLT NWY ) MTO NTH",
      "( GER FLT HOL ) SUP ( GER FLT HEL ) MTO NTH", "( GER FLT HEL ) MTO NTH",
      "( RUS FLT SKA ) SUP ( RUS FLT NWY ) MTO NTH", "( RUS FLT NWY ) MTO NTH"},
     {{"ENG FLT NTH", "SUC"},
      {"ENG FLT YOR", "SUC"},
      {"GER FLT HOL", "SUC"},
      {"GER FLT HEL", "BNC"},
      {"RUS FLT SKA", "SUC"},
      {"RUS FLT NWY", "SUC"}},
     {}},
    {"RingThroughABeleagueredGarrisonDoesNotMove",
     {"ENG FLT NTH", "ENG FLT YOR", "GER FLT HOL", "GER FLT HEL", "GER FLT DEN", "RUS FLT SKA", "RUS FLT NWY"},
     {"( ENG FLT NTH ) MTO DEN", "( ENG FLT YOR ) SUP ( RUS FLT NWY ) MTO NTH",
      "( GER FLT HOL ) SUP ( GER FLT HEL ) MTO NTH", "( GER FLT HEL ) MTO NTH", "( GER FLT DEN ) MTO HEL",
      "( RUS FLT SKA ) SUP ( RUS FLT NWY ) MTO NTH", "( RUS FLT NWY ) MTO NTH"},
     {{"ENG FLT NTH", "BNC"},
      {"ENG FLT YOR", "SUC"},
      {"GER FLT HOL", "SUC"},
      {"GER FLT HEL", "BNC"},
      {"GER FLT DEN", "BNC"},
      {"RUS FLT SKA", "SUC"},
      {"RUS FLT NWY", "BNC"}},
     {"DEN", "HEL", "NTH"}},

    // --- Circular movement with convoys ------------------------------------------------------------
    {"RingWithAnAttackedConvoyMoves",
     {"AUS AMY TRI", "AUS AMY SER", "TUR AMY BUL", "TUR FLT AEG", "TUR FLT ION", "TUR FLT ADR", "ITA FLT NAP"},
     {"( AUS AMY TRI ) MTO SER", "( AUS AMY SER ) MTO BUL", "( TUR AMY BUL ) CTO TRI VIA ( AEG ION ADR )",
      "( TUR FLT AEG ) CVY ( TUR AMY BUL ) CTO TRI", "( TUR FLT ION ) CVY ( TUR AMY BUL ) CTO TRI",
      "( TUR FLT ADR ) CVY ( TUR AMY BUL ) CTO TRI", "( ITA FLT NAP ) MTO ION"},
     {{"AUS AMY TRI", "SUC"},
      {"AUS AMY SER", "SUC"},
      {"TUR AMY BUL", "SUC"},
      {"TUR FLT AEG", "SUC"},
      {"TUR FLT ION", "SUC"},
      {"TUR FLT ADR", "SUC"},
      {"ITA FLT NAP", "BNC"}},
     {"ADR", "AEG", "ION"}},
    {"RingBrokenByADislodgedConvoy",
     {"AUS AMY TRI", "AUS AMY SER", "TUR AMY BUL", "TUR FLT AEG", "TUR FLT ION", "TUR FLT ADR", "ITA FLT NAP",
      "ITA FLT TUN"},
     {"( AUS AMY TRI ) MTO SER", "( AUS AMY SER ) MTO BUL", "( TUR AMY BUL ) CTO TRI VIA ( AEG ION ADR )",
      "( TUR FLT AEG ) CVY ( TUR AMY BUL ) CTO TRI", "( TUR FLT ION ) CVY ( TUR AMY BUL ) CTO TRI",
      "( TUR FLT ADR ) CVY ( TUR AMY BUL ) CTO TRI", "( ITA FLT NAP ) MTO ION",
      "( ITA FLT TUN ) SUP ( ITA FLT NAP ) MTO ION"},
     {{"AUS AMY TRI", "BNC"},
      {"AUS AMY SER", "BNC"},
      {"TUR AMY BUL", "DSR"},
      {"TUR FLT AEG", "SUC"},
      {"TUR FLT ION", "RET"},
      {"TUR FLT ADR", "SUC"},
      {"ITA FLT NAP", "SUC"},
      {"ITA FLT TUN", "SUC"}},
     {"ADR", "AEG", "BUL", "SER"}},
    {"SwapByConvoyDisruptedByAThirdArmy",
     {"ENG FLT NTH", "ENG AMY LON", "FRA FLT ECH", "FRA AMY BEL", "FRA AMY BUR"},
     {"( ENG FLT NTH ) CVY ( ENG AMY LON ) CTO BEL", "( ENG AMY LON ) CTO BEL VIA ( NTH )",
      "( FRA FLT ECH ) CVY ( FRA AMY BEL ) CTO LON", "( FRA AMY BEL ) CTO LON VIA ( ECH )", "( FRA AMY BUR ) MTO BEL"},
     {{"ENG FLT NTH", "SUC"},
      {"ENG AMY LON", "BNC"},
      {"FRA FLT ECH", "SUC"},
      {"FRA AMY BEL", "BNC"},
      {"FRA AMY BUR", "BNC"}},
     {"BEL", "ECH", "LON", "NTH"}},

    // --- Convoys and their disruption --------------------------------------------------------------
    {"ConvoyingFleetCanBeSupportedToHold",
     {"GER AMY BER", "GER FLT BAL", "GER FLT PRU", "RUS FLT LVN", "RUS FLT GOB"},
     {"( GER AMY BER ) CTO SWE VIA ( BAL )", "( GER FLT BAL ) CVY ( GER AMY BER ) CTO SWE",
      "( GER FLT PRU ) SUP ( GER FLT BAL )", "( RUS FLT LVN ) MTO BAL", "( RUS FLT GOB ) SUP ( RUS FLT LVN ) MTO BAL"},
     {{"GER AMY BER", "SUC"},
      {"GER FLT BAL", "SUC"},
      {"GER FLT PRU", "SUC"},
      {"RUS FLT LVN", "BNC"},
      {"RUS FLT GOB", "SUC"}},
     {"BAL"}},
    {"ConvoyedArmyCanBeSupported",
     {"ENG FLT ECH", "ENG AMY LON", "ENG FLT MAO", "FRA AMY PAR"},
     {"( ENG FLT ECH ) CVY ( ENG AMY LON ) CTO BRE", "( ENG AMY LON ) CTO BRE VIA ( ECH )",
      "( ENG FLT MAO ) SUP ( ENG AMY LON ) MTO BRE", "( FRA AMY PAR ) MTO BRE"},
     {{"ENG FLT ECH", "SUC"}, {"ENG AMY LON", "SUC"}, {"ENG FLT MAO", "SUC"}, {"FRA AMY PAR", "BNC"}},
     {"ECH"}},
    {"ConvoyMayCarryAnAttackOnItsOwnPower",
     {"ENG AMY LON", "ENG FLT NTH", "FRA FLT ECH", "FRA AMY BEL"},
     {"( ENG AMY LON ) HLD", "( ENG FLT NTH ) CVY ( FRA AMY BEL ) CTO LON",
      "( FRA FLT ECH ) SUP ( FRA AMY BEL ) MTO LON", "( FRA AMY BEL ) CTO LON VIA ( NTH )"},
     {{"ENG AMY LON", "RET"}, {"ENG FLT NTH", "SUC"}, {"FRA FLT ECH", "SUC"}, {"FRA AMY BEL", "SUC"}},
     {"NTH"}},
    {"BeleagueredConvoyIsNotDisrupted",
     {"ENG FLT NTH", "ENG AMY LON", "FRA FLT ECH", "FRA FLT BEL", "GER FLT SKA", "GER FLT DEN"},
     {"( ENG FLT NTH ) CVY ( ENG AMY LON ) CTO HOL", "( ENG AMY LON ) CTO HOL VIA ( NTH )", "( FRA FLT ECH ) MTO NTH",
      "( FRA FLT BEL ) SUP ( FRA FLT ECH ) MTO NTH", "( GER FLT SKA ) MTO NTH",
      "( GER FLT DEN ) SUP ( GER FLT SKA ) MTO NTH"},
     {{"ENG FLT NTH", "SUC"},
      {"ENG AMY LON", "SUC"},
      {"FRA FLT ECH", "BNC"},
      {"FRA FLT BEL", "SUC"},
      {"GER FLT SKA", "BNC"},
      {"GER FLT DEN", "SUC"}},
     {"NTH"}},
    {"DisruptedConvoyCutsNoSupport",
     {"ENG FLT NTH", "ENG AMY LON", "GER AMY HOL", "GER AMY BEL", "GER FLT HEL", "GER FLT SKA", "FRA AMY PIC",
      "FRA AMY BUR"},
     {"( ENG FLT NTH ) CVY ( ENG AMY LON ) CTO HOL", "( ENG AMY LON ) CTO HOL VIA ( NTH )",
      "( GER AMY HOL ) SUP ( GER AMY BEL )", "( GER AMY BEL ) SUP ( GER AMY HOL )",
      "( GER FLT HEL ) SUP ( GER FLT SKA ) MTO NTH", "( GER FLT SKA ) MTO NTH", "( FRA AMY PIC ) MTO BEL",
      "( FRA AMY BUR ) SUP ( FRA AMY PIC ) MTO BEL"},
     {{"ENG FLT NTH", "RET"},
      {"ENG AMY LON", "DSR"},
      {"GER AMY HOL", "SUC"},
      {"GER AMY BEL", "CUT"},
      {"GER FLT HEL", "SUC"},
      {"GER FLT SKA", "SUC"},
      {"FRA AMY PIC", "BNC"},
      {"FRA AMY BUR", "SUC"}},
     {"BEL"}},
    {"DisruptedConvoyCausesNoBounce",
     {"ENG FLT NTH", "ENG AMY LON", "GER FLT HEL", "GER FLT SKA", "GER AMY BEL"},
     {"( ENG FLT NTH ) CVY ( ENG AMY LON ) CTO HOL", "( ENG AMY LON ) CTO HOL VIA ( NTH )",
      "( GER FLT HEL ) SUP ( GER FLT SKA ) MTO NTH", "( GER FLT SKA ) MTO NTH", "( GER AMY BEL ) MTO HOL"},
     {{"ENG FLT NTH", "RET"},
      {"ENG AMY LON", "DSR"},
      {"GER FLT HEL", "SUC"},
      {"GER FLT SKA", "SUC"},
      {"GER AMY BEL", "SUC"}},
     {}},
    {"PlainMoveIsNotKidnappedByConvoys",
     // The army is ordered to move, not to be convoyed: the fleets' convoys match no move by convoy.
     {"ENG FLT NTH", "RUS AMY NWY", "GER FLT SKA"},
     {"( ENG FLT NTH ) CVY ( RUS AMY NWY ) CTO SWE", "( RUS AMY NWY ) MTO SWE",
      "( GER FLT SKA ) CVY ( RUS AMY NWY ) CTO SWE"},
     {{"ENG FLT NTH", "NSO"}, {"RUS AMY NWY", "SUC"}, {"GER FLT SKA", "NSO"}},
     {}},
    {"ArmyGoesOnlyByTheRouteItNames",
     // In the common rules the army would still arrive through NTH. Here an order names one route:
     // ECH falls, so the convoy fails, and NTH's convoy off that route carries nothing.
     {"ENG FLT ECH", "ENG FLT NTH", "ENG AMY LON", "FRA FLT BRE", "FRA FLT MAO"},
     {"( ENG FLT ECH ) CVY ( ENG AMY LON ) CTO BEL", "( ENG FLT NTH ) CVY ( ENG AMY LON ) CTO BEL",
      "( ENG AMY LON ) CTO BEL VIA ( ECH )", "( FRA FLT BRE ) SUP ( FRA FLT MAO ) MTO ECH", "( FRA FLT MAO ) MTO ECH"},
     {{"ENG FLT ECH", "RET"},
      {"ENG FLT NTH", "SUC"},
      {"ENG AMY LON", "DSR"},
      {"FRA FLT BRE", "SUC"},
      {"FRA FLT MAO", "SUC"}},
     {}},

    // --- Convoy paradoxes --------------------------------------------------------------------------
    {"ParadoxBesideASecondConvoyThatGoesThrough",
     // BRE's attack on LON would cut the support that dislodges BRE's own fleet: its convoy fails. NAF's
     // convoy does not depend on it and takes WAL once WAL has left.
     {"ENG FLT LON", "ENG FLT WAL", "FRA AMY BRE", "FRA FLT ECH", "ITA FLT IRI", "ITA FLT MAO", "ITA AMY NAF"},
     {"( ENG FLT LON ) SUP ( ENG FLT WAL ) MTO ECH", "( ENG FLT WAL ) MTO ECH", "( FRA AMY BRE ) CTO LON VIA ( ECH )",
      "( FRA FLT ECH ) CVY ( FRA AMY BRE ) CTO LON", "( ITA FLT IRI ) CVY ( ITA AMY NAF ) CTO WAL",
      "( ITA FLT MAO ) CVY ( ITA AMY NAF ) CTO WAL", "( ITA AMY NAF ) CTO WAL VIA ( MAO IRI )"},
     {{"ENG FLT LON", "SUC"},
      {"ENG FLT WAL", "SUC"},
      {"FRA AMY BRE", "DSR"},
      {"FRA FLT ECH", "RET"},
      {"ITA FLT IRI", "SUC"},
      {"ITA FLT MAO", "SUC"},
      {"ITA AMY NAF", "SUC"}},
     {"IRI", "MAO"}},
    {"ParadoxWithTwoEqualAttacksOnTheFleet",
     // ECH survives only thanks to LON's support (without it BEL would win), and BRE's arrival would cut
     // it: a paradox. The convoy fails and every attack on ECH fails with it.
     {"ENG FLT LON", "ENG FLT WAL", "FRA AMY BRE", "FRA FLT ECH", "GER FLT NTH", "GER FLT BEL"},
     {"( ENG FLT LON ) SUP ( ENG FLT WAL ) MTO ECH", "( ENG FLT WAL ) MTO ECH", "( FRA AMY BRE ) CTO LON VIA ( ECH )",
      "( FRA FLT ECH ) CVY ( FRA AMY BRE ) CTO LON", "( GER FLT NTH ) SUP ( GER FLT BEL ) MTO ECH",
      "( GER FLT BEL ) MTO ECH"},
     {{"ENG FLT LON", "SUC"},
      {"ENG FLT WAL", "BNC"},
      {"FRA AMY BRE", "DSR"},
      {"FRA FLT ECH", "SUC"},
      {"GER FLT NTH", "SUC"},
      {"GER FLT BEL", "BNC"}},
     {}},
    {"ConvoyThatCutsTheSupportOfTheFleetOnAnotherRoute",
     // NWY's arrival cuts CLY's support of NAO, which carries LVP: NWY goes first, then NAO falls.
     {"RUS AMY EDI", "RUS FLT NWG", "RUS AMY NWY", "FRA FLT IRI", "FRA FLT MAO", "ENG AMY LVP", "ENG FLT NAO",
      "ENG FLT CLY"},
     {"( RUS AMY EDI ) SUP ( RUS AMY NWY ) MTO CLY", "( RUS FLT NWG ) CVY ( RUS AMY NWY ) CTO CLY",
      "( RUS AMY NWY ) CTO CLY VIA ( NWG )", "( FRA FLT IRI ) SUP ( FRA FLT MAO ) MTO NAO", "( FRA FLT MAO ) MTO NAO",
      "( ENG AMY LVP ) CTO CLY VIA ( NAO )", "( ENG FLT NAO ) CVY ( ENG AMY LVP ) CTO CLY",
      "( ENG FLT CLY ) SUP ( ENG FLT NAO )"},
     {{"RUS AMY EDI", "SUC"},
      {"RUS FLT NWG", "SUC"},
      {"RUS AMY NWY", "SUC"},
      {"FRA FLT IRI", "SUC"},
      {"FRA FLT MAO", "SUC"},
      {"ENG AMY LVP", "DSR"},
      {"ENG FLT NAO", "RET"},
      {"ENG FLT CLY", "CUT RET"}},
     {"NWG"}},
    {"SecondOrderParadoxFailsEveryAttackOnBothRoutes",
     // BRE attacks LON, whose support decides NTH (NWY's fleet); NWY attacks BEL, whose support keeps ECH
     // (BRE's fleet). ECH survives only thanks to BEL: the two convoys form a cycle with a paradox in
     // it, so both fail and every attack on ECH and on NTH fails. (The common rules would let EDI
     // dislodge NTH, since LON's support then stands.)
     {"ENG FLT EDI", "ENG FLT LON", "ENG FLT IRI", "ENG FLT MAO", "FRA AMY BRE", "FRA FLT ECH", "FRA FLT BEL",
      "RUS AMY NWY", "RUS FLT NTH"},
     {"( ENG FLT EDI ) MTO NTH", "( ENG FLT LON ) SUP ( ENG FLT EDI ) MTO NTH", "( ENG FLT IRI ) MTO ECH",
      "( ENG FLT MAO ) SUP ( ENG FLT IRI ) MTO ECH", "( FRA AMY BRE ) CTO LON VIA ( ECH )",
      "( FRA FLT ECH ) CVY ( FRA AMY BRE ) CTO LON", "( FRA FLT BEL ) SUP ( FRA FLT ECH )",
      "( RUS AMY NWY ) CTO BEL VIA ( NTH )", "( RUS FLT NTH ) CVY ( RUS AMY NWY ) CTO BEL"},
     {{"ENG FLT EDI", "BNC"},
      {"ENG FLT LON", "SUC"},
      {"ENG FLT IRI", "BNC"},
      {"ENG FLT MAO", "SUC"},
      {"FRA AMY BRE", "DSR"},
      {"FRA FLT ECH", "SUC"},
      {"FRA FLT BEL", "SUC"},
      {"RUS AMY NWY", "DSR"},
      {"RUS FLT NTH", "SUC"}},
     {}},
};

// Each case's name becomes its test name, as in
// Standard/RulesTest.ResultsAndStandoffs/NoCoastalCrawl. Google Test allows only letters, digits
// and underscores, and it rejects two equal names in one instantiation. A new case therefore needs
// a fresh CamelCase name. NoCoastalCrawl also appears in retreat_cases, which works only because
// that is another suite.
INSTANTIATE_TEST_SUITE_P(Standard, RulesTest, ::testing::ValuesIn(rules_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Illegal orders under any orders accepted: the re-check holds them --------------------------------

class AnyOrdersRulesTest : public ::testing::TestWithParam<MovementCase> {
protected:
    // This suite loads the map itself because it may run before or after RulesTest, or alone, and
    // must not depend on another suite's setup.
    static void SetUpTestSuite() { load_variant("standard"); }
    // After the last any-orders case, checking is set back to the (true, false) setting that the
    // retreat and order tests also choose at their start. A suite that runs next and does not set
    // checking itself then does not inherit whatever mode these cases left behind.
    static void TearDownTestSuite() { set_order_checking(game, true, false); }
};

// Passing true runs the same comparison as RulesTest with orders taken under any orders accepted.
// An order the strict check rejects still enters the turn and gets FAR, and the case shows how the
// adjudicator treats its unit. In IllegalSwapStillDefends, EDI's impossible fleet move to LVP
// leaves the fleet holding EDI. LVP's army therefore gets BNC, and EDI is listed as a standoff
// province.
TEST_P(AnyOrdersRulesTest, ResultsAndStandoffs) { check_movement_case(GetParam(), true); }

// In ImpossibleFleetMoveCannotBeSupported, BUR's support goes to KIE's impossible move and adds
// nothing to KIE's defence. MUN attacks KIE with strength 2, from BER's support, against KIE's 1,
// so KIE gets FAR RET. In SupportIntoTheSupportersOwnProvinceIsIllegal, PRU's support counts for
// nothing. BER enters PRU with strength 3 against LVN's 2, from WAR, so LVN gets BNC and PRU's
// unit is dislodged.
const MovementCase any_orders_cases[] = {
    {"IllegalSwapStillDefends",
     {"ENG AMY LVP", "ENG FLT EDI"},
     {"( ENG AMY LVP ) MTO EDI", "( ENG FLT EDI ) MTO LVP"},
     {{"ENG AMY LVP", "BNC"}, {"ENG FLT EDI", "FAR"}},
     {"EDI"}},
    {"ImpossibleFleetMoveCannotBeSupported",
     {"GER FLT KIE", "GER AMY BUR", "RUS AMY MUN", "RUS AMY BER"},
     {"( GER FLT KIE ) MTO MUN", "( GER AMY BUR ) SUP ( GER FLT KIE ) MTO MUN", "( RUS AMY MUN ) MTO KIE",
      "( RUS AMY BER ) SUP ( RUS AMY MUN ) MTO KIE"},
     {{"GER FLT KIE", "FAR RET"}, {"GER AMY BUR", "SUC"}, {"RUS AMY MUN", "SUC"}, {"RUS AMY BER", "SUC"}},
     {}},
    {"ImpossibleCoastMoveCannotBeSupported",
     {"ITA FLT GOL", "ITA FLT WES", "FRA FLT ( SPA NCS )", "FRA FLT MAR"},
     {"( ITA FLT GOL ) MTO ( SPA SCS )", "( ITA FLT WES ) SUP ( ITA FLT GOL ) MTO SPA",
      "( FRA FLT ( SPA NCS ) ) MTO GOL", "( FRA FLT MAR ) SUP ( FRA FLT ( SPA NCS ) ) MTO GOL"},
     {{"ITA FLT GOL", "SUC"}, {"ITA FLT WES", "SUC"}, {"FRA FLT ( SPA NCS )", "FAR RET"}, {"FRA FLT MAR", "SUC"}},
     {}},
    {"FleetMoveWithoutACoastHoldsAndIsSupported",
     {"ITA FLT AEG", "RUS FLT CON", "TUR FLT BLA", "TUR AMY BUL"},
     {"( ITA FLT AEG ) SUP ( RUS FLT CON )", "( RUS FLT CON ) MTO BUL", "( TUR FLT BLA ) MTO CON",
      "( TUR AMY BUL ) SUP ( TUR FLT BLA ) MTO CON"},
     {{"ITA FLT AEG", "SUC"}, {"RUS FLT CON", "FAR"}, {"TUR FLT BLA", "BNC"}, {"TUR AMY BUL", "SUC"}},
     {"CON"}},
    {"SupportIntoTheSupportersOwnProvinceIsIllegal",
     {"GER AMY BER", "GER AMY SIL", "GER FLT BAL", "ITA AMY PRU", "RUS AMY WAR", "RUS AMY LVN"},
     {"( GER AMY BER ) MTO PRU", "( GER AMY SIL ) SUP ( GER AMY BER ) MTO PRU",
      "( GER FLT BAL ) SUP ( GER AMY BER ) MTO PRU", "( ITA AMY PRU ) SUP ( RUS AMY LVN ) MTO PRU",
      "( RUS AMY WAR ) SUP ( RUS AMY LVN ) MTO PRU", "( RUS AMY LVN ) MTO PRU"},
     {{"GER AMY BER", "SUC"},
      {"GER AMY SIL", "SUC"},
      {"GER FLT BAL", "SUC"},
      {"ITA AMY PRU", "FAR RET"},
      {"RUS AMY WAR", "SUC"},
      {"RUS AMY LVN", "BNC"}},
     {}},
    {"UnitWhoseMoveFailedTheCheckHoldsWithSupport",
     // An order that fails the check takes no part: GRE holds, so BUL's support to hold stands. (In the
     // common rules any ordered move, however impossible, would void that support.)
     {"AUS FLT ION", "AUS AMY SER", "AUS AMY ALB", "TUR AMY GRE", "TUR AMY BUL"},
     {"( AUS FLT ION ) HLD", "( AUS AMY SER ) SUP ( AUS AMY ALB ) MTO GRE", "( AUS AMY ALB ) MTO GRE",
      "( TUR AMY GRE ) MTO NAP", "( TUR AMY BUL ) SUP ( TUR AMY GRE )"},
     {{"AUS FLT ION", "SUC"},
      {"AUS AMY SER", "SUC"},
      {"AUS AMY ALB", "BNC"},
      {"TUR AMY GRE", "FAR"},
      {"TUR AMY BUL", "SUC"}},
     {"GRE"}},
};

// This uses the same name generator as the movement suite; names must be unique within
// any_orders_cases.
INSTANTIATE_TEST_SUITE_P(Standard, AnyOrdersRulesTest, ::testing::ValuesIn(any_orders_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Retreats after a real battle -------------------------------------------------------------------

struct RetreatCase {
    // This is both the test name and all that PrintTo shows, so it must be unique in retreat_cases
    // and use only letters, digits and underscores.
    const char* name;
    // Each entry reads power, unit type, province, with a coast written as ( SPA SCS ). now_of
    // builds the position from this list.
    std::vector<std::string> units;                             // the Spring position
    // These orders are submitted together by order_all and resolved as one movement turn. Every
    // case dislodges at least one unit, so the retreat phase has a unit whose orders can be
    // checked.
    std::vector<std::string> orders;                            // the Spring orders
    // This is a vector, not a map, because the orders are submitted in this sequence and one unit
    // may appear twice. Where a unit has two entries, the barred retreat comes first and the
    // accepted one, noted MBV, last. For example, ANK gets NVR for BLA, then MBV for ARM.
    std::vector<std::pair<std::string, std::string>> retreats;  // retreat order -> its note
    // This map is compared whole with adjudicate_now().by_unit, so an extra or missing unit fails
    // the test just like a wrong result. std::map equality does not depend on the order the
    // entries are written here.
    std::map<std::string, std::string> results;                 // dislodged unit -> retreat result
};

// Google Test finds this overload by argument-dependent lookup, since RetreatCase lives in the
// same namespace. It prints the case name when a test fails instead of dumping the struct's bytes.
void PrintTo(const RetreatCase& c, std::ostream* os) { *os << c.name; }

// Each instance plays a Spring movement turn and then the Summer retreats that follow from it,
// both within one test body.
class RetreatRulesTest : public ::testing::TestWithParam<RetreatCase> {
protected:
    // Loads the standard map once for the suite, as the other suites do, so this suite can also
    // run alone.
    static void SetUpTestSuite() { load_variant("standard"); }
};

// The test plays the Spring orders through to the retreat season and checks each retreat order's
// note as it is submitted. It then checks each dislodged unit's result once the retreats are
// adjudicated.
TEST_P(RetreatRulesTest, NotesAndResults) {
    const RetreatCase& c = GetParam();
    // Strict checking is set before anything is placed, so the retreat orders later come back with
    // the check's notes such as NVR. It also clears whatever checking mode an earlier suite left
    // on the shared game.
    set_order_checking(game, true, false);
    // now_of gets no season here, so the default phase is used. The SUM assertion below holds only
    // if that default phase is a Spring movement turn.
    set_position(now_of(c.units));
    order_all(c.orders);
    adjudicate(game);
    // Every case expects false from apply_results after its movement turn. A true result fails the
    // test but lets it go on to the season check.
    EXPECT_FALSE(apply_results(game));
    // ASSERT rather than EXPECT ends the test at once if the game is not in SUM. Submitting
    // retreat orders in any other season would make every later note comparison meaningless.
    ASSERT_EQ(game.current_season, SUM);
    // The retreat orders are submitted one at a time in list order, so a unit's second retreat
    // order is checked after its first.
    for (const auto& [order, note] : c.retreats) {
        // Streaming the order into the failure message shows which of several similar retreat
        // orders got the wrong note.
        EXPECT_EQ(submit(order), note) << order;
    }
    // adjudicate_now resolves the retreat turn, and only its per-unit results are compared.
    EXPECT_EQ(adjudicate_now().by_unit, c.results);
}

// In NotIntoAStandoff, MUN and SIL both move to BOH and stand each other off there, so VIE's
// retreat to BOH gets NVR and GAL is taken instead. In StandoffOnOneCoastBarsTheOther, MAO and GAS
// stand off on SPA's north coast, and that bars WES from SPA's south coast as well. The standoff
// belongs to the province, not to one coast.
const RetreatCase retreat_cases[] = {
    {"NotToWhereTheAttackCameFrom",
     {"RUS FLT CON", "RUS FLT BLA", "TUR FLT ANK"},
     {"( RUS FLT CON ) SUP ( RUS FLT BLA ) MTO ANK", "( RUS FLT BLA ) MTO ANK", "( TUR FLT ANK ) HLD"},
     {{"( TUR FLT ANK ) RTO BLA", "NVR"}, {"( TUR FLT ANK ) RTO ARM", "MBV"}},
     {{"TUR FLT ANK", "SUC"}}},
    {"NotIntoAStandoff",
     {"AUS AMY BUD", "AUS AMY TRI", "GER AMY MUN", "GER AMY SIL", "ITA AMY VIE"},
     {"( AUS AMY BUD ) SUP ( AUS AMY TRI ) MTO VIE", "( AUS AMY TRI ) MTO VIE", "( GER AMY MUN ) MTO BOH",
      "( GER AMY SIL ) MTO BOH", "( ITA AMY VIE ) HLD"},
     {{"( ITA AMY VIE ) RTO BOH", "NVR"}, {"( ITA AMY VIE ) RTO GAL", "MBV"}},
     {{"ITA AMY VIE", "SUC"}}},
    {"DislodgedAttackerLeavesNoStandoffBehind",
     // PRU's attack on BER failed with PRU's dislodgement; BER is free for KIE.
     {"ENG FLT HEL", "ENG FLT DEN", "GER AMY BER", "GER FLT KIE", "GER AMY SIL", "RUS AMY PRU"},
     {"( ENG FLT HEL ) MTO KIE", "( ENG FLT DEN ) SUP ( ENG FLT HEL ) MTO KIE", "( GER AMY BER ) MTO PRU",
      "( GER FLT KIE ) HLD", "( GER AMY SIL ) SUP ( GER AMY BER ) MTO PRU", "( RUS AMY PRU ) MTO BER"},
     {{"( GER FLT KIE ) RTO BER", "MBV"}, {"( RUS AMY PRU ) RTO BER", "NVR"}, {"( RUS AMY PRU ) RTO WAR", "MBV"}},
     {{"GER FLT KIE", "SUC"}, {"RUS AMY PRU", "SUC"}}},
    {"OnlyTheAttackersOriginIsBarred",
     {"ENG AMY KIE", "GER AMY BER", "GER AMY MUN", "GER AMY PRU", "RUS AMY WAR", "RUS AMY SIL"},
     {"( ENG AMY KIE ) HLD", "( GER AMY BER ) MTO KIE", "( GER AMY MUN ) SUP ( GER AMY BER ) MTO KIE",
      "( GER AMY PRU ) HLD", "( RUS AMY WAR ) MTO PRU", "( RUS AMY SIL ) SUP ( RUS AMY WAR ) MTO PRU"},
     {{"( ENG AMY KIE ) RTO BER", "NVR"}, {"( GER AMY PRU ) RTO BER", "MBV"}},
     {{"ENG AMY KIE", "SUC"}, {"GER AMY PRU", "SUC"}}},
    {"NotToTheOriginOfAnArmyThatCameByConvoy",
     // The common rules let a unit dislodged by a convoyed army retreat to that army's origin; here
     // the origin of the dislodging unit is barred whichever way it came.
     {"FRA AMY GAS", "FRA FLT MAO", "FRA FLT WES", "FRA FLT GOL", "FRA AMY BUR", "ITA AMY MAR"},
     {"( FRA AMY GAS ) CTO MAR VIA ( MAO WES GOL )", "( FRA FLT MAO ) CVY ( FRA AMY GAS ) CTO MAR",
      "( FRA FLT WES ) CVY ( FRA AMY GAS ) CTO MAR", "( FRA FLT GOL ) CVY ( FRA AMY GAS ) CTO MAR",
      "( FRA AMY BUR ) SUP ( FRA AMY GAS ) MTO MAR", "( ITA AMY MAR ) HLD"},
     {{"( ITA AMY MAR ) RTO GAS", "NVR"}, {"( ITA AMY MAR ) RTO PIE", "MBV"}},
     {{"ITA AMY MAR", "SUC"}}},
    {"NoCoastalCrawl",
     {"ENG FLT POR", "FRA FLT ( SPA SCS )", "FRA FLT MAO"},
     {"( ENG FLT POR ) HLD", "( FRA FLT ( SPA SCS ) ) MTO POR", "( FRA FLT MAO ) SUP ( FRA FLT ( SPA SCS ) ) MTO POR"},
     {{"( ENG FLT POR ) RTO ( SPA NCS )", "NVR"}},
     {{"ENG FLT POR", "SUC"}}},
    {"StandoffOnOneCoastBarsTheOther",
     {"FRA FLT MAO", "FRA FLT GAS", "FRA FLT WES", "ITA FLT TUN", "ITA FLT TYS"},
     {"( FRA FLT MAO ) MTO ( SPA NCS )", "( FRA FLT GAS ) MTO ( SPA NCS )", "( FRA FLT WES ) HLD",
      "( ITA FLT TUN ) SUP ( ITA FLT TYS ) MTO WES", "( ITA FLT TYS ) MTO WES"},
     {{"( FRA FLT WES ) RTO ( SPA SCS )", "NVR"}, {"( FRA FLT WES ) RTO NAF", "MBV"}},
     {{"FRA FLT WES", "SUC"}}},
};

// The same name generator is used here, and every retreat case name must be unique within
// retreat_cases.
INSTANTIATE_TEST_SUITE_P(Standard, RetreatRulesTest, ::testing::ValuesIn(retreat_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Order checking on the standard map ----------------------------------------------------------------

struct CheckCase {
    // This serves as the test name and the PrintTo output, so it must stay unique within
    // check_cases.
    const char* name;
    // The cases use SPR or WIN. The value is passed to now_of to set the phase, and WIN also makes
    // the test compute adjustments before submitting.
    const char* season;
    // This list may be empty, as in the first two build cases. In
    // BuildOnTheOtherCoastOfAnOccupiedCentre, the unit listed here is what occupies STP.
    std::vector<std::string> units;
    // Each case checks a single order, written like the orders in the other suites: the unit in
    // parentheses, then the order word and its arguments.
    const char* order;
    // This is the note that submit must return, compared as a string. For example, GAS to ( SPA
    // NCS ) gets MBV, while GAS to SPA with no coast gets FAR.
    const char* note;
};

// Like the RetreatCase overload, this prints only the case name when a test fails.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

// Each instance checks one order's note against a prepared position. Nothing is adjudicated.
class OrderRulesTest : public ::testing::TestWithParam<CheckCase> {
protected:
    // Loads the standard map once for this suite, so coast names such as ( BUL ECS ) and ( STP NCS
    // ) resolve.
    static void SetUpTestSuite() { load_variant("standard"); }
};

// The test sets strict checking, places the units in the given season, prepares winter adjustments
// when needed, and compares the note that submit returns for the single order.
TEST_P(OrderRulesTest, StrictNote) {
    const CheckCase& c = GetParam();
    // Strict checking is set first, as in the retreat test, so an earlier any-orders run cannot
    // change the notes returned here.
    set_order_checking(game, true, false);
    // The season is passed to now_of, unlike in the retreat test, because the build cases need a
    // winter position.
    set_position(now_of(c.units, c.season));
    // c.season is a const char*, so it is wrapped in std::string to compare text. Comparing the
    // pointer with "WIN" directly would compare addresses. Only the winter cases, which hold the
    // build orders, compute adjustments before submitting, and Spring cases go straight to submit.
    if (std::string(c.season) == "WIN") compute_adjustments(game);
    // Only the note is checked. Whether the order stays stored afterwards is not checked here.
    EXPECT_EQ(submit(c.order), c.note);
}

// FleetToTheOtherCoast and FleetToAProvinceOfCoastsWithoutOneReachableCoastNamed both get FAR from
// GAS, which reaches only SPA's north coast. A support names only the province, so MAR supporting
// GAS to SPA gets MBV. A fleet on SPA's north coast cannot reach GOL, however, so its support into
// GOL gets FAR. BuildOnTheOtherCoastOfAnOccupiedCentre gets ESC because the STP unit on one coast
// blocks a build on the other.
const CheckCase check_cases[] = {
    {"FleetInland", "SPR", {"GER FLT KIE"}, "( GER FLT KIE ) MTO MUN", "FAR"},
    {"ArmyToSea", "SPR", {"ENG AMY LVP"}, "( ENG AMY LVP ) MTO IRI", "FAR"},
    {"MoveToItsOwnProvince", "SPR", {"ENG FLT LON"}, "( ENG FLT LON ) MTO LON", "FAR"},
    {"FleetAlongTheShoreToTheCoastItTouches", "SPR", {"FRA FLT GAS"}, "( FRA FLT GAS ) MTO ( SPA NCS )", "MBV"},
    // The common rules take the only coast a fleet can reach when none is named; here a fleet moving to
    // a province of several coasts always names one.
    {"FleetToAProvinceOfCoastsWithoutOneReachableCoastNamed", "SPR", {"FRA FLT GAS"}, "( FRA FLT GAS ) MTO SPA", "FAR"},
    {"FleetToTheOtherCoast", "SPR", {"FRA FLT GAS"}, "( FRA FLT GAS ) MTO ( SPA SCS )", "FAR"},
    {"FleetLeavingByTheWrongCoast", "SPR", {"TUR FLT ( BUL ECS )"}, "( TUR FLT ( BUL ECS ) ) MTO AEG", "FAR"},
    {"FleetLeavingByItsCoast", "SPR", {"TUR FLT ( BUL SCS )"}, "( TUR FLT ( BUL SCS ) ) MTO AEG", "MBV"},
    {"SupportIntoACoastTheSupporterCannotReach",
     "SPR",
     {"FRA FLT MAR", "FRA FLT GAS"},
     "( FRA FLT MAR ) SUP ( FRA FLT GAS ) MTO SPA",
     "MBV"},
    {"SupportFromACoastThatCannotReach",
     "SPR",
     {"FRA FLT ( SPA NCS )", "FRA FLT MAR"},
     "( FRA FLT ( SPA NCS ) ) SUP ( FRA FLT MAR ) MTO GOL",
     "FAR"},
    {"FleetSupportAlongNoShore",
     "SPR",
     {"ITA FLT ROM", "ITA AMY APU"},
     "( ITA FLT ROM ) SUP ( ITA AMY APU ) MTO VEN",
     "FAR"},
    {"ConvoyBackToItsOwnProvince", "SPR", {"ENG AMY LON", "ENG FLT NTH"}, "( ENG AMY LON ) CTO LON VIA ( NTH )", "FAR"},
    {"FleetBuiltInland", "WIN", {}, "( RUS FLT MOS ) BLD", "CST"},
    {"FleetBuiltWithoutItsCoast", "WIN", {}, "( RUS FLT STP ) BLD", "CST"},
    {"BuildOnTheOtherCoastOfAnOccupiedCentre", "WIN", {"RUS FLT ( STP SCS )"}, "( RUS FLT ( STP NCS ) ) BLD", "ESC"},
};

// Each case becomes its own named test here as well, so check case names must stay unique within
// this array.
INSTANTIATE_TEST_SUITE_P(Standard, OrderRulesTest, ::testing::ValuesIn(check_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace arbitrix::testing
