// PCM "default" of the bench: a playback device that plays in real time, as a sound card does.
// Frames written go into a ring buffer of the configured size; once the stream has started they
// fall due at the sample rate and are "heard": taken out of the buffer and appended, exactly, to
// a capture file. The clock is evaluated at every call into the card (a writer that waits for
// room sleeps in poll on a timer set to the moment a period of room falls free), so the card
// needs no thread of its own and survives fork() as a kernel card does. The kernel's PCM state
// rules hold (see README.md): a set-up is refused unless the stream is open, set up or prepared; a
// stream that runs dry underruns (XRUN) and stays so until it is prepared again; drain plays out
// what is queued; drop and close discard it unheard. Every set-up, start, drain, stop and underrun
// is one journal line with the time it happened and the frames heard so far, so a test can tell
// what was heard and when.
//
// Parameters (all optional, strings or numbers, usually filled from the environment by the
// configuration file):
//   capture       file that receives the frames heard (appended)
//   journal       file that receives one line per event (appended)
//   hold          while this file exists the card's clock stands still: nothing is heard and a
//                 writer blocks once the buffer is full, so a test can stop time mid-sound
//   underrun_at   frame count written at which the card runs dry once: what is queued is heard
//                 at once and the write finds the stream in XRUN
//   capture_limit bytes after which frames are no longer appended (default 64 MiB), so a
//                 sound that loops for a long time cannot fill the disk

#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned RATE_MIN = 1000;
constexpr unsigned RATE_MAX = 384000;
constexpr unsigned CHANNELS_MAX = 64;
constexpr unsigned PERIOD_BYTES_MIN = 32;
constexpr unsigned PERIOD_BYTES_MAX = 256 * 1024;
constexpr unsigned BUFFER_BYTES_MIN = 64;
// What a set-up that leaves the buffer open gets: about 2 s of a 16 kHz mono prompt.
constexpr unsigned BUFFER_BYTES_MAX = 64 * 1024;
constexpr unsigned PERIODS_MIN = 2;
constexpr unsigned PERIODS_MAX = 4096;
constexpr uint64_t CAPTURE_LIMIT_DEFAULT = 64ull * 1024 * 1024;
// How often a waiting writer or drain looks again while the card is held.
constexpr auto HOLD_POLL = std::chrono::milliseconds(1);
constexpr long NS_PER_S = 1000000000L;

struct Capture {
    snd_pcm_ioplug_t io{};
    std::string capture_path;
    std::string journal_path;
    std::string hold_path;
    long long underrun_at = -1;
    uint64_t capture_limit = CAPTURE_LIMIT_DEFAULT;
    int capture_fd = -1;
    int timer_fd = -1; // readable when a waiting writer should look at the card again
    Clock::time_point opened = Clock::now();

    std::mutex lock; // everything below
    bool underrun_done = false;
    uint64_t captured_bytes = 0;
    uint64_t written = 0; // frames written since open
    uint64_t heard = 0;   // frames heard since open

    unsigned rate = 0;
    size_t frame_bytes = 0;
    size_t buffer_frames = 0;
    size_t period_frames = 0;
    std::vector<char> ring;
    size_t ring_head = 0; // frame taken next
    size_t queued = 0;
    uint64_t hw = 0; // frames taken since the last prepare: the hardware pointer
    bool running = false;
    bool draining = false;
    bool xrun = false;
    bool held = false;
    Clock::time_point base{}; // the clock's origin for this run
    uint64_t taken_since_base = 0;
};

long elapsed_ms(const Capture *cap) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - cap->opened).count());
}

void journal(const Capture *cap, const char *format, ...) __attribute__((format(printf, 2, 3)));

// One line: the event, its fields, then t=<milliseconds since open>.
void journal(const Capture *cap, const char *format, ...) {
    if (cap->journal_path.empty()) {
        return;
    }
    char line[256];
    va_list args;
    va_start(args, format);
    int len = vsnprintf(line, sizeof(line) - 32, format, args);
    va_end(args);
    if (len < 0) {
        return;
    }
    if (static_cast<size_t>(len) > sizeof(line) - 32) {
        len = sizeof(line) - 32;
    }
    len += snprintf(line + len, 32, " t=%ld\n", elapsed_ms(cap));
    int fd = open(cap->journal_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    // One write per line keeps lines whole when the control plugin journals to the same file.
    ssize_t ignored = write(fd, line, static_cast<size_t>(len));
    (void)ignored;
    close(fd);
}

void write_all(int fd, const char *data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

// When frame number `frames` of this run falls due.
Clock::time_point due_at(const Capture *cap, uint64_t frames) {
    return cap->base +
           std::chrono::nanoseconds(static_cast<int64_t>(frames * NS_PER_S / cap->rate));
}

// Makes the timer descriptor readable at `when` (at once when it is past).
void arm_timer(const Capture *cap, Clock::time_point when) {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    itimerspec spec = {};
    spec.it_value.tv_sec = static_cast<time_t>(ns / NS_PER_S);
    spec.it_value.tv_nsec = static_cast<long>(ns % NS_PER_S);
    if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) {
        spec.it_value.tv_nsec = 1; // zero would disarm it
    }
    // The steady clock is CLOCK_MONOTONIC, the timer's clock.
    timerfd_settime(cap->timer_fd, TFD_TIMER_ABSTIME, &spec, nullptr);
}

void sleep_until(Clock::time_point when) {
    std::this_thread::sleep_until(when);
}

unsigned long long ull(uint64_t v) {
    return static_cast<unsigned long long>(v);
}

// Called with the lock held: the oldest frames of the ring are heard.
void hear(Capture *cap, size_t frames) {
    while (frames > 0) {
        const size_t run = std::min(frames, cap->buffer_frames - cap->ring_head);
        const size_t bytes = run * cap->frame_bytes;
        if (cap->capture_fd >= 0 && cap->captured_bytes < cap->capture_limit) {
            const size_t keep = static_cast<size_t>(
                std::min<uint64_t>(bytes, cap->capture_limit - cap->captured_bytes));
            write_all(cap->capture_fd, cap->ring.data() + cap->ring_head * cap->frame_bytes, keep);
            cap->captured_bytes += keep;
        }
        cap->ring_head = (cap->ring_head + run) % cap->buffer_frames;
        cap->queued -= run;
        cap->hw += run;
        cap->heard += run;
        cap->taken_since_base += run;
        frames -= run;
    }
}

void restart_clock(Capture *cap) {
    cap->base = Clock::now();
    cap->taken_since_base = 0;
}

// Called with the lock held: the stream stops, what is still queued is lost.
void stop_stream(Capture *cap) {
    cap->running = false;
    cap->draining = false;
    cap->queued = 0;
    cap->ring_head = 0;
}

bool hold_present(const Capture *cap) {
    return !cap->hold_path.empty() && access(cap->hold_path.c_str(), F_OK) == 0;
}

long ms_since_open(const Capture *cap, Clock::time_point when) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(when - cap->opened).count());
}

// Called with the lock held: the card's clock up to now. Frames that fell due are heard; a
// stream that ran dry stops in XRUN (a draining one in SETUP), as the kernel stops it.
void advance(Capture *cap) {
    if (!cap->running) {
        return;
    }
    const bool held = hold_present(cap);
    if (held || held != cap->held) {
        cap->held = held;
        restart_clock(cap);
        return;
    }
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - cap->base).count();
    const uint64_t due = static_cast<uint64_t>(ns) * cap->rate / NS_PER_S;
    const uint64_t wanted = due > cap->taken_since_base ? due - cap->taken_since_base : 0;
    const size_t take = static_cast<size_t>(std::min<uint64_t>(wanted, cap->queued));
    hear(cap, take);
    if (cap->queued > 0 || (!cap->draining && wanted == take)) {
        return;
    }
    // The moment the last frame was heard.
    const long at = ms_since_open(cap, due_at(cap, cap->taken_since_base));
    if (cap->draining) {
        journal(cap, "drained heard=%llu at=%ld", ull(cap->heard), at);
    } else {
        cap->xrun = true;
        journal(cap, "underrun heard=%llu at=%ld", ull(cap->heard), at);
    }
    stop_stream(cap);
}

// Called with the lock held, after advance: when a writer waiting for room should look again.
void arm_for_room(Capture *cap) {
    if (!cap->running) {
        arm_timer(cap, Clock::now());
    } else if (cap->held) {
        arm_timer(cap, Clock::now() + HOLD_POLL);
    } else {
        const size_t room = cap->buffer_frames - cap->queued;
        const size_t more = room >= cap->period_frames ? 0 : cap->period_frames - room;
        arm_timer(cap, due_at(cap, cap->taken_since_base + more));
    }
}

int capture_start(snd_pcm_ioplug_t *io) {
    auto *cap = static_cast<Capture *>(io->private_data);
    std::lock_guard<std::mutex> guard(cap->lock);
    cap->running = true;
    cap->held = false;
    restart_clock(cap);
    journal(cap, "start heard=%llu", ull(cap->heard));
    return 0;
}

// Drop, the end of a drain and close: what is still queued is never heard.
int capture_stop(snd_pcm_ioplug_t *io) {
    auto *cap = static_cast<Capture *>(io->private_data);
    std::lock_guard<std::mutex> guard(cap->lock);
    advance(cap);
    journal(cap, "stop heard=%llu dropped=%llu", ull(cap->heard), ull(cap->queued));
    stop_stream(cap);
    return 0;
}

// Plays out what is queued, then returns; the library then stops the stream.
int capture_drain(snd_pcm_ioplug_t *io) {
    auto *cap = static_cast<Capture *>(io->private_data);
    std::unique_lock<std::mutex> guard(cap->lock);
    advance(cap);
    journal(cap, "drain heard=%llu queued=%llu", ull(cap->heard), ull(cap->queued));
    if (cap->queued == 0 || cap->xrun) {
        return 0;
    }
    if (!cap->running) {
        // A prepared stream that never reached its start threshold starts now.
        cap->running = true;
        cap->held = false;
        restart_clock(cap);
        journal(cap, "start heard=%llu", ull(cap->heard));
    }
    cap->draining = true;
    while (cap->running) {
        const Clock::time_point when =
            cap->held ? Clock::now() + HOLD_POLL : due_at(cap, cap->taken_since_base + cap->queued);
        guard.unlock();
        sleep_until(when);
        guard.lock();
        advance(cap);
    }
    return 0;
}

snd_pcm_sframes_t capture_pointer(snd_pcm_ioplug_t *io) {
    auto *cap = static_cast<Capture *>(io->private_data);
    std::lock_guard<std::mutex> guard(cap->lock);
    advance(cap);
    arm_for_room(cap);
    if (cap->xrun) {
        return -EPIPE;
    }
    return static_cast<snd_pcm_sframes_t>(cap->hw);
}

snd_pcm_sframes_t capture_transfer(snd_pcm_ioplug_t *io, const snd_pcm_channel_area_t *areas,
                                   snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
    auto *cap = static_cast<Capture *>(io->private_data);
    std::lock_guard<std::mutex> guard(cap->lock);
    advance(cap);
    if (cap->xrun) {
        return -EPIPE;
    }
    if (cap->underrun_at >= 0 && !cap->underrun_done &&
        cap->written >= static_cast<uint64_t>(cap->underrun_at)) {
        cap->underrun_done = true;
        hear(cap, cap->queued);
        cap->xrun = true;
        journal(cap, "underrun heard=%llu at=%ld", ull(cap->heard), elapsed_ms(cap));
        stop_stream(cap);
        snd_pcm_ioplug_set_state(io, SND_PCM_STATE_XRUN);
        return -EPIPE;
    }
    // The library asks for no more than the buffer has room for.
    size = std::min<snd_pcm_uframes_t>(size, cap->buffer_frames - cap->queued);
    // Interleaved access: the first area's address and step describe every frame.
    const char *data =
        static_cast<const char *>(areas[0].addr) + areas[0].first / 8 + offset * cap->frame_bytes;
    size_t tail = (cap->ring_head + cap->queued) % cap->buffer_frames;
    for (size_t left = size; left > 0;) {
        const size_t run = std::min(left, cap->buffer_frames - tail);
        memcpy(cap->ring.data() + tail * cap->frame_bytes, data, run * cap->frame_bytes);
        data += run * cap->frame_bytes;
        tail = (tail + run) % cap->buffer_frames;
        left -= run;
    }
    cap->queued += size;
    cap->written += size;
    return static_cast<snd_pcm_sframes_t>(size);
}

const char *state_name(snd_pcm_state_t state) {
    return snd_pcm_state_name(state);
}

int capture_hw_params(snd_pcm_ioplug_t *io, snd_pcm_hw_params_t *) {
    auto *cap = static_cast<Capture *>(io->private_data);
    // The kernel refuses a new set-up unless the stream is open, set up or prepared (-EBADFD):
    // a running, draining or underrun stream must be dropped or prepared first.
    if (io->state != SND_PCM_STATE_OPEN && io->state != SND_PCM_STATE_SETUP &&
        io->state != SND_PCM_STATE_PREPARED) {
        journal(cap, "hw_params refused state=%s", state_name(io->state));
        return -EBADFD;
    }
    std::lock_guard<std::mutex> guard(cap->lock);
    cap->rate = io->rate;
    cap->frame_bytes =
        static_cast<size_t>(snd_pcm_format_physical_width(io->format)) / 8 * io->channels;
    cap->buffer_frames = io->buffer_size;
    cap->period_frames = io->period_size;
    cap->ring.assign(cap->buffer_frames * cap->frame_bytes, 0);
    cap->ring_head = 0;
    cap->queued = 0;
    journal(cap, "hw_params format=%s rate=%u channels=%u period=%lu buffer=%lu",
            snd_pcm_format_name(io->format), io->rate, io->channels,
            static_cast<unsigned long>(io->period_size),
            static_cast<unsigned long>(io->buffer_size));
    return 0;
}

int capture_prepare(snd_pcm_ioplug_t *io) {
    auto *cap = static_cast<Capture *>(io->private_data);
    std::lock_guard<std::mutex> guard(cap->lock);
    // The library has already reset its pointers; a running stream is stopped to match them
    // (the kernel would refuse with -EBUSY and keep playing).
    if (cap->running) {
        journal(cap, "prepare while running heard=%llu dropped=%llu", ull(cap->heard),
                ull(cap->queued));
        stop_stream(cap);
        cap->xrun = true;
        return -EBUSY;
    }
    cap->hw = 0;
    cap->xrun = false;
    cap->queued = 0;
    cap->ring_head = 0;
    journal(cap, "prepare");
    return 0;
}

int capture_poll_revents(snd_pcm_ioplug_t *io, struct pollfd *pfds, unsigned int nfds,
                         unsigned short *revents) {
    auto *cap = static_cast<Capture *>(io->private_data);
    uint64_t count = 0;
    ssize_t ignored = read(cap->timer_fd, &count, sizeof(count));
    (void)ignored;
    // The writer looks at the pointer again after every wake-up (which sets the timer anew), so
    // a wake-up that brought no room only costs another wait.
    *revents = nfds > 0 && (pfds[0].revents & POLLIN) != 0 ? POLLOUT : 0;
    return 0;
}

void release(Capture *cap) {
    if (cap->capture_fd >= 0) {
        close(cap->capture_fd);
    }
    if (cap->timer_fd >= 0) {
        close(cap->timer_fd);
    }
    delete cap;
}

int capture_close(snd_pcm_ioplug_t *io) {
    auto *cap = static_cast<Capture *>(io->private_data);
    {
        std::lock_guard<std::mutex> guard(cap->lock);
        // The library has dropped the stream before: its stop line tells what was lost.
        journal(cap, "close heard=%llu", ull(cap->heard));
    }
    release(cap);
    return 0;
}

const snd_pcm_ioplug_callback_t s_callback = {
    .start = capture_start,
    .stop = capture_stop,
    .pointer = capture_pointer,
    .transfer = capture_transfer,
    .close = capture_close,
    .hw_params = capture_hw_params,
    .prepare = capture_prepare,
    .drain = capture_drain,
    .poll_revents = capture_poll_revents,
};

// A parameter given as a string or a number, as text.
int config_text(snd_config_t *node, std::string *out) {
    char *text = nullptr;
    int err = snd_config_get_ascii(node, &text);
    if (err < 0) {
        return err;
    }
    *out = text;
    free(text);
    return 0;
}

int set_constraints(snd_pcm_ioplug_t *io) {
    static const unsigned access_list[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
    static const unsigned format_list[] = {SND_PCM_FORMAT_S16_LE};
    int err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 1, access_list);
    if (err >= 0) {
        err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 1, format_list);
    }
    if (err >= 0) {
        err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, 1, CHANNELS_MAX);
    }
    if (err >= 0) {
        err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, RATE_MIN, RATE_MAX);
    }
    if (err >= 0) {
        err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, PERIOD_BYTES_MIN,
                                              PERIOD_BYTES_MAX);
    }
    if (err >= 0) {
        err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, BUFFER_BYTES_MIN,
                                              BUFFER_BYTES_MAX);
    }
    if (err >= 0) {
        err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, PERIODS_MIN,
                                              PERIODS_MAX);
    }
    return err;
}

int read_config(snd_config_t *conf, Capture *cap) {
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf) {
        snd_config_t *node = snd_config_iterator_entry(i);
        const char *id = nullptr;
        if (snd_config_get_id(node, &id) < 0) {
            continue;
        }
        std::string key = id;
        if (key == "comment" || key == "type" || key == "hint") {
            continue;
        }
        std::string value;
        if (config_text(node, &value) < 0) {
            SNDERR("bench_capture: %s must be a string or a number", id);
            return -EINVAL;
        }
        if (key == "capture") {
            cap->capture_path = value;
        } else if (key == "journal") {
            cap->journal_path = value;
        } else if (key == "hold") {
            cap->hold_path = value;
        } else if (key == "underrun_at") {
            cap->underrun_at = value.empty() ? -1 : strtoll(value.c_str(), nullptr, 0);
        } else if (key == "capture_limit") {
            cap->capture_limit = strtoull(value.c_str(), nullptr, 0);
        } else {
            SNDERR("bench_capture: unknown field %s", id);
            return -EINVAL;
        }
    }
    return 0;
}

} // namespace

extern "C" {

SND_PCM_PLUGIN_DEFINE_FUNC(bench_capture) {
    (void)root;
    if (stream != SND_PCM_STREAM_PLAYBACK) {
        SNDERR("bench_capture: playback only");
        return -EINVAL;
    }
    auto *cap = new Capture;
    int err = read_config(conf, cap);
    if (err < 0) {
        release(cap);
        return err;
    }
    if (!cap->capture_path.empty()) {
        cap->capture_fd =
            open(cap->capture_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (cap->capture_fd < 0) {
            err = -errno;
            SNDERR("bench_capture: cannot open %s", cap->capture_path.c_str());
            release(cap);
            return err;
        }
    }
    cap->timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (cap->timer_fd < 0) {
        err = -errno;
        release(cap);
        return err;
    }
    cap->io.version = SND_PCM_IOPLUG_VERSION;
    cap->io.name = "bench capture";
    // The pointer counts up to the boundary, so a whole buffer taken between two updates is
    // not mistaken for none.
    cap->io.flags = SND_PCM_IOPLUG_FLAG_BOUNDARY_WA;
    // A blocked writer sleeps in poll on this descriptor until a period of room falls free.
    cap->io.poll_fd = cap->timer_fd;
    cap->io.poll_events = POLLIN;
    cap->io.mmap_rw = 0;
    cap->io.callback = &s_callback;
    cap->io.private_data = cap;
    err = snd_pcm_ioplug_create(&cap->io, name, stream, mode);
    if (err < 0) {
        release(cap);
        return err;
    }
    err = set_constraints(&cap->io);
    if (err < 0) {
        snd_pcm_ioplug_delete(&cap->io);
        return err;
    }
    journal(cap, "open");
    *pcmp = cap->io.pcm;
    return 0;
}

SND_PCM_PLUGIN_SYMBOL(bench_capture)

} // extern "C"
