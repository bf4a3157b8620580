#include "reports/demangle.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kavro {
namespace {

// A stretch of the output formed earlier, for a substitution or a template
// argument to copy: the text of a component is always written in one piece.
struct Range {
    std::uint32_t begin;
    std::uint32_t end;
};

// What the name of an encoding says about the text that follows it.
// A substitution candidate whose text is not written in one piece ("char
// [64]" inside "char (&) [64]"): it keeps the numbering right, and a name
// that refers to it is left mangled.
constexpr Range kUnusable{0xFFFF'FFFFu, 0xFFFF'FFFFu};

struct NameInfo {
    bool endsWithTemplateArgs = false;  // a function template: a return type comes first
    bool ctorDtorOrConversion = false;  // ... except for these, which have none
    bool isConst = false;               // qualifiers of a member function
    bool isVolatile = false;
    std::string_view refQualifier;  // "", " &" or " &&"
};

class Demangler {
public:
    Demangler(std::string_view in, std::span<char> out) : in_(in), out_(out) {}

    // The whole symbol: "_Z" <encoding> followed by clone suffixes.
    bool run() {
        if (!consume("_Z") || !parseEncoding()) {
            return false;
        }
        while (peek() == '.' && parseCloneSuffix()) {
        }
        return pos_ == in_.size() && !failed_;
    }

    std::string_view result() const { return {out_.data(), used_}; }

private:
    static constexpr std::size_t kMaxSubstitutions = 128;
    static constexpr std::size_t kMaxTemplateArgs = 16;
    // Nesting that a real name never reaches; it bounds the stack this takes.
    static constexpr int kMaxDepth = 48;

    // Every cycle of the grammar goes through `deeper` (types, encodings,
    // local names and argument packs), so kMaxDepth bounds the stack of any
    // input, also one that writes nothing as it nests.
    template <typename Parse>
    bool deeper(Parse parse) {
        if (depth_ == kMaxDepth) return false;
        ++depth_;
        const bool ok = parse();
        --depth_;
        return ok && !failed_;
    }

    // Reading.

    char peek(std::size_t ahead = 0) const {
        return pos_ + ahead < in_.size() ? in_[pos_ + ahead] : '\0';
    }
    bool consume(char c) {
        if (peek() != c) return false;
        ++pos_;
        return true;
    }
    // The input from `start` up to the current position.
    std::string_view readSince(std::size_t start) const {
        return {in_.data() + start, pos_ - start};
    }
    bool consume(std::string_view text) {
        if (in_.size() - pos_ < text.size() ||
            std::string_view(in_.data() + pos_, text.size()) != text) {
            return false;
        }
        pos_ += text.size();
        return true;
    }
    static bool isDigit(char c) { return c >= '0' && c <= '9'; }
    bool parseNumber(std::size_t& value) {
        if (!isDigit(peek())) return false;
        value = 0;
        while (isDigit(peek())) {
            value = value * 10 + static_cast<std::size_t>(in_[pos_++] - '0');
            if (value > 0xFFFF'FFFFu) return false;  // no name has such numbers
        }
        return true;
    }
    // Where a parameter list ends: the symbol's end, a local name's 'E' or a
    // clone suffix.
    bool atParameterListEnd() const { return peek() == '\0' || peek() == 'E' || peek() == '.'; }

    // Writing.

    void put(std::string_view text) {
        if (text.empty()) return;
        if (text.size() > out_.size() - used_) {
            failed_ = true;
            return;
        }
        std::memcpy(out_.data() + used_, text.data(), text.size());
        used_ += text.size();
    }
    void putRange(Range range) {
        if (range.begin == kUnusable.begin) {
            failed_ = true;  // a candidate whose text is not in one piece
            return;
        }
        // The source lies wholly before the end of the output.
        const std::size_t length = range.end - range.begin;
        if (length > out_.size() - used_) {
            failed_ = true;
            return;
        }
        std::memmove(out_.data() + used_, out_.data() + range.begin, length);
        used_ += length;
    }
    // The output from `start` up to its end.
    Range since(std::size_t start) const {
        return {static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(used_)};
    }
    char lastWritten() const { return used_ == 0 ? '\0' : out_[used_ - 1]; }

    bool addSubstitution(Range range) {
        if (substitutionCount_ == kMaxSubstitutions) return false;
        substitutions_[substitutionCount_++] = range;
        return true;
    }

    // Moves the text from `returnStart` to the end in front of the text from
    // `nameStart`, with a space between ("void " "f<int>"), and keeps every
    // recorded range pointing at the same text.
    void moveReturnTypeInFront(std::size_t nameStart, std::size_t returnStart) {
        put(" ");
        if (failed_) return;
        const std::size_t nameLength = returnStart - nameStart;
        const std::size_t returnLength = used_ - returnStart;
        reverse(nameStart, returnStart);
        reverse(returnStart, used_);
        reverse(nameStart, used_);
        auto fix = [&](Range& r) {
            if (r.begin < nameStart || r.begin == kUnusable.begin) return;
            const bool inName = r.begin < returnStart;
            const auto shift = [&](std::uint32_t at) {
                return static_cast<std::uint32_t>(inName ? at + returnLength : at - nameLength);
            };
            r = {shift(r.begin), shift(r.end)};
        };
        for (std::size_t i = 0; i < substitutionCount_; ++i) fix(substitutions_[i]);
        for (std::size_t i = 0; i < templateArgCount_; ++i) fix(templateArgs_[i]);
    }
    void reverse(std::size_t begin, std::size_t end) {
        while (begin + 1 < end) {
            const char c = out_[begin];
            out_[begin++] = out_[--end];
            out_[end] = c;
        }
    }

    // Grammar. Each gives false on a form it does not cover.

    // <encoding> ::= <name> [<bare-function-type>] | <special-name>
    bool parseEncoding() {
        return deeper([this] { return parseEncodingBody(); });
    }

    bool parseEncodingBody() {
        if (peek() == 'T' || peek() == 'G') {
            return parseSpecialName();
        }
        NameInfo info;
        const std::size_t nameStart = used_;
        if (!parseName(info, true)) return false;
        if (atParameterListEnd()) return true;
        if (info.endsWithTemplateArgs && !info.ctorDtorOrConversion) {
            const std::size_t returnStart = used_;
            if (!parseType()) return false;
            moveReturnTypeInFront(nameStart, returnStart);
        }
        if (!parseParameters()) return false;
        if (info.isConst) put(" const");
        if (info.isVolatile) put(" volatile");
        put(info.refQualifier);
        return true;
    }

    bool parseParameters() {
        put("(");
        if (peek() == 'v' && (peek(1) == '\0' || peek(1) == 'E' || peek(1) == '.')) {
            ++pos_;  // (void): no parameters
        } else {
            for (bool first = true; !atParameterListEnd(); first = false) {
                if (!first) put(", ");
                if (!parseType()) return false;
            }
        }
        put(")");
        return true;
    }

    // <special-name>: vtables, type information, thunks, guard variables.
    bool parseSpecialName() {
        struct Special {
            std::string_view code;
            std::string_view text;
            enum class Then : unsigned char { type, name, encoding } then;
        };
        static constexpr Special kSpecials[] = {
            {"TV", "vtable for ", Special::Then::type},
            {"TT", "VTT for ", Special::Then::type},
            {"TI", "typeinfo for ", Special::Then::type},
            {"TS", "typeinfo name for ", Special::Then::type},
            {"TH", "TLS init function for ", Special::Then::name},
            {"TW", "TLS wrapper function for ", Special::Then::name},
            {"GV", "guard variable for ", Special::Then::name},
            {"Th", "non-virtual thunk to ", Special::Then::encoding},
            {"Tv", "virtual thunk to ", Special::Then::encoding},
        };
        for (const Special& special : kSpecials) {
            if (!consume(special.code)) continue;
            put(special.text);
            switch (special.then) {
                case Special::Then::type: return parseType();
                case Special::Then::name: {
                    NameInfo info;
                    return parseName(info, false);
                }
                case Special::Then::encoding: {
                    // Th <offset> _ and Tv <offset> _ <offset> _: the
                    // adjustments are not shown.
                    const int offsets = special.code == "Tv" ? 2 : 1;
                    for (int i = 0; i < offsets; ++i) {
                        consume('n');
                        std::size_t ignored = 0;
                        if (!parseNumber(ignored) || !consume('_')) return false;
                    }
                    return parseEncoding();
                }
            }
        }
        return false;
    }

    // <name> ::= <nested-name> | <local-name> | <unscoped-name> [<template-args>]
    //          | <substitution> <template-args>
    // Template arguments of the name of an encoding are recorded for
    // <template-param>s (recordArgs).
    bool parseName(NameInfo& info, bool recordArgs) {
        if (peek() == 'N') return parseNestedName(info, recordArgs);
        if (peek() == 'Z') return parseLocalName(info);
        const std::size_t start = used_;
        if (peek() == 'S' && peek(1) != 't') {
            // An unscoped template name stood for by a substitution.
            if (!parseSubstitution() || peek() != 'I') return false;
        } else {
            if (consume("St")) put("std::");
            Range plain{};
            if (!parseUnqualifiedName(info, plain)) return false;
            if (peek() != 'I') return true;
            if (!addSubstitution(since(start))) return false;
        }
        info.endsWithTemplateArgs = true;
        return parseTemplateArgs(recordArgs);
    }

    // <nested-name> ::= N [<CV-qualifiers>] [<ref-qualifier>] <prefix> E
    // Every prefix but the whole name is a substitution candidate; a type's
    // whole name is added by parseType.
    bool parseNestedName(NameInfo& info, bool recordArgs) {
        consume('N');
        if (consume('r')) return false;  // restrict member functions: not covered
        info.isVolatile = consume('V');
        info.isConst = consume('K');
        if (consume('R')) info.refQualifier = " &";
        else if (consume('O')) info.refQualifier = " &&";

        const std::size_t start = used_;
        Range lastSourceName{0, 0};
        bool first = true;
        while (!consume('E')) {
            if (peek() == '\0' || failed_) return false;
            bool addable = true;
            info.endsWithTemplateArgs = false;
            if (peek() == 'I') {
                if (first) return false;
                if (!parseTemplateArgs(recordArgs)) return false;
                info.endsWithTemplateArgs = true;
            } else if (peek() == 'S' && first) {
                if (consume("St")) {
                    put("std");
                } else if (!parseSubstitution()) {
                    return false;
                }
                lastSourceName = unqualifiedTail(since(start));
                addable = false;  // already in the table
            } else if (peek() == 'T' && first) {
                if (!parseTemplateParam()) return false;
            } else if ((peek() == 'C' && peek(1) != 'I') ||
                       (peek() == 'D' && peek(1) >= '0' && peek(1) <= '2')) {
                // Constructor or destructor: the class's own name again.
                if (first || lastSourceName.end == 0) return false;
                put("::");
                if (in_[pos_] == 'D') put("~");
                pos_ += 2;
                putRange(lastSourceName);
                info.ctorDtorOrConversion = true;
            } else {
                if (!first) put("::");
                if (!parseUnqualifiedName(info, lastSourceName)) return false;
            }
            first = false;
            if (addable && peek() != 'E' && !addSubstitution(since(start))) return false;
        }
        return !first;
    }

    // <local-name> ::= Z <encoding> E <entity name> [<discriminator>]
    //              ::= Z <encoding> E s [<discriminator>]
    bool parseLocalName(NameInfo& info) {
        return deeper([this, &info] { return parseLocalNameBody(info); });
    }

    bool parseLocalNameBody(NameInfo& info) {
        consume('Z');
        if (!parseEncoding() || !consume('E')) return false;
        if (consume('s')) {
            put("::string literal");
        } else {
            put("::");
            if (!parseName(info, true)) return false;
        }
        // The discriminator tells equal local names apart; it is not shown.
        if (consume('_')) {
            std::size_t ignored = 0;
            if (consume('_')) return parseNumber(ignored) && consume('_');
            return parseNumber(ignored);
        }
        return true;
    }

    // <unqualified-name> ::= <source-name> | <operator-name> | <unnamed-type-name>
    //                      (each maybe with ABI tags); L marks internal linkage.
    // `plain` is the name without its tags, for a constructor to repeat.
    bool parseUnqualifiedName(NameInfo& info, Range& plain) {
        consume('L');
        const std::size_t start = used_;
        bool ok = false;
        if (isDigit(peek())) {
            ok = parseSourceName();
        } else if (peek() == 'U') {
            ok = parseUnnamedType();
        } else if (peek() >= 'a' && peek() <= 'z') {
            ok = parseOperatorName(info);
        }
        plain = since(start);
        // <abi-tag> ::= B <source-name>, shown as "[abi:cxx11]".
        while (ok && consume('B')) {
            put("[abi:");
            ok = parseSourceName();
            put("]");
        }
        return ok && !failed_;
    }

    // The last component of a name written earlier, without template
    // arguments: "allocator" of "std::allocator", for its constructor.
    Range unqualifiedTail(Range name) const {
        int depth = 0;
        std::uint32_t tailBegin = name.begin;
        std::uint32_t tailEnd = name.end;
        for (std::uint32_t i = name.begin; i < name.end; ++i) {
            const char c = out_[i];
            if (c == '<' && depth++ == 0) tailEnd = i;
            if (c == '>') --depth;
            if (depth == 0 && c == ':' && i + 1 < name.end && out_[i + 1] == ':') {
                tailBegin = i + 2;
                tailEnd = name.end;
            }
        }
        return {tailBegin, tailEnd};
    }

    // <source-name> ::= <length> <identifier>
    bool parseSourceName() {
        std::size_t length = 0;
        if (!parseNumber(length) || length == 0 || length > in_.size() - pos_) return false;
        const std::string_view identifier(in_.data() + pos_, length);
        pos_ += length;
        put(identifier.starts_with("_GLOBAL__N") ? "(anonymous namespace)" : identifier);
        return true;
    }

    // Ut [<number>] _ and, for lambdas, Ul <parameter types> E [<number>] _.
    bool parseUnnamedType() {
        const bool lambda = consume("Ul");
        if (!lambda && !consume("Ut")) return false;
        if (lambda) {
            put("{lambda(");
            if (!parseFunctionTypeParameters()) return false;
        } else {
            put("{unnamed type");
        }
        std::size_t number = 0;
        if (isDigit(peek())) {
            if (!parseNumber(number)) return false;
            ++number;
        }
        if (!consume('_')) return false;
        put("#");
        putDecimal(number + 1);
        put("}");
        return true;
    }

    void putDecimal(std::size_t value) {
        char digits[20];
        std::size_t count = 0;
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (count > 0) put({&digits[--count], 1});
    }

    bool parseOperatorName(NameInfo& info) {
        struct Operator {
            char code[3];
            std::string_view text;
        };
        static constexpr Operator kOperators[] = {
            {"nw", " new"}, {"na", " new[]"}, {"dl", " delete"}, {"da", " delete[]"}, {"ps", "+"},
            {"ng", "-"},    {"ad", "&"},      {"de", "*"},       {"co", "~"},         {"pl", "+"},
            {"mi", "-"},    {"ml", "*"},      {"dv", "/"},       {"rm", "%"},         {"an", "&"},
            {"or", "|"},    {"eo", "^"},      {"aS", "="},       {"pL", "+="},        {"mI", "-="},
            {"mL", "*="},   {"dV", "/="},     {"rM", "%="},      {"aN", "&="},        {"oR", "|="},
            {"eO", "^="},   {"ls", "<<"},     {"rs", ">>"},      {"lS", "<<="},       {"rS", ">>="},
            {"eq", "=="},   {"ne", "!="},     {"lt", "<"},       {"gt", ">"},         {"le", "<="},
            {"ge", ">="},   {"ss", "<=>"},    {"nt", "!"},       {"aa", "&&"},        {"oo", "||"},
            {"pp", "++"},   {"mm", "--"},     {"cm", ","},       {"pm", "->*"},       {"pt", "->"},
            {"cl", "()"},   {"ix", "[]"},     {"qu", "?"},
        };
        if (consume("cv")) {
            put("operator ");
            info.ctorDtorOrConversion = true;
            return parseType();
        }
        if (consume("li")) {
            put("operator\"\" ");
            return parseSourceName();
        }
        for (const Operator& op : kOperators) {
            if (consume(std::string_view(op.code, 2))) {
                put("operator");
                put(op.text);
                return true;
            }
        }
        return false;
    }

    // <template-args> ::= I <template-arg>+ E, shown as "<a, b>" (with a
    // space between two closing brackets, as is customary).
    bool parseTemplateArgs(bool record) {
        consume('I');
        put(lastWritten() == '<' ? " <" : "<");  // "operator<< <int>"

        Range args[kMaxTemplateArgs];
        std::size_t count = 0;
        while (!consume('E')) {
            if (peek() == '\0' || count == kMaxTemplateArgs) return false;
            if (count > 0) put(", ");
            const std::size_t start = used_;
            // An array or function type is written differently once
            // qualified ("char const (&) [3]"), so it is not copied.
            const bool declaratorType = peek() == 'A' || peek() == 'F';
            if (!parseTemplateArg()) return false;
            args[count++] = declaratorType ? kUnusable : since(start);
        }
        if (count == 0) return false;
        if (lastWritten() == '>') put(" ");
        put(">");
        if (record) {
            for (std::size_t i = 0; i < count; ++i) templateArgs_[i] = args[i];
            templateArgCount_ = count;
        }
        return !failed_;
    }

    // <template-arg> ::= <type> | L <literal> E | J <template-arg>* E
    bool parseTemplateArg() {
        if (peek() == 'L') return parseLiteral();
        if (consume('J')) {
            return deeper([this] {
                for (bool first = true; !consume('E'); first = false) {
                    if (peek() == '\0') return false;
                    if (!first) put(", ");
                    if (!parseTemplateArg()) return false;
                }
                return true;
            });
        }
        return parseType();
    }

    // L <type> [n] <number> E, or L _Z <encoding> E.
    bool parseLiteral() {
        consume('L');
        if (consume("_Z")) return parseEncoding() && consume('E');
        struct Literal {
            char code;
            std::string_view suffix;
        };
        static constexpr Literal kIntegers[] = {{'i', ""},   {'j', "u"},  {'l', "l"},
                                                {'m', "ul"}, {'x', "ll"}, {'y', "ull"}};
        std::string_view suffix;
        bool known = false;
        if (consume('b')) {
            const bool value = peek() == '1';
            if (!consume(value ? "1E" : "0E")) return false;
            put(value ? "true" : "false");
            return true;
        }
        for (const Literal& literal : kIntegers) {
            if (consume(literal.code)) {
                suffix = literal.suffix;
                known = true;
                break;
            }
        }
        if (!known) {
            put("(");
            if (!parseType()) return false;
            put(")");
        }
        if (consume('n')) put("-");
        // Digits of any length: the value is copied, not computed.
        const std::size_t start = pos_;
        while (isDigit(peek())) ++pos_;
        if (pos_ == start) return false;
        put(readSince(start));
        put(suffix);
        return consume('E');
    }

    // <substitution> ::= S_ | S <seq-id> _ | St | Sa | Sb | Ss | Si | So | Sd
    bool parseSubstitution() {
        consume('S');
        struct Abbreviation {
            char code;
            std::string_view text;
        };
        static constexpr Abbreviation kAbbreviations[] = {
            {'t', "std"},           {'a', "std::allocator"}, {'b', "std::basic_string"},
            {'s', "std::string"},   {'i', "std::istream"},   {'o', "std::ostream"},
            {'d', "std::iostream"},
        };
        for (const Abbreviation& abbreviation : kAbbreviations) {
            if (consume(abbreviation.code)) {
                put(abbreviation.text);
                return true;
            }
        }
        std::size_t index = 0;
        if (!consume('_')) {
            // Base 36 with digits and upper-case letters, plus one.
            std::size_t seq = 0;
            for (;; ++pos_) {
                const char c = peek();
                if (isDigit(c)) {
                    seq = seq * 36 + static_cast<std::size_t>(c - '0');
                } else if (c >= 'A' && c <= 'Z') {
                    seq = seq * 36 + static_cast<std::size_t>(c - 'A' + 10);
                } else {
                    break;
                }
                if (seq > kMaxSubstitutions) return false;
            }
            if (!consume('_')) return false;
            index = seq + 1;
        }
        if (index >= substitutionCount_) return false;
        putRange(substitutions_[index]);
        return true;
    }

    // <template-param> ::= T_ | T <number> _
    bool parseTemplateParam() {
        consume('T');
        std::size_t index = 0;
        if (!consume('_')) {
            if (!parseNumber(index) || !consume('_')) return false;
            ++index;
        }
        if (index >= templateArgCount_) return false;
        putRange(templateArgs_[index]);
        return true;
    }

    // <type>: builtins, qualified and pointer/reference types, class and
    // enumeration names, template parameters and substitutions. Everything
    // but a builtin or a plain substitution is a substitution candidate.
    bool parseType() {
        return deeper([this] { return parseTypeBody(); });
    }

    bool parseTypeBody() {
        const std::size_t start = used_;
        if (const std::string_view builtin = builtinType(); !builtin.empty()) {
            put(builtin);
            return true;
        }
        struct Modifier {
            char code;
            std::string_view text;
        };
        static constexpr Modifier kModifiers[] = {
            {'P', "*"},      {'R', "&"},         {'O', "&&"},
            {'K', " const"}, {'V', " volatile"}, {'r', " restrict"},
        };
        for (const Modifier& modifier : kModifiers) {
            if (consume(modifier.code)) {
                const bool declarator =
                    modifier.text.size() <= 2 && (peek() == 'A' || peek() == 'F');
                if (declarator) {
                    if (!parseArrayOrFunction(modifier.text)) return false;
                } else {
                    if (!parseType()) return false;
                    put(modifier.text);
                }
                return addSubstitution(since(start));
            }
        }
        if (peek() == 'A' || peek() == 'F') {
            return parseArrayOrFunction({}) && addSubstitution(kUnusable);
        }
        switch (peek()) {
            case 'N':
            case 'Z': {
                NameInfo info;
                if (!parseName(info, false)) return false;
                return addSubstitution(since(start));
            }
            case 'S':
                if (peek(1) == 't') {
                    NameInfo info;
                    if (!parseName(info, false)) return false;
                    return addSubstitution(since(start));
                }
                if (!parseSubstitution()) return false;
                if (peek() != 'I') return true;  // not added again
                return parseTemplateArgs(false) && addSubstitution(since(start));
            case 'T':
                if (!parseTemplateParam() || !addSubstitution(since(start))) return false;
                if (peek() != 'I') return true;
                return parseTemplateArgs(false) && addSubstitution(since(start));
            default:
                if (isDigit(peek()) || peek() == 'U') {
                    NameInfo info;
                    if (!parseName(info, false)) return false;
                    return addSubstitution(since(start));
                }
                return false;
        }
    }

    // <array-type> ::= A <dimension> _ <element type>, shown as "char [64]";
    // <function-type> ::= F [Y] <return type> <parameter types> E, shown as
    // "void (int)". Under a pointer or reference (`declarator`) the array or
    // function type itself is no longer in one piece: "char (&) [64]".
    bool parseArrayOrFunction(std::string_view declarator) {
        if (consume('A')) {
            const std::size_t start = pos_;
            while (isDigit(peek())) ++pos_;
            const std::string_view dimension = readSince(start);
            if (dimension.empty() || !consume('_') || !parseType()) return false;
            put(declarator.empty() ? " [" : " (");
            if (!declarator.empty()) {
                put(declarator);
                put(") [");
            }
            put(dimension);
            put("]");
        } else {
            consume('F');
            consume('Y');
            if (!parseType()) return false;
            put(" (");
            if (!declarator.empty()) {
                put(declarator);
                put(")(");
            }
            if (!parseFunctionTypeParameters()) return false;
        }
        return declarator.empty() || addSubstitution(kUnusable);
    }

    // The parameters of a function type or lambda up to its E; the "(" is
    // already written.
    bool parseFunctionTypeParameters() {
        if (peek() == 'v' && peek(1) == 'E') {
            ++pos_;
        } else {
            for (bool first = true; peek() != 'E'; first = false) {
                if (peek() == '\0' || ((peek() == 'R' || peek() == 'O') && peek(1) == 'E')) {
                    return false;  // ref-qualified function types: not covered
                }
                if (!first) put(", ");
                if (!parseType()) return false;
            }
        }
        put(")");
        return consume('E');
    }

    // A builtin type's name, consumed; empty when the next code is none.
    std::string_view builtinType() {
        struct Builtin {
            std::string_view code;
            std::string_view text;
        };
        static constexpr Builtin kBuiltins[] = {
            {"v", "void"},
            {"w", "wchar_t"},
            {"b", "bool"},
            {"c", "char"},
            {"a", "signed char"},
            {"h", "unsigned char"},
            {"s", "short"},
            {"t", "unsigned short"},
            {"i", "int"},
            {"j", "unsigned int"},
            {"l", "long"},
            {"m", "unsigned long"},
            {"x", "long long"},
            {"y", "unsigned long long"},
            {"n", "__int128"},
            {"o", "unsigned __int128"},
            {"f", "float"},
            {"d", "double"},
            {"e", "long double"},
            {"g", "__float128"},
            {"z", "..."},
            {"Dn", "decltype(nullptr)"},
            {"Ds", "char16_t"},
            {"Di", "char32_t"},
            {"Du", "char8_t"},
            {"Da", "auto"},
            {"Dc", "decltype(auto)"},
        };
        for (const Builtin& builtin : kBuiltins) {
            if (consume(builtin.code)) return builtin.text;
        }
        return {};
    }

    // GCC's clone suffixes: ".cold", ".constprop.0", ".isra.0", ".part.1",
    // each shown as " [clone .name.n]".
    bool parseCloneSuffix() {
        const std::size_t start = pos_;
        if (!consume('.')) return false;
        auto isNameChar = [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; };
        if (!isNameChar(peek())) {
            pos_ = start;
            return false;
        }
        while (isNameChar(peek())) ++pos_;
        while (peek() == '.' && isDigit(peek(1))) {
            ++pos_;
            while (isDigit(peek())) ++pos_;
        }
        put(" [clone ");
        put(readSince(start));
        put("]");
        return true;
    }

    std::string_view in_;
    std::size_t pos_ = 0;
    std::span<char> out_;
    std::size_t used_ = 0;
    bool failed_ = false;
    int depth_ = 0;
    Range substitutions_[kMaxSubstitutions];
    std::size_t substitutionCount_ = 0;
    Range templateArgs_[kMaxTemplateArgs];
    std::size_t templateArgCount_ = 0;
};

}  // namespace

std::string_view demangle(std::string_view symbol, std::span<char> buffer) {
    if (!symbol.starts_with("_Z")) {
        return symbol;
    }
    // Ranges of the output are kept in 32 bits.
    Demangler demangler(symbol,
                        buffer.first(buffer.size() < 0xFFFF'FFFFu ? buffer.size() : 0xFFFF'FFFFu));
    return demangler.run() ? demangler.result() : symbol;
}

}  // namespace kavro
