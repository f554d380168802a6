/*
 * Translates between a list of coded text fields and one geometry record, and holds the tables of
 * field, unit, space, kind and centering names. Reading runs from texts_of through parse, which
 * sends each assigned code to parse_field and sets the rest aside in other_texts. Writing runs
 * through geometry_texts, which formats each field that is present and puts it through parse_field
 * again before accepting it, so reader and writer share one set of rules. Checks that need the
 * volume's component and slice counts are left to axes_problem, which a caller runs after parsing.
 * The tables are constant and no state outlives a call.
 */
#include "conventions.h"

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tool.h"

namespace odqcli {

namespace {

// Indexed by code minus k_field_first, so the order must follow the enum: 0x0DE8 - 0x0DE0 = 8
// gives "measurement frame". A new field's name goes at the end, together with a case in
// parse_field.
const char *const k_field_names[] = {
    "direction", "space",       "rescale",           "kinds",      "description", "labels",
    "units",     "centers",     "measurement frame", "key/values", "space units", "intent",
    "aux file",  "xform codes",
};
// 14 names, so 0x0DEE and 0x0DEF lie inside the convention's range but have no name. field_name
// returns nullptr for them and parse keeps their texts unread.
constexpr int32_t k_assigned = int32_t(sizeof k_field_names / sizeof k_field_names[0]);

// unit_code lowers the name it is given but not the aliases, so an alias with an ASCII capital
// would never match. The aliases are split by words(), so none can contain a space.
struct unit_row {
    int32_t code;
    const char *name;
    double metres;
    const char *aliases;  // space-separated, lower case
};
const unit_row k_units[] = {
    {1, "m", 1.0, "m meter meters metre metres"},
    {2, "mm", 1e-3, "mm millimeter millimeters millimetre millimetres"},
    {3, "um", 1e-6,
     "um \xc2\xb5m \xce\xbcm micron microns micrometer micrometers micrometre micrometres"},
    {4, "nm", 1e-9, "nm nanometer nanometers nanometre nanometres"},
    {5, "cm", 1e-2, "cm centimeter centimeters centimetre centimetres"},
    // U+00E5, U+00C5 and the angstrom sign U+212B: case folding here is ASCII only.
    {6, "angstrom", 1e-10, "angstrom angstroms \xc3\xa5 \xc3\x85 \xe2\x84\xab a"},
};

// name is the spelling kept in a geometry, nrrd the long one. Both are accepted on input; where
// NRRD has no other spelling the two are the same.
struct space_row {
    const char *name, *nrrd;
};
const space_row k_spaces[] = {
    {"RAS", "right-anterior-superior"},     {"LAS", "left-anterior-superior"},
    {"LPS", "left-posterior-superior"},     {"scanner-xyz", "scanner-xyz"},
    {"3D-right-handed", "3D-right-handed"}, {"3D-left-handed", "3D-left-handed"},
};

// teem's kind names, in its spelling.
const char *const k_kinds[] = {
    "domain",
    "space",
    "time",
    "list",
    "point",
    "vector",
    "covariant-vector",
    "normal",
    "stub",
    "scalar",
    "complex",
    "2-vector",
    "3-color",
    "RGB-color",
    "HSV-color",
    "XYZ-color",
    "4-color",
    "RGBA-color",
    "3-vector",
    "3-gradient",
    "3-normal",
    "4-vector",
    "quaternion",
    "2D-symmetric-matrix",
    "2D-masked-symmetric-matrix",
    "2D-matrix",
    "2D-masked-matrix",
    "3D-symmetric-matrix",
    "3D-masked-symmetric-matrix",
    "3D-matrix",
    "3D-masked-matrix",
    "???",
};

const char *const k_centers[] = {"cell", "node", "???"};

// Bytes from 0x80 up pass unchanged, so UTF-8 sequences survive. The unsigned char parameter
// matters, because std::tolower is undefined for a negative value.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return c < 0x80 ? char(std::tolower(c)) : char(c); });
    return s;
}

// Both sides are lowered, so the tables can keep mixed case such as "RGB-color".
bool same_ignoring_case(const std::string &a, const char *b) { return lower(a) == lower(b); }

// Leading, trailing and repeated white space yields no empty words: " a  b " gives "a" and "b".
std::vector<std::string> words(const std::string &s) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
        size_t start = i;
        while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
        // After trailing white space start equals s.size(), and without this test an empty word
        // would be added.
        if (i > start) out.push_back(s.substr(start, i - start));
    }
    return out;
}

// The whole word must be consumed, so "1.5x" fails. "inf", "nan" and an overflowing "1e999" are
// parsed by strtod but stopped by the isfinite test. *v is written even when the result is false.
bool parse_number(const std::string &w, double *v) {
    // On an empty word strtod converts nothing and leaves end at the terminator, which the test
    // below would accept as 0.
    if (w.empty()) return false;
    char *end = nullptr;
    *v = std::strtod(w.c_str(), &end);
    return *end == '\0' && std::isfinite(*v);
}

// Demands exactly count words. A bad word leaves the earlier elements of out already written,
// which is why parse_field reads into local arrays and copies them once all is well.
bool parse_numbers(const std::string &text, size_t count, double *out, std::string *why) {
    std::vector<std::string> w = words(text);
    if (w.size() != count) {
        *why = std::to_string(count) + " numbers expected, found " + std::to_string(w.size()) +
               " words";
        return false;
    }
    for (size_t i = 0; i < count; ++i)
        if (!parse_number(w[i], &out[i])) {
            *why = "'" + w[i] + "' is no finite number";
            return false;
        }
    return true;
}

// from_chars takes no leading space or plus sign and reports a value too large for 64 bits as an
// error. The pointer test refuses trailing characters, as in "5x". lo and hi must lie within
// int32_t for the cast to keep the value; *v is written on success alone.
bool parse_integer(const std::string &w, int64_t lo, int64_t hi, int32_t *v) {
    int64_t x = 0;
    auto r = std::from_chars(w.data(), w.data() + w.size(), x);
    if (r.ec != std::errc() || r.ptr != w.data() + w.size() || x < lo || x > hi) return false;
    *v = int32_t(x);
    return true;
}

// Canonical spellings of words from a fixed list, any case.
bool parse_words_from(const std::string &text, const char *const *names, size_t n_names,
                      std::vector<std::string> *out, std::string *why) {
    out->clear();
    for (const std::string &w : words(text)) {
        // The table's spelling is stored, not the text's, so "rgb-COLOR" becomes "RGB-color" and
        // later code can compare with ==.
        const char *const *hit = std::find_if(
            names, names + n_names, [&](const char *name) { return same_ignoring_case(w, name); });
        if (hit == names + n_names) {
            *why = "unknown name '" + w + "'";
            return false;
        }
        out->push_back(*hit);
    }
    if (out->empty()) *why = "no names";
    // Text without words is an error, because an empty list in a geometry means that the field is
    // absent.
    return !out->empty();
}

std::string join_words(const std::vector<std::string> &w) {
    std::string s;
    for (size_t i = 0; i < w.size(); ++i) s += (i ? " " : "") + w[i];
    return s;
}

// A vector's length; scaled first where its squares would overflow or underflow, so that a
// finite vector that is not zero never has length 0 or infinity. The plain sum elsewhere is
// what the Python module computes too.
double vector_length(const double v[3]) {
    double plain = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    // Within these limits the largest square lies between roughly 1e-300 and 1e300, inside the
    // range of normal doubles. Outside them, (1e-200, 0, 0) has a plain sum of 0; dividing by m =
    // 1e-200 gives (1, 0, 0), and the result is 1e-200.
    if (plain > 1e-150 && plain < 1e150) return plain;
    double m = std::max({std::fabs(v[0]), std::fabs(v[1]), std::fabs(v[2])});
    // A zero vector would otherwise divide 0 by 0. For an infinite component, plain already holds
    // the answer.
    if (!(m > 0) || !std::isfinite(m)) return plain;
    double x = v[0] / m, y = v[1] / m, z = v[2] / m;
    return m * std::sqrt(x * x + y * y + z * z);
}

// Builds the prefix of the error messages, such as "text field 0x0de0 (direction)"; a code without
// a name gets no parentheses. The cast prints a negative code as eight hex digits, which still fit
// the buffer.
std::string field_label(int32_t code) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%04x", unsigned(code));
    const char *name = field_name(code);
    return std::string("text field ") + hex + (name ? std::string(" (") + name + ")" : "");
}

// One field into g; false with why when its text does not parse.
bool parse_field(int32_t code, const std::string &text, geometry *g, std::string *why) {
    switch (code) {
        case k_field_direction: {
            double d[9];
            if (!parse_numbers(text, 9, d, why)) return false;
            double m[3][3];
            // direction_problem wants rows, so the nine numbers are split in reading order: the
            // first three are the vector of index axis 0, the next three of axis 1, the last three
            // of axis 2.
            std::memcpy(m, d, sizeof m);
            *why = direction_problem(m);
            // direction_problem reports through its string, and an empty one means that the
            // direction is good. g is changed after this point, so a refused direction leaves the
            // identity default.
            if (!why->empty()) return false;
            std::memcpy(g->direction, d, sizeof d);
            g->has_direction = true;
            return true;
        }
        case k_field_space:
            // The whole text is matched, ignoring case but not surrounding spaces. A miss stores
            // "", which is also the record's mark for an unknown space.
            g->space = space_short_name(text);
            if (g->space.empty()) *why = "unknown space '" + text + "' (" + space_names() + ")";
            return !g->space.empty();
        case k_field_rescale: {
            double r[2];
            if (!parse_numbers(text, 2, r, why)) return false;
            // A slope written as -0 is refused too, since it compares equal to 0.
            if (r[0] == 0) {
                *why = "a slope of 0";
                return false;
            }
            g->slope = r[0];
            g->intercept = r[1];
            g->has_rescale = true;
            return true;
        }
        case k_field_kinds:
            return parse_words_from(text, k_kinds, sizeof k_kinds / sizeof *k_kinds, &g->kinds,
                                    why);
        case k_field_description:
            g->description = text;
            g->has_description = true;
            return true;
        case k_field_labels:
        case k_field_units:
        case k_field_space_units: {
            std::vector<std::string> items;
            // parse_quoted_list accepts blank text as a list of no items, so emptiness is tested
            // separately; an empty list in g would read as an absent field.
            if (!parse_quoted_list(text, &items) || items.empty()) {
                *why = "not a quoted list (\"a\" \"b\" ...)";
                return false;
            }
            // Space units have a fixed count of three. The right length of labels and units
            // depends on the number of NRRD axes, which is not known here, so axes_problem checks
            // it.
            if (code == k_field_space_units && items.size() != 3) {
                *why = "3 units expected, found " + std::to_string(items.size());
                return false;
            }
            (code == k_field_labels  ? g->labels
             : code == k_field_units ? g->units
                                     : g->space_units) = items;
            return true;
        }
        case k_field_centers:
            return parse_words_from(text, k_centers, sizeof k_centers / sizeof *k_centers,
                                    &g->centers, why);
        case k_field_measurement_frame: {
            double d[9];
            if (!parse_numbers(text, 9, d, why)) return false;
            std::memcpy(g->measurement_frame, d, sizeof d);
            g->has_measurement_frame = true;
            return true;
        }
        case k_field_key_values:
            if (!parse_key_values(text, &g->key_values)) {
                *why = "a line that is not key:=value with a key";
                return false;
            }
            return true;
        case k_field_intent: {
            std::vector<std::string> w = words(text);
            double p[3];
            if (w.size() < 4 || !parse_integer(w[0], INT32_MIN, INT32_MAX, &g->intent_code)) {
                *why = "'code p1 p2 p3 [name]' expected";
                return false;
            }
            for (int i = 0; i < 3; ++i)
                if (!parse_number(w[1 + i], &p[i])) {
                    *why = "'" + w[1 + i] + "' is no finite number";
                    return false;
                }
            std::memcpy(g->intent_p, p, sizeof p);
            // The name is the rest after the fourth word and one space, spaces kept.
            size_t at = 0;
            // Each round skips white space, then a word, leaving at on the space after the fourth
            // word. In "3 1 2 3 my name" that is index 7, so the name is the text from index 8,
            // "my name". With exactly four words and nothing after them, the last search gives
            // npos and the name is empty. The four words counted above ensure that no earlier
            // round runs off the end.
            for (int i = 0; i < 4; ++i) {
                at = text.find_first_not_of(" \t\n\r\f\v", at);
                at = text.find_first_of(" \t\n\r\f\v", at);
            }
            g->intent_name = at == std::string::npos ? "" : text.substr(at + 1);
            g->has_intent = true;
            return true;
        }
        case k_field_aux_file:
            g->aux_file = text;
            g->has_aux_file = true;
            return true;
        case k_field_xform_codes: {
            std::vector<std::string> w = words(text);
            // The sform code comes first, then the qform code, in the order geometry_texts writes
            // them.
            if (w.size() != 2 || !parse_integer(w[0], 0, 5, &g->sform_code) ||
                !parse_integer(w[1], 0, 5, &g->qform_code)) {
                *why = "two codes 0 to 5 expected";
                return false;
            }
            g->has_xform_codes = true;
            return true;
        }
        // parse filters codes through field_name first, so it does not get here. A code named in
        // k_field_names but given no case would fail with an empty reason.
        default:
            return false;
    }
}

// Shared body of both public parsers: a null problems means that the first malformed field throws,
// otherwise its message is collected and the loop goes on.
geometry parse(const std::vector<text_field> &texts, std::vector<std::string> *problems) {
    geometry g;
    std::vector<int32_t> seen;
    for (const text_field &t : texts) {
        bool assigned = field_name(t.first) != nullptr;
        if (!assigned) {
            // Fields without a name skip the duplicate test below, so repeats of them are all
            // kept, in order.
            g.other_texts.push_back(t);
            continue;
        }
        if (std::find(seen.begin(), seen.end(), t.first) != seen.end()) continue;
        // Marked before parsing, so a malformed first field still shuts out a later, well-formed
        // repeat of the same code.
        seen.push_back(t.first);
        std::string why;
        if (!parse_field(t.first, t.second, &g, &why)) {
            std::string message = field_label(t.first) + ": " + why;
            if (!problems) throw failure(message);
            problems->push_back(message);
            g.other_texts.push_back(t);
        }
    }
    return g;
}

// texts_of reads a field's text as a C string, so anything after an embedded NUL would be lost on
// reading back.
void check_text(const std::string &text, int32_t code) {
    if (text.find('\0') != std::string::npos)
        throw failure(field_label(code) + ": a NUL cannot be stored");
}

}  // namespace

const char *field_name(int32_t code) {
    int32_t i = code - k_field_first;
    return i >= 0 && i < k_assigned ? k_field_names[i] : nullptr;
}

const char *unit_name(int32_t code) {
    for (const unit_row &u : k_units)
        if (u.code == code) return u.name;
    return nullptr;
}

// The name must equal an alias as a whole after lowering: "MM" gives 2, while " mm" with its space
// matches nothing. *code is left untouched when the result is false.
bool unit_code(const std::string &name, int32_t *code) {
    std::string l = lower(name);
    for (const unit_row &u : k_units)
        for (const std::string &alias : words(u.aliases))
            if (l == alias) {
                *code = u.code;
                return true;
            }
    return false;
}

// 0 stands for "no known length", so a caller has to test for it before dividing by the result.
double unit_metres(int32_t code) {
    for (const unit_row &u : k_units)
        if (u.code == code) return u.metres;
    return 0;
}

std::string space_short_name(const std::string &name) {
    for (const space_row &s : k_spaces)
        if (same_ignoring_case(name, s.name) || same_ignoring_case(name, s.nrrd)) return s.name;
    return "";
}

// The match is exact, case included, so pass a name that came from space_short_name.
const char *space_nrrd_name(const std::string &short_name) {
    for (const space_row &s : k_spaces)
        if (short_name == s.name) return s.nrrd;
    return nullptr;
}

std::string space_names() {
    std::string s;
    for (const space_row &r : k_spaces) s += (s.empty() ? "" : ", ") + std::string(r.name);
    return s;
}

void geometry::unit_directions(double out[3][3]) const {
    for (int a = 0; a < 3; ++a) {
        double n = vector_length(direction[a]);
        // A vector of unit length as written stays as it is (dividing again could move it by
        // an ulp), as the Python module reads it.
        if (std::fabs(n - 1.0) <= 4 * DBL_EPSILON) n = 1;
        // A zero vector has no direction, so its row falls back to that of the identity matrix.
        // Otherwise (0, 0, 2.5) becomes (0, 0, 1).
        for (int c = 0; c < 3; ++c) out[a][c] = n > 0 ? direction[a][c] / n : (a == c ? 1 : 0);
    }
}

// The texts are copied into strings, and a null text becomes an empty one. inst must not be null.
std::vector<text_field> texts_of(odq_instance *inst) {
    std::vector<text_field> out;
    for (const odq_text *t = inst->texts; t; t = t->next)
        out.emplace_back(t->code, t->text ? t->text : "");
    return out;
}

geometry parse_geometry(const std::vector<text_field> &texts) { return parse(texts, nullptr); }

geometry parse_geometry_lenient(const std::vector<text_field> &texts,
                                std::vector<std::string> *problems) {
    return parse(texts, problems);
}

std::string direction_problem(const double direction[3][3]) {
    double u[3][3];
    for (int a = 0; a < 3; ++a) {
        // Tested before the length, so that a NaN is reported as such and not as a zero vector.
        for (int c = 0; c < 3; ++c)
            if (!std::isfinite(direction[a][c])) return "a number that is not finite";
        double n = vector_length(direction[a]);
        if (!(n > 0) || !std::isfinite(n)) return std::string("the ") + "xyz"[a] + " vector is 0";
        for (int c = 0; c < 3; ++c) u[a][c] = direction[a][c] / n;
    }
    // Determinant of the normalised vectors, so spacing has no influence: rows (2,0,0), (0,3,0),
    // (0,0,4) give 1, while two parallel rows give 0 up to rounding.
    double det = u[0][0] * (u[1][1] * u[2][2] - u[1][2] * u[2][1]) -
                 u[0][1] * (u[1][0] * u[2][2] - u[1][2] * u[2][0]) +
                 u[0][2] * (u[1][0] * u[2][1] - u[1][1] * u[2][0]);
    // The absolute value admits left-handed directions as well as right-handed ones. The negated
    // comparison would also catch a NaN.
    if (!(std::fabs(det) >= 1e-6)) return "the three vectors do not span space";
    return "";
}

// Without kinds, 1 component gives 3 axes and 3 components give 4. With kinds their number is
// returned as it is, even one that axes_problem would refuse.
size_t nrrd_axis_count(const geometry &g, uint32_t components) {
    return g.kinds.empty() ? 3 + (components > 1 ? 1 : 0) : g.kinds.size();
}

std::string axes_problem(const geometry &g, uint32_t components, uint32_t z) {
    size_t n = nrrd_axis_count(g, components);
    if (!g.kinds.empty()) {
        // Four kinds imply a component axis even for a single component, since a volume has at
        // most three domain axes. With 3 components, three kinds leave 2 domain axes, which needs
        // z = 1; two kinds leave 1 and are refused.
        bool component_axis = components > 1 || n == 4;
        size_t domain = n - (component_axis ? 1 : 0);
        if (n < 2 || n > 4 || domain < 2)
            return field_label(k_field_kinds) + ": " + std::to_string(n) +
                   " axes do not fit a volume of " + std::to_string(components) + " component" +
                   (components == 1 ? "" : "s");
        if (domain == 2 && z != 1)
            return field_label(k_field_kinds) + ": two domain axes, but the volume has " +
                   std::to_string(z) + " slices";
        // The voxel bytes hold the components first, then x, y and z: kinds that say
        // otherwise would have a converter lay out another volume.
        auto is_domain = [](const std::string &k) {
            return k == "domain" || k == "space" || k == "time";
        };
        for (size_t i = 0; i < n; ++i) {
            bool want_domain = !component_axis || i > 0;
            if (g.kinds[i] != "???" && is_domain(g.kinds[i]) != want_domain)
                return field_label(k_field_kinds) + ": '" + g.kinds[i] + "' for the " +
                       (want_domain ? "domain axis " + std::to_string(i)
                                    : std::string("component axis")) +
                       " (the components' kind comes first, then x, y and z)";
        }
    }
    // kinds is not in this list because n is its own size when it is present. An empty list means
    // an absent field and passes.
    const std::pair<int32_t, const std::vector<std::string> *> lists[] = {
        {k_field_labels, &g.labels}, {k_field_units, &g.units}, {k_field_centers, &g.centers}};
    for (const auto &l : lists)
        if (!l.second->empty() && l.second->size() != n)
            return field_label(l.first) + ": " + std::to_string(l.second->size()) +
                   " entries for " + std::to_string(n) + " axes";
    return "";
}

// Fields go out in ascending code order, which comes from the order of the statements below; keep
// it when adding one.
std::vector<text_field> geometry_texts(const geometry &g) {
    std::vector<text_field> out;
    auto add = [&](int32_t code, std::string text) {
        check_text(text, code);
        // What is written must read back as the same field.
        geometry back;
        std::string why;
        // This is also where non-finite numbers are caught: shortest writes them as "inf" or
        // "nan", which parse_number refuses. A zero direction vector or a zero slope fails here
        // too.
        if (!parse_field(code, text, &back, &why)) throw failure(field_label(code) + ": " + why);
        out.emplace_back(code, std::move(text));
    };
    if (g.has_direction) add(k_field_direction, join_numbers(&g.direction[0][0], 9));
    if (!g.space.empty()) add(k_field_space, g.space);
    if (g.has_rescale) {
        double r[2] = {g.slope, g.intercept};
        add(k_field_rescale, join_numbers(r, 2));
    }
    if (!g.kinds.empty()) add(k_field_kinds, join_words(g.kinds));
    if (g.has_description) add(k_field_description, g.description);
    if (!g.labels.empty()) add(k_field_labels, quote_list(g.labels));
    if (!g.units.empty()) add(k_field_units, quote_list(g.units));
    if (!g.centers.empty()) add(k_field_centers, join_words(g.centers));
    if (g.has_measurement_frame)
        add(k_field_measurement_frame, join_numbers(&g.measurement_frame[0][0], 9));
    if (!g.key_values.empty()) {
        // The parse in add would not notice ":=" inside a key: key "a:=b" with value "c" is
        // written "a:=b:=c" and reads back without error as key "a" and value "b:=c".
        for (const auto &kv : g.key_values)
            if (kv.first.empty() || kv.first.find(":=") != std::string::npos)
                throw failure(field_label(k_field_key_values) + ": the key '" + kv.first +
                              "' is empty or holds ':='");
        add(k_field_key_values, format_key_values(g.key_values));
    }
    if (!g.space_units.empty()) add(k_field_space_units, quote_list(g.space_units));
    if (g.has_intent) {
        // One space goes before the name, and parse_field drops just one, so a name that starts
        // with spaces keeps them.
        std::string text = std::to_string(g.intent_code) + " " + join_numbers(g.intent_p, 3);
        if (!g.intent_name.empty()) text += " " + g.intent_name;
        add(k_field_intent, text);
    }
    if (g.has_aux_file) add(k_field_aux_file, g.aux_file);
    if (g.has_xform_codes)
        add(k_field_xform_codes, std::to_string(g.sform_code) + " " + std::to_string(g.qform_code));
    // These texts get the NUL test but are not parsed again, since they include codes parse_field
    // does not know and, after a lenient parse, fields it has refused.
    for (const text_field &t : g.other_texts) {
        check_text(t.second, t.first);
        out.push_back(t);
    }
    return out;
}

std::string join_numbers(const double *v, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += (i ? " " : "") + shortest(v[i]);
    return s;
}

// to_chars without a precision writes the shortest form that reads back exactly, whatever the
// locale. 64 bytes are ample for that form, so the error code is not looked at.
std::string shortest(double v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

std::string shortest(float v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

std::string quote_list(const std::vector<std::string> &items) {
    std::string s;
    for (const std::string &item : items) {
        // Even an empty item adds two quotes, so s is empty before the first item and at no later
        // one.
        if (!s.empty()) s += ' ';
        s += '"';
        for (char c : item) {
            if (c == '"' || c == '\\') s += '\\';
            s += c;
        }
        s += '"';
    }
    return s;
}

bool parse_quoted_list(const std::string &text, std::vector<std::string> *items) {
    items->clear();
    size_t i = 0;
    for (;;) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        // The end of the text is valid between items, which makes blank text a valid list of none.
        if (i == text.size()) return true;
        if (text[i++] != '"') return false;
        std::string item;
        for (;;) {
            if (i == text.size()) return false;
            char c = text[i++];
            if (c == '"') break;
            // A backslash makes the next character literal whatever it is, so \n inside quotes
            // gives the letter n, unlike in parse_key_values. A backslash at the very end is an
            // error.
            if (c == '\\') {
                if (i == text.size()) return false;
                c = text[i++];
            }
            item += c;
        }
        // Items are separated by white space.
        if (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) return false;
        items->push_back(item);
    }
}

// Backslashes are doubled so that a backslash followed by the letter n stays distinct from an
// escaped newline.
std::string escape_key_value(const std::string &s) {
    std::string out;
    for (char c : s) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// Escaping removes real newlines from keys and values, so each pair takes exactly one line. Keys
// are not checked here; geometry_texts does that before calling.
std::string format_key_values(const std::vector<std::pair<std::string, std::string>> &kv) {
    std::string s;
    for (const auto &p : kv) {
        if (!s.empty()) s += '\n';
        s += escape_key_value(p.first) + ":=" + escape_key_value(p.second);
    }
    return s;
}

bool parse_key_values(const std::string &text,
                      std::vector<std::pair<std::string, std::string>> *kv) {
    kv->clear();
    auto unescape = [](const std::string &s, std::string *out) {
        out->clear();
        for (size_t i = 0; i < s.size(); ++i) {
            if (s[i] != '\\') {
                *out += s[i];
                continue;
            }
            // A lone backslash at the end of a key or value is malformed, as is one before
            // anything but n or another backslash.
            if (++i == s.size()) return false;
            if (s[i] == 'n')
                *out += '\n';
            else if (s[i] == '\\')
                *out += '\\';
            else
                return false;
        }
        return true;
    };
    size_t start = 0;
    // With <=, text that is empty or ends in a newline yields a last empty line, which has no
    // separator and fails. For "k:=v" end is 4 and start becomes 5, which ends the loop.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        // The first ":=" splits the line, so a value may contain more of them. The split comes
        // before unescaping, on the text as written.
        size_t sep = line.find(":=");
        std::string key, value;
        if (sep == std::string::npos || sep == 0 || !unescape(line.substr(0, sep), &key) ||
            !unescape(line.substr(sep + 2), &value))
            return false;
        kv->emplace_back(key, value);
        start = end + 1;
    }
    return true;
}

// i must be less than s.size(). A byte that cannot start a sequence (0x80 to 0xC1, 0xF5 and up)
// leaves len at 0.
size_t utf8_sequence(const std::string &s, size_t i, size_t *run) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    // The second byte's range narrows after E0, ED, F0 and F4: no overlong forms, no
    // surrogates, nothing above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
        len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    }
    size_t k = len ? 1 : 0;
    // Stops at the first byte out of range or at the end of s. For E2 82 followed by "A", k ends
    // at 2 of 3, so the result is 0 and *run is 2. For ED A0 80, A0 exceeds the narrowed limit 9F,
    // so *run is 1.
    for (; k < len && i + k < s.size(); ++k) {
        unsigned char b = static_cast<unsigned char>(s[i + k]);
        if (b < lo || b > hi) break;
        // The narrowed range holds for the second byte alone; later bytes may be anything from 80
        // to BF.
        lo = 0x80;
        hi = 0xBF;
    }
    if (run) *run = k ? k : 1;
    return len && k == len ? len : 0;
}

std::string printable(const std::string &s) {
    std::string out;
    char esc[8];
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t len = utf8_sequence(s, i);
        // The C1 controls are encoded as C2 80 to C2 9F, while C2 A0 and up is ordinary text.
        // Testing len == 2 first ensures that s[i + 1] exists.
        bool control = c < 0x20 || c == 0x7F ||
                       (c == 0xC2 && len == 2 && static_cast<unsigned char>(s[i + 1]) < 0xA0);
        // Doubled so that a literal "\x1b" in the text cannot be taken for an escaped ESC byte.
        if (c == '\\') {
            out += "\\\\";
            ++i;
        } else if (len && !control) {
            out.append(s, i, len);
            i += len;
        } else {
            // A C1 control shows both of its bytes; a byte that is not UTF-8 shows alone.
            for (size_t k = 0; k < (len ? len : 1); ++k) {
                std::snprintf(esc, sizeof esc, "\\x%02x", static_cast<unsigned char>(s[i + k]));
                out += esc;
            }
            i += len ? len : 1;
        }
    }
    return out;
}

}  // namespace odqcli
