/*
 * Parses a whole OpenMetrics text in two passes: the text is first cut into lines and must end
 * with "# EOF", then each line is matched against the family opened by the latest TYPE line. The
 * helpers consume text from the front of a string_view, so each step goes on where the last one
 * stopped. The first error ends the parse with its line number and ok left false.
 */
#include "openmetrics.h"

#include <cmath>
#include <cstdlib>
#include <vector>

namespace {

// Digits are allowed except in first place. take_name stops at the first character refused here,
// so "a-b" yields "a" and the caller then trips over the "-".
bool name_char(char c, bool first) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || (!first && c >= '0' && c <= '9');
}

// Takes a metric or label name off the front of s.
std::string take_name(std::string_view &s) {
    size_t n = 0;
    while (n < s.size() && name_char(s[n], n == 0))
        ++n;
    std::string out(s.substr(0, n));
    s.remove_prefix(n);
    return out;
}

// Takes an escaped text up to an unescaped '"' (consumed), or to the end.
bool take_escaped(std::string_view &s, std::string &out, bool quoted) {
    while (!s.empty()) {
        char c = s[0];
        s.remove_prefix(1);
        // The closing quote counts only for label values; in HELP text a bare quote is ordinary.
        if (quoted && c == '"')
            return true;
        if (c == '\n' || (quoted && c == '\0'))
            return false;
        if (c == '\\') {
            if (s.empty())
                return false;
            char e = s[0];
            s.remove_prefix(1);
            if (e == 'n')
                out += '\n';
            else if (e == '\\' || e == '"')
                out += e;
            else
                return false;
        } else {
            out += c;
        }
    }
    // Running out of text is the normal end of a HELP line, but an unclosed quote in a label
    // value.
    return !quoted;
}

bool parse_value(std::string_view s, double &v) {
    if (s == "NaN") { v = NAN; return true; }
    if (s == "+Inf") { v = INFINITY; return true; }
    if (s == "-Inf") { v = -INFINITY; return true; }
    std::string t(s);
    // strtod alone would also take leading spaces, hex and spellings such as "inf"; this filter
    // leaves only plain decimal numbers.
    if (t.empty() || t.find_first_not_of("0123456789.eE+-") != std::string::npos)
        return false;
    char *end;
    v = std::strtod(t.c_str(), &end);
    // The whole text must be used up: "1-2" passes the filter, but strtod stops at the "-".
    return *end == '\0';
}

// The maps keep what was read before the bad line, so callers check ok first.
OpenMetrics fail(OpenMetrics &om, size_t line, const std::string &why) {
    om.ok = false;
    om.error = "line " + std::to_string(line) + ": " + why;
    return om;
}

}  // namespace

OpenMetrics parse_openmetrics(std::string_view text) {
    OpenMetrics om;
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        if (nl == std::string_view::npos) {
            return fail(om, lines.size() + 1, "missing final newline");
        }
        lines.push_back(text.substr(0, nl));
        text.remove_prefix(nl + 1);
    }
    if (lines.empty() || lines.back() != "# EOF") {
        return fail(om, lines.size(), "does not end with # EOF");
    }
    // The end marker is removed here, so a second "# EOF" further up is rejected as an unexpected
    // comment.
    lines.pop_back();
    std::string family, type;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string_view l = lines[i];
        if (l.starts_with("# TYPE ")) {
            l.remove_prefix(7);
            family = take_name(l);
            if (family.empty() || l.size() < 2 || l[0] != ' ')
                return fail(om, i + 1, "bad TYPE");
            type = std::string(l.substr(1));
            if (type != "counter" && type != "gauge")
                return fail(om, i + 1, "unknown type " + type);
            if (!om.types.emplace(family, type).second)
                return fail(om, i + 1, "family repeated: " + family);
        } else if (l.starts_with("# HELP ")) {
            l.remove_prefix(7);
            std::string name = take_name(l);
            std::string help;
            // HELP must follow the TYPE line of the same family; with no TYPE yet, family is empty
            // and no name matches.
            if (name != family || l.empty() || l[0] != ' ')
                return fail(om, i + 1, "HELP outside its family");
            l.remove_prefix(1);
            if (!take_escaped(l, help, false))
                return fail(om, i + 1, "bad HELP escape");
            om.help[name] = help;
        } else if (l.starts_with("#")) {
            return fail(om, i + 1, "unexpected comment");
        } else {
            std::string_view whole = l;
            std::string name = take_name(l);
            if (name.empty())
                return fail(om, i + 1, "no metric name");
            // A counter's sample carries a suffix that its family lacks: family vault_ops has the
            // sample vault_ops_total. A gauge's sample has the family's own name.
            if (family.empty() || name != (type == "counter" ? family + "_total" : family))
                return fail(om, i + 1, name + " outside its family");
            if (!l.empty() && l[0] == '{') {
                l.remove_prefix(1);
                while (true) {
                    // A comma must be followed by another label, so {a="1",} fails here with an
                    // empty name, as does {}.
                    std::string label = take_name(l), value;
                    if (label.empty() || l.size() < 2 || l[0] != '=' || l[1] != '"')
                        return fail(om, i + 1, "bad label");
                    l.remove_prefix(2);
                    if (!take_escaped(l, value, true))
                        return fail(om, i + 1, "bad label value");
                    if (!l.empty() && l[0] == ',') {
                        l.remove_prefix(1);
                        continue;
                    }
                    if (l.empty() || l[0] != '}')
                        return fail(om, i + 1, "unclosed labels");
                    l.remove_prefix(1);
                    break;
                }
            }
            if (l.empty() || l[0] != ' ')
                return fail(om, i + 1, "no value");
            // l now starts at the space before the value, so the key is everything ahead of it:
            // g{k="v"} 0 is stored under g{k="v"}. Label order is part of the key.
            std::string key(whole.substr(0, whole.size() - l.size()));
            double v;
            if (!parse_value(l.substr(1), v))
                return fail(om, i + 1, "bad value");
            if (!om.samples.emplace(key, v).second)
                return fail(om, i + 1, "sample repeated: " + key);
        }
    }
    om.ok = true;
    return om;
}
