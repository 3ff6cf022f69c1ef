// tonvale_progress.cpp - the progress bar and the plain progress lines (see the header).
#include "tonvale_progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>

namespace tonvale {

namespace {

constexpr auto redraw_interval = std::chrono::milliseconds(50); // about 20 redraws a second at most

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
}

progress::~progress() {
    if (drawn_ && !finished_) {
        std::fputc('\n', stderr);
        std::fflush(stderr);
    }
}

void progress::update(uint64_t done, uint64_t total, uint64_t items, const std::string& note, bool force) {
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
    draw(force && bar_);
}

void progress::message(const std::string& text) {
    if (bar_ && drawn_) clear_line();
    std::fprintf(stderr, "%s\n", text.c_str());
    if (bar_ && drawn_) draw(true);
    std::fflush(stderr);
}

void progress::finish(const std::string& note) {
    if (finished_) return;
    if (!note.empty()) note_ = note;
    if (bar_ || plain_) {
        if (bar_ || last_decile_ != 10 || !note.empty()) draw(true); // plain: no second 100% line

        if (bar_) std::fputc('\n', stderr);
    }
    finished_ = true;
    std::fflush(stderr);
}

void progress::clear_line() {
    std::fputs("\r\x1b[K", stderr);
}

void progress::draw(bool force) {
    auto now = std::chrono::steady_clock::now();
    double elapsed = std::chrono::duration<double>(now - start_).count();
    double fraction = total_ ? static_cast<double>(done_) / static_cast<double>(total_) : 0.0;
    if (fraction > 1) fraction = 1;
    double counted = counting_ ? std::chrono::duration<double>(now - first_item_).count() : 0.0;
    double rate = counted > 0 ? static_cast<double>(items_ > 1 ? items_ - 1 : 0) / counted : 0.0;
    double left = fraction > 0 ? elapsed * (1 - fraction) / fraction : -1;
    int percent = static_cast<int>(fraction * 100);

    if (plain_) {
        int decile = percent / 10;
        if (!force && decile <= last_decile_) return;
        last_decile_ = decile;
        std::fprintf(stderr, "%s: %3d%%  %llu %s  %s %s/s  elapsed %s  left %s%s%s\n", label_.c_str(),
                     percent, static_cast<unsigned long long>(items_), unit_.c_str(),
                     format_rate(rate).c_str(), unit_.c_str(), format_duration(elapsed).c_str(),
                     format_duration(left).c_str(), note_.empty() ? "" : "  ", note_.c_str());
        std::fflush(stderr);
        return;
    }
    if (!bar_) return;
    if (!force && drawn_ && now - last_draw_ < redraw_interval) return;
    last_draw_ = now;

    char tail[160];
    std::snprintf(tail, sizeof tail, " %3d%%  %s %s/s  left %s", percent, format_rate(rate).c_str(),
                  unit_.c_str(), format_duration(left).c_str());
    int width = terminal_width();
    std::string head = label_ + " [";
    int room = width - static_cast<int>(head.size()) - 1 - static_cast<int>(std::string(tail).size()) - 1;
    int bar_width = room > 50 ? 50 : (room < 10 ? 10 : room);
    int filled = static_cast<int>(fraction * bar_width);
    std::string line = head + std::string(filled, '#') + std::string(bar_width - filled, '-') + "]" + tail;
    if (!note_.empty()) line += "  " + note_;
    if (static_cast<int>(line.size()) > width - 1) line.resize(width - 1);
    clear_line();
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    drawn_ = true;
}

} // namespace tonvale
