// Web members' credentials (--web-members): read once at start, then only read.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "web/websocket.h"

namespace {

// Loads a table of tokens, each tied to one channel and a name, and looks names up in it. A line
// goes through ParseCredential into the next free entry, and the count is raised only once it is
// accepted, so lookups see complete entries. There is no lock: loading must not overlap with
// lookups.
struct Credential {
  char token[kWebTokenMax + 1];
  int length;
  int channel;
  char name[kWebNameMax];
};
Credential gCredentials[kWebCredentials];
int gCredentialCount = 0;

bool TokenCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// One line of --web-members into `c`; false when it is not "TOKEN CHANNEL NAME".
bool ParseCredential(const char* line, int channels, Credential& c) {
  char token[kWebTokenMax + 2] = "", name[kWebNameMax + 1] = "";
  int channel = -1, used = 0;
  // %n stores where parsing stopped and is not counted in the result of 3. A fourth word, or a
  // name cut at 32 characters, leaves text at that position and the line is refused. The widths
  // must stay below the buffer sizes.
  if (sscanf(line, "%129s %d %32s %n", token, &channel, name, &used) != 3 || line[used] != '\0')
    return false;
  const int length = static_cast<int>(strlen(token));
  if (length < kWebTokenMin || length > kWebTokenMax || channel < 0 || channel >= channels ||
      strlen(name) >= kWebNameMax)
    return false;
  for (int i = 0; i < length; ++i)
    if (!TokenCharacter(token[i])) return false;
  // Written only after every check, so a refused line leaves the entry untouched.
  memcpy(c.token, token, static_cast<size_t>(length) + 1);
  c.length = length;
  c.channel = channel;
  snprintf(c.name, sizeof c.name, "%s", name);
  return true;
}

}  // namespace

bool RelayWebLoadMembers(const char* path, int channels, FILE* err) {
  gCredentialCount = 0;
  if (path == nullptr) return true;
  FILE* file = fopen(path, "r");
  if (file == nullptr) {
    fprintf(err, "pttrelay: web members file %s cannot be read: %s\n", path, strerror(errno));
    return false;
  }
  char line[512];
  int number = 0;
  bool ok = true;
  while (ok && fgets(line, sizeof line, file) != nullptr) {
    ++number;
    line[strcspn(line, "\r\n")] = '\0';
    const char* first = line + strspn(line, " \t");
    if (*first == '\0' || *first == '#') continue;
    // The full-table test comes first, so no entry past the end is filled.
    if (gCredentialCount == kWebCredentials ||
        !ParseCredential(first, channels, gCredentials[gCredentialCount])) {
      fprintf(err, "pttrelay: web members file %s line %d: not TOKEN CHANNEL NAME (a token of "
                   "%d-%d letters, digits, _ or -; a channel below %d; at most %d lines)\n",
              path, number, kWebTokenMin, kWebTokenMax, channels, kWebCredentials);
      ok = false;
      break;
    }
    ++gCredentialCount;
  }
  fclose(file);
  // One bad line discards the entries already accepted.
  if (!ok) gCredentialCount = 0;
  return ok;
}

const char* RelayWebCredential(const char* token, int length, int channel) {
  const char* found = nullptr;
  // Differing bits are gathered over the whole token and the loop runs on after a match, so timing
  // does not show where a guess went wrong. With duplicates the first line's name wins.
  for (int i = 0; i < gCredentialCount; ++i) {
    const Credential& c = gCredentials[i];
    if (c.channel != channel || c.length != length) continue;
    unsigned difference = 0;
    for (int k = 0; k < length; ++k)
      difference |= static_cast<unsigned>(c.token[k] ^ token[k]);
    if (difference == 0 && found == nullptr) found = c.name;
  }
  return found;
}

bool RelayWebHasMembers() { return gCredentialCount > 0; }
