// The geometry convention's fields: what is written reads back the same, and what is malformed
// is refused with the field's name.
#include "conventions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "tool.h"

namespace odqcli {
namespace {

// Checks how a geometry becomes a list of text fields and how such a list is read back. The round
// trip starts from every_field, whose values are chosen to strain quoting, escaping and number
// formatting, and the written fields must survive being parsed and written again. Two tables drive
// the refusals: one feeds malformed text to the strict and the lenient parser, the other compares
// per-axis lists with a volume's component and slice counts. The strict parser throws a failure,
// while the lenient one reports a problem and keeps the text.
geometry every_field() {
    geometry g;
    g.has_direction = true;
    const double d[3][3] = {{0.9, 0.1, 0}, {-0.1, 0.9, 0}, {0, 0, -1.5}};
    std::memcpy(g.direction, d, sizeof d);
    g.space = "LPS";
    g.has_rescale = true;
    g.slope = 0.1;
    g.intercept = -1024;
    g.kinds = {"RGB-color", "space", "space", "space"};
    // A quote, a trailing backslash and an empty label: unescaped, the first two would upset the
    // quoting of the list, and the last must still count as an entry.
    g.labels = {"rgb", "x \"left\"", "y\\", ""};
    g.units = {"", "mm", "mm", "mm"};
    g.centers = {"???", "cell", "node", "cell"};
    g.space_units = {"mm", "mm", "inch"};
    g.has_description = true;
    g.description = "a scan\nwith two lines";
    g.has_measurement_frame = true;
    const double m[3][3] = {{1, 0, 0}, {0, 0, 1}, {0, -1, 0}};
    std::memcpy(g.measurement_frame, m, sizeof m);
    // The value may contain the := separator, since only the key ends at the first one. The second
    // value holds both a backslash followed by n and a real newline, which must stay distinct
    // after escaping.
    g.key_values = {{"patient name", "Zoë := 42"}, {"multi\nline\\key", "a\\nb\nc"}};
    g.has_intent = true;
    g.intent_code = 1007;
    g.intent_p[0] = 1.5;
    // The two spaces are deliberate: a reader that split the name into words and joined them again
    // would lose one.
    g.intent_name = "my  vector";
    g.has_aux_file = true;
    g.aux_file = "labels.txt";
    g.has_xform_codes = true;
    g.sform_code = 4;
    g.qform_code = 1;
    g.other_texts = {{0x0D01, "patient 42"}, {0x0DEF, "not assigned yet"}};
    return g;
}

TEST(Conventions, EveryFieldReadsBackAsWritten) {
    const geometry g = every_field();
    const std::vector<text_field> texts = geometry_texts(g);
    const geometry back = parse_geometry(texts);
    // Writing the parsed geometry again also covers the fields that have no check of their own
    // below, such as the centers and the measurement frame.
    EXPECT_EQ(geometry_texts(back), texts);
    // A bytewise comparison allows no rounding, so the decimal text must identify each double
    // exactly.
    EXPECT_EQ(0, std::memcmp(back.direction, g.direction, sizeof g.direction));
    EXPECT_EQ(back.space, "LPS");
    EXPECT_EQ(back.slope, 0.1);
    EXPECT_EQ(back.kinds, g.kinds);
    EXPECT_EQ(back.labels, g.labels);
    EXPECT_EQ(back.space_units, g.space_units);
    EXPECT_EQ(back.description, g.description);
    EXPECT_EQ(back.key_values, g.key_values);
    EXPECT_EQ(back.intent_name, "my  vector");
    EXPECT_EQ(back.sform_code, 4);
    EXPECT_EQ(back.other_texts, g.other_texts);
    // Shortest forms, so that a header's own numbers come back as they were typed.
    EXPECT_EQ(texts[0], text_field(k_field_direction, "0.9 0.1 0 -0.1 0.9 0 0 0 -1.5"));
    EXPECT_EQ(texts[2], text_field(k_field_rescale, "0.1 -1024"));
    EXPECT_EQ(shortest(0.1f), "0.1");
    // Widening 0.1f to double exposes its rounding error, so the double needs 17 digits where the
    // float needs one.
    EXPECT_EQ(shortest(double(0.1f)), "0.10000000149011612");
}

TEST(Conventions, OtherSpellingsAreReadAndTheFirstOfARepeatedCodeCounts) {
    geometry g = parse_geometry({{k_field_space, "right-anterior-superior"},
                                 {k_field_space, "LPS"},
                                 {k_field_kinds, "rgb-COLOR domain Domain"},
                                 {k_field_centers, "Cell node"}});
    EXPECT_EQ(g.space, "RAS");
    EXPECT_EQ(g.kinds, (std::vector<std::string>{"RGB-color", "domain", "domain"}));
    EXPECT_EQ(g.centers, (std::vector<std::string>{"cell", "node"}));
    // The second space field is dropped altogether; it is not kept among the other texts.
    EXPECT_TRUE(g.other_texts.empty());
    int32_t code = 0;
    for (const char *name : {"mm", "Millimeters", "millimetre"}) {
        EXPECT_TRUE(unit_code(name, &code)) << name;
        EXPECT_EQ(code, 2) << name;
    }
    EXPECT_TRUE(unit_code("\xc2\xb5m", &code));
    EXPECT_EQ(code, 3);
    // The letter Å has two code points, U+00C5 and U+212B, with different UTF-8 bytes, and both
    // must give the same code.
    for (const char *name : {"\xc3\x85", "\xe2\x84\xab", "Angstrom"}) {
        EXPECT_TRUE(unit_code(name, &code)) << name;
        EXPECT_EQ(code, 6) << name;
    }
    // Lengths whose squares overflow or underflow are neither 0 nor infinite.
    g = parse_geometry({{k_field_direction, "1e200 0 0 0 1e-200 0 0 0 5e-324"}});
    double u[3][3];
    g.unit_directions(u);
    // Squaring 1e200 gives infinity and squaring 1e-200 gives 0 in a double, so a plain root of
    // summed squares could not produce these exact ones.
    EXPECT_EQ(u[0][0], 1);
    EXPECT_EQ(u[1][1], 1);
    EXPECT_EQ(u[2][2], 1);
    EXPECT_FALSE(unit_code("furlong", &code));
    EXPECT_STREQ(unit_name(6), "angstrom");
    EXPECT_EQ(unit_name(0), nullptr);
    EXPECT_EQ(unit_name(-5), nullptr);
}

// The message is only a part of the expected error text, so a row may quote just the telling
// words.
struct malformed {
    int32_t code;
    const char *text, *message;
};

// Each row breaks one rule. In the fourth, the y vector 1 1e-9 0 is not 0 but almost parallel to
// x, so it passes the zero check and fails the spanning one. The intent code 2147483648 is one
// more than an int32_t can hold.
const malformed k_malformed[] = {
    {k_field_direction, "1 0 0 0 1 0 0 0", "text field 0x0de0 (direction): 9 numbers expected"},
    {k_field_direction, "1 0 0 0 1 0 0 0 nan", "'nan' is no finite number"},
    {k_field_direction, "1 0 0 0 0 0 0 0 1", "the y vector is 0"},
    {k_field_direction, "1 0 0 1 1e-9 0 0 0 1", "do not span space"},
    {k_field_direction, "1 0 0 0 1 0 0 0 1e999", "no finite number"},
    {k_field_space, "left-handed", "unknown space 'left-handed' (RAS, LAS, LPS, "},
    {k_field_rescale, "0 5", "a slope of 0"},
    {k_field_rescale, "1", "2 numbers expected"},
    {k_field_kinds, "domain flat", "unknown name 'flat'"},
    {k_field_kinds, "", "no names"},
    {k_field_labels, "\"a\" b", "not a quoted list"},
    {k_field_labels, "\"a\"\"b\"", "not a quoted list"},
    {k_field_labels, "\"unclosed", "not a quoted list"},
    {k_field_space_units, "\"mm\" \"mm\"", "3 units expected"},
    {k_field_key_values, "a:=1\nno separator", "not key:=value"},
    {k_field_key_values, ":=value", "not key:=value"},
    {k_field_key_values, "a:=bad \\escape", "not key:=value"},
    {k_field_intent, "1007 1 2", "'code p1 p2 p3 [name]' expected"},
    {k_field_intent, "2147483648 0 0 0", "'code p1 p2 p3 [name]' expected"},
    {k_field_xform_codes, "1 6", "two codes 0 to 5"},
};

TEST(Conventions, MalformedFieldsAreRefusedByNameOrKeptAsText) {
    for (const malformed &m : k_malformed) {
        const std::vector<text_field> texts = {{m.code, m.text}};
        try {
            parse_geometry(texts);
            ADD_FAILURE() << m.text << ": accepted";
        } catch (const failure &e) {
            EXPECT_THAT(e.what(), ::testing::HasSubstr(m.message)) << m.text;
        }
        std::vector<std::string> problems;
        geometry g = parse_geometry_lenient(texts, &problems);
        // Fatal on a mismatch, because the next check reads problems[0].
        ASSERT_EQ(problems.size(), 1u) << m.text;
        EXPECT_THAT(problems[0], ::testing::HasSubstr(m.message));
        // The lenient parser keeps a refused field under its own code with its text unchanged, so
        // nothing is lost.
        EXPECT_EQ(g.other_texts, texts) << m.text;
    }
}

TEST(Conventions, ValuesNoFieldCanHoldAreRefusedOnWriting) {
    geometry g;
    // Written out, this key would give a:=b:=1, which reads back as key a with value b:=1.
    g.key_values = {{"a:=b", "1"}};
    EXPECT_THROW(geometry_texts(g), failure);
    g.key_values = {{"", "1"}};
    EXPECT_THROW(geometry_texts(g), failure);
    // Starts afresh, so that the bad key cannot be what causes the next throw.
    g = geometry();
    g.has_rescale = true;
    g.slope = INFINITY;
    EXPECT_THROW(geometry_texts(g), failure);
    g = geometry();
    g.has_description = true;
    // The explicit length keeps the embedded NUL; without it the string would end after the a.
    g.description = std::string("a\0b", 3);
    EXPECT_THROW(geometry_texts(g), failure);
}

struct axes_case {
    std::vector<std::string> kinds, labels;
    uint32_t components, z;
    const char *problem;  // "" when the axes fit
};

// A volume has three spatial axes, plus a leading component axis when it has more than one
// component: three labels for 3 components are therefore one short of 4. A single component may
// still be given an axis, as with stub. Leaving out the z axis is accepted only with one slice.
const axes_case k_axes[] = {
    {{}, {}, 1, 7, ""},
    {{}, {"x", "y", "z"}, 1, 7, ""},
    {{}, {"c", "x", "y", "z"}, 3, 7, ""},
    {{}, {"x", "y", "z"}, 3, 7, "(labels): 3 entries for 4 axes"},
    {{"domain", "domain"}, {}, 1, 1, ""},
    {{"domain", "domain"}, {}, 1, 2, "two domain axes, but the volume has 2 slices"},
    {{"RGB-color", "domain", "domain"}, {"c", "x", "y"}, 3, 1, ""},
    {{"stub", "domain", "domain", "domain"}, {}, 1, 4, ""},
    {{"vector", "domain"}, {}, 2, 1, "(kinds): 2 axes do not fit a volume of 2 components"},
    {{"domain"}, {}, 1, 1, "(kinds): 1 axes do not fit"},
    {{"domain", "domain", "domain"}, {}, 3, 1, "'domain' for the component axis"},
    {{"space", "domain", "vector"}, {}, 3, 1, "'space' for the component axis"},
    {{"domain", "vector", "domain", "domain"}, {}, 1, 2, "'domain' for the component axis"},
    {{"???", "???", "???"}, {}, 1, 5, ""},
};

TEST(Conventions, PerAxisFieldsMatchTheVolumesAxes) {
    for (const axes_case &c : k_axes) {
        geometry g;
        g.kinds = c.kinds;
        g.labels = c.labels;
        std::string problem = axes_problem(g, c.components, c.z);
        // The empty case needs its own branch, because each string contains the empty string and
        // HasSubstr would accept a reported problem.
        if (*c.problem)
            EXPECT_THAT(problem, ::testing::HasSubstr(c.problem));
        else
            EXPECT_EQ(problem, "");
    }
}

}  // namespace
}  // namespace odqcli
