/*
 * Scans C++ source text for two patterns around co_await: lambdas with owning captures in the same
 * statement, and co_await inside an if or switch condition. There is no parser. Both checks first
 * blank comments and literals, then take each whole-word co_await and walk the brackets around it
 * to find how far its statement or condition reaches. Blanking keeps the text's length and line
 * breaks, so offsets and line numbers found in the blanked copy hold for the source too. checkTree
 * applies both checks to files on disk and returns sorted report lines.
 */
#include "lint/coroutine_temporaries.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

namespace quarn::lint {
namespace {

bool isOpener(char c) {
    return c == '(' || c == '[' || c == '{';
}
bool isCloser(char c) {
    return c == ')' || c == ']' || c == '}';
}
bool isIdentifierChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

// Replaces comments and the insides of string and character literals with spaces, keeping line breaks, so
// that brackets and keywords in them are not seen.
std::string blankCommentsAndLiterals(std::string_view source) {
    std::string out(source);
    std::size_t i = 0;
    const auto blank = [&](std::size_t from, std::size_t to) {
        for (std::size_t k = from; k < to && k < out.size(); ++k) {
            if (out[k] != '\n') {
                out[k] = ' ';
            }
        }
    };
    while (i < out.size()) {
        if (out.compare(i, 2, "//") == 0) {
            const auto end = out.find('\n', i);
            const auto stop = end == std::string::npos ? out.size() : end;
            blank(i, stop);
            i = stop;
        } else if (out.compare(i, 2, "/*") == 0) {
            const auto end = out.find("*/", i + 2);
            const auto stop = end == std::string::npos ? out.size() : end + 2;
            blank(i, stop);
            i = stop;
        } else if (out[i] == 'R' && i + 1 < out.size() && out[i + 1] == '"' &&
                   (i == 0 || !isIdentifierChar(out[i - 1]))) {
            // A raw string ends only at its own delimiter, so the closing text is built from what
            // stands between the quote and the parenthesis: R"x(a "b" c)x" gives `)x"`. Handled as
            // a plain string, it would end at the first inner quote and the rest would be scanned
            // as code.
            const auto open = out.find('(', i + 2);
            if (open == std::string::npos) {
                break;
            }
            const std::string closing = ")" + out.substr(i + 2, open - i - 2) + "\"";
            const auto end = out.find(closing, open);
            const auto stop = end == std::string::npos ? out.size() : end + closing.size();
            blank(i + 1, stop);
            i = stop;
        } else if (out[i] == '"' ||
                   (out[i] == '\'' && (i == 0 || !std::isxdigit(static_cast<unsigned char>(out[i - 1]))))) {
            // An apostrophe gets here only if no hex digit stands before it, so the separator in
            // 1'000 does not open a character literal.
            const char quote = out[i];
            std::size_t k = i + 1;
            while (k < out.size() && out[k] != quote && out[k] != '\n') {
                // A backslash takes the next character with it, so an escaped quote does not end
                // the literal. This can carry k past the end of the text, which blank() and the
                // outer loop both tolerate.
                k += out[k] == '\\' ? 2 : 1;
            }
            blank(i + 1, k);
            i = k + 1;
        } else {
            ++i;
        }
    }
    return out;
}

// Where the keyword co_await stands as a whole word in `text`.
constexpr std::string_view kCoAwait = "co_await";

std::vector<std::size_t> coAwaitPositions(const std::string& text) {
    std::vector<std::size_t> positions;
    for (auto at = text.find(kCoAwait); at != std::string::npos;
         at = text.find(kCoAwait, at + kCoAwait.size())) {
        // Rejects longer identifiers that merely contain the keyword, such as my_co_await or
        // co_await_all.
        const bool wholeWord =
            (at == 0 || !isIdentifierChar(text[at - 1])) &&
            (at + kCoAwait.size() >= text.size() || !isIdentifierChar(text[at + kCoAwait.size()]));
        if (wholeWord) {
            positions.push_back(at);
        }
    }
    return positions;
}

// Walks backwards, adding one for a closer and taking one off for an opener. Bracket pairs passed
// on the way cancel out, and a negative depth means the walk has left a bracket that encloses
// `from`. An enclosing parenthesis does not stop it: for `auto v = run(co_await f());` the start
// lies before `auto`. The result is the offset just after the delimiter, or 0 if there is none.
std::size_t statementStart(const std::string& text, std::size_t from) {
    int depth = 0;
    for (std::size_t i = from; i-- > 0;) {
        const char c = text[i];
        if (c == '}' && depth == 0) {
            // The end of a block (an if, a loop, a nested block) before the statement.
            return i + 1;
        }
        if (isCloser(c)) {
            ++depth;
        } else if (isOpener(c)) {
            --depth;
            if (c == '{' && depth < 0) {
                return i + 1;
            }
        } else if (c == ';' && depth <= 0) {
            // At a positive depth the semicolon belongs to a bracket pair being passed, such as a
            // lambda body in an earlier argument, and does not end a statement.
            return i + 1;
        }
    }
    return 0;
}

// Returns an exclusive end: just past the semicolon, or at a closer whose opener lies before
// `from`. In `f(co_await g());` the parentheses of g cancel out and the range ends at the outer
// `)`.
std::size_t statementEnd(const std::string& text, std::size_t from) {
    int depth = 0;
    for (std::size_t i = from; i < text.size(); ++i) {
        const char c = text[i];
        if (isOpener(c)) {
            ++depth;
        } else if (isCloser(c)) {
            if (--depth < 0) {
                return i;
            }
        } else if (c == ';' && depth == 0) {
            return i + 1;
        }
    }
    return text.size();
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) {
        s.remove_prefix(1);
    }
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) {
        s.remove_suffix(1);
    }
    return s;
}

// A capture that copies nothing owning: by reference, or the this pointer.
bool harmlessCapture(std::string_view capture) {
    // Judges each comma-separated item by how it begins, so `&`, `&a` and `this` pass, while
    // `state`, `=`, `*this` and `s = std::move(state)` do not. One owning item is enough to fail
    // the list, as in `&, state`. An empty list passes.
    std::string_view rest = capture;
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        const auto item = trim(rest.substr(0, comma));
        if (!item.empty() && item.front() != '&' && item != "this") {
            return false;
        }
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    return true;
}

// Tells a lambda introducer from a subscript by what stands before the bracket. After `(`, `,` or
// `=` an operand must follow, so it can be a lambda; after a name, as in `handlers[index]`, it is
// a subscript. Keywords look like names here, so those that may precede an expression are listed
// one by one.
bool precededByKeywordOrOperator(const std::string& text, std::size_t bracket) {
    std::size_t i = bracket;
    while (i > 0 && std::isspace(static_cast<unsigned char>(text[i - 1]))) {
        --i;
    }
    if (i == 0) {
        return true;
    }
    const char before = text[i - 1];
    if (before == ')' || before == ']') {
        return false;  // a subscript of a call result or of an element
    }
    if (!isIdentifierChar(before)) {
        return true;
    }
    std::size_t start = i;
    while (start > 0 && isIdentifierChar(text[start - 1])) {
        --start;
    }
    const std::string_view word(text.data() + start, i - start);
    return word == "return" || word == "co_return" || word == "co_await" || word == "co_yield" ||
           word == "throw";
}

// The position of the closing brace of the lambda whose declarator starts at `from` (its parameters,
// specifiers and body follow).
std::size_t lambdaBodyEnd(const std::string& text, std::size_t from) {
    int depth = 0;
    bool inBody = false;
    for (std::size_t i = from; i < text.size(); ++i) {
        const char c = text[i];
        // Only a brace at depth 0 opens the body. The closing parenthesis of the parameter list
        // also brings depth back to 0, but inBody is still false then, so the scan goes on.
        if (c == '{' && depth == 0) {
            inBody = true;
        }
        if (isOpener(c)) {
            ++depth;
        } else if (isCloser(c)) {
            --depth;
            if (inBody && depth == 0) {
                return i;
            }
            // The bracket around the lambda closed before a body was seen, so the scan stops there
            // instead of running into later code.
            if (depth < 0) {
                return i;
            }
        }
    }
    return text.size();
}

// A space is held back until the next visible character, which drops leading and trailing
// whitespace and turns each inner run into one space: " a \n b " becomes "a b".
std::string collapse(std::string_view s) {
    std::string out;
    bool space = false;
    for (const char c : s) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            space = !out.empty();
            continue;
        }
        if (space) {
            out += ' ';
            space = false;
        }
        out += c;
    }
    return out;
}

}  // namespace

std::vector<Finding> findCapturingLambdasInCoAwait(std::string_view source) {
    const std::string text = blankCommentsAndLiterals(source);
    std::vector<Finding> findings;
    // Holds the offsets of lambdas already reported. Two co_awaits can share a lambda: in
    // `co_await a(co_await b(), [s] {});` it lies in the range of both, but should give one
    // finding.
    std::vector<std::size_t> reported;
    for (const auto at : coAwaitPositions(text)) {
        const auto begin = statementStart(text, at);
        const auto end = statementEnd(text, at + kCoAwait.size());
        for (auto open = text.find('[', begin); open != std::string::npos && open < end;
             open = text.find('[', open + 1)) {
            if (open + 1 < text.size() && text[open + 1] == '[') {
                // Moves to the end of an attribute such as [[maybe_unused]], so that its inner
                // bracket is not tried as a capture list.
                open = text.find("]]", open);
                if (open == std::string::npos) {
                    break;
                }
                continue;
            }
            const auto close = text.find(']', open);
            if (close == std::string::npos || close >= end) {
                break;
            }
            std::size_t next = close + 1;
            while (next < text.size() && std::isspace(static_cast<unsigned char>(text[next]))) {
                ++next;
            }
            // What follows the bracket is not enough by itself: `handlers[index](value)` also has
            // a parenthesis there and is ruled out only by the look at what comes before.
            // `table[key] ;` already fails here.
            const bool lambdaFollows =
                next < text.size() && (text[next] == '(' || text[next] == '{' || text[next] == '<' ||
                                       text.compare(next, 7, "mutable") == 0);
            if (!lambdaFollows || !precededByKeywordOrOperator(text, open)) {
                continue;
            }
            // Lambdas inside this lambda's body are made when it runs, not as temporaries of the statement.
            const auto bodyEnd = lambdaBodyEnd(text, next);
            const std::string_view capture(text.data() + open + 1, close - open - 1);
            const bool seen = std::find(reported.begin(), reported.end(), open) != reported.end();
            if (harmlessCapture(capture) || seen) {
                // Resumes after the body. A co_await inside the body gets its own turn in the
                // outer loop, with a statement that starts within that body.
                open = bodyEnd;
                continue;
            }
            reported.push_back(open);
            const auto line = static_cast<std::size_t>(
                                  std::count(text.begin(), text.begin() + static_cast<long>(open), '\n')) +
                              1;
            // Capture and statement are cut from the blanked text, so the contents of string
            // literals do not show up in the report.
            findings.push_back(Finding{line, std::string(trim(capture)),
                                       collapse(std::string_view(text).substr(begin, end - begin))});
            open = bodyEnd;
        }
    }
    return findings;
}

namespace {

// Whether a top-level semicolon follows `from` before the enclosing parenthesis closes: then `from` lies in
// the init-statement of an if or switch, not in its condition.
bool inInitStatement(const std::string& text, std::size_t from) {
    // From the co_await in `if (const bool ok = co_await ready(); ok)` the call's parentheses
    // cancel out and the semicolon is met at depth 0, giving true. In `if (co_await ready())` the
    // last parenthesis takes depth to -1 first, giving false.
    int depth = 0;
    for (std::size_t i = from; i < text.size(); ++i) {
        const char c = text[i];
        if (isOpener(c)) {
            ++depth;
        } else if (isCloser(c) && --depth < 0) {
            return false;
        } else if (c == ';' && depth == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::vector<ConditionFinding> findCoAwaitInConditions(std::string_view source) {
    const std::string text = blankCommentsAndLiterals(source);
    std::vector<ConditionFinding> findings;
    for (const auto at : coAwaitPositions(text)) {
        // Walk out through the enclosing parentheses; stop at a brace or at a semicolon of an init-statement.
        int depth = 0;
        for (std::size_t i = at; i-- > 0;) {
            const char c = text[i];
            if (c == ')' || c == ']') {
                ++depth;
            } else if (c == '[') {
                --depth;
            } else if (c == '{' || c == '}' || (c == ';' && depth <= 0)) {
                // Reaching a brace means the co_await stands in a block, as in `if (x) { co_await
                // go(); }`, so an `if` further out does not have it in its condition.
                break;
            } else if (c == '(' && depth-- == 0) {
                std::size_t end = i;
                while (end > 0 && std::isspace(static_cast<unsigned char>(text[end - 1]))) {
                    --end;
                }
                std::size_t start = end;
                while (start > 0 && isIdentifierChar(text[start - 1])) {
                    --start;
                }
                const std::string_view word(text.data() + start, end - start);
                // In `if (check(co_await ready(), 1))` the first enclosing parenthesis belongs to
                // `check`, so the walk goes on to the next one, which belongs to `if`. A `while`
                // or a plain call is passed over in the same way.
                if ((word == "if" || word == "switch") && !inInitStatement(text, at)) {
                    const auto line = static_cast<std::size_t>(std::count(
                                          text.begin(), text.begin() + static_cast<long>(at), '\n')) +
                                      1;
                    findings.push_back(ConditionFinding{line, std::string(word)});
                    break;
                }
                // The post-decrement in the test left depth at -1. Without this reset the next
                // enclosing parenthesis would not be met at depth 0 and would be missed.
                depth = 0;
            }
        }
    }
    return findings;
}

std::vector<std::string> checkTree(const std::vector<std::filesystem::path>& roots) {
    std::vector<std::string> lines;
    for (const auto& root : roots) {
        // Constructing the directory iterator on a missing folder would throw, so an absent root
        // simply adds no findings.
        if (!std::filesystem::exists(root)) {
            continue;
        }
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
            const auto extension = entry.path().extension();
            if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".hpp")) {
                continue;
            }
            std::ifstream in(entry.path());
            std::stringstream content;
            content << in.rdbuf();
            for (const auto& finding : findCoAwaitInConditions(content.str())) {
                lines.push_back(entry.path().string() + ":" + std::to_string(finding.line) +
                                ": co_await in the condition of " + finding.keyword);
            }
            for (const auto& finding : findCapturingLambdasInCoAwait(content.str())) {
                lines.push_back(entry.path().string() + ":" + std::to_string(finding.line) +
                                ": lambda capturing [" + finding.capture +
                                "] in a co_await statement: " + finding.statement);
            }
        }
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

}  // namespace quarn::lint
