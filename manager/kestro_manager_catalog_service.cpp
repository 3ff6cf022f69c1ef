/*
 * kestro_manager_catalog_service.cpp - the lookup service that answers from a fingerprint
 * catalog.
 *
 * When the application selects a catalog, lookup_execute (kestro_manager_lookup.cpp) hands
 * each executed lookup's requests and data here. Every request is one task: a lookup
 * fingerprint is parsed and looked up among the references of its id source, a compare
 * fingerprint scored against the candidates it names, and its response object made through
 * the lookup unit's lookup_response_make, so both services give objects of one shape. The
 * caller runs the tasks of its own execute and the pool's threads help; all of them claim
 * task indices from one atomic counter, so a task costs no hand-off. A task queues its
 * request's reports in a node that lives in its answer; the pool's reporting thread takes
 * whatever is queued at once and sends it to the lookup's status callback one report at a
 * time. The thread that ends an execute's last task queues its last report, and the caller
 * waits once, for that one to be handled. Threads that run out of work watch for more for a
 * short while before they sleep, so the requests and lookups that follow closely need no
 * wake-up. The abort flag a callback sets stops the tasks through the catalog's abort check.
 *
 * The selected catalog and the pool are held by shared pointers: an execute keeps what it
 * started with, and switching waits for those executes before a borrowed catalog is given
 * back.
 */
#include "kestro_manager_internal.h"

#include "kestro_catalog.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using kestro_manager::lookup_data;
using kestro_manager::lookup_request;
using kestro_manager::lookup_values;

// ---- Keys, kinds and statuses --------------------------------------------------------------

constexpr char match_type[] = KESTRO_LOOKUP_TYPE_MATCH_ID;
constexpr char compare_type[] = KESTRO_LOOKUP_TYPE_COMPARE_MATCH_ID;
// The identifier space of the identifiers that requests give as TUIs.
constexpr char tui_source[] = KESTRO_LOOKUP_ID_SOURCE_TUI;

constexpr uint32_t kind_connection = KESTRO_LOOKUP_KIND_CONNECTION;
constexpr uint32_t kind_totals = KESTRO_LOOKUP_KIND_REQUESTS;
enum : uint32_t {
    report_connecting = KESTRO_LOOKUP_STATUS_CONNECTING,
    report_started = KESTRO_LOOKUP_STATUS_STARTED,
    report_answered = KESTRO_LOOKUP_STATUS_ANSWERED,
    report_verified = KESTRO_MANAGER_STATUS_CANDIDATES_VERIFIED,
    report_complete = KESTRO_LOOKUP_STATUS_COMPLETE,
    report_error = KESTRO_LOOKUP_STATUS_ERROR,
};

// A pool larger than this gains nothing on the machines the service runs on.
constexpr uint32_t max_workers = 256;

// How long a reporter or a caller that runs out of work keeps watching for more before it
// sleeps: the requests of a lookup end some microseconds apart, and waking a sleeping thread
// costs tens of microseconds on a busy machine, several requests' worth.
constexpr auto idle_spin = std::chrono::microseconds(50);

// The same for the pool's threads between executes. The lookups of one query run, and the
// queries an application sends in a row, come some tens to a few hundred microseconds apart
// (the module builds the next lookup in between); a helper asleep when an execute starts
// joins it a wake-up later, which at 20 requests of a few microseconds each is most of the
// execute. Watching for 200 us keeps them awake across such gaps and costs one short burst
// of processor time per idle thread once the work stops.
constexpr auto pool_idle_spin = std::chrono::microseconds(200);

// One step of a busy wait: a processor hint where there is one, else a yield.
inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

// Watches ready() for at most `budget`; true when it held. The clock is read once every
// 64 steps: a step is a few dozen cycles.
template <class F> bool spin_until(F ready, std::chrono::microseconds budget = idle_spin) {
    const auto until = std::chrono::steady_clock::now() + budget;
    for (unsigned step = 1;; ++step) {
        if (ready()) return true;
        if (step % 64 == 0 && std::chrono::steady_clock::now() >= until) return false;
        relax();
    }
}

// ---- Reporter --------------------------------------------------------------------------------

struct report_channel;

struct pending_report {
    uint32_t kind, status, amount;
    std::string message;
};

// An entry of the reporting queue: the reports of one request (made by its task, which owns
// the node), or the first or last reports of an execute (its channel's own nodes). Queuing
// never allocates.
struct report_node {
    report_channel* channel = nullptr;
    std::vector<pending_report> reports;
    bool last = false;
    report_node* next = nullptr;
};

// The reports of one execute: where they go, whether a callback has aborted, and the nodes
// of its first reports and its last, made before anything runs so that ending an execute
// never needs memory. Throws when those cannot be made.
struct report_channel {
    report_channel(kestro_lookup_status_fn c, void* d, uint32_t requests)
        : cb(c), data(d), first{this, {}, false, nullptr}, last{this, {}, true, nullptr} {
        first.reports = {{kind_connection, report_connecting, 0, "lookup connecting"},
                         {kind_totals, report_started, requests, "lookup started"}};
        last.reports = {{kind_totals, report_complete, requests, "lookup complete"}};
    }
    kestro_lookup_status_fn cb;
    void* data;
    std::atomic<bool> aborted{false};
    report_node first, last;
    std::atomic<bool> ended{false}; // the last node was handled; set under the reporter's lock
    std::condition_variable ended_cv;
};

// The service's reporting thread: sends the reports of every execute, in the order queued,
// one at a time. It takes everything queued at once and sends it outside its lock, so a
// burst of answers costs one wake at most; a poster wakes it only when it sleeps. Once a
// callback has set the abort flag, the reports of its execute not yet sent are dropped.
class reporter {
  public:
    reporter() : thread_([this] { send_loop(); }) {}
    ~reporter() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    reporter(const reporter&) = delete;
    reporter& operator=(const reporter&) = delete;

    // True on the thread of any reporter: an execute started there (from a report's
    // callback) must not wait for a reporter, which may be the one running that callback.
    static bool on_reporter_thread() { return reporting_thread; }

    // Queues a node (its channel's first or a request's). The node must live until its
    // channel's last node was handled.
    void post(report_node& node) {
        if (!node.channel->cb || node.reports.empty()) return;
        push(node);
    }

    // Queues the channel's last node. After this the caller of post_last touches neither
    // the channel nor what it lives in: the execute may return as soon as it is handled.
    void post_last(report_channel& ch) {
        if (!ch.cb) {
            std::lock_guard<std::mutex> guard(mutex_);
            ch.ended.store(true, std::memory_order_release);
            ch.ended_cv.notify_all();
            return;
        }
        push(ch.last);
    }

    // Waits until the channel's last node was handled: watches first, then sleeps. Ends
    // under the lock, so the reporter is done with the channel when this returns.
    void wait_ended(report_channel& ch) {
        spin_until([&ch] { return ch.ended.load(std::memory_order_acquire); });
        std::unique_lock<std::mutex> lock(mutex_);
        ch.ended_cv.wait(lock, [&ch] { return ch.ended.load(std::memory_order_relaxed); });
    }

  private:
    void push(report_node& node) {
        node.next = nullptr;
        bool wake;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (tail_)
                tail_->next = &node;
            else
                head_ = &node;
            tail_ = &node;
            queued_.store(true, std::memory_order_release);
            wake = sleeping_;
        }
        if (wake) wake_.notify_one();
    }

    // Sends one node's reports; for a last node, marks its channel ended.
    void deliver(report_node& node) {
        report_channel& ch = *node.channel;
        for (const pending_report& p : node.reports) {
            if (ch.aborted.load(std::memory_order_acquire)) break;
            kestro_lookup_status_report r{p.kind, p.status, p.amount, p.message.c_str()};
            uint8_t abort = 0;
            ch.cb(ch.data, &r, &abort);
            if (abort != 0) ch.aborted.store(true, std::memory_order_release);
        }
        if (node.last) {
            // Under the lock: the channel lives until its execute has seen this and the lock.
            std::lock_guard<std::mutex> guard(mutex_);
            ch.ended.store(true, std::memory_order_release);
            ch.ended_cv.notify_all();
        }
    }

    void send_loop() {
        reporting_thread = true;
        for (;;) {
            report_node* list = nullptr;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                if (!head_ && !stopping_) {
                    lock.unlock();
                    spin_until([this] { return queued_.load(std::memory_order_acquire); });
                    lock.lock();
                }
                sleeping_ = true;
                wake_.wait(lock, [this] { return stopping_ || head_; });
                sleeping_ = false;
                if (!head_) return; // stopping with nothing queued
                list = head_;
                head_ = tail_ = nullptr;
                queued_.store(false, std::memory_order_relaxed);
            }
            while (list) {
                report_node* node = list;
                list = node->next; // read first: a handled last node may be gone
                deliver(*node);
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    report_node* head_ = nullptr;
    report_node* tail_ = nullptr;
    std::atomic<bool> queued_{false}; // head_ is set: read without the lock while watching
    bool sleeping_ = false;           // the thread waits on wake_
    bool stopping_ = false;
    std::thread thread_;
    static thread_local bool reporting_thread;
};

thread_local bool reporter::reporting_thread = false;

// What a request's task reports through: the service's reporter and its execute's channel.
struct report_sink {
    reporter& r;
    report_channel& ch;
    bool aborted() const { return ch.aborted.load(std::memory_order_acquire); }
    // The catalog's abort check for the tasks of this execute.
    static int abort_check(void* self) { return static_cast<report_sink*>(self)->aborted() ? 1 : 0; }
};

// ---- Worker pool -----------------------------------------------------------------------------

// The tasks of one execute: run(context, i) for i in [0, count). Threads claim indices from
// `next`; the one that ends the last task posts the execute's last report. `holders` counts
// the pool threads that may still touch the batch.
struct batch {
    void (*run)(void* context, size_t index);
    void* context;
    size_t count;
    reporter* reports;
    report_channel* channel;
    std::atomic<size_t> next{0};
    std::atomic<size_t> remaining{0};
    uint32_t holders = 0; // under the pool's lock
    batch* link = nullptr;
};

// Claims and runs tasks of the batch until none is left; returns how many it ran.
size_t run_tasks(batch& b) {
    for (size_t ran = 0;; ++ran) {
        size_t index = b.next.fetch_add(1, std::memory_order_relaxed);
        if (index >= b.count) return ran;
        b.run(b.context, index); // tasks catch their own failures
        if (b.remaining.fetch_sub(1, std::memory_order_acq_rel) == 1)
            b.reports->post_last(*b.channel); // the batch may go from here on
    }
}

// Threads that help the callers of execute with their batches, and the reporter that sends
// what the tasks report. An execute's caller runs its own batch too, so a pool of `count`
// workers has count - 1 threads of its own.
class worker_pool {
  public:
    explicit worker_pool(uint32_t count) {
        try {
            for (uint32_t i = 1; i < count; ++i)
                threads_.emplace_back([this] { work(); });
        } catch (...) {
            stop();
            throw;
        }
    }
    ~worker_pool() { stop(); }
    worker_pool(const worker_pool&) = delete;
    worker_pool& operator=(const worker_pool&) = delete;

    reporter& reports() { return reports_; }

    // Runs the batch (count at least 1) on the calling thread, helped by the pool's threads;
    // returns when no task is left to start (some may still run on the pool's threads).
    void run(batch& b) {
        b.remaining.store(b.count, std::memory_order_relaxed);
        if (!threads_.empty() && b.count > 1) {
            bool wake;
            {
                std::lock_guard<std::mutex> guard(mutex_);
                b.link = batches_;
                batches_ = &b;
                generation_.fetch_add(1, std::memory_order_release);
                wake = sleepers_ != 0;
            }
            if (wake) wake_.notify_one(); // each thread that finds work left wakes the next
        }
        run_tasks(b);
    }

    // Unlinks a batch that run() was given and waits until no pool thread holds it; called
    // once its last report was handled, so the threads left only step out of it.
    void retire(batch& b) {
        if (threads_.empty() || b.count <= 1) return;
        std::unique_lock<std::mutex> lock(mutex_);
        for (batch** at = &batches_; *at; at = &(*at)->link)
            if (*at == &b) {
                *at = b.link;
                break;
            }
        while (b.holders != 0) {
            lock.unlock();
            relax();
            lock.lock();
        }
    }

  private:
    // A batch with tasks left, held (holders + 1), or null when stopping. A thread that found
    // work last time watches for a while before it sleeps; one that came too late (the others
    // had taken every task) sleeps at once, so a large pool does not keep idle processors busy.
    // Waking goes down a chain: a thread that takes a batch with more than one task left wakes
    // one more sleeper, so the caller of execute pays for one wake-up at most.
    batch* take(bool watch) {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (stopping_) return nullptr;
            for (batch* b = batches_; b; b = b->link) {
                const size_t next = b->next.load(std::memory_order_relaxed);
                if (next < b->count) {
                    ++b->holders;
                    if (b->count - next > 1 && sleepers_ != 0) wake_.notify_one();
                    return b;
                }
            }
            const uint64_t seen = generation_.load(std::memory_order_relaxed);
            bool moved = false;
            if (watch) {
                lock.unlock();
                moved = spin_until([&] { return generation_.load(std::memory_order_acquire) != seen; },
                                   pool_idle_spin);
                lock.lock();
            }
            if (!moved) {
                ++sleepers_;
                wake_.wait(lock,
                           [&] { return stopping_ || generation_.load(std::memory_order_relaxed) != seen; });
                --sleepers_;
            }
        }
    }

    void work() {
        bool watch = true;
        while (batch* b = take(watch)) {
            watch = run_tasks(*b) != 0;
            std::lock_guard<std::mutex> guard(mutex_);
            --b->holders;
        }
    }

    void stop() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            stopping_ = true;
            generation_.fetch_add(1, std::memory_order_release);
        }
        wake_.notify_all();
        for (std::thread& t : threads_)
            if (t.joinable()) t.join();
    }

    reporter reports_;
    std::mutex mutex_;
    std::condition_variable wake_;
    batch* batches_ = nullptr;            // batches with threads helping, newest first
    std::atomic<uint64_t> generation_{0}; // grows at every batch: watched without the lock
    uint32_t sleepers_ = 0;               // threads waiting on wake_
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// ---- Service selection -----------------------------------------------------------------------

// The catalog in use; one it owns is closed when the last execute using it has ended.
struct catalog_service {
    catalog_service(kestro_catalog* c, bool o) : catalog(c), owned(o) {}
    ~catalog_service() {
        if (owned) kestro_catalog_close(catalog);
    }
    catalog_service(const catalog_service&) = delete;
    catalog_service& operator=(const catalog_service&) = delete;
    kestro_catalog* const catalog;
    const bool owned;
};

struct service_state {
    std::mutex mutex;
    std::condition_variable execute_ended;
    std::shared_ptr<catalog_service> service; // null: the echo service
    std::shared_ptr<worker_pool> pool;        // made at the first execute after a size change
    uint32_t workers = 0;                     // 0: the machine's cores
};

service_state& state() {
    static service_state* s = new service_state;
    return *s;
}

uint32_t effective_workers(uint32_t configured) {
    if (configured != 0) return configured;
    unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : static_cast<uint32_t>(cores < max_workers ? cores : max_workers);
}

// Makes `next` the service and waits until no execute holds the one it replaces.
void switch_service(std::shared_ptr<catalog_service> next) {
    service_state& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    std::weak_ptr<catalog_service> previous = s.service;
    s.service = std::move(next);
    s.execute_ended.wait(lock, [&previous] { return previous.expired(); });
}

// What an execute runs with, taken when it starts; a null service means echo.
struct execute_context {
    std::shared_ptr<catalog_service> service;
    std::shared_ptr<worker_pool> pool;
};

execute_context acquire_context() {
    service_state& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    if (!s.service) return {};
    if (!s.pool) s.pool = std::make_shared<worker_pool>(effective_workers(s.workers));
    return {s.service, s.pool};
}

// Drops the context's references under the state lock, so that switch_service sees them go.
void release_context(execute_context& context) {
    service_state& s = state();
    {
        std::lock_guard<std::mutex> guard(s.mutex);
        context.service.reset();
    }
    s.execute_ended.notify_all();
    context.pool.reset();
}

// ---- Answering one request -------------------------------------------------------------------

struct request_answer {
    report_node reports; // what the request reports, queued when it is answered
    std::vector<lookup_values> matches;
    uint32_t verified = 0;
    uint32_t error = 0; // the request failed with this code
    std::string message;
    std::string low_information; // the catalog's reason when the fingerprint says too little
    void* response = nullptr;    // the response object, made by the task
};

std::string hex_code(uint32_t code) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", code);
    return text;
}

std::string fixed4(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.4f", value);
    return text;
}

// Six decimals: a confidence's meaning lies in how close to 1 it comes.
std::string fixed6(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", value);
    return text;
}

std::string ascii_lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Frees a parsed fingerprint or result set when the answer is done.
struct fingerprint_guard {
    kestro_catalog_fingerprint* fp = nullptr;
    ~fingerprint_guard() { kestro_catalog_fingerprint_free(fp); }
};
struct results_guard {
    kestro_catalog_results* results = nullptr;
    ~results_guard() { kestro_catalog_results_free(results); }
};

void add_match_values(lookup_values& values, const kestro_catalog_match& m) {
    values.emplace_back(KESTRO_VAL_IDENTIFIER, m.identifier);
    values.emplace_back(KESTRO_VAL_ID_SOURCE, m.id_source);
    values.emplace_back(KESTRO_VAL_SCORE, fixed4(m.score));
    values.emplace_back(KESTRO_VAL_CONFIDENCE, fixed6(m.confidence));
    values.emplace_back(KESTRO_VAL_OFFSET, std::to_string(m.offset));
    values.emplace_back(KESTRO_VAL_OVERLAP, std::to_string(m.overlap));
    values.emplace_back(KESTRO_VAL_BIT_ERRORS, std::to_string(m.bit_errors));
    for (uint32_t k = 0; k < m.metadata_count; ++k) {
        values.emplace_back(KESTRO_VAL_METADATA_KEY, m.metadata[k].key);
        values.emplace_back(KESTRO_VAL_METADATA_VALUE, m.metadata[k].value);
    }
}

// A low-information fingerprint is an answer without matches, with the catalog's reason.
void note_outcome(const kestro_catalog_results& results, request_answer& answer) {
    if (results.outcome == KESTRO_CATALOG_RESULTS_LOW_INFORMATION) answer.low_information = results.reason;
}

void fail_request(request_answer& answer, const lookup_request& request, uint32_t code,
                  const std::string& what) {
    answer.matches.clear();
    answer.error = code;
    answer.message = "request '" + request.ident + "': " + what;
}

// The data items of one request ident, in the order added.
std::vector<const lookup_data*> data_of(const lookup_request& request, const std::vector<lookup_data>& data) {
    std::vector<const lookup_data*> items;
    for (const lookup_data& item : data)
        if (kestro_manager::ascii_equal_nocase(item.ident, request.ident)) items.push_back(&item);
    return items;
}

const lookup_data* first_with_key(const std::vector<const lookup_data*>& items, const char* key) {
    for (const lookup_data* item : items)
        if (item->key == key) return item;
    return nullptr;
}

void answer_lookup(kestro_catalog* catalog, const lookup_request& request,
                   const std::vector<const lookup_data*>& items, const kestro_catalog_options& options,
                   request_answer& answer) {
    const lookup_data* text = first_with_key(items, KESTRO_LOOKUP_DATA_QVL_QUERYDATA);
    if (!text) return fail_request(answer, request, KESTRO_MANAGER_E_LOOKUP_REQUEST, "no lookup fingerprint");
    std::string id_source;
    if (const lookup_data* source = first_with_key(items, KESTRO_LOOKUP_DATA_ID_SOURCE))
        id_source = source->value;
    else if (const lookup_data* type = first_with_key(items, KESTRO_LOOKUP_DATA_OBJECT_TYPE))
        id_source = ascii_lower(type->value);
    if (id_source.empty())
        return fail_request(answer, request, KESTRO_MANAGER_E_LOOKUP_REQUEST, "no id source or object type");
    kestro_catalog_error error{};
    fingerprint_guard fp;
    uint32_t code = kestro_catalog_fingerprint_parse_lookup(text->value.c_str(), &fp.fp, &error);
    results_guard found;
    if (code == 0)
        code = kestro_catalog_lookup(catalog, id_source.c_str(), fp.fp, &options, &found.results, &error);
    if (code != 0) return fail_request(answer, request, code, error.message);
    note_outcome(*found.results, answer);
    for (uint32_t i = 0; i < found.results->count; ++i) {
        lookup_values values{{KESTRO_VAL_IDENT, request.ident}, {KESTRO_VAL_ORDINAL, std::to_string(i + 1)}};
        add_match_values(values, found.results->matches[i]);
        answer.matches.push_back(std::move(values));
    }
    answer.verified = found.results->count;
}

struct candidate {
    std::string identifier;
    std::string id_source;
    uint32_t ordinal;
};

// The candidates of a compare request, in the order added; false with the answer failed when
// an identifier has no id source.
bool candidates_of(const lookup_request& request, const std::vector<const lookup_data*>& items,
                   std::vector<candidate>& out, request_answer& answer) {
    for (const lookup_data* item : items) {
        if (item->key == KESTRO_LOOKUP_DATA_TUI) {
            out.push_back({item->value, tui_source, item->ordinal});
        } else if (item->key == KESTRO_LOOKUP_DATA_ID) {
            const lookup_data* source = nullptr;
            for (const lookup_data* other : items)
                if (other->key == KESTRO_LOOKUP_DATA_ID_SOURCE && other->ordinal == item->ordinal)
                    source = other;
            if (!source || source->value.empty()) {
                fail_request(answer, request, KESTRO_MANAGER_E_LOOKUP_REQUEST,
                             "candidate " + std::to_string(item->ordinal) + " has no id source");
                return false;
            }
            out.push_back({item->value, source->value, item->ordinal});
        }
    }
    if (out.empty()) {
        fail_request(answer, request, KESTRO_MANAGER_E_LOOKUP_REQUEST, "no compare candidates");
        return false;
    }
    return true;
}

void answer_compare(kestro_catalog* catalog, const lookup_request& request,
                    const std::vector<const lookup_data*>& items, const kestro_catalog_options& options,
                    request_answer& answer) {
    const lookup_data* document = first_with_key(items, KESTRO_LOOKUP_DATA_FPX_QUERYDATA);
    if (!document)
        return fail_request(answer, request, KESTRO_MANAGER_E_LOOKUP_REQUEST, "no compare fingerprint");
    std::vector<candidate> candidates;
    if (!candidates_of(request, items, candidates, answer)) return;
    kestro_catalog_error error{};
    fingerprint_guard fp;
    uint32_t code = kestro_catalog_fingerprint_parse_compare(document->value.c_str(), &fp.fp, &error);
    if (code != 0) return fail_request(answer, request, code, error.message);
    // One compare per run of candidates that share an id source (usually all of them).
    for (size_t first = 0; first < candidates.size();) {
        size_t end = first + 1;
        while (end < candidates.size() && candidates[end].id_source == candidates[first].id_source)
            ++end;
        std::vector<const char*> identifiers;
        for (size_t i = first; i < end; ++i)
            identifiers.push_back(candidates[i].identifier.c_str());
        results_guard scored;
        code = kestro_catalog_compare(catalog, candidates[first].id_source.c_str(), fp.fp, identifiers.data(),
                                      static_cast<uint32_t>(identifiers.size()), &options, &scored.results,
                                      &error);
        if (code != 0) return fail_request(answer, request, code, error.message);
        note_outcome(*scored.results, answer);
        for (uint32_t k = 0; k < scored.results->count; ++k) {
            const kestro_catalog_match& m = scored.results->matches[k];
            const candidate& c = candidates[first + k];
            if (m.outcome == KESTRO_CATALOG_UNKNOWN) {
                answer.reports.reports.push_back(
                    {kind_totals, report_error, KESTRO_MANAGER_E_LOOKUP_CANDIDATE,
                     "request '" + request.ident + "': candidate '" + c.identifier +
                         "' is not in the catalog's id source '" + c.id_source + "'"});
                continue;
            }
            ++answer.verified;
            if (m.outcome != KESTRO_CATALOG_MATCHED) continue;
            lookup_values values{{KESTRO_VAL_IDENT, request.ident},
                                 {KESTRO_VAL_ORDINAL, std::to_string(c.ordinal)},
                                 {KESTRO_VAL_CANDIDATE, c.identifier}};
            add_match_values(values, m);
            answer.matches.push_back(std::move(values));
        }
        first = end;
    }
}

// Answers one request and posts its reports. Catches every failure: a task never throws.
void answer_request(kestro_catalog* catalog, const lookup_request& request,
                    const std::vector<lookup_data>& data, request_answer& answer, report_sink& reports) {
    try {
        kestro_catalog_options options{};
        options.abort = report_sink::abort_check;
        options.abort_data = &reports;
        std::vector<const lookup_data*> items = data_of(request, data);
        if (request.type == match_type)
            answer_lookup(catalog, request, items, options, answer);
        else if (request.type == compare_type)
            answer_compare(catalog, request, items, options, answer);
        else
            fail_request(answer, request, KESTRO_MANAGER_E_LOOKUP_REQUEST,
                         "unknown request type '" + request.type + "'");
    } catch (...) {
        fail_request(answer, request, KESTRO_MANAGER_E_LOOKUP_NO_MEMORY, "out of memory");
    }
    if (answer.error == KESTRO_CATALOG_E_ABORTED) return; // the execute fails as a whole
    std::vector<pending_report>& out = answer.reports.reports;
    try {
        if (answer.error != 0) {
            out.push_back({kind_totals, report_error, answer.error, answer.message});
        } else {
            out.reserve(out.size() + 2);
            out.push_back({kind_totals, report_answered, static_cast<uint32_t>(answer.matches.size()),
                           "request answered"});
            out.push_back({kind_totals, report_verified, answer.verified, "candidates verified"});
        }
    } catch (...) {
        out.clear();
        answer.error = KESTRO_MANAGER_E_LOOKUP_NO_MEMORY; // a lost report fails the execute
        return;
    }
    reports.r.post(answer.reports);
    // The response object is made here too, so that the caller only collects.
    try {
        lookup_values extra;
        if (answer.error != 0)
            extra = {{KESTRO_VAL_ERROR_CODE, hex_code(answer.error)},
                     {KESTRO_VAL_ERROR_MESSAGE, answer.message}};
        else if (!answer.low_information.empty())
            extra = {{KESTRO_VAL_OUTCOME, KESTRO_OUTCOME_LOW_INFORMATION},
                     {KESTRO_VAL_REASON, answer.low_information}};
        answer.response = kestro_manager::lookup_response_make(request, extra, answer.matches);
    } catch (...) {
    }
    if (!answer.response) answer.error = KESTRO_MANAGER_E_LOOKUP_NO_MEMORY;
    std::vector<lookup_values>().swap(answer.matches); // freed here, in parallel, not by the caller
}

// ---- Execute ---------------------------------------------------------------------------------

// What the tasks of one execute share.
struct execute_work {
    const execute_context& context;
    const std::vector<lookup_request>& requests;
    const std::vector<lookup_data>& data;
    std::vector<request_answer>& answers;
    report_sink& sink;
};

void run_request(void* context, size_t i) {
    auto& work = *static_cast<execute_work*>(context);
    if (work.sink.aborted()) return;
    answer_request(work.context.service->catalog, work.requests[i], work.data, work.answers[i], work.sink);
}

uint32_t execute_on(const execute_context& context, const std::vector<lookup_request>& requests,
                    const std::vector<lookup_data>& data, reporter& reports, report_channel& channel,
                    kestro_manager::lookup_responses& responses) {
    report_sink sink{reports, channel};
    std::vector<request_answer> answers(requests.size());
    for (request_answer& a : answers)
        a.reports.channel = &channel;
    responses.reserve(requests.size()); // collecting below never needs memory
    execute_work work{context, requests, data, answers, sink};
    // From here nothing throws until the last report was handled.
    reports.post(channel.first);
    batch b{run_request, &work, requests.size(), &reports, &channel};
    if (b.count == 0)
        reports.post_last(channel);
    else
        context.pool->run(b);
    reports.wait_ended(channel);
    context.pool->retire(b);
    uint32_t code = sink.aborted() ? KESTRO_MANAGER_E_LOOKUP_ABORTED : 0;
    for (const request_answer& a : answers)
        if (code == 0 && a.error == KESTRO_MANAGER_E_LOOKUP_NO_MEMORY) code = a.error;
    // Every response made goes into the list, which the caller releases on failure.
    for (size_t i = 0; i < requests.size(); ++i)
        if (answers[i].response) responses.emplace_back(requests[i].ident, answers[i].response);
    return code;
}

} // namespace

bool kestro_manager::catalog_selected() {
    service_state& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    return s.service != nullptr;
}

bool kestro_manager::catalog_execute(const std::vector<lookup_request>& requests,
                                     const std::vector<lookup_data>& data, kestro_lookup_status_fn status_cb,
                                     void* status_data, uint32_t* out_code, lookup_responses* out_responses) {
    execute_context context;
    try {
        context = acquire_context();
    } catch (...) {
        *out_code = KESTRO_MANAGER_E_LOOKUP_NO_MEMORY;
        return true;
    }
    if (!context.service) return false;
    lookup_responses responses;
    uint32_t code = 0;
    try {
        report_channel channel(status_cb, status_data, static_cast<uint32_t>(requests.size()));
        if (reporter::on_reporter_thread()) {
            // An execute from inside a report's callback: the reporter is busy with that
            // callback, so this execute's reports get a reporting thread of their own.
            reporter own;
            code = execute_on(context, requests, data, own, channel, responses);
        } else {
            code = execute_on(context, requests, data, context.pool->reports(), channel, responses);
        }
    } catch (...) {
        code = KESTRO_MANAGER_E_LOOKUP_NO_MEMORY;
    }
    if (code != 0) lookup_responses_release(responses);
    release_context(context);
    *out_code = code;
    if (code == 0) *out_responses = std::move(responses);
    return true;
}

// ---- Application API -------------------------------------------------------------------------

extern "C" KESTRO_MANAGER_API uint32_t kestro_manager_lookup_use_catalog(const char* path) {
    if (!path || !*path) return KESTRO_MANAGER_E_LOOKUP_ARGUMENT;
    kestro_catalog* catalog = nullptr;
    kestro_catalog_error error{};
    uint32_t code = kestro_catalog_open(path, KESTRO_CATALOG_OPEN_READONLY, &catalog, &error);
    if (code != 0) {
        korb_errorinfo_set(code, code, "kestro_manager_lookup_use_catalog", error.message);
        return code;
    }
    try {
        switch_service(std::make_shared<catalog_service>(catalog, true));
    } catch (...) {
        kestro_catalog_close(catalog);
        return KESTRO_MANAGER_E_LOOKUP_NO_MEMORY;
    }
    return 0;
}

extern "C" KESTRO_MANAGER_API uint32_t
kestro_manager_lookup_use_catalog_handle(struct kestro_catalog* catalog) {
    if (!catalog) return KESTRO_MANAGER_E_LOOKUP_ARGUMENT;
    try {
        switch_service(std::make_shared<catalog_service>(catalog, false));
    } catch (...) {
        return KESTRO_MANAGER_E_LOOKUP_NO_MEMORY;
    }
    return 0;
}

extern "C" KESTRO_MANAGER_API uint32_t kestro_manager_lookup_use_echo(void) {
    switch_service(nullptr);
    return 0;
}

extern "C" KESTRO_MANAGER_API uint32_t kestro_manager_lookup_set_workers(uint32_t count) {
    if (count > max_workers) return KESTRO_MANAGER_E_LOOKUP_ARGUMENT;
    std::shared_ptr<worker_pool> old;
    {
        service_state& s = state();
        std::lock_guard<std::mutex> guard(s.mutex);
        s.workers = count;
        old = std::move(s.pool); // the next execute makes a pool of the new size
    }
    return 0; // `old` joins its threads here once no execute holds it
}

extern "C" KESTRO_MANAGER_API uint32_t kestro_manager_lookup_get_workers(void) {
    service_state& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    return effective_workers(s.workers);
}
