// The end-to-end rig: a relay process and pttclient processes on virtual sound cards.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "process.h"
#include "tempdir.h"
#include "vsound_config.h"

// pttrelay on 127.0.0.1 with a base port the system chooses. One still
// running at the end is stopped as StopRelay does.
class RelayProcess {
 public:
  // `options`: more command-line options (impairment).
  explicit RelayProcess(bool logPackets, int channels = 16, const std::vector<std::string>& options = {});
  ~RelayProcess();
  ChildProcess& process() { return *process_; }
  int base() const { return base_; }

 private:
  std::unique_ptr<ChildProcess> process_;
  int base_ = 0;
};

// SIGTERM, and the relay ends with exit status 0 (what a sanitizer finds shows there).
void StopRelay(RelayProcess& relay);

struct ClientConfig {
  std::string name;              // subdirectory of the rig
  int format = 26;               // init.ini line 4
  int inRate = 16000, inChannels = 1;
  int outRate = 16000, outChannels = 1;
  std::string playbackFields;    // more fields after init.ini line 2's three, e.g. ";1;"
  std::string captureFile;       // what the virtual microphone plays; empty: silence
  bool loop = false;             // the capture file starts again at its end
  bool recordPlayback = false;   // keep what the client plays in playback.raw
  bool vox = false;              // VOX at threshold 500
  int pauseMs = 0;               // pause after received audio (init.ini line 8)
  std::string number = "1000001";  // subscriber number: channel 1, kanal_PRD 9
  // init.ini lines 9 and 10, "pin;button;invert;device;"; both empty: not written.
  std::string radioTx, radioRx;
  std::string keyLine;             // init.ini line 11, "keyfile;mode;"; empty: not written
  std::string monitorLine;         // init.ini line 12, "1:1;2:3;"; empty: not written
  std::string phonebookMore;       // phonebook lines after the client's own entry
  std::string server = "127.0.0.1";  // the relay's address in the phonebook
  std::string phonebookTail;         // after the entry's name, e.g. its alternate relays
  std::function<void(VsoundDevice&)> card;  // changes to the virtual card (faults)
  std::vector<VsoundDevice> otherCards;     // more cards beside it (hw:0,0 …)
  std::vector<std::string> env;             // more NAME=VALUE entries for the client
};

class ClientProcess {
 public:
  ClientProcess(const TempDir& rig, const ClientConfig& config, int relayBase);
  ChildProcess& process() { return *process_; }
  std::string PlaybackFile() const { return dir_ + "/playback.raw"; }
  // Sends "exit" and checks that the client ends with status 0.
  void Exit();

 private:
  std::string dir_;
  std::unique_ptr<ChildProcess> process_;
};
