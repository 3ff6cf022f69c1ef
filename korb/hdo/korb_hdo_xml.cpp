/*
 * korb_hdo_xml.cpp - reading an XML document into a data-object tree.
 *
 * The reader drives the event parser with a handler that builds the tree as the events
 * arrive, keeping only the node that receives new entries (current) and the element that
 * started last (pending): an element becomes a node when its first child element starts or
 * when it ends empty, and a text value of current when text arrives. It keeps no stack of
 * its own (moving up follows parent links), so the document's nesting costs nothing here
 * beyond what the parser bounds. Nodes and values are carved from the reader's arena, and
 * the tree is the reader's alone while it is built, so nodes are attached without locks.
 * A text is copied once, into its value's block, and decoded there. Names and attribute
 * values are copied into buffers that are reused from event to event; each starts in the
 * reader's own storage and moves to the allocator only for a longer text, so a small
 * document costs no buffer allocation at all. Attributes are gathered in one string map
 * per element and installed by pointer.
 */
#include <cstring>

#include "core/korb_memory.h"
#include "hdo/korb_hdo_internal.h"
#include "text/korb_string.h"
#include "xml/korb_xml_glue.h"

namespace {

constexpr const char* log_source = "korb_hdo_xml";

// ---- Buffers ---------------------------------------------------------------------------------

// A buffer that starts in storage of its own (kept by the reader) and grows into an
// allocated block when a longer text arrives. Its content need not survive growth: every
// use assigns it whole.
struct text_buffer {
    char* data;
    uint32_t capacity;
    uint32_t length;
    char* storage;

    void start(char* own, uint32_t size) {
        data = storage = own;
        capacity = size;
        length = 0;
        own[0] = 0;
    }
    void finish() {
        if (data != storage) korb_memory_free(data);
        data = storage;
    }
};

// Makes room for length bytes and a terminator.
uint32_t reserve(text_buffer* buffer, uint32_t length) {
    if (length == 0xFFFFFFFFu) return KORB_HDO_OUT_OF_MEMORY;
    if (buffer->capacity > length) return 0;
    void* grown = buffer->data != buffer->storage ? korb_memory_realloc(buffer->data, length + 1)
                                                  : korb_memory_alloc(length + 1);
    if (!grown) return KORB_HDO_OUT_OF_MEMORY;
    buffer->data = static_cast<char*>(grown);
    buffer->capacity = length + 1;
    return 0;
}

// Event texts are short and arrive several times per element: a plain copy in place of a
// call through the manager's memory service (the event text never overlaps the buffer).
uint32_t assign(text_buffer* buffer, const char* text, uint32_t length) {
    if (uint32_t code = reserve(buffer, length)) return code;
    if (length) std::memcpy(buffer->data, text, length);
    buffer->data[length] = 0;
    buffer->length = length;
    return 0;
}

// Runs up to this long are searched by a loop of the reader's own; longer ones by the
// library's searches, whose call costs more than a short loop.
constexpr uint32_t short_run = 64;

// Whether a text holds a reference to decode.
bool has_reference(const char* text, uint32_t length) {
    if (length > short_run) return std::memchr(text, '&', length) != nullptr;
    for (uint32_t i = 0; i < length; ++i)
        if (text[i] == '&') return true;
    return false;
}

// Decodes the buffer's references in place (the decoded text is never longer). Most texts
// hold no reference at all: those are left as they are without the decoder's call.
uint32_t decode(text_buffer* buffer) {
    if (!has_reference(buffer->data, buffer->length)) return 0;
    uint32_t size = buffer->capacity;
    uint32_t code = korb_xml_unescape(buffer->data, buffer->length, &buffer->data, &size);
    if (code) return code;
    buffer->length = size;
    buffer->data[size] = 0;
    return 0;
}

// ---- Reader state ----------------------------------------------------------------------------

constexpr uint16_t event_none = 0;
constexpr uint16_t event_start = KORB_XML_EVENT_ELEMENT_START;
constexpr uint16_t event_text = KORB_XML_EVENT_TEXT;
constexpr uint16_t event_end = KORB_XML_EVENT_ELEMENT_END;

// Sizes of the buffers' own storage (under 1 KB on the reader's stack): the names and
// attribute values of a fingerprint header fit without an allocation.
constexpr uint32_t name_storage = 128;
constexpr uint32_t value_storage = 256;

struct reader {
    korb_hdo_node* current;
    korb_stringmap* pending_attributes; // carved from the arena
    korb_hdo_chunk* pending_chunk;      // ... from this chunk
    uint16_t previous_event;
    korb_hdo_xml_element_hook hook;
    void* user;
    uint8_t root_seen;
    uint8_t root_pending;
    uint8_t skip;
    korb_hdo_arena arena;
    text_buffer root_name;
    text_buffer names[2];
    text_buffer* element_name; // one of names: the name of the element that started last
    text_buffer* next_name;    // the other: the name of the element starting now, until taken
    text_buffer first;         // an attribute's name, or an end tag's name for the hook
    text_buffer second;        // an attribute's value
    char root_name_storage[name_storage];
    char names_storage[2][name_storage];
    char first_storage[name_storage];
    char second_storage[value_storage];
};

// The pending attributes go to a record (node or value), whose earlier ones they replace.
template <class Record> void install_attributes(reader* state, Record* record) {
    if (!state->pending_attributes) return;
    korb_hdo_attributes_drop(record->attributes, record->attributes_chunk, nullptr);
    record->attributes = state->pending_attributes;
    record->attributes_chunk = state->pending_chunk;
    state->pending_attributes = nullptr;
    state->pending_chunk = nullptr;
}

// The pending element gets its node: a child of current under the element's name, which
// becomes current. The tree is the reader's alone, so the node is attached without locks.
uint32_t open_pending_node(reader* state) {
    korb_hdo_node* node = nullptr;
    uint32_t code = korb_hdo_node_carve(&state->arena, &node);
    if (code) return code;
    code = korb_hdo_node_attach_new(state->current, state->element_name->data, node);
    if (code) {
        korb_hdo_node_release(node);
        return code;
    }
    state->current = node;
    return 0;
}

// The starting element's name becomes element_name: by swapping the buffers when it is
// next_name's copy, by copying when the hook gave another text.
uint32_t take_name(reader* state, const char* name) {
    if (name != state->next_name->data) return assign(state->element_name, name, korb_string_length(name));
    text_buffer* taken = state->next_name;
    state->next_name = state->element_name;
    state->element_name = taken;
    return 0;
}

// Whether a short run holds neither a reference nor a zero byte.
bool is_plain(const char* run, uint32_t length) {
    for (uint32_t i = 0; i < length; ++i)
        if (run[i] == '&' || run[i] == 0) return false;
    return true;
}

// Cuts trailing spaces that follow a line break: they belong to the layout, not the text.
// Only the character before the run of spaces is looked at. Returns the length up to the
// cut, or length when nothing was cut.
uint32_t cut_layout(char* text, uint32_t length) {
    uint32_t end = length;
    if (end == 0 || text[end - 1] != ' ') return length;
    while (end > 0 && text[end - 1] == ' ')
        --end;
    if (end == 0 || (text[end - 1] != '\r' && text[end - 1] != '\n')) return length;
    text[end - 1] = 0;
    return end - 1;
}

// The text run becomes a text value: copied into the value's own block, decoded there and
// cut after a line break before trailing spaces.
uint32_t make_text(reader* state, const char* run, uint32_t length, korb_hdo_value** out_value) {
    korb_hdo_value* value = nullptr;
    uint32_t code = korb_hdo_value_carve_text(&state->arena, state->element_name->data,
                                              state->element_name->length, length, &value);
    if (code) return code;
    char* text = static_cast<char*>(value->data);
    if (length) std::memcpy(text, run, length);
    text[length] = 0;
    bool plain = length <= short_run && is_plain(text, length);
    if (!plain && has_reference(text, length)) {
        uint32_t size = length + 1;
        if ((code = korb_xml_unescape(text, length, &text, &size)) != 0) {
            korb_hdo_value_release(value);
            return code;
        }
        length = size;
        text[length] = 0;
    }
    length = cut_layout(text, length);
    // A plain text ends at its length; another may hold a zero byte (a decoded &#0; or a
    // stream's), where its text ends.
    value->size = plain ? length + 1 : korb_string_size(text);
    *out_value = value;
    return 0;
}

// ---- Events ----------------------------------------------------------------------------------

uint32_t on_element_start(reader* state, const char* start, uint32_t length) {
    uint32_t code = 0;
    if (!state->root_seen) {
        if ((code = assign(&state->root_name, start, length)) != 0) return code;
        state->root_seen = 1;
        state->root_pending = 1;
        if ((code = assign(state->element_name, start, length)) != 0) return code;
        state->previous_event = event_start;
        return 0;
    }
    if ((code = assign(state->next_name, start, length)) != 0) return code;
    const char* name = state->next_name->data;
    if (state->hook) {
        state->hook(state->user, name, nullptr, &name);
        if (!name) {
            state->skip = 1;
            return 0;
        }
    }
    if (state->previous_event == event_start) {
        if (!state->root_pending) code = open_pending_node(state);
        if (code == 0) install_attributes(state, state->current);
    }
    // The document element's node stands for it until its first child element starts.
    state->root_pending = 0;
    if (code == 0) code = take_name(state, name);
    state->previous_event = event_start;
    return code;
}

uint32_t on_attribute(reader* state, const char* name, uint32_t name_length, const char* text,
                      uint32_t text_length) {
    if (state->skip) return 0;
    uint32_t code = 0;
    if (!state->pending_attributes &&
        (code = korb_hdo_attributes_carve(&state->arena, &state->pending_attributes,
                                          &state->pending_chunk)) != 0)
        return code;
    if ((code = assign(&state->first, name, name_length)) != 0) return code;
    if ((code = assign(&state->second, text, text_length)) != 0) return code;
    if ((code = decode(&state->second)) != 0) return code;
    return korb_stringmap_value_add(state->pending_attributes, state->first.data, state->second.data);
}

uint32_t on_text(reader* state, const char* run, uint32_t length) {
    if (state->skip) return 0;
    korb_hdo_value* value = nullptr;
    uint32_t code = make_text(state, run, length, &value);
    if (code) return code;
    if ((code = korb_hdo_value_attach(state->current, value, 0)) != 0) {
        korb_hdo_value_release(value);
        return code;
    }
    install_attributes(state, value);
    state->previous_event = event_text;
    return 0;
}

// Calls the hook at the end of an element that became a node: a new name re-attaches the
// node under it; no name takes it out of the tree. The document element's node has no
// parent and is left as it is.
uint32_t hook_at_end(reader* state, korb_hdo_node* node, const char* end, uint32_t length) {
    uint32_t code = assign(&state->first, end, length);
    if (code) return code;
    const char* given = state->first.data;
    state->hook(state->user, state->first.data, node, &given);
    if (given == state->first.data || !node->parent) return 0;
    korb_hdo_node* holder = node->parent;
    if ((code = korb_hdo_node_addref(node)) != 0) return code;
    code = korb_hdo_node_unlink(node);
    if (code == 0 && given) code = korb_hdo_node_attach_private(holder, given, node, node->flags);
    uint32_t released = korb_hdo_node_release(node);
    return code ? code : released;
}

uint32_t on_element_end(reader* state, const char* end, uint32_t length) {
    if (state->skip) {
        state->skip = 0;
        return 0;
    }
    uint32_t code = 0;
    if (state->previous_event != event_text) {
        // An element that ends right after its start (no content) becomes a node too. A
        // failure to make it stops the read: going on would move current up one level
        // too far and attach the element's attributes to the enclosing node.
        if (state->previous_event == event_start && !state->root_pending &&
            (code = open_pending_node(state)) != 0)
            return code;
        install_attributes(state, state->current);
        korb_hdo_node* node = state->current;
        // The tree is the reader's alone: its parent links are read without the lock.
        if (node->parent) state->current = node->parent;
        if (state->hook) code = hook_at_end(state, node, end, length);
    }
    state->previous_event = event_end;
    state->skip = 0;
    return code;
}

uint32_t on_event(uint32_t event, void* user, const char* first, uint32_t first_length, const char* second,
                  uint32_t second_length) {
    reader* state = static_cast<reader*>(user);
    uint32_t code = 0;
    switch (event) {
    case KORB_XML_EVENT_ELEMENT_START:
        code = on_element_start(state, second, second_length);
        break;
    case KORB_XML_EVENT_ATTRIBUTE:
        code = on_attribute(state, first, first_length, second, second_length);
        break;
    case KORB_XML_EVENT_TEXT:
        code = on_text(state, first, first_length);
        break;
    case KORB_XML_EVENT_ELEMENT_END:
        code = on_element_end(state, first, first_length);
        break;
    default:
        break;
    }
    // Lookups that find nothing never stop the read.
    if (korb_code_is_status(code) && korb_code_is_not_found(code)) code = 0;
    return code;
}

} // namespace

uint32_t korb_hdo_xml_read(korb_stream* stream, const char* text, korb_hdo_xml_element_hook hook, void* user,
                           korb_hdo_node** out_root, char** out_root_name) {
    if (!korb_hdo_is_initialized()) return KORB_FAIL(KORB_HDO_NOT_INITIALIZED);
    if (!out_root || (!stream && !text)) return KORB_FAIL(KORB_HDO_INVALID_ARGUMENT);
    reader state;
    korb_hdo_arena_start(&state.arena);
    korb_hdo_node* root = nullptr;
    if (uint32_t code = korb_hdo_node_carve(&state.arena, &root)) {
        korb_hdo_arena_finish(&state.arena);
        return KORB_FAIL(code);
    }
    state.current = root;
    state.pending_attributes = nullptr;
    state.pending_chunk = nullptr;
    state.root_seen = 0;
    state.root_pending = 0;
    state.skip = 0;
    state.root_name.start(state.root_name_storage, name_storage);
    state.names[0].start(state.names_storage[0], name_storage);
    state.names[1].start(state.names_storage[1], name_storage);
    state.element_name = &state.names[0];
    state.next_name = &state.names[1];
    state.first.start(state.first_storage, name_storage);
    state.second.start(state.second_storage, value_storage);
    state.previous_event = event_none;
    state.hook = hook;
    state.user = user;
    uint32_t code =
        stream ? korb_xml_parse_stream(stream, on_event, &state) : korb_xml_parse_str(text, on_event, &state);
    char* root_name = nullptr;
    if (code == 0 && out_root_name) {
        root_name = korb_string_dup(state.root_name.data);
        if (!root_name) code = KORB_HDO_OUT_OF_MEMORY;
    }
    if (code == 0) {
        if (out_root_name) *out_root_name = root_name;
        *out_root = root;
    } else {
        korb_hdo_node_release(root);
    }
    korb_hdo_attributes_drop(state.pending_attributes, state.pending_chunk, nullptr);
    korb_hdo_arena_finish(&state.arena);
    state.root_name.finish();
    state.names[0].finish();
    state.names[1].finish();
    state.first.finish();
    state.second.finish();
    return KORB_FAIL(code);
}
