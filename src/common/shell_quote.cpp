#include "common/shell_quote.h"

std::string ShellQuote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('\'');
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out.push_back(c);
        }
    }
    out.push_back('\'');
    return out;
}

std::string ShellQuoteWords(std::string_view words) {
    std::string out;
    std::size_t pos = 0;
    while (pos < words.size()) {
        while (pos < words.size() && (words[pos] == ' ' || words[pos] == '\t')) ++pos;
        std::size_t end = pos;
        while (end < words.size() && words[end] != ' ' && words[end] != '\t') ++end;
        if (end > pos) {
            if (!out.empty()) out.push_back(' ');
            out += ShellQuote(words.substr(pos, end - pos));
        }
        pos = end;
    }
    return out;
}
