/*
 * Builds the worker's settings in layers: defaults for the machine, then a TOML file, then
 * environment variables, each layer writing over the one before in a single LoadedWorkerSettings.
 * The file is walked key by key, and each value goes through a typed check that yields either a
 * usable value or a warning, so a bad key costs only itself. Remote engines are stricter: a bad
 * URL or key drops that engine, and a key kept in an exposed file turns them all off. The Whisper
 * thread count and the removal of refused engines come last, because they depend on everything
 * read before.
 */
#include "app/settings/settings_file.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string_view>
#include <utility>

#include <toml++/toml.h>

#include "base/file_path.h"

namespace bramble::app {
namespace {

/// A settings file is a few lines; anything larger is not one.
constexpr std::size_t kSettingsFileLimit = 1024 * 1024;
/// A key file holds one key.
constexpr std::size_t kKeyFileLimit = 64 * 1024;

// The whole text must be the number: from_chars skips no leading space and takes no plus sign, and
// the end check refuses leftovers, so "12" gives 12 while "12 ", "12x" and "" give nothing. A
// value too large for long comes back as an error, not a clipped number. Negative numbers pass, so
// callers check the range.
std::optional<long> wholeNumber(std::string_view text) {
  long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Same whole-text rule as wholeNumber. The finite check is needed because from_chars also reads
// "inf" and "nan" as valid doubles.
std::optional<double> decimalNumber(std::string_view text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// The mask leaves at most four octal digits, which with the terminator fit the eight-byte buffer.
// Mode 420 in decimal comes out as "0644", the form chmod takes.
std::string octal(unsigned permissions) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", permissions & 07777U);
  return text;
}

// Tabs and line breaks count as control characters too. The cast matters where char is signed:
// without it the bytes of a UTF-8 letter such as "é" would be negative, fall below 0x20 and be
// refused.
bool hasControlCharacter(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

/// A language tag as the tool takes them: a primary language of 2 or 3
/// letters and subtags of 1 to 8 letters or digits.
bool wellFormedLanguageTag(std::string_view tag) {
  std::size_t start = 0;
  bool first = true;
  // The bound is <= so that a tag ending in a hyphen gets one more round: "en-" has size 3 and
  // start becomes 3, which gives an empty part and a refusal. "pt-BR" is checked as "pt", then
  // "BR", whose end equals the tag's size and ends the loop with true. An empty tag fails in the
  // first round.
  while (start <= tag.size()) {
    const std::size_t end = std::min(tag.find('-', start), tag.size());
    const std::string_view part = tag.substr(start, end - start);
    const bool letters =
        std::all_of(part.begin(), part.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
    const bool alphanumeric = std::all_of(part.begin(), part.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
    // Only the first part is held to letters and a length of 2 or 3; later parts may hold digits,
    // so "es-419" passes and "419-es" does not.
    if (first ? !(letters && part.size() >= 2 && part.size() <= 3)
              : !(alphanumeric && !part.empty() && part.size() <= 8)) {
      return false;
    }
    first = false;
    if (end == tag.size()) return true;
    start = end + 1;
  }
  return false;
}

/// A URL the remote engine can use: "http://" or "https://", a host (a
/// name, an IPv4 address or a bracketed IPv6 address), an optional port and
/// an optional path; no user name or password (a key belongs in `api_key`),
/// no query, no fragment. Gives the reason it is not, or nothing.
std::optional<std::string> urlProblem(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return "must start with http:// or https://";
  }
  if (hasControlCharacter(url) || url.find(' ') != std::string_view::npos) return "must not hold spaces";
  if (url.find_first_of("?#") != std::string_view::npos) return "must not hold a query or a fragment";
  const std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.find('@') != std::string_view::npos) {
    return "must not hold a user name or password (put the key in api_key, api_key_env or api_key_file)";
  }
  std::string_view host = authority;
  std::string_view port;
  // Brackets are handled before the search for a colon, since the address itself holds colons. For
  // "[::1]:8080" the closing bracket is at 4, the host is "[::1]" and the port "8080". A closing
  // bracket at 1 means "[]".
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return "has an unclosed or empty [IPv6 address]";
    host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return "has something after its [IPv6 address] that is not a port";
    if (!after.empty()) port = after.substr(1);
  } else if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    // The first colon splits, so a second one lands in the port and fails the number check below:
    // "host:80:90" gives the port "80:90". An IPv6 address without brackets, such as "::1", leaves
    // an empty host.
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty()) return "has an empty port";
  }
  if (host.empty()) return "names no host";
  // The ends_with test catches "[::1]:", where the bracket branch leaves the port empty just as it
  // does when there is no port at all. The empty text then fails wholeNumber.
  if (!port.empty() || authority.ends_with(':')) {
    const auto number = wholeNumber(port);
    if (!number || *number < 1 || *number > 65535 || port.starts_with('+')) {
      return "has a port that is not a number from 1 to 65535";
    }
  }
  return std::nullopt;
}

/// Reads one settings file into `loaded`: every key that passes its check
/// takes the place of its default, every other is a warning.
class SettingsReader {
 public:
  /// `sameUser` and `permissions`: the file's owner and mode, which decide
  /// whether a key written in it is taken.
  SettingsReader(FileSystem& files, ThisProcess& process, unsigned cores, LoadedWorkerSettings& loaded, bool sameUser,
                 unsigned permissions)
      : files_(files),
        process_(process),
        cores_(cores),
        loaded_(loaded),
        sameUser_(sameUser),
        permissions_(permissions) {}

  // Parsing comes before any setting is touched, so a syntax error anywhere leaves every default
  // in place and yields a single warning. Warnings gather in warnings_ while the table is walked
  // and reach loaded_ only through flushWarnings, so each way out of here has to call it.
  void read(const std::string& text) {
    toml::table table;
    try {
      table = toml::parse(text, loaded_.file);
    } catch (const toml::parse_error& error) {
      warn(error.source().begin.line,
           "not a valid settings file: " + std::string(error.description()) + "; every setting keeps its default");
      flushWarnings();
      return;
    }
    readTopLevel(table);
    flushWarnings();
  }

  /// The whole number of Whisper threads the file asks for, if it does.
  std::optional<int> whisperThreads() const { return whisperThreads_; }

 private:
  void warn(std::size_t line, const std::string& reason) {
    warnings_.emplace_back(line, loaded_.file + (line > 0 ? ":" + std::to_string(line) : "") + ": " + reason);
  }

  /// The warnings in the order of the file's lines (the library hands a
  /// table's keys over in the order of their names).
  void flushWarnings() {
    // The sort is stable, so several warnings about one line stay in the order they were raised.
    std::stable_sort(warnings_.begin(), warnings_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [line, text] : warnings_) loaded_.warnings.push_back(std::move(text));
    warnings_.clear();
  }
  void warn(const toml::node& node, const std::string& reason) { warn(node.source().begin.line, reason); }

  /// A whole number from `low` to `high`, else a warning.
  std::optional<std::int64_t> whole(const toml::node& node, std::string_view key, std::int64_t low, std::int64_t high) {
    // as_integer gives null for any other type and does not convert, so 4.0 and "4" are refused
    // just like a number out of range.
    const auto* value = node.as_integer();
    if (value == nullptr || value->get() < low || value->get() > high) {
      warn(node, std::string(key) + " must be a whole number from " + std::to_string(low) + " to " +
                     std::to_string(high) + "; keeping its default");
      return std::nullopt;
    }
    return value->get();
  }

  /// A number (whole or not) within the bounds, else a warning.
  std::optional<double> number(const toml::node& node, std::string_view key, double low, bool lowIncluded, double high,
                               const std::string& range) {
    // TOML keeps integers and floats apart, so both are tried: 60 and 60.0 give the same result.
    // TOML can also write inf and nan, and nan has to be caught by the finite check, because each
    // comparison with it is false and it would slip through the bounds.
    std::optional<double> value;
    if (const auto* whole = node.as_integer()) value = static_cast<double>(whole->get());
    if (const auto* real = node.as_floating_point()) value = real->get();
    // With lowIncluded false the lower bound itself is refused, which is how max_audio_hours
    // rejects 0 yet takes 0.5.
    if (!value || !std::isfinite(*value) || *value < low || (!lowIncluded && *value == low) || *value > high) {
      warn(node, std::string(key) + " must be a number " + range + "; keeping its default");
      return std::nullopt;
    }
    return value;
  }

  /// A string of one of `choices`, else a warning.
  std::optional<std::string> choice(const toml::node& node, std::string_view key,
                                    const std::vector<std::string_view>& choices) {
    if (const auto* text = node.as_string()) {
      for (std::string_view option : choices) {
        if (text->get() == option) return text->get();
      }
    }
    std::string names;
    // Joins the choices for the message: "notify" and "poll" become "notify" or "poll", each in
    // its quotes.
    for (std::string_view option : choices) names += (names.empty() ? "\"" : " or \"") + std::string(option) + "\"";
    warn(node, std::string(key) + " must be " + names + "; keeping its default");
    return std::nullopt;
  }

  /// A non-empty string without control characters, else a warning.
  std::optional<std::string> text(const toml::node& node, std::string_view key) {
    const auto* value = node.as_string();
    if (value == nullptr || value->get().empty() || hasControlCharacter(value->get())) {
      warn(node, std::string(key) + " must be a text of one line, not empty; keeping its default");
      return std::nullopt;
    }
    return value->get();
  }

  /// An absolute path, or one under the home directory ("~/..."), else a
  /// warning.
  std::optional<std::string> filePath(const toml::node& node, std::string_view key) {
    // text has already added the warning when it gives nothing, so returning here avoids a second
    // one for the same key.
    auto value = text(node, key);
    if (!value) return std::nullopt;
    // Only "~/" is expanded. A bare "~" or "~name/..." reaches the check below and is refused for
    // not starting with a slash.
    if (value->starts_with("~/")) {
      const auto home = process_.environmentValue("HOME");
      if (!home || !home->starts_with('/')) {
        warn(node, std::string(key) + " starts with ~/ but HOME is not set; keeping its default");
        return std::nullopt;
      }
      return path::appendComponent(*home, value->substr(2));
    }
    if (!value->starts_with('/')) {
      warn(node, std::string(key) + " must be an absolute path or start with ~/; keeping its default");
      return std::nullopt;
    }
    return value;
  }

  void readTopLevel(const toml::table& table) {
    WorkerSettings& settings = loaded_.settings;
    // Keys arrive sorted by name, not in file order, so no branch may count on another key having
    // been handled already.
    for (const auto& [key, node] : table) {
      const std::string_view name = key.str();
      if (name == "concurrency") {
        if (auto value = whole(node, name, 1, 1024)) {
          // A request above the core count is lowered without a warning: 64 on a machine with 8
          // cores becomes 8. The minimum is taken in 64 bits, before the cast narrows the value.
          settings.concurrency = static_cast<unsigned>(std::min<std::int64_t>(*value, cores_));
        }
      } else if (name == "idle_seconds") {
        if (auto value = number(node, name, 0, true, 999'999, "from 0 to 999999")) {
          // Fractions of a second survive to the nearest millisecond: 1.5 becomes 1500. The upper
          // bound of 999999 keeps the product far inside the range of llround.
          settings.idleLimit = std::chrono::milliseconds(std::llround(*value * 1000));
        }
      } else if (name == "watch") {
        if (auto value = choice(node, name, {"notify", "poll"})) settings.watchDirectory = *value == "notify";
      } else if (name == "max_audio_hours") {
        if (auto value = number(node, name, 0, false, 999'999, "above 0 and at most 999999")) {
          settings.maximumAudioHours = *value;
        }
      } else if (name == "speech_model_dir") {
        if (auto value = filePath(node, name)) settings.modelDirectory = *value;
      } else if (name == "whisper_model_dir") {
        if (auto value = filePath(node, name)) settings.whisperModelDirectory = *value;
      } else if (name == "whisper_model") {
        if (auto value = filePath(node, name)) settings.whisperModelFile = *value;
      } else if (name == "whisper_threads") {
        if (auto value = whole(node, name, 1, 1024)) {
          // Kept in the reader, not in the settings, because an absent value has to stay
          // recognisable: loadWorkerSettings works out the default from the final concurrency,
          // which the environment may still change.
          whisperThreads_ = static_cast<int>(std::min<std::int64_t>(*value, cores_));
        }
      } else if (name == "remote_piece_seconds") {
        if (auto value = number(node, name, 1, true, 3600, "from 1 to 3600")) {
          settings.remote.maximumPieceLength = std::chrono::milliseconds(std::llround(*value * 1000));
        }
      } else if (name == "remote_order") {
        if (auto value = choice(node, name, {"first", "last"})) settings.remote.beforeLocalEngines = *value == "first";
      } else if (name == "remote") {
        readRemotes(node);
      } else {
        warn(node, "unknown setting \"" + std::string(name) + "\"; ignored");
      }
    }
  }

  void readRemotes(const toml::node& node) {
    const auto* tables = node.as_array();
    // The check also guarantees that as_table gives no null in the loop below, where its result is
    // dereferenced at once.
    if (tables == nullptr || !tables->is_array_of_tables()) {
      warn(node, "remote must be tables written [[remote]]; no remote engine from it");
      return;
    }
    for (const toml::node& entry : *tables) {
      // Usable engines are appended in file order; one that is dropped does not stop those after
      // it from being read.
      if (auto endpoint = readRemote(*entry.as_table()))
        loaded_.settings.remote.endpoints.push_back(std::move(*endpoint));
    }
  }

  /// One `[[remote]]` table, or nothing when it cannot be used at all (no
  /// usable URL, a key that cannot be had).
  std::optional<RemoteEndpoint> readRemote(const toml::table& table) {
    RemoteEndpoint endpoint;
    endpoint.line = table.source().begin.line;
    const std::string where = "[[remote]] at line " + std::to_string(endpoint.line);
    // Once false it stays false, but the loop goes on so that the remaining keys of the table
    // still get their own warnings.
    bool usable = true;
    // Key settings are only collected in the loop and resolved after it. By name "api_key" comes
    // before "url", so inside the loop it is not yet known whether the engine is usable or whether
    // a second key setting follows. The pointers refer to nodes of the table, which outlives this
    // call.
    std::vector<std::pair<std::string, const toml::node*>> keySources;
    bool urlSeen = false;
    for (const auto& [key, node] : table) {
      const std::string_view name = key.str();
      if (name == "url") {
        // Set even when the URL turns out bad, so that the check after the loop does not also
        // report it as missing.
        urlSeen = true;
        auto value = text(node, name);
        if (!value) {
          usable = false;
        } else if (auto problem = urlProblem(*value)) {
          warn(node, "url " + *problem + "; this remote engine is left out");
          usable = false;
        } else {
          while (value->ends_with('/')) value->pop_back();
          endpoint.url = *value;
        }
      } else if (name == "path") {
        auto value = text(node, name);
        // Unlike a bad url, a bad path does not drop the engine; it runs with the default path.
        if (value && (!value->starts_with('/') || value->find_first_of(" ?#") != std::string::npos)) {
          warn(node, "path must start with / and hold no spaces, query or fragment; keeping its default");
        } else if (value) {
          endpoint.path = *value;
        }
      } else if (name == "model") {
        if (auto value = text(node, name)) endpoint.model = *value;
      } else if (name == "api_key" || name == "api_key_env" || name == "api_key_file") {
        keySources.emplace_back(std::string(name), &node);
      } else if (name == "languages") {
        readLanguages(node, endpoint);
      } else if (name == "in_flight") {
        if (auto value = whole(node, name, 1, 64)) endpoint.inFlight = static_cast<unsigned>(*value);
      } else if (name == "ca_file") {
        if (auto value = filePath(node, name)) {
          if (!files_.fileExists(*value)) {
            warn(node, "ca_file " + *value + " does not exist; this remote engine is left out");
            usable = false;
          } else {
            endpoint.caFile = *value;
          }
        }
      } else {
        warn(node, "unknown setting \"" + std::string(name) + "\" in " + where + "; ignored");
      }
    }
    if (!urlSeen) {
      // No node exists for a missing key, so the warning points to the line of the table itself.
      warn(endpoint.line, where + " has no url; this remote engine is left out");
      usable = false;
    }
    // Two sources are refused even if one of them would fail, so no order of preference among them
    // has to be known. The message names the first two found.
    if (keySources.size() > 1) {
      warn(*keySources[1].second, where + " names its key more than once (" + keySources[0].first + ", " +
                                      keySources[1].first + "); this remote engine is left out");
      usable = false;
    } else if (keySources.size() == 1 && usable) {
      usable = readKey(keySources[0].first, *keySources[0].second, endpoint);
    }
    if (!usable) return std::nullopt;
    return endpoint;
  }

  void readLanguages(const toml::node& node, RemoteEndpoint& endpoint) {
    const auto* list = node.as_array();
    // Tags are gathered aside and moved into the endpoint only when the whole list is good: ["en",
    // 5] leaves the default in place, not a list holding just "en".
    std::vector<std::string> tags;
    bool good = list != nullptr && !list->empty();
    if (good) {
      for (const toml::node& item : *list) {
        const auto* tag = item.as_string();
        if (tag == nullptr || !(tag->get() == "auto" || wellFormedLanguageTag(tag->get()))) {
          good = false;
          break;
        }
        tags.push_back(tag->get());
      }
    }
    if (!good) {
      warn(node,
           "languages must be a list of language tags such as [\"en\", \"pt-BR\"] (or \"auto\"); "
           "keeping its default, every language");
      return;
    }
    endpoint.languages = std::move(tags);
  }

  /// Resolves the endpoint's key. False when the endpoint cannot be used;
  /// a key refused for the file it is in turns the whole remote engine off.
  bool readKey(const std::string& source, const toml::node& node, RemoteEndpoint& endpoint) {
    // What is written is the key itself, a variable's name or a path, depending on source. The
    // warning names the setting but not its text, because for api_key that text is the secret.
    const auto* written = node.as_string();
    if (written == nullptr || written->get().empty() || hasControlCharacter(written->get())) {
      warn(node, source + " must be a text of one line, not empty; this remote engine is left out");
      return false;
    }
    std::optional<std::string> value = written->get();
    if (source == "api_key") {
      // The bits 077 are the group's and others' rights. Mode 0644 leaves 044 and is refused; 0600
      // leaves 0 and passes. The owner and mode tested here are those of the settings file, where
      // this key is written.
      if (!sameUser_ || (permissions_ & 077U) != 0) {
        refuseKeys(node, loaded_.file, sameUser_, permissions_);
        return false;
      }
      endpoint.apiKey = ApiKey(*value);
      endpoint.apiKeySource = "api_key";
      return true;
    }
    if (source == "api_key_env") {
      auto secret = process_.environmentValue(*value);
      // A variable set to nothing counts as not set. The warning gives the variable's name, which
      // is no secret.
      if (!secret || secret->empty()) {
        warn(node, "api_key_env names " + *value + ", which is not set; this remote engine is left out");
        return false;
      }
      endpoint.apiKey = ApiKey(*secret);
      endpoint.apiKeySource = "api_key_env " + *value;
      return true;
    }
    auto file = filePath(node, source);
    if (!file) return false;
    auto contents = files_.readFileOfOwner(*file, kKeyFileLimit);
    if (!contents) {
      warn(node, "cannot read api_key_file: " + contents.error().description + "; this remote engine is left out");
      return false;
    }
    // The key file is held to the same rule as the settings file, with its own owner and mode. The
    // settings file may be readable by others in this case, as it holds only the path.
    if (!contents->sameUser || (contents->permissions & 077U) != 0) {
      refuseKeys(node, *file, contents->sameUser, contents->permissions);
      return false;
    }
    // Only the first line counts, and without a line break find gives npos and the whole file is
    // taken. "abc \r\n" is cut to "abc \r" and then trimmed to "abc"; blanks at the start are not
    // trimmed.
    std::string secret = contents->bytes.substr(0, contents->bytes.find('\n'));
    while (!secret.empty() && (secret.back() == '\r' || secret.back() == ' ' || secret.back() == '\t')) {
      secret.pop_back();
    }
    if (secret.empty() || hasControlCharacter(secret)) {
      warn(node, "api_key_file " + *file + " holds no key on its first line; this remote engine is left out");
      return false;
    }
    endpoint.apiKey = ApiKey(std::move(secret));
    // Records where the key came from, path included, but not the key.
    endpoint.apiKeySource = "api_key_file " + *file;
    return true;
  }

  /// A key is in a file that is not the user's or that others may read:
  /// the remote engine is off, for every endpoint.
  void refuseKeys(const toml::node& node, const std::string& file, bool sameUser, unsigned permissions) {
    std::string reason = "the API key in " + file + " is refused: ";
    reason += !sameUser ? "the file is not yours"
                        : "others may read the file (mode " + octal(permissions) + "; chmod 600 " + file + ")";
    RemoteSettings& remote = loaded_.settings.remote;
    // The first refusal sets the reason and gives the warning; later ones add nothing. Endpoints
    // already read stay in the list for now, and loadWorkerSettings clears them once it finds
    // offReason filled.
    if (remote.offReason.empty()) {
      remote.offReason = reason;
      warn(node, reason + "; the remote engine is off");
    }
  }

  // The reader borrows these objects and writes straight into loaded_, so all of them must outlive
  // it.
  FileSystem& files_;
  ThisProcess& process_;
  const unsigned cores_;
  LoadedWorkerSettings& loaded_;
  // Owner and mode of the settings file alone; a key file brings its own in readKey.
  const bool sameUser_;
  const unsigned permissions_;
  std::optional<int> whisperThreads_;
  // Line number and finished text of each warning not yet flushed.
  std::vector<std::pair<std::size_t, std::string>> warnings_;
};

/// Where the environment wins over the file.
void applyEnvironment(ThisProcess& process, unsigned cores, LoadedWorkerSettings& loaded) {
  WorkerSettings& settings = loaded.settings;
  // Records the variable's text as written, not the value that took effect: with 8 cores, a
  // concurrency of 64 is listed as 64 while the setting is 8. It is called only after a value has
  // been accepted.
  const auto overridden = [&loaded](const char* name, const std::string& value) {
    loaded.environmentOverrides.push_back(std::string(name) + "=" + value);
  };
  if (auto text = process.environmentValue("BRAMBLE_WORKER_CONCURRENCY")) {
    // A variable that does not parse or is out of range is passed over without a warning, and the
    // value from the file or the default stands. The same holds for the other numbers below.
    if (auto value = wholeNumber(*text); value && *value >= 1) {
      settings.concurrency = static_cast<unsigned>(std::min<long>(*value, cores));
      overridden("BRAMBLE_WORKER_CONCURRENCY", *text);
    }
  }
  if (auto text = process.environmentValue("BRAMBLE_WORKER_IDLE_SECONDS")) {
    if (auto value = decimalNumber(*text); value && *value >= 0 && *value < 1e6) {
      settings.idleLimit = std::chrono::milliseconds(std::llround(*value * 1000));
      overridden("BRAMBLE_WORKER_IDLE_SECONDS", *text);
    }
  }
  // Only "poll" has an effect; any other text leaves the choice made by the file.
  if (auto text = process.environmentValue("BRAMBLE_WORKER_WATCH"); text && *text == "poll") {
    settings.watchDirectory = false;
    overridden("BRAMBLE_WORKER_WATCH", *text);
  }
  if (auto text = process.environmentValue("BRAMBLE_WORKER_MAX_AUDIO_HOURS")) {
    if (auto value = decimalNumber(*text); value && *value > 0 && *value < 1e6) {
      settings.maximumAudioHours = *value;
      overridden("BRAMBLE_WORKER_MAX_AUDIO_HOURS", *text);
    }
  }
  // An empty variable counts as not set. The text is stored as it is: the "~/" expansion of
  // filePath applies to the file's values only.
  if (auto text = process.environmentValue("BRAMBLE_SPEECH_MODEL_DIR"); text && !text->empty()) {
    settings.modelDirectory = *text;
    overridden("BRAMBLE_SPEECH_MODEL_DIR", *text);
  }
  if (auto text = process.environmentValue("BRAMBLE_WHISPER_MODEL_DIR"); text && !text->empty()) {
    settings.whisperModelDirectory = *text;
    overridden("BRAMBLE_WHISPER_MODEL_DIR", *text);
  }
  if (auto text = process.environmentValue("BRAMBLE_WHISPER_MODEL"); text && !text->empty()) {
    settings.whisperModelFile = *text;
    overridden("BRAMBLE_WHISPER_MODEL", *text);
  }
}

}  // namespace

// The bare name is a macro holding the folder as a string. applyEnvironment uses the same name in
// quotes, which the preprocessor leaves alone, so there it means the environment variable.
std::string defaultSpeechModelDirectory() { return BRAMBLE_SPEECH_MODEL_DIR; }

std::string defaultWhisperModelDirectory(const std::optional<std::string>& dataHome,
                                         const std::optional<std::string>& home) {
  // As the XDG base directories say: a relative XDG_DATA_HOME is ignored.
  if (dataHome && dataHome->starts_with('/')) return *dataHome + "/bramble/models";
  // With a home of "/home/a" this gives "/home/a/.local/share/bramble/models".
  if (home && !home->empty()) return *home + "/.local/share/bramble/models";
  return {};
}

// An empty result tells loadWorkerSettings that there is no file to look for; it then goes on with
// the defaults and the environment.
std::string workerSettingsPath(ThisProcess& process) {
  // As the XDG base directories say: a relative XDG_CONFIG_HOME is ignored.
  if (auto config = process.environmentValue("XDG_CONFIG_HOME"); config && config->starts_with('/')) {
    return path::appendComponent(path::appendComponent(*config, "bramble"), kWorkerSettingsFileName);
  }
  if (auto home = process.environmentValue("HOME"); home && home->starts_with('/')) {
    return path::appendComponent(path::appendComponent(*home, ".config/bramble"), kWorkerSettingsFileName);
  }
  return {};
}

LoadedWorkerSettings loadWorkerSettings(FileSystem& files, ThisProcess& process, unsigned cores) {
  // Zero cores would lower each concurrency to 0 and make the division below divide by zero. With
  // at least 1 here, and values below 1 refused by both the file and the environment, concurrency
  // cannot become 0.
  cores = std::max(1U, cores);
  LoadedWorkerSettings loaded;
  WorkerSettings& settings = loaded.settings;
  settings.concurrency = cores;
  settings.modelDirectory = defaultSpeechModelDirectory();
  settings.whisperModelDirectory =
      defaultWhisperModelDirectory(process.environmentValue("XDG_DATA_HOME"), process.environmentValue("HOME"));
  loaded.file = workerSettingsPath(process);

  std::optional<int> whisperThreads;
  if (!loaded.file.empty()) {
    auto contents = files.readFileOfOwner(loaded.file, kSettingsFileLimit);
    if (contents) {
      loaded.fileRead = true;
      SettingsReader reader(files, process, cores, loaded, contents->sameUser, contents->permissions);
      reader.read(contents->bytes);
      whisperThreads = reader.whisperThreads();
    } else if (contents.error().code != ENOENT) {
      loaded.warnings.push_back(loaded.file + ": cannot read the settings file (" + contents.error().description +
                                "); every setting keeps its default");
    }
  }
  // Has to follow the file, since it overwrites what the reader stored, and to precede the thread
  // count, which divides by the final concurrency.
  applyEnvironment(process, cores, loaded);
  // Without a request in the file the cores are shared among the tasks: 8 cores with a concurrency
  // of 3 give 2 threads each, and with 8 they give 1.
  settings.whisperThreads =
      whisperThreads ? *whisperThreads : static_cast<int>(std::max(1U, cores / settings.concurrency));
  // Done after the whole file is read, so that engines accepted before or after the refused key go
  // as well.
  if (!settings.remote.offReason.empty()) settings.remote.endpoints.clear();
  return loaded;
}

}  // namespace bramble::app
