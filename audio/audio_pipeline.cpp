// audio_pipeline.cpp - decoded frames to the fingerprinters, on lanes (see the header).
#include "audio_pipeline.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "kestro_audio.h"

extern "C" {
#include <libavutil/samplefmt.h>
}

namespace kestro_audio {

namespace {

// The decoding thread gathers frames into blocks of at least this many samples (a third of a
// second at 44.1 kHz) before a lane reads them: the resampler and Chromaprint then work on
// large blocks, with a call each per block rather than per frame of a few hundred samples.
constexpr int block_samples = 16384;
// A lane is woken for a batch of blocks, not for each (a wake-up costs tens of microseconds);
// the decoding runs ahead of a slower lane by a few batches (a few seconds of audio) and no
// more.
constexpr size_t lane_batch = 2;
constexpr size_t lane_capacity = 4 * lane_batch;

failure feed_all(const std::vector<audio_fingerprinter*>& printers, const AVFrame* frame) {
    for (audio_fingerprinter* p : printers)
        if (failure f = p->feed(frame)) return f;
    return {};
}

failure finish_all(const std::vector<audio_fingerprinter*>& printers) {
    for (audio_fingerprinter* p : printers)
        if (failure f = p->finish()) return f;
    return {};
}

// The samples of a run of frames, copied plane by plane: the decoder keeps its own buffers, and
// a lane's blocks keep their memory from one use to the next, so that the two threads never
// allocate or free for each other (the allocator's locks would make them take turns).
struct sample_block {
    std::vector<std::vector<uint8_t>> planes;
    std::vector<const uint8_t*> pointers;
    int count = 0;

    void append(const AVFrame* frame) {
        const auto format = static_cast<AVSampleFormat>(frame->format);
        const int channels = frame->ch_layout.nb_channels;
        const bool planar = av_sample_fmt_is_planar(format);
        const size_t bytes = static_cast<size_t>(frame->nb_samples) *
                             static_cast<size_t>(av_get_bytes_per_sample(format)) *
                             static_cast<size_t>(planar ? 1 : channels);
        planes.resize(planar ? static_cast<size_t>(channels) : 1);
        for (size_t i = 0; i < planes.size(); ++i)
            planes[i].insert(planes[i].end(), frame->extended_data[i], frame->extended_data[i] + bytes);
        count += frame->nb_samples;
    }

    const uint8_t* const* data() {
        pointers.resize(planes.size());
        for (size_t i = 0; i < planes.size(); ++i)
            pointers[i] = planes[i].data();
        return pointers.data();
    }

    void clear() {
        for (auto& plane : planes)
            plane.clear();
        count = 0;
    }
};

} // namespace

// ---- A lane ---------------------------------------------------------------------------------

// One thread with its fingerprinters and a ring of sample blocks: the decoding thread fills
// the block after the queued ones, the lane reads queued ones. After a failure it drops what
// comes; the failure is read once the thread has ended.
class frame_lane {
  public:
    explicit frame_lane(std::vector<audio_fingerprinter*> printers)
        : printers_(std::move(printers)), ring_(lane_capacity) {}
    ~frame_lane() { stop(); }

    failure start() {
        try {
            thread_ = std::thread(&frame_lane::run, this);
        } catch (const std::system_error&) {
            return fail(KESTRO_AUDIO_E_NO_MEMORY, "cannot start a thread");
        }
        return {};
    }

    // Copies the frame into the block being filled, waiting for a free one to start it.
    void push(const AVFrame* frame) {
        if (!filling_) {
            std::unique_lock<std::mutex> lock(mutex_);
            room_.wait(lock, [this] { return queued_ + taken_ < ring_.size() || failed_; });
            if (failed_) return;
            // The slots the lane reads and the queued ones come before it: it stays where it is.
            fill_ = (head_ + taken_ + queued_) % ring_.size();
            filling_ = true;
        }
        sample_block& block = ring_[fill_];
        block.append(frame);
        if (block.count >= block_samples) queue_block();
    }

    bool failed() {
        std::lock_guard<std::mutex> lock(mutex_);
        return failed_;
    }

    // Queues the last block, ends the queue and waits for the lane: its fingerprinters have
    // finished then.
    failure finish() {
        if (filling_) queue_block();
        stop();
        return failure_;
    }

  private:
    void queue_block() {
        filling_ = false;
        std::lock_guard<std::mutex> lock(mutex_);
        if (++queued_ == lane_batch) ready_.notify_one();
    }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ended_ = true;
        }
        ready_.notify_one();
        if (thread_.joinable()) thread_.join();
    }

    void run() {
        for (;;) {
            size_t first, count;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                ready_.wait(lock, [this] { return queued_ >= lane_batch || ended_; });
                if (queued_ == 0) break;
                // One batch at a time, so that its blocks come back while the decoder fills others.
                first = head_;
                count = taken_ = std::min(queued_, lane_batch);
                queued_ -= count;
            }
            failure f;
            for (size_t i = 0; i < count; ++i) {
                sample_block& block = ring_[(first + i) % ring_.size()];
                for (audio_fingerprinter* p : printers_)
                    if (!f) f = p->feed(block.data(), block.count);
                block.clear();
            }
            if (f) return fail_with(std::move(f));
            std::lock_guard<std::mutex> lock(mutex_);
            head_ = (head_ + count) % ring_.size();
            taken_ = 0;
            room_.notify_one();
        }
        if (failure f = finish_all(printers_)) fail_with(std::move(f));
    }

    void fail_with(failure f) {
        std::lock_guard<std::mutex> lock(mutex_);
        failure_ = std::move(f);
        failed_ = true;
        room_.notify_one();
    }

    std::vector<audio_fingerprinter*> printers_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable ready_, room_;
    // Blocks head_ .. head_ + taken_ are being read by the lane, the next queued_ wait for it,
    // the one after them is being filled (filling_, at fill_; the decoding thread's alone).
    std::vector<sample_block> ring_;
    size_t head_ = 0, taken_ = 0, queued_ = 0, fill_ = 0;
    bool filling_ = false;
    bool ended_ = false, failed_ = false;
    failure failure_; // written by the lane's thread, read after it ended
};

// ---- The pipeline ---------------------------------------------------------------------------

frame_pipeline::frame_pipeline(const std::vector<audio_fingerprinter*>& printers, unsigned threads)
    : printers_(printers) {
    const size_t lanes = std::min<size_t>(threads > 1 ? threads - 1 : 0, printers.size());
    std::vector<std::vector<audio_fingerprinter*>> shares(lanes);
    for (size_t i = 0; i < printers.size() && lanes; ++i)
        shares[i % lanes].push_back(printers[i]);
    for (auto& share : shares)
        lanes_.push_back(std::make_unique<frame_lane>(std::move(share)));
}

frame_pipeline::~frame_pipeline() = default;

failure frame_pipeline::start() {
    for (auto& lane : lanes_)
        if (failure f = lane->start()) return f;
    return {};
}

failure frame_pipeline::feed(const AVFrame* frame) {
    if (lanes_.empty()) return feed_all(printers_, frame);
    // The lanes read copies in the stream's format: a frame in another is refused here.
    if (failure f = printers_.front()->accepts(frame)) return f;
    for (auto& lane : lanes_) {
        // A failed lane's failure is what the recording fails with: decoding stops here.
        if (lane->failed()) return lane->finish();
        lane->push(frame);
    }
    return {};
}

failure frame_pipeline::finish() {
    if (lanes_.empty()) return finish_all(printers_);
    failure first;
    for (auto& lane : lanes_) {
        failure f = lane->finish();
        if (f && !first) first = std::move(f);
    }
    return first;
}

bool frame_pipeline::enough() const {
    return std::all_of(printers_.begin(), printers_.end(),
                       [](const audio_fingerprinter* p) { return p->full() || p->given_up(); });
}

} // namespace kestro_audio
