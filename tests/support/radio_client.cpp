// A client under test with radio lines.
#include "radio_client.h"

#include "vsound_config.h"

// Prepares the working directory and the start options of a client under test. The two functions
// share the directory: one writes the files there, the other makes it the child's working
// directory.
void WriteRadioClientFiles(const TempDir& dir, uint16_t clientPort, uint16_t serverPort,
                           const std::string& line9, const std::string& line10) {
  dir.Write("init.ini", "hw:1,0;16000;1;\nhw:1,0;16000;1;\n" + std::to_string(clientPort) +
                            ";\n26;\n0;\n0;500;\nf40;\n0;0;\n" + line9 + "\n" + line10 + "\n");
  // The channel number is subtracted first: with 89, a serverPort of 5089 is written as 5000.
  dir.Write("phonebook.txt",
            "127.0.0.1:" + std::to_string(serverPort - kRadioClientKanal) + ":1000123=Base\n");
}

ProcessOptions RadioClientOptions(const TempDir& dir, bool card) {
  ProcessOptions options;
  options.program = PTT_CLIENT_BIN;
  options.workdir = dir.path();
  std::string config = dir.File("empty.conf");
  if (card) {
    VsoundDevice device;
    device.rates = {16000};
    device.channels = {1};
    device.noOverrun = true;
    config = WriteVsoundConfig(dir.path(), {device});
  } else {
    dir.Write("empty.conf", "");
  }
  options.env = {VsoundEnvironment(config)};
  return options;
}
