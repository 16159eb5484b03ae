#include "settings.h"

#include <gtest/gtest.h>

namespace arbitrix {
namespace {

constexpr SettingRow check_row{.control = 2001, .on = &ServerSettings::allow_any_orders, .hlo = AOA};
constexpr SettingRow deadline_row{.kind = SettingKind::deadline,
                                  .control = 2002,
                                  .edit = 2003,
                                  .seconds_label = 2004,
                                  .on = &ServerSettings::movement_deadline_on,
                                  .value = &ServerSettings::movement_deadline_seconds,
                                  .real_time = SettingPreset::on,
                                  .real_time_text = "300"};
constexpr SettingRow number_row{
    .kind = SettingKind::number, .edit = 2005, .value = &ServerSettings::server_port, .starts_text = "16713"};

template <typename Change>
constexpr SettingRow changed(SettingRow row, Change change) {
    change(row);
    return row;
}

// A row's fields fit its kind, or the table does not compile (a static_assert over the server's rows).
TEST(SettingsTest, RowsWhoseFieldsDoNotFitTheirKindAreNotWellFormed) {
    static_assert(well_formed_setting(check_row));
    static_assert(well_formed_setting(deadline_row));
    static_assert(well_formed_setting(number_row));
    // A check box that fills nothing; a check row with an edit.
    static_assert(!well_formed_setting(changed(check_row, [](SettingRow& r) { r.on = nullptr; })));
    static_assert(!well_formed_setting(changed(check_row, [](SettingRow& r) { r.edit = 2009; })));
    // A deadline without its seconds, its label, or the seconds the real-time settings type.
    static_assert(!well_formed_setting(changed(deadline_row, [](SettingRow& r) { r.value = nullptr; })));
    static_assert(!well_formed_setting(changed(deadline_row, [](SettingRow& r) { r.seconds_label = 0; })));
    static_assert(!well_formed_setting(changed(deadline_row, [](SettingRow& r) { r.real_time_text = ""; })));
    // A number with a variant option, a check box or a rule.
    static_assert(!well_formed_setting(changed(number_row, [](SettingRow& r) { r.hlo = LVL; })));
    static_assert(!well_formed_setting(changed(number_row, [](SettingRow& r) { r.control = 2009; })));
    static_assert(
        !well_formed_setting(changed(number_row, [](SettingRow& r) { r.enable = SettingEnable::with_press; })));
    // A row that drives the press rule (the press level list does) or the rule it follows itself.
    static_assert(
        !well_formed_setting(changed(check_row, [](SettingRow& r) { r.drives = SettingEnable::with_press; })));
    static_assert(!well_formed_setting(changed(check_row, [](SettingRow& r) {
        r.enable = SettingEnable::with_admin_messages;
        r.drives = SettingEnable::with_admin_messages;
    })));
}

}  // namespace
}  // namespace arbitrix
