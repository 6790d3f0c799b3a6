/*
 * Turns pushed-file records into JSON and back, and checks where a file may be written. FromBytes
 * only parses; required members and protected patterns are checked by Validate and
 * ValidateDestinationPath, which the caller has to call separately. The destination check gets the
 * directory from PathDir, which sets the volume aside and cleans the rest, then matches both
 * directory and full path. Separators and volumes follow the glob style passed in, so Windows
 * rules work on any platform.
 */
#include "share/models/uploaded_file.h"

#include "lib/base/format.h"
#include "lib/base/glob.h"

namespace kivet {

namespace {

bool isSep(char c, kv::GlobStyle style) { return c == '/' || (style == kv::GlobStyle::kWindows && c == '\\'); }

// "C:" or "\\host\share" at the start of a Windows path; empty elsewhere.
size_t volumeLength(std::string_view p, kv::GlobStyle style) {
  if (style != kv::GlobStyle::kWindows) return 0;
  if (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]))) return 2;
  if (p.size() >= 5 && isSep(p[0], style) && isSep(p[1], style) && !isSep(p[2], style) && p[2] != '.') {
    size_t n = 3;
    while (n < p.size() && !isSep(p[n], style)) ++n;
    if (n + 1 < p.size() && !isSep(p[n + 1], style)) {
      ++n;
      while (n < p.size() && !isSep(p[n], style)) ++n;
      return n;
    }
  }
  return 0;
}

// The shortest equivalent of a path without volume: one separator between names, no "." and
// no ".." that a name before it cancels.
std::string cleanPath(std::string_view p, kv::GlobStyle style) {
  // Windows input may mix both separators, the output uses one: /Data//sub/./ becomes \Data\sub.
  const char sep = style == kv::GlobStyle::kWindows ? '\\' : '/';
  const bool rooted = !p.empty() && isSep(p[0], style);
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && isSep(p[i], style)) ++i;
    size_t j = i;
    while (j < p.size() && !isSep(p[j], style)) ++j;
    std::string_view name = p.substr(i, j - i);
    i = j;
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      // A ".." with nothing to cancel is dropped in a rooted path, as nothing lies above the root,
      // and kept in a relative one. In "../../a" the second ".." must therefore not cancel the
      // first.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(name);
      }
      continue;
    }
    parts.push_back(name);
  }
  std::string out = rooted ? std::string(1, sep) : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += sep;
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

kv::Error checkKeys(const Json& j) {
  // The checksum is the one member that is not read by JsonRead.
  const Json* m = JsonMember(j, "Md5Checksum");
  if (m && !m->is_null() && !m->is_string()) {
    return kv::Errorf("json: cannot unmarshal %s into field Md5Checksum of type []uint8", m->type_name());
  }
  return {};
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string PathDir(std::string_view path, kv::GlobStyle style) {
  const size_t vol = volumeLength(path, style);
  size_t i = path.size();
  while (i > vol && !isSep(path[i - 1], style)) --i;
  std::string dir = cleanPath(path.substr(vol, i - vol), style);
  // \\host\share alone leaves nothing to clean, and appending the resulting "." would change the
  // share's name. A drive's volume has length 2 and does get it, so C:file.txt gives "C:.", the
  // drive's current directory.
  if (dir == "." && vol > 2) return std::string(path.substr(0, vol));  // a share root
  return std::string(path.substr(0, vol)) + dir;
}

std::string Base64Encode(const std::vector<uint8_t>& data) {
  return kv::Base64({reinterpret_cast<const char*>(data.data()), data.size()});
}

kv::Result<std::vector<uint8_t>> Base64Decode(std::string_view text) {
  std::string s;
  for (char c : text) {
    if (c != '\r' && c != '\n') s += c;
  }
  const auto illegal = [](size_t at) { return kv::Errorf("illegal base64 data at input byte %d", at); };
  std::vector<uint8_t> out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    if (i + 4 > s.size()) return illegal(s.size());
    const bool last = i + 4 == s.size();
    uint32_t v = 0;
    int pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char c = s[i + k];
      // Padding counts only in the last group, in fourth place or in third and fourth together.
      // Any other "=" goes on to the lookup, which does not find it, so "Z===" and "AA=A" fail.
      if (c == '=' && last && k >= 2 && (k == 3 || s[i + 3] == '=')) {
        ++pad;
        v <<= 6;
        continue;
      }
      // The index in the alphabet is the six-bit value. The explicit 64 keeps the string's closing
      // zero byte out of the search.
      const char* at = std::char_traits<char>::find(kBase64, 64, c);
      if (!at || pad) return illegal(i + k);
      v = (v << 6) | static_cast<uint32_t>(at - kBase64);
    }
    // v holds 24 bits with the first byte on top: "Zm9v" gives 0x666F6F, three bytes, while "Zg=="
    // has two pads and yields only 0x66.
    out.push_back(static_cast<uint8_t>(v >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(v >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

std::string UploadedFile::ToBytes() const {
  Json j = Json::object();
  j["ID"] = ID;
  j["SourceFilePath"] = SourceFilePath;
  j["DestinationPath"] = DestinationPath;
  j["DestinationFileMode"] = DestinationFileMode;
  j["DestinationFileOwner"] = DestinationFileOwner;
  j["DestinationFileGroup"] = DestinationFileGroup;
  j["ForceWrite"] = ForceWrite;
  j["Sync"] = Sync;
  // FromBytes reads this null back as an empty checksum, so the round trip holds.
  j["Md5Checksum"] = Md5Checksum.empty() ? Json(nullptr) : Json(Base64Encode(Md5Checksum));
  return MarshalJSON(j);
}

kv::Result<UploadedFile> UploadedFile::FromBytes(std::string_view bytes) {
  auto j = ParseJSON(bytes);
  if (!j) return j.error();
  UploadedFile f;
  if (j->is_null()) return f;
  if (!j->is_object()) return kv::Errorf("json: cannot unmarshal %s into UploadedFile", j->type_name());
  // Held in 64 bits so that 4294967296 is still visible to the range check below instead of
  // wrapping to 0.
  uint64_t mode = 0;
  // The whole list is evaluated in order before the loop looks at it, so each read runs and the
  // first error in list order is returned.
  for (auto e : {JsonRead(*j, "ID", f.ID), JsonRead(*j, "SourceFilePath", f.SourceFilePath),
                 JsonRead(*j, "DestinationPath", f.DestinationPath), JsonRead(*j, "DestinationFileMode", mode),
                 JsonRead(*j, "DestinationFileOwner", f.DestinationFileOwner),
                 JsonRead(*j, "DestinationFileGroup", f.DestinationFileGroup), JsonRead(*j, "ForceWrite", f.ForceWrite),
                 JsonRead(*j, "Sync", f.Sync), checkKeys(*j)}) {
    if (e) return e;
  }
  if (mode > UINT32_MAX) {
    return kv::Errorf("json: cannot unmarshal number %d into field DestinationFileMode of type uint32", mode);
  }
  f.DestinationFileMode = static_cast<uint32_t>(mode);
  if (const Json* m = JsonMember(*j, "Md5Checksum"); m && m->is_string()) {
    auto sum = Base64Decode(m->get<std::string>());
    if (!sum) return sum.error();
    f.Md5Checksum = std::move(*sum);
  }
  return f;
}

kv::Error UploadedFile::Validate() const {
  if (SourceFilePath.empty()) return kv::Error("empty source file name");
  if (DestinationPath.empty()) return kv::Error("empty destination file path");
  return {};
}

kv::Error UploadedFile::ValidateDestinationPath(const std::vector<std::string>& protectedPatterns, const Logger& logger,
                                                kv::GlobStyle style) const {
  const std::string dir = PathDir(DestinationPath, style);
  const auto refuse = [](const std::string& target, const std::string& pattern) {
    return kv::Errorf("target path %s matches protected pattern %s, therefore the file push request is rejected", target,
                      pattern);
  };
  for (const auto& pattern : protectedPatterns) {
    // The directory is tried first, so C:\Windows\* refuses C:\Windows\System32\x.dll through its
    // directory, although the star does not span the separator in the full path.
    auto inDir = kv::GlobMatch(pattern, dir, style);
    if (!inDir) {
      logger.Errorf("failed to match glob pattern %s against destination directory %s: %v", pattern, DestinationPath,
                    inDir.error());
      continue;
    }
    if (*inDir) return refuse(dir, pattern);
    auto whole = kv::GlobMatch(pattern, DestinationPath, style);
    if (!whole) {
      logger.Errorf("failed to match glob pattern %s against file name %s: %v", pattern, DestinationPath, whole.error());
      continue;
    }
    if (*whole) return refuse(DestinationPath, pattern);
  }
  return {};
}

Json UploadResponseToJSON(const UploadResponse& r) {
  Json j = Json::object();
  j["uuid"] = r.ID;
  j["filepath"] = r.Filepath;
  j["size"] = r.SizeBytes;
  j["message"] = r.Message;
  j["status"] = r.Status;
  return j;
}

// Stops at the first malformed pattern. ValidateDestinationPath only logs and skips such a
// pattern, so this step is where it becomes an error.
kv::Error ParseAndValidateFilePushConfig(const FileReceptionConfig& config) {
  for (const auto& pattern : Items(config.Protected)) {
    // Matching reads the whole pattern, so any sample path reveals a malformed one.
    if (auto r = kv::GlobMatch(pattern, "/test", kv::NativeGlobStyle()); !r) {
      return r.error().rewrap(kv::Sprintf("invalid glob pattern %s: %v", pattern, r.error()));
    }
  }
  return {};
}

}  // namespace kivet
