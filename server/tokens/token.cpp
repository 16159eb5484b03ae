// Token is header-only; this unit checks that the constant list and the header agree.
#include "token.h"

namespace arbitrix {

static_assert(TOKEN_CONSTANT_COUNT == 215);
static_assert(OPEN_BRACKET.value == 0x4000 && CLOSE_BRACKET.value == 0x4001);
static_assert(TUR.value == 0x4106 && Token(CAT_POWER, 0x06) == TUR);
static_assert(ADM.value == 0x481D && DSD.value == 0x490D && YDO.value == 0x4A21);
static_assert(FWD.value == 0x4A06 && FCT.value == 0x4A07 && FOR.value == 0x4A08);
static_assert(BOH.value == 0x5000 && WAR.value == 0x510D && WES.value == 0x5220 && YOR.value == 0x542F);
static_assert(ANK.value == 0x5530 && VEN.value == 0x5547 && STP.value == 0x574A);
static_assert(NWC.value == 0x460E && WIN.value == 0x4704 && END_OF_MESSAGE.value == 0x5FFF);

}  // namespace arbitrix
