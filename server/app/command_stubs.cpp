// Command handlers whose game logic has not been written yet. Each logs the message as unhandled and
// answers nothing; the real handlers replace these one file at a time.
#include "commands.h"

namespace arbitrix {

}  // namespace arbitrix
