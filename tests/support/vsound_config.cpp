// Writes ALSA configurations that give tests virtual sound devices (the vsound plugin).
#include "vsound_config.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace {

// "hw:1,0" -> card "1", device "0"; false for other names.
bool SplitHwName(const std::string& name, std::string* card, std::string* device) {
  if (name.rfind("hw:", 0) != 0) return false;
  std::string rest = name.substr(3);
  // "hw:1" without a comma gets device "0", the same default that kHwDefinition gives DEV, so it
  // names the same node as "hw:1,0".
  size_t comma = rest.find(',');
  *card = rest.substr(0, comma);
  *device = comma == std::string::npos ? "0" : rest.substr(comma + 1);
  // A name with no card, such as "hw:,0", is refused and then defined as an ordinary pcm name.
  return !card->empty();
}

// Escapes quotes and backslashes so that ALSA's parser reads the text back as one string: a"b
// becomes "a\"b".
std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Writes ALSA's array syntax: 8000 and 16000 become "[ 8000 16000 ]".
std::string List(const std::vector<unsigned>& values) {
  std::string out = "[";
  for (unsigned v : values) out += " " + std::to_string(v);
  return out + " ]";
}

const char* DirectionName(VsoundDirection d) {
  return d == VsoundDirection::Capture ? "capture" : d == VsoundDirection::Playback ? "playback" : "both";
}

// The body of one device definition, without braces.
std::string Options(const VsoundDevice& d) {
  // Settings left at their unset value are not written at all, which leaves the choice to the
  // plugin.
  std::ostringstream o;
  o << "  type vsound\n  id " << Quoted(d.name) << "\n  direction " << DirectionName(d.direction) << "\n";
  if (!d.captureFile.empty()) o << "  capture_file " << Quoted(d.captureFile) << "\n";
  if (!d.playbackFile.empty()) o << "  playback_file " << Quoted(d.playbackFile) << "\n";
  if (!d.clockFile.empty()) o << "  clock_file " << Quoted(d.clockFile) << "\n";
  if (d.loop) o << "  loop true\n";
  if (!d.rates.empty()) o << "  rates " << List(d.rates) << "\n";
  if (!d.channels.empty()) o << "  channels " << List(d.channels) << "\n";
  if (d.bufferMin) o << "  buffer_min " << d.bufferMin << "\n";
  if (d.bufferMax) o << "  buffer_max " << d.bufferMax << "\n";
  if (d.periodSize) o << "  period_size " << d.periodSize << "\n";
  // to_string writes 2.0 as 2.000000, where the stream would print 2, which ALSA's parser takes
  // for an integer.
  if (d.speed != 1.0) o << "  speed " << std::to_string(d.speed) << "\n";
  if (d.verbose) o << "  verbose true\n";
  if (d.noOverrun) o << "  no_overrun true\n";
  if (d.refuseFormat) o << "  refuse_format true\n";
  if (d.failHwParams) o << "  fail_hw_params true\n";
  if (d.failPrepare) o << "  fail_prepare true\n";
  // Zero is a usable position here, so a negative value means unset, unlike the buffer sizes
  // above, where zero does.
  if (d.xrunAt >= 0) o << "  xrun_at " << d.xrunAt << "\n";
  if (d.errorAt >= 0) o << "  error_at " << d.errorAt << "\n  error " << Quoted(d.error) << "\n";
  if (d.errorSticky) o << "  error_sticky true\n";
  if (d.suspendMs) o << "  suspend_ms " << d.suspendMs << "\n";
  if (d.suspendSticky) o << "  suspend_sticky true\n";
  if (!d.presentFile.empty()) o << "  present_file " << Quoted(d.presentFile) << "\n";
  if (d.stallAt >= 0) o << "  stall_at " << d.stallAt << "\n";
  if (!d.lockFile.empty()) o << "  lock_file " << Quoted(d.lockFile) << "\n";
  return o.str();
}

// "hw:CARD,DEV" opens the node vsound_hw.CARD_DEV; a card without one fails
// to open, as an absent sound card does.
const char kHwDefinition[] =
    "pcm.hw {\n"
    "  @args [ CARD DEV SUBDEV ]\n"
    "  @args.CARD { type string }\n"
    "  @args.DEV { type integer default 0 }\n"
    "  @args.SUBDEV { type integer default -1 }\n"
    "  type empty\n"
    "  slave.pcm { @func refer name { @func concat strings [ \"vsound_hw.\" $CARD \"_\" $DEV ] } }\n"
    "}\n";

}  // namespace

std::string VsoundPluginPath() { return PTT_VSOUND_PLUGIN; }

std::string VsoundConfigText(const std::vector<VsoundDevice>& devices) {
  std::string text = "pcm_type.vsound { lib " + Quoted(VsoundPluginPath()) + " }\n";
  bool anyHw = false;
  for (const VsoundDevice& d : devices) {
    std::string card, device;
    if (SplitHwName(d.name, &card, &device)) {
      anyHw = true;
      // The key must be built as kHwDefinition joins it, card and device with an underscore:
      // "hw:1,0" is stored under "1_0" and found again when that name is opened.
      text += "vsound_hw." + Quoted(card + "_" + device) + " {\n" + Options(d) + "}\n";
    } else {
      text += "pcm." + Quoted(d.name) + " {\n" + Options(d) + "}\n";
    }
  }
  // One pcm.hw definition serves all the hw devices, so it is added once, after the loop.
  if (anyHw) text += kHwDefinition;
  return text;
}

std::string WriteVsoundConfig(const std::string& dir, const std::vector<VsoundDevice>& devices) {
  static std::atomic<int> serial{0};
  // The process id and a counter keep names apart when several processes or threads write into one
  // directory, or one test writes several configurations.
  std::string path = dir + "/vsound-" + std::to_string(getpid()) + "-" + std::to_string(serial++) + ".conf";
  std::ofstream out(path);
  out << VsoundConfigText(devices);
  // Flushing here turns a failed open or a full disk into an exception; the stream's destructor
  // would drop the error.
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
  return path;
}

std::string VsoundEnvironment(const std::string& configPath) { return "ALSA_CONFIG_PATH=" + configPath; }

// Changes this process's own environment, replacing an earlier value. Children started later
// inherit it unless their options override it. setenv must not run while another thread reads the
// environment.
void UseVsoundConfig(const std::string& configPath) { setenv("ALSA_CONFIG_PATH", configPath.c_str(), 1); }

std::vector<int16_t> ReadRecording(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Two bytes make a sample, low byte first: 0x34 0x12 gives 0x1234. An odd last byte is dropped,
  // and a file that cannot be opened gives no samples.
  std::vector<int16_t> samples(bytes.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) | (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
  return samples;
}
