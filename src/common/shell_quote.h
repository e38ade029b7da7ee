#pragma once
// Quoting of outside texts for the system shell. Every shell command template
// that takes a text from outside the tool (request fields, names from a package,
// another process or a device file) passes it through these helpers, so that
// the shell hands it to the program as one argument and interprets nothing in it.
#include <string>
#include <string_view>

// One shell word: the text in single quotes, each ' written as '\''.
std::string ShellQuote(std::string_view text);

// A text of several words separated by blanks or tabs, each quoted on its own
// and joined by single blanks. An empty or blank text gives an empty result.
std::string ShellQuoteWords(std::string_view words);
