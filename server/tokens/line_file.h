// LineFile: the one reader of the server's line-oriented text files (the syntax rules, the press levels,
// the variant files).
#ifndef ARBITRIX_TOKENS_LINE_FILE_H
#define ARBITRIX_TOKENS_LINE_FILE_H

#include <cstdio>
#include <string>
#include <vector>

namespace arbitrix {

// Reads a text file one line at a time. Every line comes whole, however long it is, without its line
// break: "\n", or "\r\n" as written by editors on Windows. A last line that has no line break is read
// like any other; an empty file has no lines, a file holding only "\n" one empty line. Bytes are passed
// through unchanged (a NUL byte included).
//
// Move-only; the file is closed by close() or the destructor.
class LineFile {
public:
    LineFile() noexcept = default;
    ~LineFile();
    LineFile(const LineFile&) = delete;
    LineFile& operator=(const LineFile&) = delete;
    LineFile(LineFile&& other) noexcept;
    LineFile& operator=(LineFile&& other) noexcept;

    // Opens path for reading (closing any file open before); false when it cannot be opened.
    bool open(const std::string& path);
    bool is_open() const noexcept { return file_ != nullptr; }
    // The next line into line; false, with line empty, at the end of the file, after a read error and
    // when no file is open.
    bool read_line(std::string& line);
    void close() noexcept;

private:
    std::FILE* file_ = nullptr;
};

// Reads every line of the file at path into lines (replacing their contents); false, with lines empty,
// when the file cannot be opened.
bool read_line_file(const std::string& path, std::vector<std::string>& lines);

}  // namespace arbitrix

#endif
