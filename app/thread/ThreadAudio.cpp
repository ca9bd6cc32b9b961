#include "thread/ThreadAudio.h"

#include "common_api/ApiLog.h"
#include "common_api/ApiMsg.h"
#include "common_api/ApiProcess.h"
#include "common_api/ApiPthread.h"
#include "common_mcu.h"
#include "thread/ThreadRead.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/msg.h>
#include <unistd.h>

PidItem_st stPidItem_Audio = {
    .name = "AudioThread",
    .eThreadType = PthreadType_AUDIO,
    .init_func = init_pthread_speaker,
    .thread_func = thr_play_audio_fn,
    .exit_func = exit_pthread_speaker,
};

namespace {

constexpr const char *SOUNDS_DIR = "/opt/korvanel/resources/sounds/";
constexpr const char *PCM_DEVICE = "default";
constexpr const char *MIXER_CARD = "default";
constexpr const char *VOLUME_ELEMENT = "speaker volume control";
constexpr unsigned VOLUME_ELEMENT_INDEX = 0;

// One write is one transfer unit: a newer request or the end flag stops a sound within it.
constexpr snd_pcm_uframes_t TRANSFER_FRAMES = 128;
constexpr size_t AUDIO_BUFFER_SIZE = 4096;
static_assert(AUDIO_BUFFER_SIZE == 4096, "the oversize message names it");
constexpr size_t SAMPLE_BYTES = 2;
// The device's period is one transfer unit, and its buffer holds at most about 100 ms: all that
// is queued is still heard after the last write, and a sound cut short stops within one unit
// plus the buffer. Left to the device, the buffer may hold seconds.
constexpr snd_pcm_uframes_t PERIOD_FRAMES = TRANSFER_FRAMES;
constexpr unsigned BUFFER_MAX_MS = 100;
constexpr unsigned MS_PER_S = 1000;
constexpr snd_pcm_uframes_t BUFFER_PERIODS_MIN = 2;
constexpr useconds_t BIT_WAIT_STEP_US = 200 * 1000;
constexpr int VOLUME_MAX_PERCENT = 100;
constexpr int SINGLE_NUM_MAX = 10;
constexpr int SPOKEN_NUM_MAX = 999;
constexpr int HUNDRED_FILE = 100;
constexpr int TEN_FILE = 10;

// WAV file records, little-endian as stored.
struct riff_header {
    uint32_t riff_id;
    uint32_t riff_sz; // size of the file after riff_id and riff_sz
    uint32_t riff_fmt;
};
static_assert(sizeof(riff_header) == 12);
static_assert(offsetof(riff_header, riff_sz) == 4);
static_assert(offsetof(riff_header, riff_fmt) == 8);

struct chunk_header {
    uint32_t chunk_id;
    uint32_t chunk_sz;
};
static_assert(sizeof(chunk_header) == 8);
static_assert(offsetof(chunk_header, chunk_sz) == 4);

struct format_chunk {
    uint16_t audio_format;
    uint16_t num_channels;
    uint32_t sample_rate;
    uint32_t byte_rate;
    uint16_t block_align;
    uint16_t bits_per_sample;
};
static_assert(sizeof(format_chunk) == 16);
static_assert(offsetof(format_chunk, num_channels) == 2);
static_assert(offsetof(format_chunk, sample_rate) == 4);
static_assert(offsetof(format_chunk, byte_rate) == 8);
static_assert(offsetof(format_chunk, block_align) == 12);
static_assert(offsetof(format_chunk, bits_per_sample) == 14);

constexpr uint32_t ID_FMT = 0x20746d66;  // "fmt "
constexpr uint32_t ID_DATA = 0x61746164; // "data"

struct play_file_args {
    unsigned rate;
    uint16_t channels;
    int fd;
    unsigned total_count; // bytes of the "data" chunk
    int vol;
    int background;
    int header_length; // file offset of the first sample byte
    int cur_index;     // MsgIndex of the request
};

std::atomic<int> s_SpeakerMsgId{0};
// Index of the newest posted request; posting threads write it, the player compares.
std::atomic<int> s_MsgIndex{1};
std::atomic<int> s_SpeakerForBIT{0};
// Set in the detached process, where the player thread is the only thread.
std::atomic<bool> s_Detached{false};

// Player state: touched by the player thread, and by the end hook after the join.
snd_pcm_t *audio_handle = nullptr;
snd_pcm_hw_params_t *s_HwParams = nullptr;
snd_pcm_uframes_t audio_periodsize = 0;
format_chunk fmth{};
unsigned pre_rate = 0;
unsigned pre_channels = 0;

static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

// The sound library may hold its own locks inside a call, and a thread cancelled there would
// leave them locked for the end hook; a sound is therefore never cancelled half way. The exit
// sequence sets the end flag before it cancels, which stops a sound within one transfer unit,
// and the cancellation then acts at the queue receive (NoCancel around each sound).

// The open WAV file; closed on every way out, a cancellation included.
class WavFile {
  public:
    explicit WavFile(int fd) : fd_(fd) {}
    ~WavFile() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    WavFile(const WavFile &) = delete;
    WavFile &operator=(const WavFile &) = delete;
    int fd() const { return fd_; }

  private:
    int fd_;
};

// One Result line: to the command log when it is open, the payload on standard output.
void report_result(const char *payload) {
    WriteResult(__FILE__, __LINE__, payload);
}

// A failure in built-in-test mode is reported and ends the run.
void fail_bit_run(const char *payload) {
    if (s_SpeakerForBIT.load() != 0) {
        report_result(payload);
        g_exit_process.store(1);
    }
}

bool superseded(int cur_index) {
    return cur_index != s_MsgIndex.load();
}

int next_msg_index() {
    int index = 0;
    do {
        index = s_MsgIndex.fetch_add(1) + 1;
    } while (index == 0);
    return index;
}

ssize_t read_full(int fd, void *buf, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = read(fd, static_cast<char *>(buf) + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return done > 0 ? static_cast<ssize_t>(done) : n;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

void close_pcm() {
    NoCancel no_cancel;
    if (audio_handle != nullptr) {
        snd_pcm_close(audio_handle);
        audio_handle = nullptr;
    }
    if (s_HwParams != nullptr) {
        snd_pcm_hw_params_free(s_HwParams);
        s_HwParams = nullptr;
    }
    // The next sound configures the device afresh (init_audio sees no handle); the remembered
    // format stays, so that no format can ever match an unconfigured device.
}

// The largest whole number of periods within BUFFER_MAX_MS at rate.
snd_pcm_uframes_t buffer_frames_for(unsigned rate) {
    const snd_pcm_uframes_t periods =
        static_cast<snd_pcm_uframes_t>(rate) * BUFFER_MAX_MS / MS_PER_S / PERIOD_FRAMES;
    return (periods < BUFFER_PERIODS_MIN ? BUFFER_PERIODS_MIN : periods) * PERIOD_FRAMES;
}

// Stops a stream that still runs (or ran dry): a set-up or prepare is refused on it.
void drop_if_active() {
    switch (snd_pcm_state(audio_handle)) {
    case SND_PCM_STATE_RUNNING:
    case SND_PCM_STATE_XRUN:
    case SND_PCM_STATE_DRAINING:
    case SND_PCM_STATE_PAUSED:
        snd_pcm_drop(audio_handle);
        break;
    default:
        break;
    }
}

// The device starts once its buffer is full (a drain starts a shorter sound), not on the first
// unit: started on one unit, it would run dry whenever the next came a few milliseconds late.
void set_start_threshold(snd_pcm_uframes_t buffer_frames) {
    snd_pcm_sw_params_t *sw = nullptr;
    snd_pcm_sw_params_alloca(&sw);
    int err = snd_pcm_sw_params_current(audio_handle, sw);
    if (err >= 0) {
        err = snd_pcm_sw_params_set_start_threshold(audio_handle, sw, buffer_frames);
    }
    if (err >= 0) {
        err = snd_pcm_sw_params(audio_handle, sw);
    }
    if (err < 0) {
        APP_LOG(LOG_LVL_WARN, "%s:%d:start threshold not set: %s\n", __func__, __LINE__,
                snd_strerror(err));
    }
}

int init_audio(unsigned rate, unsigned channels) {
    if (audio_handle != nullptr && rate == pre_rate && channels == pre_channels) {
        return 0;
    }
    APP_LOG(LOG_LVL_WARN, "reset audio rate from %d to %d, channels from %d to %d\n",
            static_cast<int>(pre_rate), static_cast<int>(rate), static_cast<int>(pre_channels),
            static_cast<int>(channels));
    if (audio_handle == nullptr) {
        int err = snd_pcm_open(&audio_handle, PCM_DEVICE, SND_PCM_STREAM_PLAYBACK, 0);
        if (err < 0) {
            audio_handle = nullptr;
            APP_LOG(LOG_LVL_ERR, "unable to open pcm device: %s\n", snd_strerror(err));
            return -1;
        }
    }
    drop_if_active();
    int err = 0;
    if (s_HwParams == nullptr) {
        err = snd_pcm_hw_params_malloc(&s_HwParams);
    }
    unsigned accepted_rate = rate;
    int dir = 0;
    if (err >= 0) {
        err = snd_pcm_hw_params_any(audio_handle, s_HwParams);
    }
    if (err >= 0) {
        err = snd_pcm_hw_params_set_access(audio_handle, s_HwParams, SND_PCM_ACCESS_RW_INTERLEAVED);
    }
    if (err >= 0) {
        err = snd_pcm_hw_params_set_format(audio_handle, s_HwParams, SND_PCM_FORMAT_S16_LE);
    }
    if (err >= 0) {
        err = snd_pcm_hw_params_set_channels(audio_handle, s_HwParams, channels);
    }
    if (err >= 0) {
        err = snd_pcm_hw_params_set_rate_near(audio_handle, s_HwParams, &accepted_rate, &dir);
    }
    if (err >= 0) {
        audio_periodsize = PERIOD_FRAMES;
        err = snd_pcm_hw_params_set_period_size_near(audio_handle, s_HwParams, &audio_periodsize,
                                                     &dir);
    }
    snd_pcm_uframes_t buffer_frames = buffer_frames_for(accepted_rate);
    if (err >= 0) {
        err = snd_pcm_hw_params_set_buffer_size_near(audio_handle, s_HwParams, &buffer_frames);
    }
    if (err >= 0) {
        err = snd_pcm_hw_params(audio_handle, s_HwParams);
    }
    if (err < 0) {
        close_pcm();
        APP_LOG(LOG_LVL_ERR, "unable to set hw parameters: %s\n", snd_strerror(err));
        return -1;
    }
    set_start_threshold(buffer_frames);
    APP_LOG(LOG_LVL_INFO, "%s:period %lu frames, buffer %lu frames\n", __func__,
            static_cast<unsigned long>(audio_periodsize),
            static_cast<unsigned long>(buffer_frames));
    APP_LOG(LOG_LVL_INFO, "wait audio prepare\n");
    pre_rate = accepted_rate;
    pre_channels = channels;
    return 0;
}

// Writes one unit whole. An underrun (the device ran dry and stopped) restarts the device and
// writes what it refused once more, so the unit is heard; a second refusal loses the rest.
int write_unit(const char *frames, snd_pcm_uframes_t count, size_t frame_bytes, int vol) {
    bool restarted = false;
    while (count > 0) {
        snd_pcm_sframes_t written = snd_pcm_writei(audio_handle, frames, count);
        if (written == -EPIPE && !restarted) {
            restarted = true;
            snd_pcm_prepare(audio_handle);
            set_volume(vol);
            continue;
        }
        if (written == -EPIPE) {
            APP_LOG(LOG_LVL_WARN, "%s:%d:underrun again, %lu frames lost\n", __func__, __LINE__,
                    static_cast<unsigned long>(count));
            snd_pcm_prepare(audio_handle);
            return 0;
        }
        if (written < 0) {
            APP_LOG(LOG_LVL_ERR, "%s:%d:write error: %s\n", __func__, __LINE__,
                    snd_strerror(static_cast<int>(written)));
            return -1;
        }
        frames += static_cast<size_t>(written) * frame_bytes;
        count -= static_cast<snd_pcm_uframes_t>(written);
    }
    return 0;
}

// The foreground process ends with status 0 inside background_processing. Returns 0 in the
// detached process, -1 when it could not detach (the sound then goes on in the foreground).
int detach_player() {
    if (detach_into_background() != 0) {
        return -1;
    }
    s_Detached.store(true);
    APP_LOG(LOG_LVL_NOTICE, "%s:%d:playing in the background, pid=%d\n", __func__, __LINE__,
            static_cast<int>(getpid()));
    return 0;
}

int playback_file(const play_file_args &args) {
    if (g_eSysMode_AP.load() == SYS_MODE_SHUTDOWN) {
        APP_LOG(LOG_LVL_ERR, "%s:sysmode is shutdown, not playing\n", __func__);
        return -1;
    }
    if (superseded(args.cur_index)) {
        return 0;
    }
    if (init_audio(args.rate, args.channels) != 0) {
        fail_bit_run("fail,ERR_INIT");
        return -1;
    }
    if (superseded(args.cur_index)) {
        fail_bit_run("fail,ERR_EVENT");
        return 0;
    }
    // Fixed whatever period the device chose: the unit is what bounds the reaction time.
    audio_periodsize = TRANSFER_FRAMES;
    const size_t frame_bytes = SAMPLE_BYTES * args.channels;
    const size_t chunk = audio_periodsize * frame_bytes;
    if (chunk > AUDIO_BUFFER_SIZE) {
        APP_LOG(LOG_LVL_WARN, "need buffer size > 4096\n");
        fail_bit_run("fail,ERR_OVERSIZE");
        return -1;
    }
    drop_if_active();
    int err = snd_pcm_prepare(audio_handle);
    if (err < 0) {
        APP_LOG(LOG_LVL_ERR, "%s:%d:prepare error: %s\n", __func__, __LINE__, snd_strerror(err));
    }
    set_volume(args.vol);
    const bool looping = s_SpeakerForBIT.load() != 0;
    if (looping) {
        report_result("ok;");
        detach_player();
    }
    char buffer[AUDIO_BUFFER_SIZE];
    size_t remaining = args.total_count;
    while (g_exit_process.load() == 0 && !superseded(args.cur_index)) {
        ssize_t got = read(args.fd, buffer, remaining < chunk ? remaining : chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        remaining -= static_cast<size_t>(got);
        if (write_unit(buffer, static_cast<snd_pcm_uframes_t>(got) / frame_bytes, frame_bytes,
                       args.vol) != 0) {
            snd_pcm_drop(audio_handle);
            return -1;
        }
        if (remaining == 0) {
            if (!looping) {
                break;
            }
            lseek(args.fd, args.header_length, SEEK_SET);
            remaining = args.total_count;
        }
    }
    if (g_exit_process.load() != 0 || superseded(args.cur_index)) {
        // What the operator hears must stop now, not once the buffer has played out.
        snd_pcm_drop(audio_handle);
        return 0;
    }
    // "Played" means heard to the last frame: the buffer plays out before the reply.
    err = snd_pcm_drain(audio_handle);
    if (err < 0) {
        APP_LOG(LOG_LVL_ERR, "%s:%d:drain error: %s\n", __func__, __LINE__, snd_strerror(err));
    }
    return 0;
}

// A request that a newer one replaced.
int drop_superseded() {
    fail_bit_run("fail,ERR_EVENT");
    return 0;
}

} // namespace

bool wav_format_usable(const WavFormat_st &format) {
    if (format.rate == 0 || format.channels == 0) {
        APP_LOG(LOG_LVL_ERR, "playback: no usable format (rate %u, channels %u)\n", format.rate,
                static_cast<unsigned>(format.channels));
        return false;
    }
    return true;
}

bool find_data_chunk(int fd, WavFormat_st *format, uint32_t *data_size, uint32_t *data_offset) {
    // A file without its own "fmt " chunk must not play in the previous file's format.
    fmth = format_chunk{};
    *format = WavFormat_st{};
    riff_header riff{};
    if (read_full(fd, &riff, sizeof(riff)) != static_cast<ssize_t>(sizeof(riff))) {
        APP_LOG(LOG_LVL_NOTICE, "playback: cannot read riff header\n");
    }
    // The running offset and the file position stay equal.
    uint64_t offset = sizeof(riff);
    const uint64_t end = static_cast<uint64_t>(riff.riff_sz) + 8;
    while (offset < end) {
        chunk_header chunk{};
        if (read_full(fd, &chunk, sizeof(chunk)) != static_cast<ssize_t>(sizeof(chunk))) {
            // Nothing more can follow a cut header.
            APP_LOG(LOG_LVL_NOTICE, "playback: cannot read chunk id\n");
            return false;
        }
        offset += sizeof(chunk);
        if (chunk.chunk_id == ID_DATA) {
            *data_size = chunk.chunk_sz;
            *data_offset = static_cast<uint32_t>(offset);
            *format = WavFormat_st{.rate = fmth.sample_rate, .channels = fmth.num_channels};
            return true;
        }
        if (chunk.chunk_id == ID_FMT) {
            const size_t head = chunk.chunk_sz < sizeof(fmth) ? chunk.chunk_sz : sizeof(fmth);
            read_full(fd, &fmth, head);
            lseek(fd, static_cast<off_t>(chunk.chunk_sz - head), SEEK_CUR);
        } else {
            lseek(fd, static_cast<off_t>(chunk.chunk_sz), SEEK_CUR);
        }
        offset += chunk.chunk_sz;
    }
    return false;
}

namespace {

int static_play_wav(const char *fn, int vol, int background, int cur_index) {
    if (superseded(cur_index)) {
        return drop_superseded();
    }
    WavFile file(open(fn, O_RDONLY | O_CLOEXEC));
    if (file.fd() < 0) {
        APP_LOG(LOG_LVL_ERR, "%s:%d:ret=%d cannot open '%s': %s\n", __func__, __LINE__, file.fd(),
                fn, strerror(errno));
        fail_bit_run("fail,ERR_OPEN");
        return -1;
    }
    if (superseded(cur_index)) {
        return drop_superseded();
    }
    WavFormat_st format{};
    uint32_t data_size = 0;
    uint32_t data_offset = 0;
    const bool found = find_data_chunk(file.fd(), &format, &data_size, &data_offset);
    if (superseded(cur_index)) {
        return drop_superseded();
    }
    if (!found) {
        // The file is no sound that can be played: a test still gets its answer.
        fail_bit_run("fail,ERR_OPEN");
        return -1;
    }
    if (!wav_format_usable(format)) {
        // No device can be set up for it, and none is tried.
        fail_bit_run("fail,ERR_INIT");
        return -1;
    }
    play_file_args args = {
        .rate = format.rate,
        .channels = format.channels,
        .fd = file.fd(),
        .total_count = data_size,
        .vol = vol,
        .background = background,
        .header_length = static_cast<int>(data_offset),
        .cur_index = cur_index,
    };
    return playback_file(args);
}

// Receives requests until the newest one; older ones are answered -1 at once. 0 with *msg
// filled, or -1 when the run ends or the queue is unusable.
int receive_newest(int msgid, MsgSpeakerCmd_st *msg) {
    for (;;) {
        if (msgrcv(msgid, msg, SPEAKER_CMD_PAYLOAD_SIZE, MSG_TYPE_CMD, MSG_NOERROR) < 0) {
            if (errno == EINTR && g_exit_process.load() == 0) {
                continue;
            }
            if (errno != EINTR) {
                APP_LOG(LOG_LVL_ERR, "%s:%d:msgrcv fail:%s\n", __func__, __LINE__, strerror(errno));
            }
            return -1;
        }
        msg->filename[SPEAKER_FILENAME_SIZE - 1] = '\0';
        if (msg->MsgIndex == s_MsgIndex.load()) {
            return 0;
        }
        if (msg->ack_magic != 0) {
            MsgResult_st reply = {
                .mtype = MSG_TYPE_RESULT, .ack_magic = msg->ack_magic, .result = -1};
            msgsnd(msgid, &reply, MSG_RESULT_PAYLOAD_SIZE, 0);
        }
    }
}

} // namespace

int init_pthread_speaker(void) {
    stPidItem_Audio.Status.store(PthreadStatus_INIT);
    APP_LOG(LOG_LVL_INFO, "%s\n", __func__);
    int msgid = create_msg();
    if (msgid < 1) {
        stPidItem_Audio.Status.store(PthreadStatus_INIT_ERROR);
        APP_LOG(LOG_LVL_ERR, "%s:%d:create_msg fail ret=%d\n", __func__, __LINE__, msgid);
        return -1;
    }
    s_SpeakerMsgId.store(msgid);
    return 0;
}

int exit_pthread_speaker(void) {
    close_pcm();
    int msgid = s_SpeakerMsgId.exchange(0);
    if (msgid > 0) {
        del_msg(msgid);
    }
    return 0;
}

int thr_play_audio_fn(void) {
    APP_LOG(LOG_LVL_INFO, "%s\n", __func__);
    const int msgid = s_SpeakerMsgId.load();
    if (msgid <= 0) {
        stPidItem_Audio.Status.store(PthreadStatus_INIT_ERROR);
        APP_LOG(LOG_LVL_ERR, "%s:%d:exit\n", __func__, __LINE__);
        fail_bit_run("fail,ERR_INIT");
        return -1;
    }
    stPidItem_Audio.Status.store(PthreadStatus_READY);
    while (g_exit_process.load() == 0) {
        APP_LOG(LOG_LVL_INFO, "%s:%d:play task wait...\n", __func__, __LINE__);
        MsgSpeakerCmd_st msg = {};
        if (receive_newest(msgid, &msg) != 0) {
            break;
        }
        APP_LOG(LOG_LVL_INFO, "msg.mtype=%ld, buffer:%s, vol=%d\n", msg.mtype, msg.filename,
                msg.vol);
        int result = 0;
        {
            NoCancel no_cancel;
            result = static_play_wav(msg.filename, msg.vol, 0, msg.MsgIndex);
        }
        if (msg.ack_magic != 0) {
            MsgResult_st reply = {
                .mtype = MSG_TYPE_RESULT, .ack_magic = msg.ack_magic, .result = result};
            msgsnd(msgid, &reply, MSG_RESULT_PAYLOAD_SIZE, 0);
        }
    }
    APP_LOG(LOG_LVL_NOTICE, "%s:%d:exit\n", __func__, __LINE__);
    if (s_Detached.load()) {
        // Nothing else of the foreground lives here: release the device and the queues the
        // run made (the foreground's went with it into this process), and end.
        exit_pthread_speaker();
        end_process_now();
    }
    return 0;
}

int play_wav(const char *fn, int vol, PlayType_e e_Type) {
    const bool bit = e_Type == SPEAKER_PLAY_BACKGROUND_PROCESS;
    if (g_eSysMode_AP.load() == SYS_MODE_SHUTDOWN) {
        APP_LOG(LOG_LVL_ERR, "%s:sysmode is shutdown, not playing\n", __func__);
        return -1;
    }
    const int msgid = s_SpeakerMsgId.load();
    if (msgid <= 0) {
        APP_LOG(LOG_LVL_ERR, "%s:speaker has not init\n", __func__);
        if (bit) {
            report_result("fail,ERR_INIT;");
        }
        return -1;
    }
    const size_t len = fn == nullptr ? 0 : strnlen(fn, SPEAKER_FILENAME_SIZE);
    if (len == 0 || len >= SPEAKER_FILENAME_SIZE) {
        if (len != 0) {
            APP_LOG(LOG_LVL_ERR, "%s:file name longer than %zu characters\n", __func__,
                    SPEAKER_FILENAME_SIZE - 1);
        }
        if (bit) {
            report_result("fail,ERR_PARA;");
        }
        return -1;
    }
    MsgSpeakerCmd_st msg = {};
    msg.mtype = MSG_TYPE_CMD;
    memcpy(msg.filename, fn, len);
    msg.vol = vol;
    msg.ack_magic = e_Type == SPEAKER_PLAY_WAIT_PLAY_OVER ? 1 : 0;
    msg.MsgIndex = next_msg_index();
    if (bit) {
        s_SpeakerForBIT.store(1);
    }
    while (msgsnd(msgid, &msg, SPEAKER_CMD_PAYLOAD_SIZE, 0) != 0) {
        if (errno != EINTR) {
            APP_LOG(LOG_LVL_ERR, "%s:msgsnd fail:%s\n", __func__, strerror(errno));
            return -1;
        }
    }
    if (bit) {
        while (g_exit_process.load() == 0) {
            usleep(BIT_WAIT_STEP_US);
        }
    }
    if (msg.ack_magic == 0) {
        return 0;
    }
    APP_LOG(LOG_LVL_INFO, "%s:%d:wait for result\n", __func__, __LINE__);
    MsgResult_st reply = {};
    while (msgrcv(msgid, &reply, MSG_RESULT_PAYLOAD_SIZE, MSG_TYPE_RESULT, 0) < 0) {
        if (errno != EINTR) {
            APP_LOG(LOG_LVL_ERR, "%s:msgrcv fail:%s\n", __func__, strerror(errno));
            return -1;
        }
    }
    APP_LOG(LOG_LVL_NOTICE, "%s:sound play over, get result=%d\n", __func__, reply.result);
    return reply.result;
}

int play_wav_file(const char *fn, int vol, PlayType_e e_Type) {
    APP_LOG(LOG_LVL_NOTICE, "%s: file:%s, vol:%d, type %d\n", __func__,
            fn != nullptr ? fn : "(null)", vol, static_cast<int>(e_Type));
    return play_wav(fn, vol, e_Type);
}

namespace {

struct NumberFile {
    char path[SPEAKER_FILENAME_SIZE];
};

NumberFile number_file(int number) {
    NumberFile file;
    snprintf(file.path, sizeof(file.path), "%s%d.wav", SOUNDS_DIR, number);
    return file;
}

// Plays SOUNDS_DIR<number>.wav and waits for it.
int play_number_file(const char *caller, int number, int vol) {
    const NumberFile file = number_file(number);
    APP_LOG(LOG_LVL_INFO, "%s:play_wav %s\n", caller, file.path);
    int ret = play_wav(file.path, vol, SPEAKER_PLAY_WAIT_PLAY_OVER);
    if (ret != 0) {
        APP_LOG(LOG_LVL_ERR, "%s:play_wav %s fail:ret=%d\n", caller, file.path, ret);
    }
    return ret;
}

} // namespace

int play_wav_single_num(int num, int vol) {
    if (num < 0 || num > SINGLE_NUM_MAX) {
        APP_LOG(LOG_LVL_ERR, "%s:num=%d,not support\n", __func__, num);
        return ERR_UNSUPPORT;
    }
    return play_number_file(__func__, num, vol);
}

int play_wav_numbers(int num, int vol) {
    if (num < 0 || num > SPOKEN_NUM_MAX) {
        APP_LOG(LOG_LVL_ERR, "%s:num=%d,not support\n", __func__, num);
        return ERR_UNSUPPORT;
    }
    if (num <= SINGLE_NUM_MAX) {
        int ret = play_wav_single_num(num, vol);
        if (ret != 0) {
            APP_LOG(LOG_LVL_ERR, "%s:play_wav %s fail:ret=%d\n", __func__, number_file(num).path,
                    ret);
        }
        return ret;
    }
    const int hundreds = num / 100;
    const int tens = num / 10 % 10;
    const int units = num % 10;
    // At most: hundreds, "100", tens, "10", units.
    int parts[5];
    int count = 0;
    if (hundreds != 0) {
        parts[count++] = hundreds;
        parts[count++] = HUNDRED_FILE;
    }
    if (tens == 0) {
        if (hundreds != 0 && units != 0) {
            parts[count++] = 0;
        }
    } else if (hundreds == 0 && tens == 1) {
        parts[count++] = TEN_FILE;
    } else {
        parts[count++] = tens;
        parts[count++] = TEN_FILE;
    }
    if (units != 0) {
        parts[count++] = units;
    }
    for (int i = 0; i < count; ++i) {
        int ret = play_number_file(__func__, parts[i], vol);
        if (ret != 0) {
            return ret;
        }
    }
    return 0;
}

int set_volume(int vol) {
    if (vol < 0) {
        vol = 0;
    } else if (vol > VOLUME_MAX_PERCENT) {
        vol = VOLUME_MAX_PERCENT;
    }
    NoCancel no_cancel;
    snd_mixer_t *mixer = nullptr;
    if (snd_mixer_open(&mixer, 0) < 0) {
        return -1;
    }
    snd_mixer_elem_t *elem = nullptr;
    if (snd_mixer_attach(mixer, MIXER_CARD) >= 0 &&
        snd_mixer_selem_register(mixer, nullptr, nullptr) >= 0 && snd_mixer_load(mixer) >= 0) {
        snd_mixer_selem_id_t *sid = nullptr;
        if (snd_mixer_selem_id_malloc(&sid) >= 0) {
            snd_mixer_selem_id_set_index(sid, VOLUME_ELEMENT_INDEX);
            snd_mixer_selem_id_set_name(sid, VOLUME_ELEMENT);
            elem = snd_mixer_find_selem(mixer, sid);
            snd_mixer_selem_id_free(sid);
        }
    }
    if (elem == nullptr) {
        snd_mixer_close(mixer);
        return -1;
    }
    long min = 0;
    long max = 0;
    snd_mixer_selem_get_playback_volume_range(elem, &min, &max);
    snd_mixer_selem_set_playback_volume_all(elem, vol * max / VOLUME_MAX_PERCENT);
    long now = 0;
    snd_mixer_selem_get_playback_volume(elem, SND_MIXER_SCHN_FRONT_LEFT, &now);
    APP_LOG(LOG_LVL_DEBUG, "%s:%s=%ld\n", __func__, VOLUME_ELEMENT, now);
    snd_mixer_close(mixer);
    return 0;
}
