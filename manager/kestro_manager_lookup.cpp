/*
 * kestro_manager_lookup.cpp - the lookup service.
 *
 * A lookup records requests (type key, ident, tag) and data items (ident, key, value,
 * ordinal). Executing it answers every request with a response data object made from the
 * data alone, so results are deterministic: compare requests get one match per candidate
 * identifier, other requests as many matches as the last digit of the leading number of
 * their query data. While it executes it reports progress to the status callback given at
 * creation (on the caller's thread) and stops when the callback sets the abort flag. Every
 * lookup is also written to a journal that tests read to see what a module asked for.
 *
 * That echo is the default. A lookup is answered by the service selected when it was made,
 * which it keeps until released: made while the application has selected the catalog service
 * (kestro_manager_catalog_service.cpp), its execute hands the requests and data to that
 * service and keeps the responses it makes with lookup_response_make; records, journal,
 * response objects and the other interface words are the same for both.
 */
#include "kestro_manager_internal.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

// ---- Lookup records and the journal --------------------------------------------------------

constexpr uint32_t lookup_magic = 0x4C4B5550u; // "PUKL"
// Both keys are char arrays, so they are compared through std::string; comparing a plain const
// char* with them would compare addresses instead of text.
constexpr char match_child_key[] = KESTRO_CTX_MATCHINFO_CHILDREN;
constexpr char compare_type[] = KESTRO_LOOKUP_TYPE_COMPARE_MATCH_ID;

using request_entry = kestro_manager::lookup_request;
using data_entry = kestro_manager::lookup_data;
using kestro_manager::ascii_equal_nocase;

// Copies of the texts a lookup is given, each followed by a zero, in a few large blocks
// rather than one allocation each; they go with the lookup's journal entry. Blocks never
// move, so a text stays where it is while more are added.
class text_store {
  public:
    // The copy of text; throws std::bad_alloc when memory runs out.
    std::string_view copy(std::string_view text) {
        const size_t size = text.size() + 1;
        if (size > left_) reserve(size);
        char* at = next_;
        std::memcpy(at, text.data(), text.size());
        at[text.size()] = '\0';
        next_ += size;
        left_ -= size;
        return {at, text.size()};
    }

  private:
    // Blocks grow from 16 KB (a few fingerprints) to 256 KB; a text larger than that has a
    // block of its own.
    static constexpr size_t first_block = 16 * 1024;
    static constexpr size_t largest_block = 256 * 1024;

    void reserve(size_t size) {
        size_t block = blocks_.empty() ? first_block : block_size_ * 2;
        if (block > largest_block) block = largest_block;
        if (block < size) block = size;
        blocks_.reserve(blocks_.size() + 1);
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(block));
        block_size_ = block;
        next_ = blocks_.back().get();
        left_ = block;
    }

    std::vector<std::unique_ptr<char[]>> blocks_;
    size_t block_size_ = 0;
    char* next_ = nullptr;
    size_t left_ = 0;
};

// The requests and data of a lookup. An execute works on the lists as they were when it
// began, shared with the entry rather than copied: an add while the lists are shared (an
// execute runs on them) copies them first and appends to the copy.
template <class Item> using shared_list = std::shared_ptr<std::vector<Item>>;

template <class Item> std::vector<Item>& writable(shared_list<Item>& list) {
    if (list.use_count() != 1) list = std::make_shared<std::vector<Item>>(*list);
    // Room for the requests of a module's lookup and their data from the first add on.
    constexpr size_t first_room = 64;
    if (list->capacity() < first_room) list->reserve(first_room);
    return *list;
}

struct journal_entry {
    // What requests and data items point at; echo responses keep it for their query data.
    std::shared_ptr<text_store> texts = std::make_shared<text_store>();
    shared_list<request_entry> requests = std::make_shared<std::vector<request_entry>>();
    shared_list<data_entry> data = std::make_shared<std::vector<data_entry>>();
    bool executed = false;
    bool released = false;
};

// A lookup starts open and takes requests and data only then. Executing moves it once to executed
// or failed, and nothing returns it to open, so a new attempt needs a new lookup.
enum class lookup_phase { open, executed, failed };

struct lookup_record {
    uint32_t magic;
    kestro_lookup_status_fn status_cb;
    void* status_data;
    std::shared_ptr<journal_entry> entry;
    kestro_manager::service_ref service; // null: the echo service answers it
    lookup_phase phase = lookup_phase::open;
    std::vector<std::pair<std::string, void*>> responses; // ident -> response object
};

// One lock covers the live set, the journal and the four failure countdowns, where 0 means
// disarmed. The add countdown is shared by requests and data items.
struct lookup_state {
    std::mutex mutex;
    std::unordered_set<lookup_record*> live;
    std::vector<std::shared_ptr<journal_entry>> journal;
    uint32_t create_fail = 0;
    uint32_t add_fail = 0;
    uint32_t execute_fail = 0;
    uint32_t response_fail = 0;
};

// Never deleted, so lookups can still be released while the program's static objects are being
// destroyed.
lookup_state& lookups() {
    static lookup_state* state = new lookup_state;
    return *state;
}

// True when the countdown of a "fail the k-th call" control reaches this call.
bool due(uint32_t& countdown) {
    // The first test keeps a disarmed countdown at 0 instead of letting it wrap. Started at 2, the
    // first call leaves 1 and passes, the second reaches 0 and fails, and later calls pass.
    // Callers hold the lock, since this changes shared state.
    return countdown != 0 && --countdown == 0;
}

// Checks membership without dereferencing the handle, so a released or foreign pointer gives null.
// Call with the lock held, and keep it while the record's changing fields are used.
lookup_record* live_lookup(lookup_state& s, void* lookup) {
    auto* record = static_cast<lookup_record*>(lookup);
    return record && s.live.count(record) ? record : nullptr;
}

// ---- Response objects --------------------------------------------------------------------------

// The record behind every object the lookup service makes, made in one block and never
// changed after: a context, named values in order and owned children under the match key.
// The value and child arrays and the value texts follow the record in its block; names and
// the context are the contract's literals. A value may instead point into a lookup's text
// store, which the node then keeps alive (the echo service's query data, not copied again).
struct node_value {
    const char* name;
    const char* text;
};

struct node {
    const char* context;
    node_value* values;
    void** children;
    uint32_t value_count;
    uint32_t child_count; // children stored so far, at most the room made for them
    std::shared_ptr<const text_store> kept;
};

// A value for a node: copied into it, or when `kept` a text of the node's kept store
// (followed by a zero) that is pointed at.
struct text_pair {
    const char* name;
    std::string_view text;
    bool kept = false;
};

bool is_match_key(const char* key) {
    return std::strcmp(key, match_child_key) == 0;
}

uint32_t node_context(void* record, const char** out_context) {
    if (!out_context) return KESTRO_MANAGER_E_KDO_ARGUMENT;
    *out_context = static_cast<node*>(record)->context;
    return 0;
}

uint32_t node_child_count(void* record, const char* key, uint32_t* out_count) {
    if (!key || !out_count) return KESTRO_MANAGER_E_KDO_ARGUMENT;
    *out_count = is_match_key(key) ? static_cast<node*>(record)->child_count : 0;
    return 0;
}

uint32_t node_child_get(void* record, const char* key, uint32_t ordinal, void*, void** out_child,
                        uint32_t* out_second) {
    if (!key || !out_child) return KESTRO_MANAGER_E_KDO_ARGUMENT;
    const node* n = static_cast<node*>(record);
    if (!is_match_key(key) || ordinal == 0 || ordinal > n->child_count) return KESTRO_MANAGER_S_KDO_NOT_FOUND;
    *out_child = n->children[ordinal - 1];
    if (out_second) *out_second = 0;
    return 0;
}

uint32_t node_value_count(void* record, const char* key, uint32_t* out_count) {
    if (!key || !out_count) return KESTRO_MANAGER_E_KDO_ARGUMENT;
    const node* n = static_cast<node*>(record);
    uint32_t count = 0;
    for (uint32_t i = 0; i < n->value_count; ++i)
        if (std::strcmp(n->values[i].name, key) == 0) ++count;
    *out_count = count;
    return 0;
}

uint32_t node_value_get(void* record, const char* key, uint32_t ordinal, const char** out_text) {
    if (!key || !out_text) return KESTRO_MANAGER_E_KDO_ARGUMENT;
    const node* n = static_cast<node*>(record);
    uint32_t seen = 0;
    for (uint32_t i = 0; i < n->value_count; ++i) {
        if (std::strcmp(n->values[i].name, key) == 0 && ++seen == ordinal) {
            *out_text = n->values[i].text;
            return 0;
        }
    }
    return KESTRO_MANAGER_S_KDO_NOT_FOUND;
}

uint32_t node_child_apply(void* record, void* argument) {
    const auto* visitor = static_cast<const kestro_manager_kdo_visitor*>(argument);
    if (!visitor || !visitor->visit) return KESTRO_MANAGER_E_KDO_ARGUMENT;
    const node* n = static_cast<node*>(record);
    for (uint32_t i = 0; i < n->child_count; ++i) {
        uint32_t code = visitor->visit(visitor->data, n->children[i]);
        if (code) return code;
    }
    return 0;
}

uint32_t node_release(void* record) {
    node* n = static_cast<node*>(record);
    for (uint32_t i = 0; i < n->child_count; ++i)
        kestro_manager_kdo_release(n->children[i]);
    n->~node();
    std::free(n);
    return 0;
}

// The slots are positional and must match the order of the handler table's members. Null slots are
// requests these objects do not answer.
const kestro_kdo_handler_table node_table = {
    nullptr, node_context, node_child_count, node_child_get, node_value_count, node_value_get,
    nullptr, nullptr,      node_child_apply, nullptr,        node_release};

// A node of the context with the values `head` then `tail` and room for `children` children,
// keeping `kept` (the store of the head's kept texts; may be null); null when memory runs out.
node* node_make(const char* context, std::initializer_list<text_pair> head,
                const kestro_manager::lookup_values& tail, size_t children,
                const std::shared_ptr<const text_store>& kept = nullptr) {
    const size_t value_count = head.size() + tail.size();
    size_t text_bytes = 0;
    for (const text_pair& v : head)
        if (!v.kept) text_bytes += v.text.size() + 1;
    for (const auto& v : tail)
        text_bytes += v.second.size() + 1;
    static_assert(alignof(node) >= alignof(node_value) && alignof(node_value) >= alignof(void*));
    const size_t arrays = sizeof(node) + value_count * sizeof(node_value) + children * sizeof(void*);
    void* block = std::malloc(arrays + text_bytes);
    if (!block) return nullptr;
    auto* n = new (block) node{context, nullptr, nullptr, 0, 0, kept};
    n->values = reinterpret_cast<node_value*>(n + 1);
    n->children = reinterpret_cast<void**>(n->values + value_count);
    char* text = static_cast<char*>(block) + arrays;
    auto put = [&](const char* name, std::string_view value) {
        std::memcpy(text, value.data(), value.size());
        text[value.size()] = '\0';
        n->values[n->value_count++] = {name, text};
        text += value.size() + 1;
    };
    for (const text_pair& v : head) {
        if (v.kept)
            n->values[n->value_count++] = {v.name, v.text.data()};
        else
            put(v.name, v.text);
    }
    for (const auto& v : tail)
        put(v.first, v.second);
    return n;
}

// Wraps a node into an object, or frees it when that fails.
void* node_object(node* n) {
    void* kdo = nullptr;
    if (!n) return nullptr;
    if (kestro_manager::kdo_make(n, &node_table, &kdo) != 0) {
        node_release(n);
        return nullptr;
    }
    return kdo;
}

// Stores a child object in a node made with room for it; a child that could not be made
// is left out.
void add_child(node* parent, node* child) {
    if (void* kdo = node_object(child)) parent->children[parent->child_count++] = kdo;
}

// Last digit of the leading decimal number of text (after blanks and one '+'); 0 without one.
uint32_t leading_number_last_digit(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        ++i;
    if (i < text.size() && text[i] == '+') ++i;
    uint32_t digit = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9')
        digit = static_cast<uint32_t>(text[i++] - '0');
    return digit;
}

// The decimal digits of a number, in a buffer of the caller's.
std::string_view decimal(uint32_t number, char (&buffer)[16]) {
    auto end = std::to_chars(buffer, buffer + sizeof buffer, number).ptr;
    return {buffer, static_cast<size_t>(end - buffer)};
}

const kestro_manager::lookup_values no_values;

// What one request of an executing echo lookup is answered from.
struct echo_request {
    const request_entry& request;
    uint32_t index;
    const std::vector<data_entry>& data;
    const std::shared_ptr<const text_store>& texts; // where the data's texts are
};

bool is_candidate(const data_entry& item) {
    return item.key == KESTRO_LOOKUP_DATA_ID || item.key == KESTRO_LOOKUP_DATA_TUI;
}

// The query data of a match request, or null.
const data_entry* query_data_of(const echo_request& r) {
    for (const data_entry& item : r.data)
        if (item.request == r.index && item.key == KESTRO_LOOKUP_DATA_QVL_QUERYDATA) return &item;
    return nullptr;
}

// How many matches a compare request gets: one per candidate identifier.
size_t candidate_count(const echo_request& r) {
    size_t count = 0;
    for (const data_entry& item : r.data)
        if (item.request == r.index && is_candidate(item)) ++count;
    return count;
}

// Adds the matches of a compare request: one per candidate with its id sources.
void add_compare_matches(const echo_request& r, node* response) {
    for (const data_entry& item : r.data) {
        if (item.request != r.index || !is_candidate(item)) continue;
        kestro_manager::lookup_values sources;
        for (const data_entry& source : r.data)
            if (source.request == r.index && source.key == KESTRO_LOOKUP_DATA_ID_SOURCE &&
                source.ordinal == item.ordinal)
                sources.emplace_back(KESTRO_VAL_ID_SOURCE, source.value);
        char digits[16];
        add_child(response, node_make(KESTRO_CTX_MATCHINFO,
                                      {{KESTRO_VAL_IDENT, r.request.ident},
                                       {KESTRO_VAL_ORDINAL, decimal(item.ordinal, digits)},
                                       {KESTRO_VAL_CANDIDATE, item.value}},
                                      sources, 0));
    }
}

// Adds `count` matches to the response of a match request, each echoing its query data.
void add_lookup_matches(const echo_request& r, const data_entry& query, node* response, size_t count) {
    for (uint32_t k = 1; k <= count; ++k) {
        char digits[16];
        add_child(response, node_make(KESTRO_CTX_MATCHINFO,
                                      {{KESTRO_VAL_IDENT, r.request.ident},
                                       {KESTRO_VAL_ORDINAL, decimal(k, digits)},
                                       {KESTRO_VAL_QUERYDATA, query.value, true}},
                                      no_values, 0, r.texts));
    }
}

// The response object of a request; null when it could not be made. A match that could not
// be made is left out. A compare request gets one match per candidate identifier, a match
// request as many as the last digit of the leading number of its query data.
void* response_for(const echo_request& r, uint32_t* out_matches) {
    const bool compare = r.request.type == compare_type;
    const data_entry* query = compare ? nullptr : query_data_of(r);
    const size_t count = compare ? candidate_count(r) : query ? leading_number_last_digit(query->value) : 0;
    node* response =
        node_make(KESTRO_CTX_LOOKUPRESPONSE,
                  {{KESTRO_VAL_IDENT, r.request.ident}, {KESTRO_VAL_TYPE, r.request.type}}, no_values, count);
    if (!response) return nullptr;
    if (compare)
        add_compare_matches(r, response);
    else if (query)
        add_lookup_matches(r, *query, response, count);
    *out_matches = response->child_count;
    return node_object(response);
}

void release_responses(std::vector<std::pair<std::string, void*>>& responses) {
    kestro_manager::lookup_responses_release(responses);
}

// ---- Interface words ---------------------------------------------------------------------------

uint32_t lookup_create(void* lookup_interface, kestro_lookup_status_fn status_cb, void* data,
                       void** out_lookup) {
    if (!out_lookup || !kestro_manager::interface_is_live(lookup_interface, KESTRO_INTERFACE_LOOKUP))
        return KESTRO_MANAGER_E_LOOKUP_ARGUMENT;
    // The lookup keeps the service selected now until it is released, so that a switch
    // from another thread cannot answer part of a run from another service.
    kestro_manager::service_ref service = kestro_manager::service_current();
    if (service) kestro_manager::catalog_prepare(); // its helpers wake while the lookup is filled
    lookup_state& s = lookups();
    std::lock_guard<std::mutex> guard(s.mutex);
    if (due(s.create_fail)) return KESTRO_MANAGER_E_LOOKUP_INJECTED;
    // The journal is a test facility of the echo service; a catalog service runs as long as
    // the application does, and keeps no record of every lookup it ever had.
    const bool journaled = !service;
    auto* record =
        new lookup_record{lookup_magic,       status_cb,          data, std::make_shared<journal_entry>(),
                          std::move(service), lookup_phase::open, {}};
    s.live.insert(record);
    if (journaled) s.journal.push_back(record->entry);
    *out_lookup = record;
    return 0;
}

constexpr uint32_t no_request = UINT32_MAX;

// The position of the request with the ident (compared without case), or no_request. Data
// usually follows its request, so the search starts at the newest.
uint32_t request_of(const std::vector<request_entry>& requests, std::string_view ident) {
    const uint32_t hash = kestro_manager::ident_hash_of(ident);
    for (size_t i = requests.size(); i-- > 0;)
        if (requests[i].ident_hash == hash && ascii_equal_nocase(requests[i].ident, ident))
            return static_cast<uint32_t>(i);
    return no_request;
}

uint32_t lookup_add_request(void* lookup, const char* type_key, const char* ident, const char* tag,
                            uint32_t) {
    lookup_state& s = lookups();
    std::lock_guard<std::mutex> guard(s.mutex);
    lookup_record* record = live_lookup(s, lookup);
    if (!record) return KESTRO_MANAGER_E_LOOKUP_UNKNOWN;
    if (!type_key || !ident || !*ident) return KESTRO_MANAGER_E_LOOKUP_ARGUMENT;
    if (record->phase != lookup_phase::open) return KESTRO_MANAGER_E_LOOKUP_STATE;
    if (due(s.add_fail)) return KESTRO_MANAGER_E_LOOKUP_INJECTED;
    if (request_of(*record->entry->requests, ident) != no_request) return KESTRO_MANAGER_E_LOOKUP_DUPLICATE;
    journal_entry& e = *record->entry;
    try {
        request_entry added{e.texts->copy(type_key), e.texts->copy(ident), e.texts->copy(tag ? tag : ""),
                            kestro_manager::ident_hash_of(ident)};
        writable(e.requests).push_back(added);
    } catch (...) {
        return KESTRO_MANAGER_E_LOOKUP_NO_MEMORY;
    }
    return 0;
}

uint32_t lookup_add_data(void* lookup, const char* ident, const char* key, const char* value,
                         uint32_t ordinal) {
    lookup_state& s = lookups();
    std::lock_guard<std::mutex> guard(s.mutex);
    lookup_record* record = live_lookup(s, lookup);
    if (!record) return KESTRO_MANAGER_E_LOOKUP_UNKNOWN;
    if (!ident || !key || !value || ordinal == 0) return KESTRO_MANAGER_E_LOOKUP_ARGUMENT;
    if (record->phase != lookup_phase::open) return KESTRO_MANAGER_E_LOOKUP_STATE;
    if (due(s.add_fail)) return KESTRO_MANAGER_E_LOOKUP_INJECTED;
    const uint32_t request = request_of(*record->entry->requests, ident);
    if (request == no_request) return KESTRO_MANAGER_E_LOOKUP_IDENT;
    journal_entry& e = *record->entry;
    try {
        data_entry added{e.texts->copy(ident), e.texts->copy(key), e.texts->copy(value), ordinal, request};
        writable(e.data).push_back(added);
    } catch (...) {
        return KESTRO_MANAGER_E_LOOKUP_NO_MEMORY;
    }
    return 0;
}

// Sends one report; true when the callback asked to abort.
bool report(const lookup_record* record, uint32_t kind, uint32_t status, uint32_t amount,
            const char* message) {
    // Without a callback nothing can ask for an abort, so the lookup runs to its end. The report
    // lives on the stack and the callback must copy what it wants to keep. Call without the lock,
    // since the callback may use the service.
    if (!record->status_cb) return false;
    kestro_lookup_status_report r{kind, status, amount, message};
    uint8_t abort = 0;
    record->status_cb(record->status_data, &r, &abort);
    return abort != 0;
}

// Answers every request of an echo lookup, reporting as it goes. Returns 0,
// KESTRO_MANAGER_E_LOOKUP_ABORTED or _NO_MEMORY; the responses made are in `responses`.
uint32_t echo_execute(const lookup_record* record, const std::vector<request_entry>& requests,
                      const std::vector<data_entry>& data, const std::shared_ptr<const text_store>& texts,
                      kestro_manager::lookup_responses& responses) {
    try {
        responses.reserve(requests.size());
    } catch (...) {
        return KESTRO_MANAGER_E_LOOKUP_NO_MEMORY;
    }
    bool aborted = report(record, KESTRO_LOOKUP_KIND_CONNECTION, KESTRO_LOOKUP_STATUS_CONNECTING, 0,
                          "lookup connecting") ||
                   report(record, KESTRO_LOOKUP_KIND_REQUESTS, KESTRO_LOOKUP_STATUS_STARTED,
                          static_cast<uint32_t>(requests.size()), "lookup started");
    for (size_t i = 0; !aborted && i < requests.size(); ++i) {
        uint32_t matches = 0;
        void* response = response_for({requests[i], static_cast<uint32_t>(i), data, texts}, &matches);
        if (!response) return KESTRO_MANAGER_E_LOOKUP_NO_MEMORY;
        try {
            responses.emplace_back(requests[i].ident, response);
        } catch (...) {
            kestro_manager_kdo_release(response);
            return KESTRO_MANAGER_E_LOOKUP_NO_MEMORY;
        }
        aborted = report(record, KESTRO_LOOKUP_KIND_REQUESTS, KESTRO_LOOKUP_STATUS_ANSWERED, matches,
                         "request answered");
    }
    aborted = aborted ||
              report(record, KESTRO_LOOKUP_KIND_REQUESTS, KESTRO_LOOKUP_STATUS_DATA_SENT,
                     static_cast<uint32_t>(data.size()), "data sent") ||
              report(record, KESTRO_LOOKUP_KIND_REQUESTS, KESTRO_LOOKUP_STATUS_COMPLETE,
                     static_cast<uint32_t>(requests.size()), "lookup complete");
    return aborted ? KESTRO_MANAGER_E_LOOKUP_ABORTED : 0;
}

uint32_t lookup_execute(void* lookup, void* user, uint32_t) {
    lookup_record* record = nullptr;
    bool injected = false;
    std::shared_ptr<const std::vector<request_entry>> request_list;
    std::shared_ptr<const std::vector<data_entry>> data_list;
    std::shared_ptr<const text_store> texts;
    {
        lookup_state& s = lookups();
        std::lock_guard<std::mutex> guard(s.mutex);
        record = live_lookup(s, lookup);
        if (!record) return KESTRO_MANAGER_E_LOOKUP_UNKNOWN;
        if (record->phase != lookup_phase::open) return KESTRO_MANAGER_E_LOOKUP_STATE;
        if (!kestro_manager::user_is_live(user)) return KESTRO_MANAGER_E_USER_INVALID;
        injected = due(s.execute_fail);
        if (injected) record->phase = lookup_phase::failed;
        request_list = record->entry->requests;
        data_list = record->entry->data;
        texts = record->entry->texts;
    }
    const std::vector<request_entry>& requests = *request_list;
    const std::vector<data_entry>& data = *data_list;
    // Reports and responses are made outside the lock: the callback may call back in.
    if (injected) {
        report(record, KESTRO_LOOKUP_KIND_REQUESTS, KESTRO_LOOKUP_STATUS_ERROR,
               KESTRO_MANAGER_E_LOOKUP_INJECTED, "injected lookup failure");
        return KESTRO_MANAGER_E_LOOKUP_INJECTED;
    }
    kestro_manager::lookup_responses responses;
    if (record->service) {
        // The record's service stays while it executes: releasing a lookup during its own
        // execute is the caller's error, as for every other word.
        uint32_t service_code = kestro_manager::catalog_execute(
            record->service, requests, data, record->status_cb, record->status_data, &responses);
        lookup_state& s = lookups();
        std::lock_guard<std::mutex> guard(s.mutex);
        if (service_code != 0) {
            record->phase = lookup_phase::failed;
            return service_code;
        }
        record->responses = std::move(responses);
        record->phase = lookup_phase::executed;
        record->entry->executed = true;
        return 0;
    }
    uint32_t code = echo_execute(record, requests, data, texts, responses);
    if (code != 0) release_responses(responses);
    lookup_state& s = lookups();
    std::lock_guard<std::mutex> guard(s.mutex);
    if (code != 0) {
        record->phase = lookup_phase::failed;
        return code;
    }
    record->responses = std::move(responses);
    record->phase = lookup_phase::executed;
    record->entry->executed = true;
    return 0;
}

// The response of an executed lookup for an ident, or null. Both services answer every
// request in order, so the request's position finds it; the list is searched when it does
// not (an ident is unique, so the first found is the one).
void* response_of(const lookup_record& record, std::string_view ident) {
    const uint32_t index = request_of(*record.entry->requests, ident);
    if (index == no_request) return nullptr;
    if (index < record.responses.size() && ascii_equal_nocase(record.responses[index].first, ident))
        return record.responses[index].second;
    for (const auto& [name, kdo] : record.responses)
        if (ascii_equal_nocase(name, ident)) return kdo;
    return nullptr;
}

uint32_t lookup_get_response(void* lookup, const char* ident, void** out_kdo) {
    void* response = nullptr;
    {
        lookup_state& s = lookups();
        std::lock_guard<std::mutex> guard(s.mutex);
        lookup_record* record = live_lookup(s, lookup);
        if (!record) return KESTRO_MANAGER_E_LOOKUP_UNKNOWN;
        if (!ident || !out_kdo) return KESTRO_MANAGER_E_LOOKUP_ARGUMENT;
        if (due(s.response_fail)) return KESTRO_MANAGER_E_LOOKUP_INJECTED;
        if (record->phase != lookup_phase::executed) return KESTRO_MANAGER_E_LOOKUP_STATE;
        response = response_of(*record, ident);
        if (!response) return KESTRO_MANAGER_E_LOOKUP_IDENT;
    }
    uint32_t code = kestro_manager_kdo_addref(response);
    if (code) return code;
    *out_kdo = response;
    return 0;
}

// Once out of the live set the lookup is unknown to every other call, so the rest can be torn down
// without the lock. Responses a caller still references live on; only the lookup's own references
// go. A journaled entry remains readable, marked as released.
uint32_t lookup_release(void* lookup) {
    lookup_record* record = nullptr;
    {
        lookup_state& s = lookups();
        std::lock_guard<std::mutex> guard(s.mutex);
        record = live_lookup(s, lookup);
        if (!record) return KESTRO_MANAGER_E_LOOKUP_UNKNOWN;
        s.live.erase(record);
        record->entry->released = true;
    }
    release_responses(record->responses);
    record->magic = 0;
    delete record;
    return 0;
}

} // namespace

uint32_t kestro_manager::ident_hash_of(std::string_view ident) {
    uint32_t hash = 2166136261u; // FNV-1a over the folded bytes
    for (char c : ident) {
        auto byte = static_cast<unsigned char>(c);
        if (byte >= 'A' && byte <= 'Z') byte = static_cast<unsigned char>(byte - 'A' + 'a');
        hash = (hash ^ byte) * 16777619u;
    }
    return hash;
}

bool kestro_manager::ascii_equal_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto x = static_cast<unsigned char>(a[i]);
        auto y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

void* kestro_manager::lookup_response_make(const lookup_request& request, const lookup_values& extra,
                                           const std::vector<lookup_values>& matches) {
    node* response = node_make(KESTRO_CTX_LOOKUPRESPONSE,
                               {{KESTRO_VAL_IDENT, request.ident}, {KESTRO_VAL_TYPE, request.type}}, extra,
                               matches.size());
    if (!response) return nullptr;
    for (const lookup_values& values : matches) {
        void* child = node_object(node_make(KESTRO_CTX_MATCHINFO, {}, values, 0));
        if (!child) {
            node_release(response);
            return nullptr;
        }
        response->children[response->child_count++] = child;
    }
    return node_object(response);
}

// Clearing the list after the releases means a second call on it finds nothing and cannot drop a
// reference twice.
void kestro_manager::lookup_responses_release(lookup_responses& responses) {
    for (auto& [ident, kdo] : responses)
        kestro_manager_kdo_release(kdo);
    responses.clear();
}

// Positional like the data-object template: create is word 2, add_request 4, add_data 5, execute
// 11, get_response 12 and release 14, counting from 0.
const kestro_lookup_interface kestro_manager::lookup_interface_template = {
    nullptr,       nullptr, lookup_create, nullptr, lookup_add_request, lookup_add_data,     nullptr,
    nullptr,       nullptr, nullptr,       nullptr, lookup_execute,     lookup_get_response, nullptr,
    lookup_release};

// Disarms the countdowns and forgets past lookups but leaves live ones working, since each record
// shares ownership of its entry. A lookup created before the reset no longer appears in the
// journal afterwards.
void kestro_manager::lookup_reset_controls() {
    {
        lookup_state& s = lookups();
        std::lock_guard<std::mutex> guard(s.mutex);
        s.create_fail = s.add_fail = s.execute_fail = s.response_fail = 0;
        s.journal.clear();
    }
    // The data-object control is disarmed from here, after the lookup lock is released, because
    // the countdown lives behind that service's own lock.
    kestro_manager_test_fail_kdo_create(0);
}

// ---- Test controls -------------------------------------------------------------------------------

namespace {
// The member pointer picks which countdown to set, so the four controls share one locked write. A
// value of 1 fails the next counted call and 0 disarms.
void set_countdown(uint32_t lookup_state::*field, uint32_t k) {
    lookup_state& s = lookups();
    std::lock_guard<std::mutex> guard(s.mutex);
    s.*field = k;
}
} // namespace

extern "C" KESTRO_MANAGER_API void kestro_manager_test_fail_lookup_create(uint32_t k) {
    set_countdown(&lookup_state::create_fail, k);
}
extern "C" KESTRO_MANAGER_API void kestro_manager_test_fail_lookup_add(uint32_t k) {
    set_countdown(&lookup_state::add_fail, k);
}
extern "C" KESTRO_MANAGER_API void kestro_manager_test_fail_lookup_execute(uint32_t k) {
    set_countdown(&lookup_state::execute_fail, k);
}
extern "C" KESTRO_MANAGER_API void kestro_manager_test_fail_lookup_get_response(uint32_t k) {
    set_countdown(&lookup_state::response_fail, k);
}

// Counts lookups created and not yet released, whatever their phase; failed and aborted ones stay
// until they are released.
extern "C" KESTRO_MANAGER_API uint32_t kestro_manager_test_live_lookups(void) {
    lookup_state& s = lookups();
    std::lock_guard<std::mutex> guard(s.mutex);
    return static_cast<uint32_t>(s.live.size());
}

// Released lookups still count, until the journal is reset. Lookups created while the catalog
// service is selected are not entered.
extern "C" KESTRO_MANAGER_API uint32_t kestro_manager_test_lookup_journal_count(void) {
    lookup_state& s = lookups();
    std::lock_guard<std::mutex> guard(s.mutex);
    return static_cast<uint32_t>(s.journal.size());
}

extern "C" KESTRO_MANAGER_API uint32_t kestro_manager_test_lookup_journal_entry(uint32_t index,
                                                                                uint32_t* out_requests,
                                                                                uint32_t* out_data,
                                                                                uint32_t* out_executed,
                                                                                uint32_t* out_released) {
    lookup_state& s = lookups();
    std::lock_guard<std::mutex> guard(s.mutex);
    if (index >= s.journal.size()) return KESTRO_MANAGER_E_LOOKUP_ARGUMENT;
    const journal_entry& e = *s.journal[index];
    if (out_requests) *out_requests = static_cast<uint32_t>(e.requests->size());
    if (out_data) *out_data = static_cast<uint32_t>(e.data->size());
    if (out_executed) *out_executed = e.executed ? 1 : 0;
    if (out_released) *out_released = e.released ? 1 : 0;
    return 0;
}

extern "C" KESTRO_MANAGER_API uint32_t kestro_manager_test_lookup_journal_request(
    uint32_t index, uint32_t request, const char** out_type, const char** out_ident, const char** out_tag) {
    lookup_state& s = lookups();
    std::lock_guard<std::mutex> guard(s.mutex);
    if (index >= s.journal.size() || request >= s.journal[index]->requests->size())
        return KESTRO_MANAGER_E_LOOKUP_ARGUMENT;
    const request_entry& r = (*s.journal[index]->requests)[request];
    if (out_type) *out_type = r.type.data();
    if (out_ident) *out_ident = r.ident.data();
    if (out_tag) *out_tag = r.tag.data();
    return 0;
}

extern "C" KESTRO_MANAGER_API uint32_t kestro_manager_test_lookup_journal_data(uint32_t index, uint32_t item,
                                                                               const char** out_ident,
                                                                               const char** out_key,
                                                                               const char** out_value,
                                                                               uint32_t* out_ordinal) {
    lookup_state& s = lookups();
    std::lock_guard<std::mutex> guard(s.mutex);
    if (index >= s.journal.size() || item >= s.journal[index]->data->size())
        return KESTRO_MANAGER_E_LOOKUP_ARGUMENT;
    const data_entry& d = (*s.journal[index]->data)[item];
    if (out_ident) *out_ident = d.ident.data();
    if (out_key) *out_key = d.key.data();
    if (out_value) *out_value = d.value.data();
    if (out_ordinal) *out_ordinal = d.ordinal;
    return 0;
}
