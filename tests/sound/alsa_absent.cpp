// Stand-ins for the sound library in the test programs built for the target: those are linked
// statically and the target has no static sound library. Every call reports that there is no
// sound device, so the areas link and their other code runs; the sound tests themselves run
// natively against the bench's sound card.

#include <alsa/asoundlib.h>

#include <cerrno>

namespace {
// A negative errno, the library's usual failure form, so callers' checks for a result below zero
// take their error path.
constexpr int NO_DEVICE = -ENODEV;
}

extern "C" {

// The handle pointer is never written, so it keeps whatever the caller had in it and must not be
// used after this failure.
int snd_pcm_open(snd_pcm_t **, const char *, snd_pcm_stream_t, int) {
    return NO_DEVICE;
}
int snd_pcm_close(snd_pcm_t *) {
    return NO_DEVICE;
}
int snd_pcm_hw_params_malloc(snd_pcm_hw_params_t **) {
    return NO_DEVICE;
}
void snd_pcm_hw_params_free(snd_pcm_hw_params_t *) {}
int snd_pcm_hw_params_any(snd_pcm_t *, snd_pcm_hw_params_t *) {
    return NO_DEVICE;
}
int snd_pcm_hw_params_set_access(snd_pcm_t *, snd_pcm_hw_params_t *, snd_pcm_access_t) {
    return NO_DEVICE;
}
int snd_pcm_hw_params_set_format(snd_pcm_t *, snd_pcm_hw_params_t *, snd_pcm_format_t) {
    return NO_DEVICE;
}
int snd_pcm_hw_params_set_channels(snd_pcm_t *, snd_pcm_hw_params_t *, unsigned int) {
    return NO_DEVICE;
}
int snd_pcm_hw_params_set_rate_near(snd_pcm_t *, snd_pcm_hw_params_t *, unsigned int *, int *) {
    return NO_DEVICE;
}
int snd_pcm_hw_params_set_period_size_near(snd_pcm_t *, snd_pcm_hw_params_t *, snd_pcm_uframes_t *,
                                           int *) {
    return NO_DEVICE;
}
int snd_pcm_hw_params_set_buffer_size_near(snd_pcm_t *, snd_pcm_hw_params_t *,
                                           snd_pcm_uframes_t *) {
    return NO_DEVICE;
}
int snd_pcm_hw_params(snd_pcm_t *, snd_pcm_hw_params_t *) {
    return NO_DEVICE;
}
size_t snd_pcm_sw_params_sizeof(void) {
    return sizeof(long);
}
int snd_pcm_sw_params_current(snd_pcm_t *, snd_pcm_sw_params_t *) {
    return NO_DEVICE;
}
int snd_pcm_sw_params_set_start_threshold(snd_pcm_t *, snd_pcm_sw_params_t *, snd_pcm_uframes_t) {
    return NO_DEVICE;
}
int snd_pcm_sw_params(snd_pcm_t *, snd_pcm_sw_params_t *) {
    return NO_DEVICE;
}
int snd_pcm_prepare(snd_pcm_t *) {
    return NO_DEVICE;
}
int snd_pcm_drop(snd_pcm_t *) {
    return NO_DEVICE;
}
int snd_pcm_drain(snd_pcm_t *) {
    return NO_DEVICE;
}
// Disconnected rather than running or prepared, so code that polls the state sees a lost device.
snd_pcm_state_t snd_pcm_state(snd_pcm_t *) {
    return SND_PCM_STATE_DISCONNECTED;
}
// No frames written; the code is neither -EPIPE nor -ESTRPIPE, the library's underrun and suspend
// results.
snd_pcm_sframes_t snd_pcm_writei(snd_pcm_t *, const void *, snd_pcm_uframes_t) {
    return NO_DEVICE;
}
const char *snd_strerror(int) {
    return "no sound device";
}
int snd_mixer_open(snd_mixer_t **, int) {
    return NO_DEVICE;
}
int snd_mixer_close(snd_mixer_t *) {
    return NO_DEVICE;
}
int snd_mixer_attach(snd_mixer_t *, const char *) {
    return NO_DEVICE;
}
int snd_mixer_selem_register(snd_mixer_t *, struct snd_mixer_selem_regopt *, snd_mixer_class_t **) {
    return NO_DEVICE;
}
int snd_mixer_load(snd_mixer_t *) {
    return NO_DEVICE;
}
int snd_mixer_selem_id_malloc(snd_mixer_selem_id_t **) {
    return NO_DEVICE;
}
// The id setters below do nothing either, since the id allocation never succeeds.
void snd_mixer_selem_id_free(snd_mixer_selem_id_t *) {}
void snd_mixer_selem_id_set_index(snd_mixer_selem_id_t *, unsigned int) {}
void snd_mixer_selem_id_set_name(snd_mixer_selem_id_t *, const char *) {}
snd_mixer_elem_t *snd_mixer_find_selem(snd_mixer_t *, const snd_mixer_selem_id_t *) {
    return nullptr;
}
int snd_mixer_selem_get_playback_volume_range(snd_mixer_elem_t *, long *, long *) {
    return NO_DEVICE;
}
int snd_mixer_selem_set_playback_volume_all(snd_mixer_elem_t *, long) {
    return NO_DEVICE;
}
int snd_mixer_selem_get_playback_volume(snd_mixer_elem_t *, snd_mixer_selem_channel_id_t, long *) {
    return NO_DEVICE;
}

} // extern "C"
