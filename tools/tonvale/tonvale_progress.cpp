// tonvale_progress.cpp - the progress bar and the plain progress lines (see the header).
#include "tonvale_progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>

namespace tonvale {

namespace {

constexpr auto redraw_interval = std::chrono::milliseconds(50); // about 20 redraws a second at most
constexpr auto plain_interval = std::chrono::seconds(5);        // a log line every 5 s at most
constexpr int tail_room = 30; // what the bar leaves for " 100%  13.9k refs/s  left 0:00"
constexpr int note_room = 26; // and for a note; a longer one is cut at the terminal's edge

int terminal_width() {
    struct winsize size = {};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col >= 40) return size.ws_col;
    return 80;
}

std::string format_rate(double per_second) {
    char text[32];
    if (per_second >= 10000)
        std::snprintf(text, sizeof text, "%.1fk", per_second / 1000);
    else
        std::snprintf(text, sizeof text, "%.0f", per_second);
    return text;
}

// "0.4 s" below a minute (a log wants to see how short a short run was), "1:05" above.
std::string format_elapsed(double seconds) {
    if (seconds >= 60) return format_duration(seconds);
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", seconds);
    return text;
}

} // namespace

std::string format_duration(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) return "--:--";
    long s = std::lround(seconds);
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}

progress::progress(progress_mode mode, std::string label, std::string unit)
    : label_(std::move(label)), unit_(std::move(unit)), start_(std::chrono::steady_clock::now()) {
    if (mode == progress_mode::automatic)
        mode = isatty(STDERR_FILENO) ? progress_mode::bar : progress_mode::plain;
    bar_ = mode == progress_mode::bar;
    plain_ = mode == progress_mode::plain;
    last_draw_ = start_;
}

progress::~progress() {
    // A bar left by an early return still gives its line back.
    if (bar_ && drawn_ && !finished_) {
        std::fputc('\n', stderr);
        std::fflush(stderr);
    }
}

void progress::update(uint64_t done, uint64_t total, uint64_t items, const std::string& note) {
    done_ = done;
    total_ = total;
    if (items && !counting_) {
        // The rate counts from the first item, not from the start: a match run spends its first
        // moments reading inputs and building lookups, before any request is answered.
        counting_ = true;
        first_item_ = std::chrono::steady_clock::now();
    }
    items_ = items;
    if (!note.empty()) note_ = note;
    draw(false, false);
}

void progress::message(const std::string& text) {
    if (bar_ && drawn_) std::fputs("\r\x1b[K", stderr);
    std::fprintf(stderr, "%s\n", terminal_text(text, 0).c_str());
    if (bar_ && drawn_) draw(true, false);
    std::fflush(stderr);
}

void progress::finish(const std::string& note) {
    if (finished_) return;
    if (!note.empty()) note_ = note;
    draw(true, true);
    if (bar_) std::fputc('\n', stderr);
    finished_ = true;
    std::fflush(stderr);
}

// "  5120 refs/s" (with count: "  1200 refs  5120 refs/s"), or "" before the first.
std::string progress::counts(double seconds, bool count) const {
    if (!items_) return "";
    double rate = seconds > 0 ? static_cast<double>(items_ > 1 ? items_ - 1 : 0) / seconds : 0.0;
    std::string text = count ? "  " + std::to_string(items_) + " " + unit_ : "";
    return rate > 0 ? text + "  " + format_rate(rate) + " " + unit_ + "/s" : text;
}

void progress::draw(bool force, bool final) {
    if (!bar_ && !plain_) return;
    auto now = std::chrono::steady_clock::now();
    double elapsed = std::chrono::duration<double>(now - start_).count();
    double fraction = total_ ? static_cast<double>(done_) / static_cast<double>(total_) : 0.0;
    if (fraction > 1) fraction = 1;
    double counted = counting_ ? std::chrono::duration<double>(now - first_item_).count() : 0.0;
    double left = fraction > 0 ? elapsed * (1 - fraction) / fraction : -1;
    int percent = static_cast<int>(fraction * 100);
    std::string note = note_.empty() ? "" : "  " + note_;

    if (plain_) {
        // While the work goes on: a line when the interval has passed and the percentage moved.
        if (!final && (now - last_draw_ < plain_interval || percent == last_percent_)) return;
        last_draw_ = now;
        last_percent_ = percent;
        std::string line = label_ + ": " + std::to_string(percent) + "%" + counts(counted, true) +
                           "  elapsed " + format_elapsed(elapsed) +
                           (final ? "" : "  left " + format_duration(left)) + note;
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
        return;
    }
    if (!force && drawn_ && now - last_draw_ < redraw_interval) return;
    last_draw_ = now;

    char percent_text[16];
    std::snprintf(percent_text, sizeof percent_text, " %3d%%", percent);
    std::string tail = percent_text + counts(counted, false) + "  left " + format_duration(left);
    // The bar keeps its width while the numbers and the note beside it change.
    int width = terminal_width();
    std::string head = label_ + " [";
    int room = width - 1 - static_cast<int>(head.size()) - 1 - tail_room - note_room;
    int bar_width = room > 40 ? 40 : (room < 10 ? 10 : room);
    int filled = static_cast<int>(fraction * bar_width);
    std::string line = head + std::string(filled, '#') + std::string(bar_width - filled, '-') + "]" + tail;
    line += note;
    if (static_cast<int>(line.size()) > width - 1) line.resize(width - 1);
    std::fputs("\r\x1b[K", stderr);
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    drawn_ = true;
}

} // namespace tonvale
