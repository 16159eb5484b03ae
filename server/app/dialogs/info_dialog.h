// The connection information dialog: opened by a double click on a row of the status list, it shows
// that connection's number, the client's name, version and status and, during the game, its power and
// the power's passcode. Eject asks the client to leave (OFF) after a confirmation. GUI thread only.
#ifndef ARBITRIX_APP_INFO_DIALOG_H
#define ARBITRIX_APP_INFO_DIALOG_H

#include <cstdint>
#include <optional>
#include <string>

#include "server_state.h"
#include "ui.h"

namespace arbitrix {

// Dialog resource 132.
const ui::DialogResource& connection_info_resource();

class ConnectionInfoDialog : public ui::Dialog {
public:
    // Control ids of resource 132.
    static constexpr int ConnectionNumberEdit = 1024;
    static constexpr int ClientNameEdit = 1025;
    static constexpr int ClientVersionEdit = 1026;
    static constexpr int StatusEdit = 1027;
    static constexpr int PowerEdit = 1028;
    static constexpr int PasscodeEdit = 1029;
    static constexpr int EjectButton = 1030;

    explicit ConnectionInfoDialog(ui::Dialog* parent = nullptr);

    // The connection shown; set before the dialog runs.
    std::int32_t ConnectionId = 0;

    // Reads the records once; the dialog is not refreshed while it is open.
    void on_init() override;

private:
    void on_eject();

    // The record shown, by its serial: the library hands a closed connection's id to the next
    // connection, so the id alone cannot tell at Eject whether the client is still the one shown.
    std::optional<std::uint64_t> shown_serial_;
};

}  // namespace arbitrix

#endif
