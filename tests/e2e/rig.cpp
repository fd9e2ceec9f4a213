// Starting the relay and the clients of an end-to-end test.
#include "rig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include "udp.h"
#include "vsound_config.h"

// Base port 0 leaves the choice of ports to the relay, so the constructor waits up to 10 s for the
// ready line and reads the base from it. A missing line is a non-fatal failure, since gtest's
// ASSERT macros cannot be used in a constructor; base_ then stays 0.
RelayProcess::RelayProcess(bool logPackets, int channels, const std::vector<std::string>& more) {
  ProcessOptions options;
  options.program = PTT_RELAY_BIN;
  options.args = {"--base-port", "0", "--channels", std::to_string(channels)};
  if (logPackets) options.args.push_back("--log-packets");
  options.args.insert(options.args.end(), more.begin(), more.end());
  process_ = std::make_unique<ChildProcess>(options);
  const int ready = process_->WaitForLine("pttrelay ready:", 10000);
  EXPECT_GE(ready, 0) << process_->Output();
  // %*s skips the address without storing it, and %d stops at the dash: "ports 40000-40015" gives
  // 40000.
  if (ready >= 0) sscanf(process_->Lines()[static_cast<size_t>(ready)].c_str(), "pttrelay ready: address %*s ports %d-", &base_);
}

RelayProcess::~RelayProcess() {
  // A test that already called StopRelay has an ended process here, so it is not stopped twice.
  if (!process_->ended()) StopRelay(*this);
}

void StopRelay(RelayProcess& relay) { ExpectCleanStop(relay.process(), 10000); }

ClientProcess::ClientProcess(const TempDir& rig, const ClientConfig& c, int relayBase)
    : dir_(rig.File(c.name)) {
  mkdir(dir_.c_str(), 0755);
  const std::string device = "hw:1,0;";
  std::ofstream(dir_ + "/init.ini")
      << device << c.inRate << ";" << c.inChannels << ";\n"
      << device << c.outRate << ";" << c.outChannels << ";" << c.playbackFields << "\n"
      << FreeUdpPort() << ";\n" << c.format << ";\n0;\n" << (c.vox ? "1;500;" : "0;500;") << "\nf40;\n"
      << c.pauseMs << ";\n";
  if (!c.radioTx.empty() || !c.radioRx.empty() || !c.keyLine.empty() || !c.monitorLine.empty())
    std::ofstream(dir_ + "/init.ini", std::ios::app)
        << (c.radioTx.empty() ? "0;0;0;" : c.radioTx) << "\n" << (c.radioRx.empty() ? "0;0;0;" : c.radioRx) << "\n";
  if (!c.keyLine.empty() || !c.monitorLine.empty())
    std::ofstream(dir_ + "/init.ini", std::ios::app) << c.keyLine << "\n";
  if (!c.monitorLine.empty()) std::ofstream(dir_ + "/init.ini", std::ios::app) << c.monitorLine << "\n";
  std::ofstream(dir_ + "/phonebook.txt")
      << c.server << ":" << relayBase << ":" << c.number << "=" << c.name << c.phonebookTail << "\n"
      << c.phonebookMore;

  VsoundDevice card;
  card.captureFile = c.captureFile;
  card.loop = c.loop;
  if (c.recordPlayback) card.playbackFile = PlaybackFile();
  card.verbose = true;
  // Runs after the defaults, so the hook can override any of them, but on this first card only.
  if (c.card) c.card(card);
  std::vector<VsoundDevice> cards = {card};
  cards.insert(cards.end(), c.otherCards.begin(), c.otherCards.end());
  const std::string config = WriteVsoundConfig(dir_, cards);

  ProcessOptions options;
  options.program = PTT_CLIENT_BIN;
  options.workdir = dir_;
  options.env = {VsoundEnvironment(config)};
  options.env.insert(options.env.end(), c.env.begin(), c.env.end());
  process_ = std::make_unique<ChildProcess>(options);
}

void ClientProcess::Exit() {
  process_->Write("exit\n");
  int status = 0;
  // On a timeout this leaves only Exit, and the calling test goes on.
  ASSERT_TRUE(process_->WaitExit(10000, &status)) << process_->Output();
  EXPECT_EQ(ExitCode(status), 0) << process_->Output();
}
