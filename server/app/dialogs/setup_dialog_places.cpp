// Writes the setup dialog's size and its controls' places, as the setting rows lay them out, to the
// file named by its argument, as JSON: the tests that click the dialog (tests/e2e's harness) read
// them there instead of keeping places of their own. A build step, not part of the program.
//
//     {"title": "...", "width": 331, "height": 247,
//      "controls": [{"id": 1003, "kind": "check box", "text": "Movement Deadlines",
//                    "place": [13, 96, 83, 10]}, ...]}
//
// Controls in tab order; places in dialog units (x, y, width, height).
#include <cstdio>
#include <fstream>
#include <string>

#include "setup_dialog.h"

namespace {

const char* kind_name(arbitrix::ui::ControlKind kind) {
    using K = arbitrix::ui::ControlKind;
    switch (kind) {
        case K::Static:
            return "static";
        case K::GroupBox:
            return "group box";
        case K::PushButton:
            return "push button";
        case K::DefPushButton:
            return "default push button";
        case K::CheckBox:
            return "check box";
        case K::Edit:
            return "edit";
        case K::ListBox:
            return "list box";
        case K::ListView:
            return "list view";
    }
    return "";
}

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x80) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned char>(c));  // Latin-1
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    const arbitrix::ui::DialogResource& r = arbitrix::game_setup_resource();
    std::ofstream out(argv[1], std::ios::binary);
    out << "{\"title\": " << quoted(r.title) << ", \"width\": " << r.width << ", \"height\": " << r.height
        << ",\n \"controls\": [";
    const char* separator = "\n  ";
    for (const arbitrix::ui::ControlResource& c : r.controls) {
        out << separator << "{\"id\": " << c.id << ", \"kind\": \"" << kind_name(c.kind)
            << "\", \"text\": " << quoted(c.text) << ", \"place\": [" << c.rect.x << ", " << c.rect.y << ", "
            << c.rect.width << ", " << c.rect.height << "]}";
        separator = ",\n  ";
    }
    out << "]}\n";
    out.close();
    if (!out) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
        return 1;
    }
    return 0;
}
