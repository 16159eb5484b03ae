// Helpers shared by the fuzz targets of the token language and the game state: raw bytes as tokens, a
// plain model of a token message to compare TokenSeq against, and the server's data files.
#ifndef ARBITRIX_FUZZ_FUZZ_SUPPORT_H
#define ARBITRIX_FUZZ_FUZZ_SUPPORT_H

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "token.h"
#include "token_names.h"
#include "token_seq.h"

namespace arbitrix::fuzz {

// Stops the run with a message; libFuzzer keeps the input that got here.
[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

inline void require(bool ok, const char* what) {
    if (!ok) fail(what);
}

// Bytes as 16-bit tokens in host order, as a game message's body arrives at the server (a trailing odd
// byte is dropped).
inline std::vector<Token> tokens_of(const std::uint8_t* data, std::size_t size) {
    std::vector<Token> tokens(size / 2);
    if (!tokens.empty()) std::memcpy(tokens.data(), data, tokens.size() * 2);
    return tokens;
}

// Bytes as tokens of the protocol's vocabulary, one byte each, so that short inputs make messages of
// real words: 0x00 to 0xDF pick the named tokens of the name table in their order (then a few numbers,
// text characters and unnamed tokens), 0xE0 to 0xEF the open bracket and 0xF0 to 0xFF the close bracket.
inline std::vector<Token> vocabulary_tokens(const std::uint8_t* data, std::size_t size) {
    static const std::vector<Token> words = [] {
        std::vector<Token> w;
        for (const auto& [token, name] : TokenNameTable::instance().token_to_name())
            if (token != OPEN_BRACKET && token != CLOSE_BRACKET) w.push_back(token);
        for (std::uint16_t extra : {0x0000, 0x0001, 0x0007, 0x076D, 0x3FFF, 0x2000, 0x1FFF, 0x4B41, 0x4B27, 0x4B00,
                                    0x4602, 0x460E, 0x5FFF, 0x5800, 0x41FF, 0x50FF})
            w.push_back(Token(extra));
        return w;
    }();
    std::vector<Token> tokens;
    tokens.reserve(size);
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint8_t b = data[i];
        if (b >= 0xF0)
            tokens.push_back(CLOSE_BRACKET);
        else if (b >= 0xE0)
            tokens.push_back(OPEN_BRACKET);
        else
            tokens.push_back(words[b % words.size()]);
    }
    return tokens;
}

// The bracket scan of a token message, written out plainly: -1 when the brackets balance, else the
// position TokenSeq::set_tokens reports (one past a CLOSE_BRACKET too many, or n when brackets are left
// open); elements holds the (begin, end) of every top-level element of a balanced message.
struct Scan {
    std::int32_t failure = -1;
    std::vector<std::pair<std::int32_t, std::int32_t>> elements;
};

inline Scan scan(const Token* p, std::int32_t n) {
    Scan s;
    std::int32_t depth = 0;
    for (std::int32_t i = 0; i < n; ++i) {
        if (depth == 0) s.elements.emplace_back(i, i + 1);
        if (p[i] == OPEN_BRACKET) {
            ++depth;
        } else if (p[i] == CLOSE_BRACKET && --depth < 0) {
            s.failure = i + 1;
            s.elements.clear();
            return s;
        }
        s.elements.back().second = i + 1;
    }
    if (depth != 0) {
        s.failure = n;
        s.elements.clear();
    }
    return s;
}

// Whether seq holds exactly the n tokens at p, terminated.
inline bool holds(const TokenSeq& seq, const Token* p, std::int32_t n) {
    if (seq.length() != n || seq.data() == nullptr) return false;
    for (std::int32_t i = 0; i < n; ++i)
        if (seq[i] != p[i] || seq.data()[i] != p[i]) return false;
    return seq.data()[n] == END_OF_MESSAGE && seq[n] == END_OF_MESSAGE && seq[-1] == END_OF_MESSAGE;
}

inline bool holds(const TokenSeq& seq, const std::vector<Token>& tokens) {
    return holds(seq, tokens.data(), static_cast<std::int32_t>(tokens.size()));
}

// The server's data folder: ARBITRIX_DATA_DIR from the environment, else the one this was built with.
inline std::string data_dir() {
    if (const char* env = std::getenv("ARBITRIX_DATA_DIR"); env != nullptr && *env != '\0') return env;
#ifdef ARBITRIX_DATA_DIR
    return ARBITRIX_DATA_DIR;
#else
    return "data";
#endif
}

// A message file of the data folder as the variant loader reads it: every line that a line break ends,
// right-trimmed and followed by one blank. Stops the run when the file cannot be read.
inline std::string message_file_text(const std::string& relative) {
    const std::string path = data_dir() + "/" + relative;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s (set ARBITRIX_DATA_DIR)\n", path.c_str());
        std::abort();
    }
    std::string text;
    std::string line;
    while (std::getline(in, line) && !in.eof()) {
        text += line;
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
        text += ' ';
    }
    return text;
}

// The message of a text; stops the run when the text does not parse (a fault of the fixture).
inline TokenSeq message(const std::string& text) {
    TokenSeq seq;
    if (seq.set_from_text(text) != -1) {
        std::fprintf(stderr, "fixture text does not parse: %s\n", text.c_str());
        std::abort();
    }
    return seq;
}

}  // namespace arbitrix::fuzz

#endif
