// Temporary directories for tests.
#include "tempdir.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

// Gives each test a uniquely named directory under the system's temporary path and removes it in
// the destructor. Reading a file that does not exist yields an empty string.
TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "ptt-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so pattern then holds the real path.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // PTT_KEEP_TEST_FILES=1 keeps the files of a failing test for a look.
  if (getenv("PTT_KEEP_TEST_FILES") != nullptr) {
    fprintf(stderr, "test files kept in %s\n", path_.c_str());
    return;
  }
  // The error_code overload reports failures without throwing, which a destructor must not do.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void TempDir::Write(const std::string& name, const std::string& content) const {
  std::ofstream out(File(name), std::ios::binary);
  out << content;
}

std::string TempDir::Read(const std::string& name) const {
  std::ifstream in(File(name), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}
