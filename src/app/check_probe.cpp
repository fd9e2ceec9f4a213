// The host probes of `pttclient --check`.
#include "app/check_probe.h"

#include <sys/stat.h>

#include <cerrno>

#include "net/socket.h"

// Asks the kernel and libasound whether a port, an audio device and a device node are usable, and
// returns each answer as a value without printing. The three probes share no state and may run in
// any order. The port probe reports failure as a positive errno, the other two as a negative
// number.
int ProbePortFree(uint16_t port) {
  const int probe = opensocket(port);
  if (probe < 0) return errno;
  closesocket(probe);
  return 0;
}

AudioProbe ProbeAudioDevice(AudioDirection direction, const char* name, int32_t rate,
                            int32_t channels) {
  AudioProbe probe;
  const snd_pcm_stream_t stream =
      direction == AudioDirection::kCapture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK;
  snd_pcm_t* pcm = nullptr;
  probe.openError = snd_pcm_open(&pcm, name, stream, SND_PCM_NONBLOCK);
  if (probe.openError < 0) return probe;
  snd_pcm_hw_params_t* params = nullptr;
  // Loads the device's full range of settings. The tests below only query it and don't narrow it,
  // so a refused rate leaves the channel answer unaffected.
  if (snd_pcm_hw_params_malloc(&params) == 0 && snd_pcm_hw_params_any(pcm, params) >= 0) {
    probe.formatAccepted =
        snd_pcm_hw_params_test_access(pcm, params, SND_PCM_ACCESS_RW_INTERLEAVED) == 0 &&
        snd_pcm_hw_params_test_format(pcm, params, SND_PCM_FORMAT_S16_LE) == 0;
    // Checked before the cast, which would turn -1 into 4294967295.
    probe.rateAccepted =
        rate > 0 && snd_pcm_hw_params_test_rate(pcm, params, static_cast<unsigned>(rate), 0) == 0;
    probe.channelsAccepted = channels > 0 && snd_pcm_hw_params_test_channels(
                                                 pcm, params, static_cast<unsigned>(channels)) == 0;
  }
  if (params != nullptr) snd_pcm_hw_params_free(params);
  snd_pcm_close(pcm);
  return probe;
}

int ProbeCharacterDevice(const char* path) {
  struct stat status;
  if (stat(path, &status) != 0) return -errno;
  return S_ISCHR(status.st_mode) ? 0 : kNotCharacterDevice;
}
