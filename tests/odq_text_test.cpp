// Text fields: adding to the list, lookup, and the single-node operations.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "test_util.h"

namespace {

using odq_test::capture_stdout;
using odq_test::log_line;
using odq_test::LogIs;

// The line expected on stdout for a refused code. It is built once, so the tests below agree on
// level, function name and message.
const std::string k_invalid = log_line(LOG_ERROR, "odq_set_text", "Invalid enum for TEXT chunk.");

// The caller passes hex as the library prints it: lower case, no 0x, at least four digits. So
// 0x0D00 is "0d00" and 0x10D01 is "10d01".
std::string duplicate(const char *hex) {
    return log_line(LOG_ERROR, "odq_set_text",
                    std::string("The text field ") + hex + " has already exist.");
}

// The list as (code, text) pairs, head first.
std::vector<std::pair<int32_t, std::string>> fields(const odq_instance *inst) {
    std::vector<std::pair<int32_t, std::string>> out;
    // A std::string cannot be built from a null pointer, so a node without text is shown as
    // "<null>" and stays distinct from one with empty text.
    for (const odq_text *node = inst->texts; node; node = node->next)
        out.emplace_back(node->code, node->text ? node->text : "<null>");
    return out;
}

using field_list = std::vector<std::pair<int32_t, std::string>>;

// Each test starts with a fresh writer whose list is empty. odq_destroy releases the fields still
// in the list, so tests free only what they create outside it.
class Text : public ::testing::Test {
protected:
    odq_instance *inst = nullptr;
    void SetUp() override { inst = odq_create_writer(); }
    void TearDown() override { odq_destroy(&inst); }

    // Returns what odq_set_text printed. An empty result means the field was accepted; refusals
    // are seen only through the logged line and the unchanged list.
    std::string set(int32_t code, const char *text) {
        return capture_stdout([&] { odq_set_text(inst, code, text); });
    }
};

TEST_F(Text, RefusesCodesOutsideTheTextRange) {
    // Bits 8 to 15 decide: accepted codes hold 0x0D there. 0x1D01 holds 0x1D, 0x8D01 holds 0x8D
    // and -1 holds 0xFF, so the full byte must be compared, not just its low bits.
    for (int32_t code : {0x0C01, 0x0E01, 0x0001, 0x00FF, 0x1D01, 0x8D01, -1}) {
        EXPECT_THAT(set(code, "x"), LogIs(k_invalid)) << std::hex << code;
        EXPECT_EQ(inst->texts, nullptr) << std::hex << code;
    }
}

TEST_F(Text, AcceptsAnyCodeWithTextBitsAndKeepsItWhole) {
    // The sign bit is set while the low 16 bits are 0x0D07, so a plain signed range comparison
    // would refuse this code.
    const int32_t negative = int32_t(0xFFFF0D07u);
    EXPECT_EQ(set(0x10D01, "high"), "");
    EXPECT_EQ(set(0x0D01, "low"), "") << "differs from 0x10D01 in all 32 bits";
    EXPECT_EQ(set(negative, "neg"), "");
    EXPECT_EQ(fields(inst), (field_list{{0x10D01, "high"}, {0x0D01, "low"}, {negative, "neg"}}));
    EXPECT_STREQ(odq_get_text_value(inst, 0x10D01), "high");
    EXPECT_STREQ(odq_get_text_value(inst, 0x0D01), "low");
    // Only 0xFFFF0D07 is stored. A lookup that cut codes down to 16 bits would return "neg" here.
    EXPECT_STREQ(odq_get_text_value(inst, 0x0D07), "");
    EXPECT_STREQ(odq_get_text_value(inst, negative), "neg");
}

TEST_F(Text, NewFieldsGoToTheTail) {
    set(0x0D02, "two");
    set(0x0D01, "one");
    set(0x0DFF, "last");
    set(0x0D00, "zero");
    // The codes were added neither sorted nor in reverse, so sorted insertion or insertion at the
    // head would give a different list.
    EXPECT_EQ(fields(inst),
              (field_list{{0x0D02, "two"}, {0x0D01, "one"}, {0x0DFF, "last"}, {0x0D00, "zero"}}));
}

TEST_F(Text, CopiesTheCallersText) {
    char text[] = "original";
    set(0x0D03, text);
    // A node that merely kept the caller's pointer would now read "Xriginal".
    text[0] = 'X';
    ASSERT_NE(inst->texts, nullptr);
    EXPECT_NE(inst->texts->text, text);
    EXPECT_STREQ(odq_get_text_value(inst, 0x0D03), "original");
}

TEST_F(Text, EmptyTextIsAFieldOfItsOwn) {
    EXPECT_EQ(set(0x0D00, ""), "");
    ASSERT_NE(inst->texts, nullptr);
    const char *value = odq_get_text_value(inst, 0x0D00);
    EXPECT_STREQ(value, "");
    // Both sides are char pointers, so EXPECT_EQ compares addresses here, not characters.
    EXPECT_EQ(value, inst->texts->text) << "the node's own empty text";
    // A stored empty text and a missing field both read as "", and only the address tells them
    // apart.
    EXPECT_NE(value, odq_get_text_value(inst, 0x0D01));
    EXPECT_THAT(set(0x0D00, "again"), LogIs(duplicate("0d00")));
}

TEST_F(Text, MissingFieldIsTheLibrarysOwnEmptyString) {
    // Later lookups must return this same address: after another field is added, from a second
    // instance, and for a code outside the text range.
    const char *empty = odq_get_text_value(inst, 0x0D01);
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty, "");
    set(0x0D02, "two");
    odq_instance *other = odq_create_reader();
    EXPECT_EQ(odq_get_text_value(inst, 0x0D01), empty);
    EXPECT_EQ(odq_get_text_value(other, 0x0D02), empty);
    EXPECT_EQ(odq_get_text_value(inst, 0x0C02), empty);
    odq_destroy(&other);
    // The destroyed instance had returned this pointer too, so reading it again shows that the
    // string is not released with an instance.
    EXPECT_STREQ(empty, "");
}

// Lists read from a file may hold a code twice; lookups see the first node.
TEST_F(Text, LookupReturnsTheFirstMatch) {
    // odq_set_text would refuse the second 0x0D05, so the nodes are linked by hand. The head has
    // another code, which makes the lookup step past a node before it matches.
    odq_text *a = odq_text_create(), *b = odq_text_create(), *c = odq_text_create();
    ASSERT_TRUE(a && b && c);
    odq_text_set_field(a, 0x0D04, "other");
    odq_text_set_field(b, 0x0D05, "first");
    odq_text_set_field(c, 0x0D05, "second");
    a->next = b;
    b->next = c;
    inst->texts = a;  // released by odq_destroy
    EXPECT_STREQ(odq_get_text_value(inst, 0x0D05), "first");
    EXPECT_STREQ(odq_get_text_value(inst, 0x0D04), "other");
}

// The existing codes are added in order, then code is tried again; hex is how the log line must
// spell it.
struct duplicate_case {
    const char *name;
    std::vector<int32_t> existing;
    int32_t code;
    const char *hex;
};
void PrintTo(const duplicate_case &c, std::ostream *os) { *os << c.name; }

// The clash stands at a sole node, the head, the middle and the tail. In high_bits the first node
// shares the low 16 bits, yet the message must name 10d01.
const duplicate_case k_duplicate_cases[] = {
    {"only", {0x0D01}, 0x0D01, "0d01"},
    {"first", {0x0D01, 0x0D02, 0x0D03}, 0x0D01, "0d01"},
    {"middle", {0x0D01, 0x0D02, 0x0D03}, 0x0D02, "0d02"},
    {"last", {0x0D01, 0x0D02, 0x0D03}, 0x0D03, "0d03"},
    {"high_bits", {0x0D01, 0x10D01}, 0x10D01, "10d01"},
};

class TextDuplicate : public Text, public ::testing::WithParamInterface<duplicate_case> {};

TEST_P(TextDuplicate, IsRefusedWhereverItStands) {
    const duplicate_case &c = GetParam();
    field_list before;
    for (int32_t code : c.existing) {
        // The number is decimal, so 0x0D01 gets "T3329". Distinct texts make an overwritten or
        // swapped node visible.
        std::string text = "T" + std::to_string(code);
        ASSERT_EQ(set(code, text.c_str()), "");
        before.emplace_back(code, text);
    }
    EXPECT_THAT(set(c.code, "replacement"), LogIs(duplicate(c.hex)));
    // Comparing the complete list shows that a refusal neither replaces a text nor appends a node.
    EXPECT_EQ(fields(inst), before);
    EXPECT_EQ(odq_get_text_value(inst, c.code), "T" + std::to_string(c.code));
}

// GoogleTest requires these names to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Positions, TextDuplicate, ::testing::ValuesIn(k_duplicate_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Single nodes ---------------------------------------------------------------------------------

TEST(TextNode, CreateGivesAZeroNode) {
    odq_text *node = odq_text_create();
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->code, 0);
    EXPECT_EQ(node->text, nullptr);
    EXPECT_EQ(node->next, nullptr);
    odq_text_destroy(&node);
    EXPECT_EQ(node, nullptr);
}

TEST(TextNode, SetFieldCopiesTextAndLeavesNext) {
    odq_text *node = odq_text_create();
    ASSERT_NE(node, nullptr);
    odq_text sentinel = {};
    node->next = &sentinel;
    std::string text = "some text";
    odq_text_set_field(node, 0x0D09, text.c_str());
    EXPECT_EQ(node->code, 0x0D09);
    ASSERT_NE(node->text, nullptr);
    EXPECT_NE(node->text, text.c_str());
    EXPECT_STREQ(node->text, "some text");
    EXPECT_EQ(node->next, &sentinel);

    // Refilling replaces the text; the old copy must not leak (the leak checker sees it).
    odq_text_set_field(node, 0x0D0A, "");
    EXPECT_EQ(node->code, 0x0D0A);
    EXPECT_STREQ(node->text, "");
    EXPECT_EQ(node->next, &sentinel);
    odq_text_set_field(node, 0x0D0B, "third");
    EXPECT_STREQ(node->text, "third");
    // The sentinel lives on the stack and must not be released, so it is unlinked before the node
    // is destroyed.
    node->next = nullptr;
    odq_text_destroy(&node);
}

// The node and its text go; the leak checker fails the run if either stays.
TEST(TextNode, DestroyReleasesNodeAndTextButNotNext) {
    odq_text *first = odq_text_create();
    odq_text *second = odq_text_create();
    ASSERT_TRUE(first && second);
    odq_text_set_field(first, 0x0D01, "first");
    odq_text_set_field(second, 0x0D02, "second");
    first->next = second;
    // Destroying a node does not follow next, so a caller that releases a chain must hold the
    // successor's pointer first, as second does here.
    odq_text_destroy(&first);
    EXPECT_EQ(first, nullptr);
    EXPECT_STREQ(second->text, "second") << "the successor is untouched";
    odq_text_destroy(&second);
    EXPECT_EQ(second, nullptr);
}

TEST(TextNode, DestroyOfNullIsANoOp) {
    odq_text *none = nullptr;
    // Both forms of null are accepted: the address of a null node pointer, and a null address.
    odq_text_destroy(&none);
    EXPECT_EQ(none, nullptr);
    odq_text_destroy(nullptr);
}

}  // namespace
