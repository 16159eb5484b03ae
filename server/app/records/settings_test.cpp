#include "settings.h"

#include <gtest/gtest.h>

namespace arbitrix {
namespace {

constexpr SettingRow check_row{.control = 2001, .width = 50, .on = &ServerSettings::allow_any_orders, .hlo = AOA};
constexpr SettingRow deadline_row{.kind = SettingKind::deadline,
                                  .control = 2002,
                                  .width = 50,
                                  .edit = 2003,
                                  .seconds_label = 2004,
                                  .on = &ServerSettings::movement_deadline_on,
                                  .value = &ServerSettings::movement_deadline_seconds,
                                  .bounds = DEADLINE_SECONDS,
                                  .error = ILLEGAL_DEADLINE,
                                  .real_time = SettingPreset::on,
                                  .real_time_text = "300"};
constexpr SettingRow number_row{.kind = SettingKind::number,
                                .width = 40,
                                .edit = 2005,
                                .value = &ServerSettings::server_port,
                                .bounds = {1, 65535},
                                .error = "The Port Number must be between 1 and 65535",
                                .starts_text = "16713"};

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
    // A control without a width; a check box with bounds or an error.
    static_assert(!well_formed_setting(changed(check_row, [](SettingRow& r) { r.width = 0; })));
    static_assert(!well_formed_setting(changed(check_row, [](SettingRow& r) { r.bounds = {1, 2}; })));
    static_assert(!well_formed_setting(changed(check_row, [](SettingRow& r) { r.error = "no"; })));
    // A value without bounds, with bounds the wrong way round, or without an error to tell.
    static_assert(!well_formed_setting(changed(deadline_row, [](SettingRow& r) { r.bounds = {}; })));
    static_assert(!well_formed_setting(changed(number_row, [](SettingRow& r) { r.bounds = {10, 1}; })));
    static_assert(!well_formed_setting(changed(number_row, [](SettingRow& r) { r.error = ""; })));
    // A deadline's error takes the text typed once; a number's is shown as it is.
    static_assert(!well_formed_setting(changed(deadline_row, [](SettingRow& r) { r.error = "Illegal deadline"; })));
    static_assert(!well_formed_setting(changed(deadline_row, [](SettingRow& r) { r.error = "%s is not %d"; })));
    static_assert(!well_formed_setting(changed(number_row, [](SettingRow& r) { r.error = "Port %s"; })));
    // A default or a real-time preset the row itself would refuse.
    static_assert(!well_formed_setting(changed(number_row, [](SettingRow& r) { r.starts_text = "0"; })));
    static_assert(!well_formed_setting(changed(number_row, [](SettingRow& r) { r.starts_text = "65536"; })));
    static_assert(!well_formed_setting(changed(number_row, [](SettingRow& r) { r.starts_text = "99999999999999"; })));
    static_assert(!well_formed_setting(changed(deadline_row, [](SettingRow& r) { r.real_time_text = "8192"; })));
    static_assert(!well_formed_setting(changed(deadline_row, [](SettingRow& r) { r.real_time_text = "5m"; })));
}

// A row's bounds take both ends: the deadlines' seconds are those a number token holds, from 1.
TEST(SettingsTest, BoundsTakeBothEnds) {
    struct Case {
        const SettingRow& row;
        std::int32_t typed;
        bool accepted;
    };
    const Case cases[] = {
        {setting_row(&ServerSettings::movement_deadline_on), 0, false},
        {setting_row(&ServerSettings::movement_deadline_on), 1, true},
        {setting_row(&ServerSettings::retreat_deadline_on), 8191, true},
        {setting_row(&ServerSettings::adjustment_deadline_on), 8192, false},
        {setting_row(&ServerSettings::no_press_before_deadline_on), -1, false},
        {setting_row(&ServerSettings::server_port), 0, false},
        {setting_row(&ServerSettings::server_port), 1, true},
        {setting_row(&ServerSettings::server_port), 65535, true},
        {setting_row(&ServerSettings::server_port), 65536, false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.row.accepts(c.typed), c.accepted) << c.row.text << " " << c.typed;
}

}  // namespace
}  // namespace arbitrix
