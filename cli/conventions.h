// The tool's geometry convention (docs/conventions.md): what the grid unit code and the text
// fields 0x0DE0-0x0DEF mean, parsed into one record and written back.
#ifndef ODQ_CLI_CONVENTIONS_H
#define ODQ_CLI_CONVENTIONS_H

#include <odq.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace odqcli {

using text_field = std::pair<int32_t, std::string>;

// Text-field codes of the convention.
enum : int32_t {
    k_field_direction = 0x0DE0,
    k_field_space = 0x0DE1,
    k_field_rescale = 0x0DE2,
    k_field_kinds = 0x0DE3,
    k_field_description = 0x0DE4,
    k_field_labels = 0x0DE5,
    k_field_units = 0x0DE6,
    k_field_centers = 0x0DE7,
    k_field_measurement_frame = 0x0DE8,
    k_field_key_values = 0x0DE9,
    k_field_space_units = 0x0DEA,
    k_field_intent = 0x0DEB,
    k_field_aux_file = 0x0DEC,
    k_field_xform_codes = 0x0DED,
    k_field_first = 0x0DE0,
    k_field_last = 0x0DEF,
};

// "direction", "space", ...; nullptr for a code outside the convention or not yet assigned.
const char *field_name(int32_t code);
inline bool is_convention_code(int32_t code) {
    return code >= k_field_first && code <= k_field_last;
}

// ---- Units --------------------------------------------------------------------------------

// The name the tool writes ("mm"), or nullptr for 0 and codes without a name.
const char *unit_name(int32_t code);
// The code of a unit name or alias, any case ("millimeters" -> 2); false when none.
bool unit_code(const std::string &name, int32_t *code);
// The unit's length in metres; 0 for codes without a name.
double unit_metres(int32_t code);

// ---- Spaces -------------------------------------------------------------------------------

// "RAS" for "RAS" or "right-anterior-superior" (any case); "" when the name is no space.
std::string space_short_name(const std::string &name);
// NRRD's name of a short name ("right-anterior-superior"); nullptr for an unknown one.
const char *space_nrrd_name(const std::string &short_name);
// Every short name, for messages.
std::string space_names();

// ---- The record ---------------------------------------------------------------------------

struct geometry {
    // direction[a] is the world vector of index axis a as stored (not normalised).
    bool has_direction = false;
    double direction[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    std::string space;  // a short name, or "" for an unknown space
    bool has_rescale = false;
    double slope = 1, intercept = 0;
    // Per NRRD axis (component axis first when there is one); empty when absent.
    std::vector<std::string> kinds, labels, units, centers;
    std::vector<std::string> space_units;  // three, or empty
    bool has_description = false;
    std::string description;
    bool has_measurement_frame = false;
    double measurement_frame[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
    std::vector<std::pair<std::string, std::string>> key_values;
    bool has_intent = false;
    int32_t intent_code = 0;
    double intent_p[3] = {0, 0, 0};
    std::string intent_name;
    bool has_aux_file = false;
    std::string aux_file;
    bool has_xform_codes = false;
    int32_t sform_code = 0, qform_code = 0;
    // The fields outside the convention (and convention codes not yet assigned), in order.
    std::vector<text_field> other_texts;

    // The normalised direction vectors: identity when there is no direction field.
    void unit_directions(double out[3][3]) const;
};

// The text fields of an instance, in list order.
std::vector<text_field> texts_of(odq_instance *inst);

// Parses the convention's fields out of texts (the first of a repeated code counts; later
// repeats are dropped). A malformed field throws failure with "text field 0x0de0
// (direction): ..." and what is wrong.
geometry parse_geometry(const std::vector<text_field> &texts);
// As parse_geometry, but a malformed field is kept in other_texts and its message appended
// to problems: for showing a file rather than converting it.
geometry parse_geometry_lenient(const std::vector<text_field> &texts,
                                std::vector<std::string> *problems);

// The fields that carry g, in code order, then g.other_texts. Throws failure for a value no
// field can hold (a non-finite number, a key with ":=", a NUL, a zero direction vector).
std::vector<text_field> geometry_texts(const geometry &g);

// Checks a direction: finite, no zero vector, the normalised vectors span space.
// Returns "" or what is wrong.
std::string direction_problem(const double direction[3][3]);

// The NRRD axes a volume of that many components has under g: the size of kinds when it is
// there (2 or 3 domain axes, after one component axis when components > 1), else 3 domain
// axes after the component axis. Returns "" or what is wrong, naming the field: a per-axis
// field of another length, or kinds that fit neither count (or a 2-D volume with z > 1).
std::string axes_problem(const geometry &g, uint32_t components, uint32_t z);
size_t nrrd_axis_count(const geometry &g, uint32_t components);

// ---- Text syntax --------------------------------------------------------------------------

// The shortest decimal that reads back to the same value.
std::string shortest(double v);
std::string shortest(float v);
// Numbers in their shortest forms, separated by single spaces.
std::string join_numbers(const double *v, size_t n);

// NRRD's quoted list: "a" "b\"c"; parse returns false on a malformed list.
std::string quote_list(const std::vector<std::string> &items);
bool parse_quoted_list(const std::string &text, std::vector<std::string> *items);

// NRRD's key/value escapes: \\ for a backslash, \n for a newline.
std::string escape_key_value(const std::string &s);
// key:=value lines with those escapes.
std::string format_key_values(const std::vector<std::pair<std::string, std::string>> &kv);
bool parse_key_values(const std::string &text,
                      std::vector<std::pair<std::string, std::string>> *kv);

// The length of the well-formed UTF-8 sequence at s[i] (1 to 4), or 0 when none starts there;
// *run then gets how many bytes from i one U+FFFD stands for (the longest start of a
// sequence, at least 1), as most decoders replace them.
size_t utf8_sequence(const std::string &s, size_t i, size_t *run = nullptr);
// s fit for a terminal or a message: control characters (C0, DEL, C1) and bytes that are not
// UTF-8 as \xNN, a backslash as \\, all other text as it is.
std::string printable(const std::string &s);

}  // namespace odqcli

#endif  // ODQ_CLI_CONVENTIONS_H
