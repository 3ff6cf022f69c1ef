/*
 * korb_hdo_kpath.cpp - the kpath path language over data-object trees.
 *
 * A path is evaluated one step at a time: the first step is split off and evaluated by
 * its kind with the rest of the path, and every step that goes on (the rest after a name
 * step, a predicate's sides, a negated expression, an index) evaluates a path again. No
 * list of matches is built: a state counts the matches recorded so far and evaluation
 * stops as soon as the wanted one is reached, so an ordinal picks the n-th match in
 * document order across the whole evaluation. Steps are split into a 128-byte buffer and
 * predicate sides into 32-byte buffers on the stack; the allocator serves only longer
 * steps and literal texts. A name step splits the rest of the path (and a predicate there
 * its sides) once and reuses the split for every candidate, and walks the name's children
 * straight from the children table's list for the name. The recursion is bounded (KORB_HDO_KPATH_MAX_DEPTH)
 * so that a hostile path cannot exhaust the stack. Evaluation never changes the tree.
 */
#include <cstring>

#include "core/korb_memory.h"
#include "hdo/korb_hdo_internal.h"
#include "text/korb_string.h"
#include "text/korb_string_format.h"

namespace {

constexpr const char* log_source = "korb_hdo_kpath";

// korb_string_is_empty with its answer for a leading ASCII byte made here: the test runs
// for every step of every candidate.
inline bool is_empty(const char* text) {
    if (!text || !*text) return true;
    if (static_cast<unsigned char>(*text) < 0x80) return false;
    return korb_string_is_empty(text);
}

// Steps shorter than this are split into a buffer on the stack.
constexpr uint32_t step_buffer_size = 128;
// Predicate sides shorter than this are split into buffers on the stack.
constexpr uint32_t side_buffer_size = 32;
// A predicate side does not fit its buffer (never leaves the predicate).
constexpr uint32_t side_too_small = KORB_FAILURE(KORB_PACKAGE_HDO, 0x0008u);

bool is_not_found_status(uint32_t code) {
    return korb_code_is_status(code) && korb_code_is_not_found(code);
}

bool is_text(const char* text, const char* expected) {
    return text && korb_string_equal(text, expected, 0);
}

struct context {
    korb_hdo_node* node;
    korb_hdo_value* value;
};

// A step or operand text: in a stack buffer, or allocated when it is too long for it.
// Step texts are short and copied at every evaluation: they are copied in place, not
// through the manager's memory service.
class step_text {
  public:
    step_text() = default;
    step_text(const step_text&) = delete;
    step_text& operator=(const step_text&) = delete;
    ~step_text() {
        if (text_ && text_ != buffer_) korb_memory_free(text_);
    }
    char* buffer() { return buffer_; }
    uint32_t capacity() const { return step_buffer_size; }
    char** slot() { return &text_; }
    const char* get() const { return text_; }
    // Copies length bytes of from.
    uint32_t assign(const char* from, uint32_t length) {
        char* target = buffer_;
        if (length + 1 >= step_buffer_size) {
            target = static_cast<char*>(korb_memory_alloc(length + 1));
            if (!target) return KORB_HDO_OUT_OF_MEMORY;
        }
        std::memcpy(target, from, length);
        target[length] = 0;
        text_ = target;
        return 0;
    }

  private:
    char buffer_[step_buffer_size];
    char* text_ = nullptr;
};

// ---- States ---------------------------------------------------------------------------------

// A state of its own for a sub-evaluation: the caller's root, variables and depth.
void state_reset(korb_hdo_kpath_state* state, const korb_hdo_kpath_state* caller, uint32_t wanted) {
    if (state->owned_text) korb_memory_free(state->owned_text);
    *state = korb_hdo_kpath_state{};
    state->root = caller->root;
    state->variables = caller->variables;
    state->depth = caller->depth;
    state->wanted = wanted;
}

class sub_state {
  public:
    sub_state(const korb_hdo_kpath_state* caller, uint32_t wanted) {
        state_.owned_text = nullptr; // state_reset zeroes the rest
        state_reset(&state_, caller, wanted);
    }
    sub_state(const sub_state&) = delete;
    sub_state& operator=(const sub_state&) = delete;
    ~sub_state() {
        if (state_.owned_text) korb_memory_free(state_.owned_text);
    }
    korb_hdo_kpath_state* get() { return &state_; }
    korb_hdo_kpath_state* operator->() { return &state_; }
    // The latest result is the state's own literal rather than a text of the tree.
    bool from_literal() const { return state_.owned_text && state_.result_text == state_.owned_text; }

  private:
    korb_hdo_kpath_state state_;
};

void record(korb_hdo_kpath_state* state, context candidate) {
    ++state->match_count;
    state->found = 1;
    state->result_node = candidate.node;
    state->result_value = candidate.value;
    if (candidate.value && candidate.value->type == KORB_HDO_VALUE_TEXT)
        state->result_text = static_cast<const char*>(candidate.value->data);
}

// ---- Step boundaries ----------------------------------------------------------------------------

// Characters the step split treats as ordinary content: all but the terminator, the
// slash, brackets, parentheses, the operators and the exclamation mark.
constexpr auto plain_characters() {
    struct table {
        bool entries[256];
        constexpr bool operator[](unsigned char c) const { return entries[c]; }
    } plain{};
    for (int c = 0; c < 256; ++c)
        plain.entries[c] = true;
    for (unsigned char c : {'\0', '/', '[', ']', '(', ')', '|', '&', '!'})
        plain.entries[c] = false;
    return plain;
}
constexpr auto plain_character = plain_characters();

uint32_t next_step(const char* path, char* buffer, uint32_t buffer_size, char** out_step,
                   const char** out_rest, uint8_t* out_boolean) {
    if (!path) return KORB_HDO_INVALID_PATH;
    const char* p = path;
    while (*p == '/')
        ++p;
    const char* start = p;
    uint32_t brackets = 0;
    uint32_t parens = 0;
    bool content = false;
    bool boolean = false;
    const char* end = nullptr;
    const char* rest = nullptr;
    while (!end) {
        // A run of characters that mean nothing to the split is passed in one loop.
        if (plain_character[static_cast<unsigned char>(*p)]) {
            const char* run = p;
            while (plain_character[static_cast<unsigned char>(*p)])
                ++p;
            if (brackets == 0 && p != run) content = true;
            continue;
        }
        char c = *p;
        if (c == 0 || (c == '/' && brackets == 0)) {
            end = rest = p;
        } else if (c == '[') {
            if (content && brackets == 0) {
                end = rest = p; // a predicate starts the next step
            } else {
                ++brackets;
                content = true;
                ++p;
            }
        } else if (c == '(') {
            if (content && brackets == 0 && parens == 0) {
                end = rest = p; // an index starts the next step
            } else {
                ++parens;
                content = true;
                ++p;
            }
        } else if (c == ')') {
            if (parens == 0) {
                end = rest = p;
            } else {
                --parens;
                ++p;
                if (parens == 0 && brackets == 0) end = rest = p;
            }
        } else if (c == ']') {
            if (brackets == 0) {
                end = rest = p;
            } else if (--brackets > 0) {
                ++p;
            } else {
                ++p;
                const char* q = p;
                while (*q == ' ')
                    ++q;
                if (*q == '|' || *q == '&') {
                    // Bracketed predicates joined by an operator form one boolean step.
                    ++q;
                    while (*q == ' ')
                        ++q;
                    if (*q != '[') return KORB_HDO_INVALID_PATH;
                    boolean = true;
                    brackets = 1;
                    p = q + 1;
                } else {
                    end = p;
                    rest = q;
                }
            }
        } else {
            if ((c == '|' || c == '&') && brackets == 0 && parens == 0) boolean = true;
            if (c != '!' && brackets == 0) content = true;
            ++p;
        }
    }
    if (*rest == ')' || *rest == ']') ++rest;
    while (*rest == '/')
        ++rest;

    uint32_t length = static_cast<uint32_t>(end - start);
    if (out_step) {
        if (length == 0) {
            *out_step = nullptr;
        } else {
            char* target = buffer;
            if (!buffer || length + 1 >= buffer_size) {
                target = static_cast<char*>(korb_memory_alloc(length + 1));
                if (!target) return KORB_HDO_OUT_OF_MEMORY;
            }
            std::memcpy(target, start, length);
            target[length] = 0;
            *out_step = target;
        }
    }
    if (out_rest) *out_rest = rest;
    if (out_boolean) *out_boolean = boolean ? 1 : 0;
    return 0;
}

// ---- Evaluation ---------------------------------------------------------------------------------

// A path split into its first step and the rest, once for evaluations that run the same
// path again and again (the rest after a name step, once per candidate; a predicate's
// sides). The split runs at the first evaluation, after the checks that come before it,
// and its code is kept: a failed split fails every evaluation where it failed the first.
struct split_path {
    const char* path = nullptr;
    bool done = false;
    uint32_t code = 0;
    step_text step;
    const char* rest = nullptr;
    uint8_t boolean = 0;
};

// A predicate's sides, split once (predicate_step fills it at its first run) with their
// own splits.
struct predicate_sides {
    predicate_sides() = default;
    predicate_sides(const predicate_sides&) = delete;
    predicate_sides& operator=(const predicate_sides&) = delete;
    bool done = false;
    uint32_t code = 0;
    char left_buffer[side_buffer_size];
    char right_buffer[side_buffer_size];
    korb_block<char> block;
    split_path left;
    split_path right;
};

// A path evaluated many times: its split and, when its first step is a predicate, the
// predicate's sides.
struct parsed_path {
    explicit parsed_path(const char* text) { split.path = text; }
    split_path split;
    predicate_sides predicate;
};

uint32_t eval(context at, const char* path, korb_hdo_kpath_state* state);
uint32_t eval_split(context at, split_path* path, predicate_sides* sides, korb_hdo_kpath_state* state);
uint32_t eval_kind(context at, const char* step, const char* rest, korb_hdo_kpath_state* state,
                   predicate_sides* sides = nullptr);

// The entries (name, index) of a context: children first, then values; values only for a
// value step. The children under the name are found once, at the first lookup, and read
// by index from then on; the node's lock is held from there to the end of the walk so
// that they stay as found. A missing entry gives the value lookup's status.
class entries {
  public:
    entries(context at, const char* name, bool values_only)
        : at_(at), name_(name), values_only_(values_only) {}
    entries(const entries&) = delete;
    entries& operator=(const entries&) = delete;
    ~entries() {
        if (held_) korb_hdo_lock_release(&at_.node->lock);
    }

    uint32_t get(uint32_t index, context* out) {
        if (!values_only_ && at_.node) {
            if (!held_) {
                if (uint32_t code = find()) return code;
            }
            if (index < count_) {
                korb_hdo_node* child = only_;
                if (!child) {
                    const korb_hashtable_value* record = items_[index];
                    if (uint32_t code = korb_hdo_entry_node(record->data, record->size, &child))
                        return KORB_FAIL(code);
                }
                *out = {child, nullptr};
                return 0;
            }
        }
        korb_hdo_value* value = nullptr;
        uint32_t code = korb_hdo_value_get(at_.node, name_, index, &value);
        if (code == 0) *out = {nullptr, value};
        return code;
    }

  private:
    uint32_t find() {
        korb_hdo_node* node = at_.node;
        if (uint32_t code = korb_hdo_lock_acquire(&node->lock)) return KORB_FAIL(code);
        held_ = true;
        if (!node->had_children) return 0;
        if (node->children) {
            korb_hdo_children_named(node, name_, &items_, &count_);
        } else if (node->only_child && korb_string_equal(node->only_child_key, name_, 1)) {
            only_ = node->only_child;
            count_ = 1;
        }
        return 0;
    }

    context at_;
    const char* name_;
    bool values_only_;
    bool held_ = false;
    korb_hashtable_value* const* items_ = nullptr;
    korb_hdo_node* only_ = nullptr;
    uint32_t count_ = 0;
};

// A name step (children, then values) or, with values_only, a value step.
uint32_t name_step(context at, const char* name, const char* rest, korb_hdo_kpath_state* state,
                   bool values_only) {
    if (!values_only && at.value) return KORB_HDO_INVALID_PATH;
    entries named(at, name, values_only);
    if (is_empty(rest)) {
        state->found = 1;
        for (uint32_t i = 0; state->match_count < state->wanted; ++i) {
            context candidate{};
            if (uint32_t code = named.get(i, &candidate)) return code;
            record(state, candidate);
        }
        return 0;
    }
    if (*rest == '(') {
        if (state->wanted > 1) return KORB_HDO_NOT_FOUND;
        if (uint32_t code = eval(at, rest, state)) return code;
        const char* after = nullptr;
        if (uint32_t code = next_step(rest, nullptr, 0, nullptr, &after, nullptr)) return code;
        context entry{};
        uint32_t index = static_cast<uint32_t>(state->index);
        if (uint32_t code = named.get(index - 1, &entry)) return code;
        uint32_t code = 0;
        if (!is_empty(after)) {
            code = eval(entry, after, state);
            if (korb_code_is_failure(code)) return code;
        }
        if (code == 0 && !state->found) record(state, entry);
        return code;
    }
    parsed_path after(rest);
    uint32_t code = 0;
    for (uint32_t i = 0; state->match_count < state->wanted; ++i) {
        context candidate{};
        if ((code = named.get(i, &candidate)) != 0) return code;
        state->found = 0;
        code = eval_split(candidate, &after.split, &after.predicate, state);
        if (code == 0 && !state->found)
            record(state, candidate); // the rest only filtered the candidate
        else if (korb_code_is_failure(code))
            return code;
    }
    return code;
}

// An index step: the text after the opening parenthesis is a path whose text is the index.
// A plain number is the index itself, so that (0) is refused as an index rather than looked
// up as a name (a step reading as 0 is a name).
uint32_t index_step(context at, const char* text, korb_hdo_kpath_state* state) {
    const char* digit = text;
    while (*digit >= '0' && *digit <= '9')
        ++digit;
    if (digit > text && (*digit == ')' || *digit == 0) && korb_string_to_uint32(text) == 0)
        return KORB_HDO_NOT_FOUND_FAILURE;
    sub_state sub(state, 1);
    uint32_t code = eval(at, text, sub.get());
    if (code) return code;
    uint32_t index = korb_string_to_uint32(sub->result_text);
    if (index == 0) return KORB_HDO_NOT_FOUND_FAILURE;
    state->index = static_cast<int32_t>(index);
    return 0;
}

uint32_t attribute_step(context at, const char* name, const char* rest, korb_hdo_kpath_state* state) {
    if (!is_empty(rest)) {
        if (*rest == '(') return KORB_HDO_INVALID_PATH;
        if (uint32_t code = eval(at, rest, state)) return code;
    }
    const char* text = nullptr;
    uint32_t code = at.value ? korb_hdo_value_attribute_get(at.value, name, &text)
                             : korb_hdo_node_attribute_get(at.node, name, &text);
    if (code) return code;
    ++state->match_count;
    state->found = 1;
    state->result_text = text;
    return 0;
}

// The rest of the path after a variable step is not evaluated.
uint32_t variable_step(const char* name, korb_hdo_kpath_state* state) {
    korb_hdo_value* value = nullptr;
    if (!state->variables || korb_hdo_value_get(state->variables, name, 0, &value) != 0)
        return KORB_HDO_INVALID_PATH;
    ++state->match_count;
    state->found = 1;
    if (value->type != KORB_HDO_VALUE_TEXT) return KORB_HDO_INVALID_PATH;
    state->result_text = static_cast<const char*>(value->data);
    return 0;
}

uint32_t literal_step(const char* step, const char* rest, korb_hdo_kpath_state* state) {
    if (!is_empty(rest)) return KORB_HDO_INVALID_PATH;
    if (state->wanted > 1) return KORB_HDO_NOT_FOUND;
    char number[32];
    const char* from = nullptr;
    uint32_t length = 0;
    if (*step == '\'' || *step == '"') {
        from = step + 1;
        while (from[length] && from[length] != *step)
            ++length;
    } else {
        // Formatted as a signed number: values from 0x80000000 up come out negative.
        korb_string_snprintf(number, sizeof number, "%d", static_cast<int32_t>(korb_string_to_uint32(step)));
        from = number;
        length = korb_string_length(number);
    }
    char* copy = static_cast<char*>(korb_memory_alloc(length + 1));
    if (!copy) return KORB_HDO_OUT_OF_MEMORY;
    korb_memory_copy(copy, from, length);
    copy[length] = 0;
    korb_memory_free(state->owned_text);
    state->owned_text = copy;
    state->result_text = copy;
    return 0;
}

uint32_t negation_step(context at, const char* expression, const char* rest, korb_hdo_kpath_state* state) {
    uint32_t code = 0;
    {
        sub_state sub(state, 1);
        code = eval(at, expression, sub.get());
    }
    if (code == 0) return KORB_HDO_NOT_FOUND;
    if (!is_not_found_status(code)) return code;
    return is_empty(rest) ? 0 : eval(at, rest, state);
}

// ---- Predicates -----------------------------------------------------------------------------------

uint32_t copy_side(const char* from, const char* end, char* target, uint32_t capacity) {
    uint32_t length = static_cast<uint32_t>(end - from);
    if (length + 1 > capacity) return side_too_small;
    std::memcpy(target, from, length);
    target[length] = 0;
    return 0;
}

// Splits "[left=right]" into its sides; without an equals sign the right side is empty.
// The step begins with its opening bracket: predicate steps are dispatched by it.
uint32_t predicate_split(const char* step, char* left, char* right, uint32_t capacity) {
    const char* p = step + 1;
    const char* left_start = p;
    const char* left_end = nullptr;
    const char* right_start = nullptr;
    uint32_t depth = 1;
    bool operator_seen = false;
    for (; *p && !left_end; ++p) {
        char c = *p;
        if (c == '|' || c == '&') {
            operator_seen = true;
        } else if (c == '/') {
            operator_seen = false;
        } else if (c == '=' && depth == 1 && !operator_seen) {
            left_end = p;
            right_start = p + 1;
        } else if (c == '[') {
            ++depth;
        } else if (c == ']' && --depth == 0) {
            left_end = p;
        }
    }
    if (!left_end) left_end = p;
    const char* right_end = right_start;
    if (right_start) {
        for (p = right_start; *p; ++p) {
            if (*p == '[')
                ++depth;
            else if (*p == ']' && --depth == 0)
                break;
        }
        right_end = p;
    }
    if (uint32_t code = copy_side(left_start, left_end, left, capacity)) return code;
    if (!right_start) {
        right[0] = 0;
        return 0;
    }
    return copy_side(right_start, right_end, right, capacity);
}

// Searches for a left-side match that the right side accepts. Sets *holds or returns the
// code that ended the search.
uint32_t predicate_search(context at, split_path* left, split_path* right, const korb_hdo_kpath_state* state,
                          bool* holds) {
    bool right_empty = is_empty(right->path);
    sub_state left_state(state, 1);
    sub_state right_state(state, 1);
    for (uint32_t i = 1;; ++i) {
        state_reset(left_state.get(), state, i);
        uint32_t code = eval_split(at, left, nullptr, left_state.get());
        const char* t = left_state->result_text;
        if (korb_code_is_failure(code)) return code;
        if (code) {
            if (i > 1 || right_empty) return code;
            // The left side has no match at all: only a right side of "*" or "!" accepts.
            state_reset(right_state.get(), state, 1);
            if ((code = eval_split(at, right, nullptr, right_state.get())) != 0) return code;
            const char* u = right_state->result_text;
            *holds = is_text(u, "*") || is_text(u, "!");
            return *holds ? 0 : KORB_HDO_NOT_FOUND;
        }
        // A left side that succeeds without recording a match gives the same answer for
        // every i: it has no i-th match.
        if (i > 1 && !left_state->found) return KORB_HDO_NOT_FOUND;
        if (right_empty || is_text(t, "*")) {
            *holds = true;
            return 0;
        }
        if (is_empty(t)) return KORB_HDO_INVALID_PATH;
        for (uint32_t j = 1;; ++j) {
            state_reset(right_state.get(), state, j);
            uint32_t right_code = eval_split(at, right, nullptr, right_state.get());
            if (right_code) {
                if (korb_code_is_status(right_code) && is_text(t, "!")) {
                    *holds = true;
                    return 0;
                }
                break; // next left match
            }
            const char* u = right_state->result_text;
            // A literal has one match; so has a right side that recorded none, which would
            // otherwise give the same answer for every j.
            bool single = right_state.from_literal() || !right_state->found;
            if ((u && korb_string_equal(t, u, 1)) || is_text(u, "*")) {
                *holds = true;
                return 0;
            }
            if (is_text(u, "!")) {
                if (right_state.from_literal()) return KORB_HDO_NOT_FOUND;
                break;
            }
            if (single) break;
        }
    }
}

// The sides are split at the first run of the step; a path evaluated again passes the same
// sides, so that later runs reuse them.
uint32_t predicate_step(context at, const char* step, const char* rest, korb_hdo_kpath_state* state,
                        predicate_sides* cached) {
    predicate_sides own;
    predicate_sides* sides = cached ? cached : &own;
    if (!sides->done) {
        sides->done = true;
        char* left = sides->left_buffer;
        char* right = sides->right_buffer;
        uint32_t code = predicate_split(step, left, right, side_buffer_size);
        if (code == side_too_small) {
            uint32_t capacity = korb_string_size(step);
            sides->block.reset(static_cast<char*>(korb_memory_alloc(2 * capacity)));
            if (!sides->block) {
                // Nothing is kept: a later run tries the allocation again.
                sides->done = false;
                return KORB_HDO_OUT_OF_MEMORY;
            }
            left = sides->block.get();
            right = sides->block.get() + capacity;
            code = predicate_split(step, left, right, capacity);
        }
        sides->code = code;
        sides->left.path = left;
        sides->right.path = right;
    }
    if (sides->code) return sides->code;
    bool holds = false;
    uint32_t code = predicate_search(at, &sides->left, &sides->right, state, &holds);
    if (!holds) return code;
    return is_empty(rest) ? 0 : eval(at, rest, state);
}

// ---- Boolean steps -----------------------------------------------------------------------------

// Operands are cut at every | and &, brackets and quotes notwithstanding, and decided left to
// right without precedence. An operand followed by & only has to hold: it is tested alone,
// in a state of its own, so that the rest of the path runs (and records its matches) once,
// with the operand that decides.
uint32_t boolean_step(context at, const char* step, const char* rest, korb_hdo_kpath_state* state) {
    const char* p = step;
    for (;;) {
        const char* start = p;
        while (*p && *p != '|' && *p != '&')
            ++p;
        char op = *p;
        uint32_t code = KORB_HDO_INVALID_PATH;
        if (p > start) {
            step_text operand;
            code = operand.assign(start, static_cast<uint32_t>(p - start));
            if (code == 0 && op == '&') {
                sub_state condition(state, 1);
                code = eval_kind(at, operand.get(), "", condition.get());
            } else if (code == 0) {
                code = eval_kind(at, operand.get(), rest, state);
            }
        }
        if (code == 0 && op != '&') return 0;
        if (code != 0 && op == '&') return KORB_HDO_NOT_FOUND;
        if (!op) return KORB_HDO_NOT_FOUND;
        ++p;
        while (*p == ' ' || *p == '|' || *p == '&')
            ++p;
    }
}

// ---- Dispatch ------------------------------------------------------------------------------------

uint32_t eval_kind(context at, const char* step, const char* rest, korb_hdo_kpath_state* state,
                   predicate_sides* sides) {
    switch (*step) {
    case '$':
        return name_step(at, step + 1, rest, state, true);
    case '@':
        return attribute_step(at, step + 1, rest, state);
    case '%':
        return variable_step(step + 1, state);
    case '[':
        return predicate_step(at, step, rest, state, sides);
    case '(':
        return index_step(at, step + 1, state);
    case '!':
        return negation_step(at, step + 1, rest, state);
    case '\'':
    case '"':
        return literal_step(step, rest, state);
    default:
        break;
    }
    if (korb_string_to_uint32(step) != 0) return literal_step(step, rest, state);
    return name_step(at, step, rest, state, false);
}

uint32_t eval_split(context at, split_path* split, predicate_sides* sides, korb_hdo_kpath_state* state) {
    const char* path = split->path;
    if (!state || (at.node != nullptr) == (at.value != nullptr) || is_empty(path))
        return KORB_HDO_INVALID_PATH;
    if (state->depth >= KORB_HDO_KPATH_MAX_DEPTH) return KORB_HDO_INVALID_PATH;
    if (*path == '/') {
        if (at.value) return KORB_HDO_INVALID_PATH;
        while (at.node != state->root) {
            korb_hdo_node* parent = nullptr;
            uint32_t code = korb_hdo_node_parent_get(at.node, &parent);
            if (code == KORB_HDO_NOT_FOUND) break;
            if (code) return code;
            at.node = parent;
        }
    }
    if (!split->done) {
        split->code = next_step(path, split->step.buffer(), split->step.capacity(), split->step.slot(),
                                &split->rest, &split->boolean);
        // An allocation that failed is tried again by a later evaluation.
        split->done = split->code != KORB_HDO_OUT_OF_MEMORY;
        if (split->code) return split->code;
    } else if (split->code) {
        return split->code;
    }
    const char* step = split->step.get();
    if (!step) return KORB_HDO_INVALID_PATH;
    ++state->depth;
    uint32_t code = split->boolean ? boolean_step(at, step, split->rest, state)
                                   : eval_kind(at, step, split->rest, state, sides);
    --state->depth;
    if (code == 0 && state->found && state->match_count != state->wanted) code = KORB_HDO_NOT_FOUND;
    return code;
}

uint32_t eval(context at, const char* path, korb_hdo_kpath_state* state) {
    split_path split;
    split.path = path;
    return eval_split(at, &split, nullptr, state);
}

} // namespace

// ---- Entry points -----------------------------------------------------------------------------------

uint32_t korb_hdo_kpath_query(korb_hdo_node* node, const char* path, korb_hdo_node* variables,
                              uint32_t ordinal, const char** out_text) {
    if (!node || !path || !out_text) return KORB_FAIL(KORB_HDO_INVALID_ARGUMENT);
    korb_hdo_lock_guard lock(node->lock);
    if (lock.code()) return KORB_FAIL(lock.code());
    korb_hdo_kpath_state state{};
    state.root = node;
    state.variables = variables;
    state.wanted = ordinal + 1;
    uint32_t code = eval({node, nullptr}, path, &state);
    if (code == 0) {
        // A literal of the path is the evaluation's own text, freed below: the tree does
        // not hold it, so it is no result to hand out.
        const char* text = state.result_text == state.owned_text ? nullptr : state.result_text;
        // A value without text is a result too: its text is null.
        if (state.result_value || text)
            *out_text = text;
        else
            code = KORB_HDO_NOT_FOUND;
    }
    if (state.owned_text) korb_memory_free(state.owned_text);
    return KORB_FAIL(lock.finish(code));
}

uint32_t korb_hdo_kpath_eval(korb_hdo_node* node, korb_hdo_value* value, const char* path,
                             korb_hdo_kpath_state* state) {
    return KORB_FAIL(eval({node, value}, path, state));
}

uint32_t korb_hdo_kpath_next_step(const char* path, char* buffer, uint32_t buffer_size, char** out_step,
                                  const char** out_rest, uint8_t* out_boolean) {
    return KORB_FAIL(next_step(path, buffer, buffer_size, out_step, out_rest, out_boolean));
}
