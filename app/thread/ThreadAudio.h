#pragma once
// The sound player: one thread owns the PCM device and plays the WAV files that callers post
// on its private queue. Only the newest request plays; a newer one cuts the current sound short.

#include "common_api/ApiPthread.h"

#include <cstddef>
#include <cstdint>

// How play_wav waits.
enum PlayType_e {
    SPEAKER_PLAY_NORMAL = 0,             // post and return 0 at once
    SPEAKER_PLAY_BACKGROUND_PROCESS = 2, // built-in test: the player reports the Result line,
                                         // detaches and loops the sound; returns when the run
                                         // ends
    SPEAKER_PLAY_WAIT_PLAY_OVER = 4,     // wait for the player's result
    SPEAKER_PLAY_WAIT_PRE_OVER = 8,      // as SPEAKER_PLAY_NORMAL
};

constexpr size_t SPEAKER_FILENAME_SIZE = 128;

// A play request. mtype is long because the kernel's message header is; the record never
// leaves the process.
struct MsgSpeakerCmd_st {
    long mtype;                           // MSG_TYPE_CMD
    char filename[SPEAKER_FILENAME_SIZE]; // zero-terminated
    int vol;                              // percent
    int MsgIndex;                         // sequence number; only the newest one plays
    int ack_magic;                        // 1: the caller waits for a MsgResult_st
};

// Message sizes given to msgsnd/msgrcv count the payload after mtype only.
constexpr size_t SPEAKER_CMD_PAYLOAD_SIZE =
    offsetof(MsgSpeakerCmd_st, ack_magic) + sizeof(int) - offsetof(MsgSpeakerCmd_st, filename);
static_assert(SPEAKER_CMD_PAYLOAD_SIZE == 140);
static_assert(offsetof(MsgSpeakerCmd_st, filename) == sizeof(long));
static_assert(offsetof(MsgSpeakerCmd_st, vol) == sizeof(long) + 128);
static_assert(offsetof(MsgSpeakerCmd_st, MsgIndex) == sizeof(long) + 132);
static_assert(offsetof(MsgSpeakerCmd_st, ack_magic) == sizeof(long) + 136);

// Registry record "AudioThread".
extern PidItem_st stPidItem_Audio;

// Start hook: creates the request queue. -1 when no queue can be made.
int init_pthread_speaker(void);
// Thread body: serves requests until the run ends.
int thr_play_audio_fn(void);
// End hook: closes the PCM device and deletes the queue.
int exit_pthread_speaker(void);

// Posts fn (at most SPEAKER_FILENAME_SIZE - 1 characters) at vol percent and waits as e_Type
// says. 0 or the player's result; -1 when the player is not running, the name is empty or too
// long, or the AP is shutting down.
int play_wav(const char *fn, int vol, PlayType_e e_Type);
// play_wav with a log line naming the request.
int play_wav_file(const char *fn, int vol, PlayType_e e_Type);
// Speaks one number 0..10 and waits for it; ERR_UNSUPPORT for any other number.
int play_wav_single_num(int num, int vol);
// Speaks 0..999 in hundreds, tens and units ("2", "10" for 20) and waits for each part; the
// first part that fails ends it with its result. ERR_UNSUPPORT outside 0..999.
int play_wav_numbers(int num, int vol);
// Sets the speaker's volume element to vol percent (clamped to 0..100) of its maximum.
// 0, or -1 when the element is missing.
int set_volume(int vol);

// What the player takes from a WAV file's "fmt " chunk.
struct WavFormat_st {
    unsigned rate;
    uint16_t channels;
};

// False, with a log line, for a format no device can be set up for (a rate or a channel count
// of 0, as a file without a "fmt " chunk gives).
bool wav_format_usable(const WavFormat_st &format);

// Reads a WAV file's chunk list up to the "data" chunk, taking the "fmt " chunk before it as
// the player's format (all 0 without one). True when the samples were found: *format,
// *data_size and *data_offset describe them and the file stands at the first sample.
bool find_data_chunk(int fd, WavFormat_st *format, uint32_t *data_size, uint32_t *data_offset);
