// The receive and mixer threads together, as main starts them, for tests.
#pragma once
#include <thread>
#include <vector>

#include "../net/receive_support.h"
#include "audio/mixer.h"
#include "shared/runstate.h"

// ReceiveThread and SetSound. Point ALSA at the wanted devices before constructing it.
class ReceiveAndMixerThreads {
 public:
  ReceiveAndMixerThreads() : mixer_(SetSound, nullptr) {}
  ~ReceiveAndMixerThreads() { Stop(); }
  ReceiveAndMixerThreads(const ReceiveAndMixerThreads&) = delete;
  ReceiveAndMixerThreads& operator=(const ReceiveAndMixerThreads&) = delete;

  void Send(const std::vector<uint8_t>& datagram) { receive_.Send(datagram); }

  // The mixer ends at its next cycle once STOP is set; the receive thread needs a datagram.
  void Stop() {
    if (!mixer_.joinable()) return;
    Set(STOP, 1);
    mixer_.join();
    receive_.Stop();
  }

 private:
  ReceiveThread receive_;  // first: resets the state the mixer starts on
  std::thread mixer_;
};
