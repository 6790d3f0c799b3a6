/*
 * Decides whether a server's host key is accepted when no fingerprint is configured, using a text
 * file of pinned keys. A check reads the file, parses all of it, and then looks for the server: a
 * match accepts, a mismatch refuses, and an absent entry is appended and written before the key is
 * accepted. Errors in reading, parsing or writing end in refusal. The store's mutex covers the
 * whole sequence, so checks through one store cannot overwrite each other's entries.
 */
#include "share/ssh/host_key_pin.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include "lib/base/format.h"
#include "lib/base/syserror.h"
#include "lib/base/try.h"
#include "lib/base/u8path.h"
#include "share/ssh/fingerprint.h"
#include "share/write_file.h"

namespace kivet {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPinFileHeader =
    "# Server host keys trusted on first use, one \"<server url> <md5 fingerprint>\" per line.\n"
    "# Delete a server's line to accept the next key it presents.\n";

// The pin file holds secrets of no one, but who may change it decides whom the agent trusts.
constexpr unsigned kPinFileMode = 0600;

// Requires the exact form FingerprintKey produces, since pins are later compared as plain text:
// colons at indexes 2, 5, up to 44, and lower-case hex elsewhere.
bool isFingerprintText(std::string_view s) {
  if (s.size() != 47) return false;
  for (size_t i = 0; i < s.size(); i++) {
    const char c = s[i];
    if (i % 3 == 2 ? c != ':' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool isPinBlank(char c) { return c == ' ' || c == '\t'; }

// Splits at runs of blanks, so leading, trailing and repeated ones yield no empty fields. The
// views point into line and are valid as long as its text is.
std::vector<std::string_view> pinFields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isPinBlank(line[i])) i++;
    size_t start = i;
    while (i < line.size() && !isPinBlank(line[i])) i++;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// A server address that fits in one field of a pin line and cannot pass for a comment.
bool isPinnableAddress(std::string_view s) {
  // A leading '#' would make the written line a comment, and the pin would be skipped at the next
  // read.
  if (s.empty() || s.front() == '#') return false;
  for (unsigned char c : s) {
    // A blank would split the address into two fields and a newline would end its line early.
    // Bytes from 0x80 up pass, so UTF-8 text is allowed.
    if (c <= ' ' || c == 0x7f) return false;
  }
  return true;
}

// The file's text, or nothing when there is no file yet.
kv::Result<std::optional<std::string>> readPinFile(const std::string& path) {
  const fs::path p = kv::PathFromUTF8(path);
  std::error_code ec;
  const fs::file_status st = fs::status(p, ec);
  // Tested before ec, because a missing file may set ec as well, and that case is the normal first
  // use, not an error.
  if (st.type() == fs::file_type::not_found) return std::optional<std::string>();
  if (ec) return kv::PathError("stat", path, ec);
  if (st.type() != fs::file_type::regular) {
    return kv::Errorf("read %s: not a regular file", path);
  }
  std::ifstream in(p, std::ios::binary);
  if (!in) return kv::PathError("open", path, std::error_code(errno, std::generic_category()));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return kv::PathError("read", path, std::error_code(errno, std::generic_category()));
  // An existing empty file gives an empty string here, while a missing one gives no value; Check
  // treats both as holding no pins.
  return std::optional<std::string>(text.str());
}

}  // namespace

std::string HostKeyPinPath(const std::string& dataDir) {
  return kv::PathToUTF8((kv::PathFromUTF8(dataDir) / kHostKeyPinFileName).lexically_normal());
}

kv::Result<std::vector<HostKeyPin>> ParseHostKeyPins(std::string_view text, const std::string& path) {
  std::vector<HostKeyPin> pins;
  std::vector<int> lineOf;  // where each of pins was found
  int lineNo = 0;
  // The last line needs no newline: for "a\nb" the second pass finds none, takes end = 3, and pos
  // = 4 ends the loop.
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    // Comments and blank lines count too, so the number in an error matches what an editor shows.
    lineNo++;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto fields = pinFields(line);
    if (fields.empty() || fields[0].front() == '#') continue;
    auto bad = [&](const std::string& what) {
      return kv::Errorf("host key pin file %s, line %d: %s", path, lineNo, what);
    };
    if (fields.size() != 2) {
      // Keeps the error message short when the file holds one huge line, for example binary data.
      constexpr size_t kShown = 80;
      std::string shown(line.substr(0, kShown));
      if (line.size() > kShown) shown += "...";
      return bad(kv::Sprintf("want \"<server url> <fingerprint>\", found %q", shown));
    }
    if (!isFingerprintText(fields[1])) {
      return bad(kv::Sprintf("fingerprint %q of %s is not 16 lower-case hex pairs joined by ':'",
                             std::string(fields[1]), std::string(fields[0])));
    }
    // Refusing duplicates means that the order of lines cannot decide which of two keys is
    // trusted.
    for (size_t i = 0; i < pins.size(); i++) {
      if (pins[i].server == fields[0]) {
        return bad(kv::Sprintf("a second entry for %s (the first is on line %d)", pins[i].server, lineOf[i]));
      }
    }
    pins.push_back({std::string(fields[0]), std::string(fields[1])});
    lineOf.push_back(lineNo);
  }
  return pins;
}

// Validates the address before touching the file, because the same text is later written as the
// first field of a line.
kv::Error HostKeyPinStore::Check(const std::string& server, const std::string& fingerprint, const Logger& logger) {
  if (!isPinnableAddress(server)) {
    return kv::Errorf("cannot check the host key of %q: not a server address the pin file can hold", server);
  }
  std::lock_guard lock(mu_);
  auto text = readPinFile(path_);
  if (!text) return kv::Errorf("cannot check the host key of %s: %v", server, text.error());
  // A missing file is parsed as empty text and gives an empty list, so the first use takes the
  // same path as an unknown server.
  auto pins = ParseHostKeyPins(text->value_or(""), path_);
  if (!pins) return kv::Errorf("cannot check the host key of %s: %v", server, pins.error());
  for (const auto& pin : *pins) {
    // The address is compared byte for byte, so another spelling of the same URL counts as a
    // different server and gets its own pin.
    if (pin.server != server) continue;
    if (pin.fingerprint == fingerprint) return {};
    logger.Errorf("Refused the host key of %s: fingerprint %s, but %s pins %s", server, fingerprint, path_,
                  pin.fingerprint);
    return kv::Errorf(
        "host key of %s does not match its pin: the server presents fingerprint %s, %s pins %s; "
        "if the server's key was changed on purpose, delete the line of %s from that file, "
        "or set client.fingerprint to the new fingerprint",
        server, fingerprint, path_, pin.fingerprint, server);
  }

  // Starts from the text as read, not from the parsed pins, which is what keeps comments and line
  // layout.
  std::string updated = text->value_or("");
  if (updated.empty()) updated = kPinFileHeader;
  // A file edited by hand may lack its final newline; without this the new entry would join the
  // last line and spoil both.
  if (updated.back() != '\n') updated += '\n';
  updated += server + " " + fingerprint + "\n";
  // The pin must be stored before success is returned.
  if (auto err = WriteFileAtomic(path_, updated, kPinFileMode)) {
    // Accepting the key unpinned would trust whoever answers next time just as blindly.
    return kv::Errorf(
        "cannot pin the host key of %s (fingerprint %s): %v; make client.data_dir writable, "
        "or set client.fingerprint",
        server, fingerprint, err);
  }
  logger.Infof("Pinned the host key of %s on first use: fingerprint %s, in %s", server, fingerprint, path_);
  return {};
}

// Chooses one of two checks by whether configured is empty; they are not combined, so an old pin
// cannot block a key that the configured fingerprint accepts.
kv::Error VerifyServerKey(const std::string& configured, HostKeyPinStore& pins, const std::string& server,
                          const std::vector<uint8_t>& keyBlob, const Logger& logger) {
  if (!configured.empty()) return VerifyServer(configured, keyBlob, logger);
  const std::string fp = FingerprintKey(keyBlob);
  // Stops a failed hash before Check, which would otherwise pin an empty fingerprint and leave a
  // line the parser rejects.
  if (fp.empty()) return kv::Errorf("invalid fingerprint (%s)", fp);
  // Returns the refusal at once, so the line below is logged for accepted keys alone.
  KV_TRY(pins.Check(server, fp, logger));
  logger.Infof("Server's full fingerprint %s", fp);
  return {};
}

}  // namespace kivet
