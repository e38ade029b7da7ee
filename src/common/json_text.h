#pragma once
// A small JSON writer and a strict, bounded JSON reader for the tool's own
// documents: the status file it writes, the device profile that `update -i
// -json` prints and fwpack reads.
//
// The reader takes RFC 8259 JSON with two limits of this format: numbers are
// integers (a fraction or an exponent is refused) that fit 64 bits, and an
// object must not name a key twice. Input, nesting, strings and members are
// bounded; nothing is read past the given length.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace json {

// The text as a JSON string literal, quotes included; bytes below 0x20,
// the quote and the backslash escaped, invalid UTF-8 bytes replaced by
// U+FFFD so the document stays valid.
std::string Quote(const std::string& text);

// An object of one member a line, two spaces in, as the tool's documents
// are laid out: Member() for each, in order, with its value as JSON text,
// then Text() for the whole object and a final newline.
class ObjectText {
public:
    void Member(const char* pszName, const std::string& value);
    std::string Text() const;

private:
    std::string m_body;
};

enum class Type { kNull, kBool, kInteger, kString, kArray, kObject };

class Value {
public:
    Type type = Type::kNull;
    bool b = false;
    int64_t i = 0;
    std::string s;
    std::vector<Value> items;                 // kArray
    std::vector<std::pair<std::string, Value>> members;  // kObject, in document order

    // The member of an object by name; null when absent or not an object.
    const Value* Find(const std::string& key) const;
};

struct Limits {
    std::size_t ulMaxBytes = 1u << 20;  // the whole document
    unsigned uMaxDepth = 16;
    std::size_t ulMaxString = 64u << 10;
    std::size_t ulMaxItems = 4096;      // members of one object or items of one array
};

// Parses the whole text (white space around the one value only). True and
// the value; false with the reason and the byte offset in *pError.
bool Parse(const char* pData, std::size_t ulLen, Value* pOut, std::string* pError, const Limits& stLimits = Limits());

}  // namespace json
