/*
 * Reads text files line by line through a C stdio handle that LineFile owns. open replaces any
 * earlier handle, read_line pulls bytes with getc up to the next newline, and close or the
 * destructor releases the handle. read_line_file wraps one LineFile to collect all of a file's
 * lines into a vector.
 */
#include "line_file.h"

#include <utility>

namespace arbitrix {

LineFile::~LineFile() { close(); }

// The moved-from object is left with a null handle, so its destructor closes nothing.
LineFile::LineFile(LineFile&& other) noexcept : file_(std::exchange(other.file_, nullptr)) {}

LineFile& LineFile::operator=(LineFile&& other) noexcept {
    if (this != &other) {
        close();
        file_ = std::exchange(other.file_, nullptr);
    }
    return *this;
}

bool LineFile::open(const std::string& path) {
    close();
    // Binary, so that a line reads the same on every platform; "\r\n" is handled below.
    file_ = std::fopen(path.c_str(), "rb");
    return file_ != nullptr;
}

void LineFile::close() noexcept {
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
}

bool LineFile::read_line(std::string& line) {
    line.clear();
    if (file_ == nullptr) return false;
    int c = std::getc(file_);
    // EOF before any byte means no line at all, so "" gives no lines while "\n" gives one empty
    // line.
    if (c == EOF) return false;
    while (c != EOF && c != '\n') {
        line.push_back(static_cast<char>(c));
        c = std::getc(file_);
    }
    // Only a \r directly before \n is dropped; a \r elsewhere, or ending a last line that has no
    // break, stays.
    if (c == '\n' && !line.empty() && line.back() == '\r') line.pop_back();
    // On a read error the partial line is discarded.
    if (c == EOF && std::ferror(file_)) {
        line.clear();
        return false;
    }
    return true;
}

bool read_line_file(const std::string& path, std::vector<std::string>& lines) {
    lines.clear();
    LineFile file;
    if (!file.open(path)) return false;
    std::string line;
    while (file.read_line(line)) lines.push_back(line);
    return true;
}

}  // namespace arbitrix
