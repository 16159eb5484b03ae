/*
 * Builds the connection information dialog's layout once and fills its read-only edits from the
 * server's client and power records when the dialog opens. on_init also keeps the shown record's
 * serial, and on_eject checks it so that OFF goes only to that same record. After a Yes, Eject
 * closes the dialog whether or not OFF went out.
 */
#include "info_dialog.h"

#include "status_texts.h"
#include "outgoing.h"
#include "token.h"
#include "token_seq.h"

namespace arbitrix {

const ui::DialogResource& connection_info_resource() {
    // The lambda runs on the first call only; every later call returns the same resource by
    // reference.
    static const ui::DialogResource resource = [] {
        using ui::ControlKind;
        using C = ConnectionInfoDialog;
        ui::DialogResource r;
        r.title = "Connection Information";
        r.width = 186;
        r.height = 130;
        r.controls = {
            {ui::kIdStatic, ControlKind::Static, "Connection Number", {7, 10, 64, 8}},
            {ui::kIdStatic, ControlKind::Static, "Client Name", {7, 27, 39, 8}},
            {ui::kIdStatic, ControlKind::Static, "Client Version", {7, 44, 44, 8}},
            {ui::kIdStatic, ControlKind::Static, "Status", {7, 61, 21, 8}},
            {ui::kIdStatic, ControlKind::Static, "Power", {7, 78, 21, 8}},
            {ui::kIdStatic, ControlKind::Static, "Passcode", {7, 95, 32, 8}},
            {C::ConnectionNumberEdit, ControlKind::Edit, "", {76, 7, 103, 14}, ui::kReadOnly},
            {C::ClientNameEdit, ControlKind::Edit, "", {76, 24, 103, 14}, ui::kReadOnly},
            {C::ClientVersionEdit, ControlKind::Edit, "", {76, 41, 103, 14}, ui::kReadOnly},
            {C::StatusEdit, ControlKind::Edit, "", {76, 58, 103, 14}, ui::kReadOnly},
            {C::PowerEdit, ControlKind::Edit, "", {76, 75, 103, 14}, ui::kReadOnly},
            {C::PasscodeEdit, ControlKind::Edit, "", {76, 92, 103, 14}, ui::kReadOnly},
            {ui::kIdOk, ControlKind::DefPushButton, "Done", {102, 109, 50, 14}},
            {C::EjectButton, ControlKind::PushButton, "&Eject", {33, 109, 50, 14}},
        };
        return r;
    }();
    return resource;
}

ConnectionInfoDialog::ConnectionInfoDialog(ui::Dialog* parent) : Dialog(connection_info_resource(), parent) {
    // The Eject button is wired here; Done is the default ok button and is handled by the base
    // dialog.
    on_click(EjectButton, [this] { on_eject(); });
}

void ConnectionInfoDialog::on_init() {
    const auto client = server.clients.find(ConnectionId);
    // For an unknown id every edit stays empty and shown_serial_ stays unset, so a later Eject
    // sends nothing.
    if (client == server.clients.end()) return;
    const ClientRecord& record = client->second;
    shown_serial_ = record.serial;

    set_text(ConnectionNumberEdit, std::to_string(ConnectionId));
    const bool running = server.game_running;
    // How far the chain of checks gets decides which edits are filled. An unjoined client before
    // the game shows only its number, and a non-player shows "Observer" with no version.
    if (!running && !record.joined) {
        set_text(StatusEdit, "Waiting for name");
        return;
    }
    if (!record.player) {
        set_text(ClientNameEdit, "Observer");
        set_text(StatusEdit, "Observing");
        return;
    }
    set_text(ClientNameEdit, record.name);
    set_text(ClientVersionEdit, record.version);
    // Before the game a player shows name, version and map state, but no power or passcode.
    if (!running) {
        set_text(StatusEdit, record.map_ready ? "Ready to play" : "Processing map");
        return;
    }
    set_text(PowerEdit, power_text(record.power));
    const auto power = server.powers.find(record.power);
    // A power missing from server.powers leaves the passcode and status edits empty, though the
    // power text is already set.
    if (power == server.powers.end()) return;
    set_text(PasscodeEdit, std::to_string(power->second.passcode));
    const PowerRecord& p = power->second;
    // Departed is checked first, so a disconnected player shows "Disconnected" even when its
    // orders are done or its go flag is set.
    set_text(StatusEdit, record.departed  ? "Disconnected"
                         : !p.orders_done ? "Orders Required"
                         : !p.go_flag     ? "Go Flag not set"
                                          : "Ready to Process");
}

void ConnectionInfoDialog::on_eject() {
    // Any answer but Yes leaves the dialog open and sends nothing.
    if (ui::message_box("Are you sure you want to eject this client", ui::Buttons::YesNo, this) != ui::kIdYes) {
        return;
    }
    // While the dialog was open the client may have left and its id gone to a new connection: OFF goes
    // only to the client that was shown.
    const auto client = server.clients.find(ConnectionId);
    // Both an unset serial and a record now under a different serial skip the send.
    if (shown_serial_ && client != server.clients.end() && client->second.serial == *shown_serial_) {
        send_to_client(TokenSeq(OFF), ConnectionId);
    }
    on_ok();
}

}  // namespace arbitrix
