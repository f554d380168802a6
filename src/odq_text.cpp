// Single text-field nodes.
#include "odq.h"

#include <cstdlib>
#include <cstring>

#include "odq_internal.h"

// Creates, fills and frees nodes that each own a heap copy of one text; calloc gives a new node a
// null text, which free accepts.
odq_text *odq_text_create(void) {
    return static_cast<odq_text *>(std::calloc(1, sizeof(odq_text)));
}

void odq_text_set_field(odq_text *node, int32_t code, const char *text) {
    odq::guarded([&] {
        size_t len = std::strlen(text);
        char *copy = static_cast<char *>(std::malloc(len + 1));
        ODQ_FAIL_IF(!copy, "odq_text_set_field", odq::k_msg_alloc);
        std::memcpy(copy, text, len + 1);
        // Freed only after the copy, so text may be the node's own current string.
        std::free(node->text);
        node->code = code;
        node->text = copy;
    });
}

void odq_text_destroy(odq_text **node) {
    if (!node || !*node) return;
    std::free((*node)->text);
    std::free(*node);
    *node = nullptr;
}
