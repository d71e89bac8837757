// libFuzzer entry point for the RedadEdiz key demangling: the keys a store
// lists come from the peer. Byte 0 chooses the mode, the rest is the key as
// it sits in a key field:
//   bit 0: the log at its most verbose (the trace lines quote key and name),
//          written to a private file;
//   bit 1: the key fills the field to its end without a terminator (at
//          most 255 characters are read).
// The decoded name must fit its buffer; it is then encoded again as a path
// (file and directory) and, when it may name a written object, must decode
// back to itself.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "mangling.h"
#include "vrx_io.h"

namespace {

[[noreturn]] void broken(const char* what, const std::string& key, const std::string& name) {
  std::fprintf(stderr, "%s: key \"%s\", name \"%s\"\n", what, key.c_str(), name.c_str());
  std::abort();
}

// The verbose log goes to a file in a private directory, kept small by
// rotation and removed at exit.
void setLogLevel(bool loud) {
  static const bool ready = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "redadediz-keys-fuzz-XXXXXX").string();
    if (!mkdtemp(pattern.data()) || vrx_set_logfile((pattern + "/log").c_str()) != 0) {
      std::fprintf(stderr, "no private log file\n");
      std::abort();
    }
    static const std::string directory = pattern;
    vrx_set_logrotate_filenum(1);
    vrx_set_logrotate_size(1u << 20);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(directory, ignored);
    });
    return true;
  }();
  (void)ready;
  __vrx_log_level = loud ? 8 : -1;
}

bool keyCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::strchr("+_-|#$()*.:;=?@[]^{}~", c) != nullptr;
}

// An encoded key: within the field, terminated, of key characters only.
void checkKey(int rc, const KeyType& key, bool dir, const std::string& listed, const std::string& name) {
  if (rc != 0) {
    if (rc != -VRX_EINVAL || key.StringSize != 0) broken("refusal other than -30 with an empty key", listed, name);
    return;
  }
  if (key.StringSize > REDADEDIZ_KEY_MAX || key.String[key.StringSize] != '\0')
    broken("encoded key outside its field", listed, name);
  for (uint32_t i = 0; i < key.StringSize; i++)
    if (!keyCharacter(key.String[i])) broken("encoded key holds a character outside the key set", listed, name);
  if (dir && key.StringSize != 0 && key.String[key.StringSize - 1] != '|')
    broken("directory prefix without its separator", listed, name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  setLogLevel((mode & 1) != 0);
  const size_t keyLength = std::min(size - 1, REDADEDIZ_KEY_MAX);

  // The key exactly as large as the field holds it, so that a read past it
  // is caught: with a terminator behind the bytes, or the whole field
  // without one.
  const bool unterminated = (mode & 2) != 0 && keyLength == REDADEDIZ_KEY_MAX;
  auto key = std::make_unique_for_overwrite<char[]>(keyLength + (unterminated ? 0 : 1));
  std::memcpy(key.get(), data + 1, keyLength);
  if (!unterminated) key[keyLength] = '\0';
  const std::string listed(key.get(), strnlen(key.get(), keyLength));

  auto name = std::make_unique_for_overwrite<char[]>(REDADEDIZ_NAME_BUF);
  demangle_path("fuzz", name.get(), key.get());
  const size_t nameLength = strnlen(name.get(), REDADEDIZ_NAME_BUF);
  if (nameLength == REDADEDIZ_NAME_BUF) broken("decoded name without its terminator", listed, "");
  const std::string decoded(name.get(), nameLength);

  // The name as the backend would encode it again to open or list it.
  const std::string path = "/" + decoded;
  KeyType again;
  checkKey(mangle_path("fuzz", &again, path.c_str(), false), again, false, listed, decoded);
  checkKey(mangle_path("fuzz", &again, path.c_str(), true), again, true, listed, decoded);
  const int exact = mangle_path_exact("fuzz", &again, path.c_str());
  checkKey(exact, again, false, listed, decoded);
  if (exact == 0) {
    char back[REDADEDIZ_NAME_BUF];
    demangle_path("fuzz", back, again.String);
    KeyType twice;
    if (mangle_path_exact("fuzz", &twice, ("/" + std::string(back)).c_str()) != 0 ||
        std::strcmp(twice.String, again.String) != 0)
      broken("a written object's key does not decode to a path that encodes to it", listed, decoded);
  }
  return 0;
}
