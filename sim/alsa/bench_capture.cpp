// PCM "default" of the bench: a playback device that keeps what it is given. Every frame
// written is appended to a capture file exactly as it arrived, and every hardware set-up,
// prepare and injected underrun is written as one line to a journal, so a test can tell which
// sound played, from which sample, and when the device was reconfigured.
//
// Parameters (all optional, strings or numbers, usually filled from the environment by the
// configuration file):
//   capture       file that receives the frames (appended)
//   journal       file that receives one line per event (appended)
//   hold          while this file exists, each transfer waits after it has been captured,
//                 so a test can keep the player in the middle of a sound
//   underrun_at   frame count at which one underrun is reported instead of taking the data
//   realtime      1 (default): frames are taken no faster than the rate once the buffer is
//                 full, like a sound card; 0: as fast as they come
//   capture_limit bytes after which frames are no longer appended (default 64 MiB), so a
//                 sound that loops for a long time cannot fill the disk

#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr unsigned RATE_MIN = 1000;
constexpr unsigned RATE_MAX = 384000;
constexpr unsigned CHANNELS_MAX = 64;
constexpr unsigned PERIOD_BYTES_MIN = 32;
constexpr unsigned PERIOD_BYTES_MAX = 256 * 1024;
// A power of two, so that a buffer holds whole 128-frame units for mono and stereo sounds.
constexpr unsigned BUFFER_BYTES_MIN = 16 * 1024;
constexpr unsigned BUFFER_BYTES_MAX = 64 * 1024;
constexpr unsigned PERIODS_MIN = 2;
constexpr unsigned PERIODS_MAX = 4096;
constexpr uint64_t CAPTURE_LIMIT_DEFAULT = 64ull * 1024 * 1024;
constexpr useconds_t HOLD_POLL_US = 1000;
constexpr long NS_PER_S = 1000000000L;

struct Capture {
    snd_pcm_ioplug_t io{};
    std::string capture_path;
    std::string journal_path;
    std::string hold_path;
    long long underrun_at = -1;
    bool underrun_done = false;
    bool realtime = true;
    uint64_t capture_limit = CAPTURE_LIMIT_DEFAULT;

    int capture_fd = -1;
    uint64_t captured_bytes = 0;
    uint64_t frames_total = 0; // since open, across prepares
    snd_pcm_uframes_t hw = 0;  // consumed frames since the last prepare, modulo the boundary
    bool clock_running = false;
    timespec clock_start{};
    uint64_t clock_frames = 0;
};

void journal(const Capture *cap, const char *format, ...) __attribute__((format(printf, 2, 3)));

void journal(const Capture *cap, const char *format, ...) {
    if (cap->journal_path.empty()) {
        return;
    }
    char line[256];
    va_list args;
    va_start(args, format);
    int len = vsnprintf(line, sizeof(line) - 1, format, args);
    va_end(args);
    if (len < 0) {
        return;
    }
    if (static_cast<size_t>(len) > sizeof(line) - 2) {
        len = sizeof(line) - 2;
    }
    line[len++] = '\n';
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

void sleep_until(const timespec &deadline) {
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

// Takes frames at the device's rate once a buffer's worth is queued.
void pace(Capture *cap, snd_pcm_uframes_t frames) {
    if (!cap->realtime || cap->io.rate == 0) {
        return;
    }
    if (!cap->clock_running) {
        clock_gettime(CLOCK_MONOTONIC, &cap->clock_start);
        cap->clock_running = true;
        cap->clock_frames = 0;
    }
    cap->clock_frames += frames;
    if (cap->clock_frames <= cap->io.buffer_size) {
        return;
    }
    const uint64_t played = cap->clock_frames - cap->io.buffer_size;
    const uint64_t ns = played * NS_PER_S / cap->io.rate;
    timespec deadline = cap->clock_start;
    deadline.tv_sec += static_cast<time_t>(ns / NS_PER_S);
    deadline.tv_nsec += static_cast<long>(ns % NS_PER_S);
    if (deadline.tv_nsec >= NS_PER_S) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= NS_PER_S;
    }
    sleep_until(deadline);
}

bool hold_present(const Capture *cap) {
    return !cap->hold_path.empty() && access(cap->hold_path.c_str(), F_OK) == 0;
}

int capture_start(snd_pcm_ioplug_t *) {
    return 0;
}

int capture_stop(snd_pcm_ioplug_t *) {
    return 0;
}

snd_pcm_sframes_t capture_pointer(snd_pcm_ioplug_t *io) {
    auto *cap = static_cast<Capture *>(io->private_data);
    return static_cast<snd_pcm_sframes_t>(cap->hw);
}

snd_pcm_sframes_t capture_transfer(snd_pcm_ioplug_t *io, const snd_pcm_channel_area_t *areas,
                                   snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
    auto *cap = static_cast<Capture *>(io->private_data);
    if (cap->underrun_at >= 0 && !cap->underrun_done &&
        cap->frames_total >= static_cast<uint64_t>(cap->underrun_at)) {
        cap->underrun_done = true;
        journal(cap, "underrun frame=%llu", static_cast<unsigned long long>(cap->frames_total));
        snd_pcm_ioplug_set_state(io, SND_PCM_STATE_XRUN);
        return -EPIPE;
    }
    // Interleaved access: the first area's address and step describe every frame.
    const size_t frame_bytes = areas[0].step / 8;
    const char *data =
        static_cast<const char *>(areas[0].addr) + areas[0].first / 8 + offset * frame_bytes;
    const size_t bytes = size * frame_bytes;
    if (cap->capture_fd >= 0 && cap->captured_bytes < cap->capture_limit) {
        size_t keep = bytes;
        if (cap->captured_bytes + keep > cap->capture_limit) {
            keep = static_cast<size_t>(cap->capture_limit - cap->captured_bytes);
        }
        write_all(cap->capture_fd, data, keep);
        cap->captured_bytes += keep;
    }
    cap->frames_total += size;
    cap->hw += size;
    pace(cap, size);
    while (hold_present(cap)) {
        usleep(HOLD_POLL_US);
    }
    return static_cast<snd_pcm_sframes_t>(size);
}

int capture_hw_params(snd_pcm_ioplug_t *io, snd_pcm_hw_params_t *) {
    auto *cap = static_cast<Capture *>(io->private_data);
    journal(cap, "hw_params format=%s rate=%u channels=%u period=%lu buffer=%lu",
            snd_pcm_format_name(io->format), io->rate, io->channels,
            static_cast<unsigned long>(io->period_size),
            static_cast<unsigned long>(io->buffer_size));
    return 0;
}

int capture_prepare(snd_pcm_ioplug_t *io) {
    auto *cap = static_cast<Capture *>(io->private_data);
    cap->hw = 0;
    cap->clock_running = false;
    journal(cap, "prepare");
    return 0;
}

int capture_close(snd_pcm_ioplug_t *io) {
    auto *cap = static_cast<Capture *>(io->private_data);
    journal(cap, "close");
    if (cap->capture_fd >= 0) {
        close(cap->capture_fd);
    }
    delete cap;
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
        } else if (key == "realtime") {
            cap->realtime = value != "0";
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
        delete cap;
        return err;
    }
    if (!cap->capture_path.empty()) {
        cap->capture_fd =
            open(cap->capture_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (cap->capture_fd < 0) {
            err = -errno;
            SNDERR("bench_capture: cannot open %s", cap->capture_path.c_str());
            delete cap;
            return err;
        }
    }
    cap->io.version = SND_PCM_IOPLUG_VERSION;
    cap->io.name = "bench capture";
    // The pointer counts up to the boundary, so a whole buffer taken between two updates is
    // not mistaken for none.
    cap->io.flags = SND_PCM_IOPLUG_FLAG_BOUNDARY_WA;
    cap->io.poll_fd = -1;
    cap->io.mmap_rw = 0;
    cap->io.callback = &s_callback;
    cap->io.private_data = cap;
    err = snd_pcm_ioplug_create(&cap->io, name, stream, mode);
    if (err < 0) {
        if (cap->capture_fd >= 0) {
            close(cap->capture_fd);
        }
        delete cap;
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
