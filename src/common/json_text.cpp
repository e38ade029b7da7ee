#include "common/json_text.h"

#include <cstdio>

namespace json {

namespace {

// Length of the valid UTF-8 sequence at p (at most n bytes left), 0 when
// the bytes there are none.
std::size_t Utf8Length(const unsigned char* p, std::size_t n) {
    unsigned c = p[0];
    std::size_t len;
    uint32_t cp;
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (n < len) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((p[k] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return len;
}

void AppendUtf8(std::string* pOut, uint32_t cp) {
    if (cp < 0x80) {
        pOut->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        pOut->push_back(static_cast<char>(0xC0 | (cp >> 6)));
        pOut->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        pOut->push_back(static_cast<char>(0xE0 | (cp >> 12)));
        pOut->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        pOut->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        pOut->push_back(static_cast<char>(0xF0 | (cp >> 18)));
        pOut->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        pOut->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        pOut->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

class Reader {
public:
    Reader(const char* pData, std::size_t ulLen, const Limits& stLimits)
        : m_p(reinterpret_cast<const unsigned char*>(pData)), m_n(ulLen), m_stLimits(stLimits) {}

    bool Document(Value* pOut, std::string* pError) {
        bool bOk = m_n <= m_stLimits.ulMaxBytes ? true : Fail("document too large");
        bOk = bOk && (SkipSpace(), ParseValue(pOut, 0));
        if (bOk) {
            SkipSpace();
            if (m_at != m_n) bOk = Fail("unexpected data after the value");
        }
        if (!bOk) {
            char szAt[32];
            std::snprintf(szAt, sizeof(szAt), " at byte %zu", m_at);
            *pError = m_error + szAt;
        }
        return bOk;
    }

private:
    bool Fail(const char* pszWhy) {
        if (m_error.empty()) m_error = pszWhy;
        return false;
    }
    bool AtEnd() const { return m_at >= m_n; }
    // Steps over c when it comes next.
    bool Take(char c) {
        if (AtEnd() || m_p[m_at] != static_cast<unsigned char>(c)) return false;
        ++m_at;
        return true;
    }
    void SkipSpace() {
        while (!AtEnd() && (m_p[m_at] == ' ' || m_p[m_at] == '\t' || m_p[m_at] == '\n' || m_p[m_at] == '\r')) ++m_at;
    }
    bool Literal(const char* pszWord) {
        for (std::size_t k = 0; pszWord[k] != '\0'; ++k) {
            if (m_at + k >= m_n || m_p[m_at + k] != static_cast<unsigned char>(pszWord[k])) {
                return Fail("invalid literal");
            }
        }
        while (*pszWord++ != '\0') ++m_at;
        return true;
    }

    bool ParseValue(Value* pOut, unsigned uDepth) {
        if (AtEnd()) return Fail("value expected");
        switch (m_p[m_at]) {
            case '{': return ParseObject(pOut, uDepth + 1);
            case '[': return ParseArray(pOut, uDepth + 1);
            case '"': pOut->type = Type::kString; return ParseString(&pOut->s);
            case 't': pOut->type = Type::kBool; pOut->b = true; return Literal("true");
            case 'f': pOut->type = Type::kBool; pOut->b = false; return Literal("false");
            case 'n': pOut->type = Type::kNull; return Literal("null");
            default: return ParseInteger(pOut);
        }
    }

    bool ParseInteger(Value* pOut) {
        bool bNegative = false;
        if (m_p[m_at] == '-') {
            bNegative = true;
            ++m_at;
        }
        if (AtEnd() || m_p[m_at] < '0' || m_p[m_at] > '9') return Fail("value expected");
        if (m_p[m_at] == '0' && m_at + 1 < m_n && m_p[m_at + 1] >= '0' && m_p[m_at + 1] <= '9') {
            return Fail("leading zero");
        }
        // Accumulated as a negative number: the range of int64 is one larger there.
        int64_t llValue = 0;
        while (!AtEnd() && m_p[m_at] >= '0' && m_p[m_at] <= '9') {
            int iDigit = m_p[m_at] - '0';
            if (llValue < (INT64_MIN + iDigit) / 10) return Fail("integer out of range");
            llValue = llValue * 10 - iDigit;
            ++m_at;
        }
        if (!AtEnd() && (m_p[m_at] == '.' || m_p[m_at] == 'e' || m_p[m_at] == 'E')) {
            return Fail("only integers are accepted");
        }
        if (!bNegative && llValue == INT64_MIN) return Fail("integer out of range");
        pOut->type = Type::kInteger;
        pOut->i = bNegative ? llValue : -llValue;
        return true;
    }

    bool Hex4(uint32_t* pulOut) {
        if (m_at + 4 > m_n) return Fail("short \\u escape");
        uint32_t ul = 0;
        for (int k = 0; k < 4; ++k) {
            unsigned c = m_p[m_at++];
            ul <<= 4;
            if (c >= '0' && c <= '9') ul |= c - '0';
            else if (c >= 'a' && c <= 'f') ul |= c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') ul |= c - 'A' + 10;
            else return Fail("invalid \\u escape");
        }
        *pulOut = ul;
        return true;
    }

    bool Escape(std::string* pOut) {
        if (AtEnd()) return Fail("unterminated string");
        unsigned char c = m_p[m_at++];
        switch (c) {
            case '"': pOut->push_back('"'); return true;
            case '\\': pOut->push_back('\\'); return true;
            case '/': pOut->push_back('/'); return true;
            case 'b': pOut->push_back('\b'); return true;
            case 'f': pOut->push_back('\f'); return true;
            case 'n': pOut->push_back('\n'); return true;
            case 'r': pOut->push_back('\r'); return true;
            case 't': pOut->push_back('\t'); return true;
            case 'u': break;
            default: return Fail("invalid escape");
        }
        uint32_t cp = 0;
        if (!Hex4(&cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return Fail("lone low surrogate");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low = 0;
            if (m_at + 2 > m_n || m_p[m_at] != '\\' || m_p[m_at + 1] != 'u') return Fail("lone high surrogate");
            m_at += 2;
            if (!Hex4(&low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return Fail("lone high surrogate");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        AppendUtf8(pOut, cp);
        return true;
    }

    bool ParseString(std::string* pOut) {
        ++m_at;  // the opening quote
        pOut->clear();
        for (;;) {
            if (AtEnd()) return Fail("unterminated string");
            if (pOut->size() > m_stLimits.ulMaxString) return Fail("string too long");
            unsigned char c = m_p[m_at];
            if (c == '"') {
                ++m_at;
                return true;
            }
            if (c < 0x20) return Fail("control character in string");
            if (c == '\\') {
                ++m_at;
                if (!Escape(pOut)) return false;
                continue;
            }
            std::size_t len = Utf8Length(m_p + m_at, m_n - m_at);
            if (len == 0) return Fail("invalid UTF-8");
            pOut->append(reinterpret_cast<const char*>(m_p + m_at), len);
            m_at += len;
        }
    }

    bool Open(unsigned uDepth) {
        ++m_at;
        if (uDepth > m_stLimits.uMaxDepth) return Fail("nesting too deep");
        SkipSpace();
        return true;
    }

    // After an item: true and *pbMore when a comma follows, true and
    // !*pbMore at the closing character.
    bool Next(char cClose, bool* pbMore) {
        SkipSpace();
        if (AtEnd()) return Fail("unterminated array or object");
        if (Take(',')) {
            SkipSpace();
            *pbMore = true;
            return true;
        }
        if (Take(cClose)) {
            *pbMore = false;
            return true;
        }
        return Fail("',' or end of array or object expected");
    }

    bool ParseArray(Value* pOut, unsigned uDepth) {
        pOut->type = Type::kArray;
        if (!Open(uDepth)) return false;
        if (Take(']')) return true;
        for (bool bMore = true; bMore;) {
            if (pOut->items.size() >= m_stLimits.ulMaxItems) return Fail("too many items");
            pOut->items.emplace_back();
            if (!ParseValue(&pOut->items.back(), uDepth) || !Next(']', &bMore)) return false;
        }
        return true;
    }

    bool ParseObject(Value* pOut, unsigned uDepth) {
        pOut->type = Type::kObject;
        if (!Open(uDepth)) return false;
        if (Take('}')) return true;
        for (bool bMore = true; bMore;) {
            if (pOut->members.size() >= m_stLimits.ulMaxItems) return Fail("too many members");
            if (AtEnd() || m_p[m_at] != '"') return Fail("member name expected");
            std::string key;
            if (!ParseString(&key)) return false;
            if (pOut->Find(key)) return Fail("member named twice");
            SkipSpace();
            if (!Take(':')) return Fail("':' expected");
            SkipSpace();
            pOut->members.emplace_back(std::move(key), Value());
            if (!ParseValue(&pOut->members.back().second, uDepth) || !Next('}', &bMore)) return false;
        }
        return true;
    }

    const unsigned char* m_p;
    std::size_t m_n;
    std::size_t m_at = 0;
    const Limits& m_stLimits;
    std::string m_error;
};

}  // namespace

std::string Quote(const std::string& text) {
    std::string out = "\"";
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t n = text.size();
    for (std::size_t k = 0; k < n;) {
        unsigned char c = p[k];
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
            ++k;
        } else if (c < 0x20) {
            char szEsc[8];
            switch (c) {
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    std::snprintf(szEsc, sizeof(szEsc), "\\u%04x", c);
                    out += szEsc;
            }
            ++k;
        } else {
            std::size_t len = Utf8Length(p + k, n - k);
            if (len == 0) {
                out += "\xEF\xBF\xBD";
                ++k;
            } else {
                out.append(text, k, len);
                k += len;
            }
        }
    }
    out.push_back('"');
    return out;
}

const Value* Value::Find(const std::string& key) const {
    if (type != Type::kObject) return nullptr;
    for (const auto& member : members) {
        if (member.first == key) return &member.second;
    }
    return nullptr;
}

bool Parse(const char* pData, std::size_t ulLen, Value* pOut, std::string* pError, const Limits& stLimits) {
    *pOut = Value();
    Reader reader(pData, ulLen, stLimits);
    return reader.Document(pOut, pError);
}

void ObjectText::Member(const char* pszName, const std::string& value) {
    if (!m_body.empty()) m_body += ",\n";
    m_body += "  \"";
    m_body += pszName;
    m_body += "\": " + value;
}

std::string ObjectText::Text() const { return "{\n" + m_body + "\n}\n"; }

}  // namespace json
