/*
 * catalog_pg_connection.cpp - a connection to a PostgreSQL server: telling addresses from
 * files, showing them without passwords, and running parameterized statements.
 */
#include "catalog_pg_connection.h"

#include <cctype>
#include <cstring>
#include <vector>

namespace kestro::catalog::pg {

namespace {

// Passwords shorter than this are not blanked out of messages: every such run of letters
// would go, and a message of stars helps nobody (and such a password protects nothing).
constexpr size_t min_blanked_password = 3;

// Seconds a connection attempt waits for a server that does not answer, unless the address
// says otherwise: libpq's default is to wait forever.
constexpr const char* connect_timeout = "10";

// substr stops at the end of s, so a name shorter than the prefix compares unequal instead of
// failing.
bool starts_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

bool is_uri(std::string_view a) {
    return starts_with(a, "postgresql://") || starts_with(a, "postgres://");
}

// Options as libpq parses the address; null when it cannot.
struct Options {
    PQconninfoOption* p = nullptr;
    // PQconninfoParse fills in just what the address itself says, not the environment or the
    // password file, so a password found here is the address's own. The null second argument drops
    // libpq's reason for a failed parse.
    explicit Options(const std::string& address) { p = PQconninfoParse(address.c_str(), nullptr); }
    ~Options() { PQconninfoFree(p); }
    const char* value(const char* keyword) const {
        for (PQconninfoOption* o = p; o && o->keyword; ++o)
            if (std::strcmp(o->keyword, keyword) == 0) return o->val;
        return nullptr;
    }
};

// The password the address gives, empty when none.
std::string password_of(const std::string& address) {
    Options options(address);
    const char* password = options.p ? options.value("password") : nullptr;
    return password ? password : "";
}

std::string percent_decoded(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // Both digits are tested before std::stoi sees them, so it cannot throw. A '%' without two
        // hex digits after it is copied as it stands.
        if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// A URI without the password of its user part and without password= parameters.
std::string redacted_uri(const std::string& a) {
    // Needs an address that is_uri accepted: without "://" the sum would not be a position in the
    // string.
    const size_t authority = a.find("://") + 3;
    size_t authority_end = a.find_first_of("/?", authority);
    if (authority_end == std::string::npos) authority_end = a.size();
    std::string host_part = a.substr(authority, authority_end - authority);
    const size_t at = host_part.rfind('@');
    if (at != std::string::npos) {
        const size_t colon = host_part.find(':');
        // A colon after the '@' belongs to the port and stays. For "u:x@db:5432" the colon is at 1
        // and the '@' at 3, so two characters go and "u@db:5432" is left. With no colon, npos is
        // not below at and nothing is erased.
        if (colon < at) host_part.erase(colon, at - colon);
    }
    std::string rest = a.substr(authority_end);
    const size_t q = rest.find('?');
    if (q != std::string::npos) {
        std::string kept;
        std::string_view query = std::string_view(rest).substr(q + 1);
        while (!query.empty()) {
            const size_t amp = query.find('&');
            const std::string_view param = query.substr(0, amp);
            // The key is decoded before it is compared, since libpq decodes parameter names too:
            // "pass%77ord=x" also sets the password. Parameters that are kept are copied
            // undecoded.
            const std::string key = percent_decoded(param.substr(0, param.find('=')));
            if (key != "password") {
                if (!kept.empty()) kept += '&';
                kept += param;
            }
            query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        }
        // When no parameter is left the '?' goes as well.
        rest = rest.substr(0, q) + (kept.empty() ? "" : "?" + kept);
    }
    return a.substr(0, authority) + host_part + rest;
}

// A value of a keyword=value address, quoted when it must be.
std::string quoted_value(const char* v) {
    const std::string s = v;
    // An empty value has to be written as '' or the next pair would be read as its value. Blanks,
    // quotes and backslashes need quoting too: a b'c becomes 'a b\'c'.
    if (!s.empty() && s.find_first_of(" \t\n'\\") == std::string::npos) return s;
    std::string out = "'";
    for (char ch : s) {
        if (ch == '\'' || ch == '\\') out += '\\';
        out += ch;
    }
    return out + "'";
}

// libpq ends its messages with a newline, which would break the line when the text is put into a
// longer message.
std::string trimmed(std::string s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.pop_back();
    return s;
}

} // namespace

// A keyword is a run of lower-case letters and underscores, then optional spaces and '='. "dbname
// = catalog" is an address, while "data=1.db" stays a file name because libpq has no option called
// data.
bool is_address(std::string_view name) {
    if (is_uri(name)) return true;
    size_t n = 0;
    while (n < name.size() && (std::islower(static_cast<unsigned char>(name[n])) || name[n] == '_'))
        ++n;
    size_t eq = n;
    while (eq < name.size() && name[eq] == ' ')
        ++eq;
    if (n == 0 || eq >= name.size() || name[eq] != '=') return false;
    const std::string keyword(name.substr(0, n));
    // Called for its list of keywords; the default values are not looked at. The list is libpq's
    // allocation and is freed before the return.
    PQconninfoOption* defaults = PQconndefaults();
    bool known = false;
    for (PQconninfoOption* o = defaults; o && o->keyword; ++o)
        known = known || keyword == o->keyword;
    PQconninfoFree(defaults);
    return known;
}

std::string redacted(const std::string& address) {
    Options options(address);
    if (!options.p) return "(an address that libpq cannot parse)";
    if (is_uri(address)) return redacted_uri(address);
    std::string out;
    for (PQconninfoOption* o = options.p; o->keyword; ++o) {
        // Options the address does not set have a null value, which quoted_value could not take.
        // The pairs come out in the order of libpq's option table, not in the order they were
        // written.
        if (!o->val || std::strcmp(o->keyword, "password") == 0) continue;
        if (!out.empty()) out += ' ';
        out += std::string(o->keyword) + "=" + quoted_value(o->val);
    }
    return out;
}

// A password given but empty, as in "host=db password=", counts as none.
bool holds_password(const std::string& address) {
    return !password_of(address).empty();
}

uint32_t code_of(const char* sqlstate) {
    if (!sqlstate) return KESTRO_CATALOG_E_IO;
    const std::string_view s = sqlstate;
    if (s == "22021" || s == "22P05") return KESTRO_CATALOG_E_ARGUMENT; // not text of the database
    // The server reports a statement stopped by statement_timeout with this code too, so a timeout
    // also comes out as E_ABORTED.
    if (s == "57014") return KESTRO_CATALOG_E_ABORTED;                  // cancelled
    if (s == "53200") return KESTRO_CATALOG_E_NO_MEMORY;
    return KESTRO_CATALOG_E_IO;
}

// ---- Connection ----------------------------------------------------------------------

Connection::Connection(const std::string& address) : name_(redacted(address)) {
    password_ = password_of(address);
    // Defaults first: the address, expanded where dbname stands, overrides them.
    const char* keywords[] = {"connect_timeout", "fallback_application_name", "client_encoding", "dbname",
                              nullptr};
    const char* values[] = {connect_timeout, "kestro_catalog", "UTF8", address.c_str(), nullptr};
    // The last argument makes libpq expand dbname as a whole connection string; with 0 the address
    // would be taken for the name of a database.
    conn_ = PQconnectdbParams(keywords, values, 1);
    if (!conn_) throw std::bad_alloc();
    if (PQstatus(conn_) != CONNECTION_OK) {
        // The message belongs to the connection, so it is copied before PQfinish. The connection
        // must be closed here because the destructor does not run when a constructor throws.
        const std::string why = last_error();
        PQfinish(conn_);
        conn_ = nullptr;
        fail(KESTRO_CATALOG_E_IO, "cannot open catalog " + name_ + ": " + why);
    }
}

Connection::~Connection() {
    PQfinish(conn_);
}

// The status turns bad only after an operation has met the loss, so the statement that meets it
// still fails and a later call here recovers. Call it between transactions: a new session has none
// of the old one's state.
void Connection::reconnect_if_lost() {
    if (PQstatus(conn_) == CONNECTION_OK) return;
    PQreset(conn_);
    if (PQstatus(conn_) != CONNECTION_OK)
        fail(KESTRO_CATALOG_E_IO, "cannot reach catalog server " + name_ + ": " + last_error());
    // Prepared statements live in the server's session and are gone with it, so each is prepared
    // again under its name.
    for (const Prepared& p : prepared_)
        finish(PQprepare(conn_, p.name, p.sql, p.params, nullptr), "cannot reach catalog server " + name_);
}

std::string Connection::blanked(std::string message) const {
    // The length test also keeps out an empty password, which find would match at position 0 on
    // every round.
    if (password_.size() >= min_blanked_password)
        for (size_t at; (at = message.find(password_)) != std::string::npos;)
            message.replace(at, password_.size(), "***");
    return message;
}

std::string Connection::last_error() const {
    return blanked(trimmed(conn_ ? PQerrorMessage(conn_) : "out of memory"));
}

void Connection::check(const PGresult* r, const std::string& what) const {
    const ExecStatusType status = PQresultStatus(r);
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_SINGLE_TUPLE) return;
    if (!r) throw std::bad_alloc();
    const char* sqlstate = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    std::string message = trimmed(PQresultErrorMessage(r));
    message = message.empty() ? last_error() : blanked(message);
    // The SQLSTATE decides only while the connection still stands; once it is lost the failure is
    // E_IO, even if the server's last word was a cancellation.
    const uint32_t code = PQstatus(conn_) == CONNECTION_OK ? code_of(sqlstate) : KESTRO_CATALOG_E_IO;
    // The server running out of memory is thrown as std::bad_alloc, so callers that catch only
    // Failure do not see it.
    if (code == KESTRO_CATALOG_E_NO_MEMORY) throw std::bad_alloc();
    fail(code, what + ": " + message);
}

Result Connection::finish(PGresult* r, const std::string& what) const {
    // Ownership is taken before the check, so the result is cleared when check throws.
    Result owned(r);
    check(r, what);
    return owned;
}

namespace {

// The parallel arrays libpq takes. They borrow the parameters' bytes, which must outlive the call.
// libpq ignores the length of a text parameter and reads to its terminating zero; for binary ones
// the length counts.
struct Packed {
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
    explicit Packed(std::initializer_list<Param> params) {
        for (const Param& p : params) {
            values.push_back(p.data);
            lengths.push_back(p.length);
            formats.push_back(p.format);
        }
    }
};

} // namespace

Result Connection::run(const char* sql, std::initializer_list<Param> params, bool binary,
                       const std::string& what) {
    const Packed p(params);
    // No parameter types are passed, so the server infers them from the statement. A binary
    // parameter must have exactly the inferred type's form, such as four big-endian bytes where it
    // is compared with an integer column.
    return finish(PQexecParams(conn_, sql, static_cast<int>(p.values.size()), nullptr, p.values.data(),
                               p.lengths.data(), p.formats.data(), binary ? 1 : 0),
                  what);
}

void Connection::exec(const char* sql, const std::string& what) {
    // PQexec, unlike PQexecParams, accepts several statements separated by semicolons, which
    // compact relies on.
    finish(PQexec(conn_, sql), what);
}

void Connection::prepare(const char* name, const char* sql, int params, const std::string& what) {
    finish(PQprepare(conn_, name, sql, params, nullptr), what);
    // Recorded only once the server has accepted it. The pointers are kept, not the text, so name
    // and sql must live as long as the connection; string literals do.
    prepared_.push_back({name, sql, params});
}

Result Connection::run_prepared(const char* name, std::initializer_list<Param> params, bool binary,
                                const std::string& what) {
    const Packed p(params);
    return finish(PQexecPrepared(conn_, name, static_cast<int>(p.values.size()), p.values.data(),
                                 p.lengths.data(), p.formats.data(), binary ? 1 : 0),
                  what);
}

// ---- Pipeline --------------------------------------------------------------------------

Pipeline::Pipeline(Connection& c, const std::string& what) : c_(c), what_(what) {
    // While the pipeline lives, libpq refuses PQexec and its like, so the connection's run, exec
    // and prepare cannot be used until it is destroyed.
    if (!PQenterPipelineMode(c_.raw())) fail(KESTRO_CATALOG_E_IO, what_ + ": " + c_.last_error());
}

Pipeline::~Pipeline() {
    // Statements sent but not synced are not withdrawn. Their answers have to be read first,
    // because libpq does not leave pipeline mode with results outstanding.
    if (pending_ > 0) {
        try {
            sync();
        } catch (...) {
            // the failure was the caller's to see; here only the connection is put back
        }
    }
    PQexitPipelineMode(c_.raw());
}

void Pipeline::send_prepared(const char* name, std::initializer_list<Param> params) {
    const Packed p(params);
    // libpq copies the parameters into its own buffer, so the caller may free them on return.
    // Success means queued, not executed: the server's errors appear at sync().
    if (!PQsendQueryPrepared(c_.raw(), name, static_cast<int>(p.values.size()), p.values.data(),
                             p.lengths.data(), p.formats.data(), 0))
        fail(KESTRO_CATALOG_E_IO, what_ + ": " + c_.last_error());
    ++pending_;
}

void Pipeline::sync() {
    PGconn* conn = c_.raw();
    const size_t pending = pending_;
    // Cleared before anything can throw, so that the destructor does not sync a second time after
    // a failure.
    pending_ = 0;
    if (!PQpipelineSync(conn)) fail(KESTRO_CATALOG_E_IO, what_ + ": " + c_.last_error());
    std::optional<Failure> first;
    // Each statement's answer ends with a null; the sync point's answer ends them all.
    for (size_t ends = 0;;) {
        Result r(PQgetResult(conn));
        if (!r) {
            // A dead connection returns null without end, so the nulls are bounded. Two statements
            // normally give two before the sync result; the fourth would be taken as a failure.
            if (++ends > pending + 1 || PQstatus(conn) != CONNECTION_OK)
                fail(KESTRO_CATALOG_E_IO, what_ + ": " + c_.last_error());
            continue;
        }
        const ExecStatusType status = PQresultStatus(r.get());
        if (status == PGRES_PIPELINE_SYNC) break;
        // Answers after the first failure are read but not checked. If the second of three
        // statements fails, the third comes back as aborted, the loop goes on to the sync result,
        // and the second's failure is thrown.
        if (status == PGRES_PIPELINE_ABORTED || first) continue;
        try {
            c_.check(r.get(), what_);
        } catch (const Failure& f) {
            first = f;
        }
    }
    if (first) throw *first;
}

} // namespace kestro::catalog::pg
