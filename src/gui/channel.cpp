/*
 * Turns JSON messages from the page into native calls and sends JSON answers back. Channel::handle
 * bounds and parses a message, looks its cmd up in command_table and lets a decoder check the
 * arguments. The decoder returns either an error text or a job: a MainJob runs at once on the
 * calling thread, a WorkerJob goes to the pool. Jobs share three objects with the channel through
 * shared pointers, so they can outlive it: Grants (paths the page may name), RunningWork (cancel
 * flags) and Outlet (the gate for answers and events). Closing the channel sets the cancel flags
 * for good and shuts the outlet.
 */
#include "gui/channel.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <utility>

#include "gui/commands.hpp"
#include "gui/settings.hpp"
#include "tavrin_core/utils/bytes.hpp"

namespace velmoran_access_lib::gui {

namespace {

using json = nlohmann::ordered_json;
using tavrin_core::utils::SecretBytes;

// Writes compact JSON. The replace handler puts U+FFFD in place of bytes that are not valid UTF-8,
// where the default handler would throw. Paths and error texts can hold such bytes, because Linux
// file names are plain bytes.
std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Argument checks; each returns the rejection text or nothing.
std::string missing(std::string_view arg, std::string_view cmd) {
  return "missing required argument " + std::string(arg) + " for command " + std::string(cmd);
}
std::string wrong_type(std::string_view arg, std::string_view cmd, std::string_view expected) {
  return "invalid argument " + std::string(arg) + " for command " + std::string(cmd) +
         ": expected " + std::string(expected);
}

// Returns a copy of the string, or nothing with the reason in `error`, which is left untouched on
// success. A JSON null counts as present and so is refused as the wrong type, not as missing.
std::optional<std::string> require_string(const json& args, const char* arg, std::string_view cmd,
                                          std::string& error) {
  const auto it = args.find(arg);
  if (it == args.end()) {
    error = missing(arg, cmd);
    return std::nullopt;
  }
  if (!it->is_string()) {
    error = wrong_type(arg, cmd, "a string");
    return std::nullopt;
  }
  return it->get<std::string>();
}

}  // namespace

// The value is spliced in unparsed, so a caller must pass complete JSON: a bare text has to go
// through dump first, and a call without a result passes "null".
std::string ok_envelope(std::string_view value_json) {
  std::string out = R"({"ok":true,"value":)";
  out += value_json;
  out += '}';
  return out;
}

std::string error_envelope(std::string_view message) {
  return dump(json{{"ok", false}, {"error", std::string(message)}});
}

std::optional<std::string> url_refusal(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() > max_url_bytes) return "longer than 8 KiB";
  if (!url.starts_with(scheme)) return "only https: addresses are opened";
  // One pass, no backtracking: the host (letters, digits, dots and hyphens),
  // an optional port, then visible ASCII that needs no quoting.
  const std::string_view rest = url.substr(scheme.size());
  std::size_t i = 0;
  const auto is_alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  while (i < rest.size() && (is_alnum(rest[i]) || rest[i] == '.' || rest[i] == '-')) ++i;
  if (i == 0) return "no host name";
  // Here i is at least 1, so both rest[0] and rest[i - 1] exist. A final dot is accepted, as in a
  // fully qualified name; a final hyphen is not.
  if (rest[0] == '.' || rest[0] == '-' || rest[i - 1] == '-') return "not a host name";
  if (i < rest.size() && rest[i] == ':') {
    // `port` marks the first digit, so i - port is the number of digits. ":" with nothing after it
    // gives 0 and is refused, ":443" gives 3, and six digits are one too many.
    const std::size_t port = ++i;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i;
    if (i == port || i - port > 5) return "not a port number";
  }
  if (i < rest.size() && rest[i] != '/' && rest[i] != '?' && rest[i] != '#') {
    return "not a host name";  // user names ("@") and anything else after the host
  }
  constexpr std::string_view unsafe = "\"<>\\^`{|}";
  for (; i < rest.size(); ++i) {
    const char c = rest[i];
    // Bytes from 0x80 up are refused whether char is signed or not: as signed values they are
    // negative and fall under c <= ' ', as unsigned ones they meet c >= 0x7F.
    if (c <= ' ' || c >= 0x7F || unsafe.find(c) != std::string_view::npos) {
      return "a character that must be percent-encoded";
    }
  }
  return std::nullopt;
}

bool url_allowed(std::string_view url) {
  return !url_refusal(url).has_value();
}

// The && makes the script do nothing in a page whose bridge is not set up yet. Only the name is
// quoted here; the payload goes in as it is and must already be JSON, as progress_payload and
// drop_payload return it.
std::string event_script(std::string_view name, std::string_view payload_json) {
  return "window.__velmoranBridge&&window.__velmoranBridge.dispatch(" +
         dump(json(std::string(name))) + "," + std::string(payload_json) + ");";
}

std::string drop_payload(const std::vector<std::string>& paths) {
  return dump(json{{"paths", paths}});
}

bool is_locale_code(std::string_view text) {
  return (text.size() == 2 || text.size() == 3) &&
         std::ranges::all_of(text, [](char c) { return c >= 'a' && c <= 'z'; });
}

// A missing, empty or unreadable file gives nothing, as does text that is not a language code.
// O_NOFOLLOW makes the open fail when the file's own name is a symbolic link.
std::optional<std::string> remembered_locale(const std::filesystem::path& file) {
  tavrin_core::utils::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  // Eight bytes are enough for the longest code with its line ending: three letters and "\r\n"
  // make five. Longer text such as "deutsch" still has seven letters after trimming and fails the
  // code check.
  std::array<char, 8> buffer{};
  const auto got = ::read(fd.get(), buffer.data(), buffer.size());
  if (got <= 0) return std::nullopt;
  // read() adds no terminating zero, so the length has to come from `got`.
  std::string text(buffer.data(), static_cast<std::size_t>(got));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (!is_locale_code(text)) return std::nullopt;
  return text;
}

// Writes a temporary file and renames it over the old one. The temporary lies in the same folder
// because rename() works only within one file system.
bool remember_locale(const std::filesystem::path& file, std::string_view locale) {
  std::string temporary =
      (file.parent_path() / ("." + file.filename().string() + "-XXXXXX")).string();
  // mkostemp replaces the XXXXXX in the buffer itself, so from here on `temporary` holds the real
  // name that rename and unlink need.
  tavrin_core::utils::UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd.valid()) return false;
  const std::string line = std::string(locale) + "\n";
  // The && keeps the order: the old file is replaced only once the whole line is written. A short
  // write counts as a failure and leaves the old file as it was.
  const bool written =
      ::write(fd.get(), line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
      ::rename(temporary.c_str(), file.c_str()) == 0;
  if (!written) ::unlink(temporary.c_str());
  return written;
}

std::string start_values_script(const std::optional<std::string>& locale) {
  json values = json::object();
  if (locale) values["locale"] = *locale;
  return "window.__velmoranStart=" + dump(values) + ";";
}

std::string progress_payload(std::string_view phase, std::uint64_t done, std::uint64_t total) {
  return dump(json{{"phase", std::string(phase)}, {"done", done}, {"total", total}});
}

void Grants::allow_output(const std::string& path) {
  std::lock_guard lock(mutex_);
  outputs_.insert(path);
}
bool Grants::output_allowed(const std::string& path) const {
  std::lock_guard lock(mutex_);
  return outputs_.contains(path);
}
void Grants::note_known(const std::string& path) {
  std::lock_guard lock(mutex_);
  known_.insert(path);
}
bool Grants::known(const std::string& path) const {
  std::lock_guard lock(mutex_);
  return known_.contains(path);
}
// Being written implies being known, so reveal may fall back to the folder of such a file. Writing
// the same path again replaces the identity, and only the newest file there will match.
void Grants::note_written(const std::string& path, const tavrin_core::utils::FileIdentity& file) {
  std::lock_guard lock(mutex_);
  known_.insert(path);
  written_.insert_or_assign(path, file);
}
// Returns a copy, because a reference into the map could be changed by another thread once the
// lock is released.
std::optional<tavrin_core::utils::FileIdentity> Grants::written(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const auto it = written_.find(path);
  if (it == written_.end()) return std::nullopt;
  return it->second;
}

std::string writable_folder(std::string_view requested,
                            std::initializer_list<std::string_view> fallbacks) {
  // Creating a file in a folder takes both write and search permission on it, hence W_OK and X_OK
  // together. stat() follows links, so a link to a folder counts as a folder.
  const auto usable = [](std::string_view folder) {
    if (folder.empty() || folder.front() != '/') return false;
    const std::string path(folder);
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
           ::access(path.c_str(), W_OK | X_OK) == 0;
  };
  if (usable(requested)) return std::string(requested);
  for (const auto folder : fallbacks) {
    if (usable(folder)) return std::string(folder);
  }
  return {};
}

// The flag starts with the value of closed_, read under the lock that cancel_all takes. New work
// is therefore either in the set when cancel_all(true) walks it or starts out cancelled; it cannot
// slip between the two.
std::shared_ptr<std::atomic<bool>> RunningWork::start() {
  std::lock_guard lock(mutex_);
  auto flag = std::make_shared<std::atomic<bool>>(closed_);
  flags_.insert(flag);
  return flag;
}
void RunningWork::finish(const std::shared_ptr<std::atomic<bool>>& flag) {
  std::lock_guard lock(mutex_);
  flags_.erase(flag);
}
// The flags stay in the set after being set; finish() removes them when the work has really ended,
// so any() remains true until then. Without `for_good`, work started later gets a clear flag.
void RunningWork::cancel_all(bool for_good) {
  std::lock_guard lock(mutex_);
  if (for_good) closed_ = true;
  for (const auto& flag : flags_) flag->store(true);
}
bool RunningWork::any() {
  std::lock_guard lock(mutex_);
  return !flags_.empty();
}

namespace {

// Longest message the page may send, and how deeply it may nest; checked
// before parsing so that no message can exhaust the main thread's stack or memory.
constexpr std::size_t max_message_bytes = 1024 * 1024;
constexpr int max_message_depth = 32;

// Counts brackets outside strings without parsing. In {"a":"[["} the depth reaches only 1, since
// the two brackets are text. The 32nd open level passes and the 33rd is refused.
bool within_limits(std::string_view message) {
  if (message.size() > max_message_bytes) return false;
  int depth = 0;
  bool in_string = false;
  bool escape = false;
  for (const char c : message) {
    if (escape) {
      escape = false;
    } else if (c == '\\') {
      // A backslash escapes the next character only inside a string. This keeps the \" in "a\"["
      // from ending the string, which would make the bracket count as nesting.
      escape = in_string;
    } else if (c == '"') {
      in_string = !in_string;
    } else if (!in_string && (c == '{' || c == '[')) {
      if (++depth > max_message_depth) return false;
    } else if (!in_string && (c == '}' || c == ']')) {
      --depth;
    }
  }
  // Unbalanced brackets pass here; the parser in Channel::handle rejects them.
  return true;
}

using Job = Channel::Job;
using Decoded = std::expected<Job, std::string>;

// A description that failed, with the short name the page words it by:
// {"ok":false,"error":...,"failure":...[,"size_limit":...]}.
std::string info_failure_envelope(const commands::InfoFailure& failure) {
  json envelope{{"ok", false}, {"error", failure.message}, {"failure", failure.failure}};
  if (failure.size_limit) envelope["size_limit"] = *failure.size_limit;
  return dump(envelope);
}

// The job takes over its own path, because `args` belongs to Channel::handle and is gone by the
// time a worker may run.
Decoded decode_get_file_info(Channel& /*channel*/, json& args) {
  std::string error;
  auto path = require_string(args, "filePath", "get_file_info", error);
  if (!path) return std::unexpected(error);
  return Channel::WorkerJob([path = std::move(*path)] {
    auto info = commands::get_file_info(path);
    return info ? ok_envelope(commands::to_json(*info)) : info_failure_envelope(info.error());
  });
}

std::string_view phase_name(commands::Phase phase) {
  switch (phase) {
    case commands::Phase::Deriving:
      return "deriving";
    case commands::Phase::Decrypting:
      break;
  }
  return "decrypting";
}

// Passes a decryption's progress to the page a few times per second: every
// change of phase, otherwise at most one event per interval.
class ProgressEvents {
 public:
  explicit ProgressEvents(std::shared_ptr<Outlet> outlet) : outlet_(std::move(outlet)) {}

  // last_phase_ starts empty and equals no phase, so the first call is sent whatever the time.
  // Within one phase, updates at 0, 100 and 260 ms send the first and the third; the one at 100 ms
  // is dropped, not kept for later.
  void operator()(commands::Phase phase, std::uint64_t done, std::uint64_t total) {
    const auto now = std::chrono::steady_clock::now();
    if (phase == last_phase_ && now - last_sent_ < interval) return;
    last_phase_ = phase;
    last_sent_ = now;
    outlet_->event("decrypt-progress", progress_payload(phase_name(phase), done, total));
  }

 private:
  static constexpr auto interval = std::chrono::milliseconds(250);
  std::shared_ptr<Outlet> outlet_;
  std::optional<commands::Phase> last_phase_;
  std::chrono::steady_clock::time_point last_sent_;
};

// The checks that can refuse the call come before the cancel flag is registered. The flag is
// unregistered only by the worker job, so a refusal after start() would leave it in the set and
// RunningWork::any() true.
Decoded decode_decrypt_file(Channel& channel, json& args) {
  constexpr std::string_view cmd = "decrypt_file";
  std::string error;
  auto path = require_string(args, "filePath", cmd, error);
  if (!path) return std::unexpected(error);
  const auto it = args.find("password");
  if (it == args.end()) return std::unexpected(missing("password", cmd));
  if (!it->is_string()) return std::unexpected(wrong_type("password", cmd, "a string"));
  std::optional<std::string> output_path;
  if (const auto out = args.find("outputPath"); out != args.end() && !out->is_null()) {
    if (!out->is_string()) {
      return std::unexpected(wrong_type("outputPath", cmd, "a string or null"));
    }
    // The grant is matched as an exact string, so the page has to send back the path just as the
    // save dialog's answer gave it. A null or absent outputPath skips this check and leaves
    // output_path empty.
    output_path = out->get<std::string>();
    // The page may write only where the user said so in the save dialog.
    if (!channel.grants()->output_allowed(*output_path)) {
      return std::unexpected(
          "invalid argument outputPath for command decrypt_file: not a place "
          "chosen in the save dialog");
    }
  }
  // The password leaves the parsed message for a buffer that is wiped when released.
  auto& text = it->get_ref<std::string&>();
  // Shared, because std::function may copy its captures: copies of the job then point to one
  // buffer instead of each holding the password.
  auto password = std::make_shared<SecretBytes>(text.begin(), text.end());
  tavrin_core::utils::secure_wipe(text.data(), text.size());
  // Registered now, so that a cancel sent before the work starts is seen.
  auto cancel = channel.running()->start();
  return Channel::WorkerJob([path = std::move(*path), password = std::move(password),
                             output_path = std::move(output_path), cancel = std::move(cancel),
                             running = channel.running(), grants = channel.grants(),
                             hook = channel.checkpoint_hook(),
                             progress = ProgressEvents(channel.outlet())] {
    // Unregisters the flag on each way out of the job, exceptions included. Its references point
    // to the job's captures, which outlast this call.
    struct Unregister {
      RunningWork& running;
      const std::shared_ptr<std::atomic<bool>>& flag;
      ~Unregister() { running.finish(flag); }
    } unregister{*running, cancel};
    // The lambda is not mutable, so its captures are const, while ProgressEvents changes its own
    // state on each call. The work therefore uses a local copy.
    auto events = progress;
    commands::Watch watch;
    // A plain pointer: the captured `cancel` keeps the flag alive for the whole call, even after
    // finish() has dropped it from the set.
    watch.cancel = cancel.get();
    watch.progress = [&events](commands::Phase phase, std::uint64_t done, std::uint64_t total) {
      events(phase, done, total);
    };
    // Two checks, since the pointer is null when no hook was set and the function it points to can
    // itself be empty.
    if (hook && *hook) {
      watch.checkpoint = [&hook, &cancel](commands::Checkpoint point) { (*hook)(point, *cancel); };
    }
    const auto response = commands::decrypt_file(path, *password, output_path, watch);
    if (response.success) {
      if (response.output_identity) {
        grants->note_written(response.output_path, *response.output_identity);
      } else {
        grants->note_known(response.output_path);  // cannot be told from a replacement: not opened
      }
    }
    // Here "ok" says that the command ran, not that it succeeded: a response whose `success` is
    // false also travels as the value of an ok envelope. Only an exception turns into an error
    // envelope, in Channel::handle.
    return ok_envelope(commands::to_json(response));
  });
}

// Answers as soon as the flags are set, without waiting for the work to stop. Each decryption
// still sends its own answer, and later ones are not affected.
Decoded decode_cancel_decrypt(Channel& channel, json& /*args*/) {
  return Channel::MainJob([&channel](const Channel::Reply& reply) {
    channel.cancel_running();
    reply(ok_envelope("null"));
  });
}

// Closes the window: the page asks once the user chose to stop decrypting
// and close. The running work is cancelled as by any closing.
Decoded decode_close(Channel& channel, json& /*args*/) {
  return Channel::MainJob([&channel](const Channel::Reply& reply) {
    // The answer goes first: once closing the window shuts the outlet, it would be dropped.
    reply(ok_envelope("null"));
    channel.close_window();
  });
}

// Keeps the language chosen in the page for the next start's first frame.
Decoded decode_remember_locale(Channel& channel, json& args) {
  constexpr std::string_view cmd = "shell:remember_locale";
  std::string error;
  auto locale = require_string(args, "locale", cmd, error);
  if (!locale) return std::unexpected(error);
  if (!is_locale_code(*locale))
    return std::unexpected(wrong_type("locale", cmd, "a language code"));
  return Channel::WorkerJob([file = channel.locale_file(), locale = std::move(*locale)] {
    if (file.empty() || remember_locale(file, locale)) return ok_envelope("null");
    return error_envelope("cannot keep the language in " + file.string());
  });
}

Decoded decode_ready(Channel& channel, json& /*args*/) {
  return Channel::MainJob([&channel](const Channel::Reply& reply) {
    // Answered before the start-up file is delivered, so the page has its reply to shell:ready
    // ahead of the drag-drop event.
    reply(ok_envelope("null"));
    channel.deliver_start_file();
  });
}

Decoded decode_version(Channel& /*channel*/, json& /*args*/) {
  return Channel::MainJob([](const Channel::Reply& reply) {
    reply(ok_envelope(dump(json(std::string(settings::version)))));
  });
}

// Absent or null options, and null fields inside them, leave the defaults. Only single selection
// exists, so "multiple" may be false but not true.
Decoded decode_open_dialog(Channel& channel, json& args) {
  constexpr std::string_view cmd = "shell:open_dialog";
  const auto it = args.find("options");
  OpenDialogOptions options;
  if (it != args.end() && !it->is_null()) {
    if (!it->is_object()) return std::unexpected(wrong_type("options", cmd, "an object"));
    if (const auto m = it->find("multiple"); m != it->end() && !m->is_null()) {
      if (!m->is_boolean())
        return std::unexpected(wrong_type("options.multiple", cmd, "a boolean"));
      if (m->get<bool>()) return std::unexpected("multiple selection is not supported");
    }
    if (const auto f = it->find("filters"); f != it->end() && !f->is_null()) {
      const auto bad = wrong_type("options.filters", cmd, "a list of {name, extensions}");
      if (!f->is_array()) return std::unexpected(bad);
      for (const auto& filter : *f) {
        // contains() has to come before the [] lookups: on a const JSON object, [] with a missing
        // key is undefined behaviour, not an error.
        if (!filter.is_object() || !filter.contains("name") || !filter["name"].is_string() ||
            !filter.contains("extensions") || !filter["extensions"].is_array()) {
          return std::unexpected(bad);
        }
        DialogFilter parsed{filter["name"].get<std::string>(), {}};
        for (const auto& ext : filter["extensions"]) {
          if (!ext.is_string() || ext.get_ref<const std::string&>().empty()) {
            return std::unexpected(bad);
          }
          parsed.extensions.push_back(ext.get<std::string>());
        }
        // "*" is every file, alone; a filter that shows nothing is no filter.
        const auto& exts = parsed.extensions;
        if (parsed.name.empty() || exts.empty() ||
            (exts.size() > 1 && std::ranges::find(exts, any_extension) != exts.end())) {
          return std::unexpected(bad);
        }
        options.filters.push_back(std::move(parsed));
      }
    }
  }
  return Channel::MainJob([&channel, options = std::move(options)](const Channel::Reply& reply) {
    channel.dialog().open(options,
                          [reply, grants = channel.grants()](std::optional<std::string> path) {
                            if (path) grants->note_known(*path);
                            reply(ok_envelope(path ? dump(json(*path)) : "null"));
                          });
  });
}

Decoded decode_save_dialog(Channel& channel, json& args) {
  constexpr std::string_view cmd = "shell:save_dialog";
  SaveDialogOptions options;
  if (const auto it = args.find("options"); it != args.end() && !it->is_null()) {
    if (!it->is_object()) return std::unexpected(wrong_type("options", cmd, "an object"));
    // Pairs each key with the field it fills, so both go through the same checks; an absent or
    // null key leaves its field empty.
    for (const auto& [key, target] : {std::pair{"defaultName", &options.default_name},
                                      std::pair{"defaultFolder", &options.default_folder}}) {
      const auto value = it->find(key);
      if (value == it->end() || value->is_null()) continue;
      if (!value->is_string()) {
        return std::unexpected(wrong_type(std::string("options.") + key, cmd, "a string"));
      }
      *target = value->get<std::string>();
    }
  }
  return Channel::MainJob([&channel, options = std::move(options)](const Channel::Reply& reply) {
    channel.dialog().save(options,
                          [reply, grants = channel.grants()](std::optional<std::string> path) {
                            // This grant is what later lets decrypt_file accept the path as
                            // outputPath. Cancelling grants nothing and answers null.
                            if (path) grants->allow_output(*path);
                            reply(ok_envelope(path ? dump(json(*path)) : "null"));
                          });
  });
}

// The paths are tried together in the file manager; if that fails, only the folder of the first
// one is opened.
Decoded decode_reveal(Channel& channel, json& args) {
  constexpr std::string_view cmd = "shell:reveal";
  const auto it = args.find("paths");
  if (it == args.end()) return std::unexpected(missing("paths", cmd));
  const auto bad = wrong_type("paths", cmd, "a non-empty list of absolute paths");
  if (!it->is_array() || it->empty()) return std::unexpected(bad);
  std::vector<std::string> paths;
  for (const auto& p : *it) {
    if (!p.is_string() || !p.get<std::string>().starts_with('/')) return std::unexpected(bad);
    paths.push_back(p.get<std::string>());
  }
  return Channel::MainJob([&channel, paths = std::move(paths)](const Channel::Reply& reply) {
    Desktop& desktop = channel.desktop();
    channel.desktop().reveal(
        paths, [reply, &desktop, alive = channel.alive(), grants = channel.grants(),
                path = paths.front()](std::optional<std::string> failure) {
          if (!failure) return reply(ok_envelope("null"));
          // `desktop` is a plain reference and is used below only while the channel still exists.
          // After that, the channel's destructor has closed the outlet, so this reply goes
          // nowhere.
          if (alive.expired()) return reply(error_envelope(*failure));
          // Without a file manager the containing folder is opened instead: only a
          // folder, and only for a file this window wrote or was given, so that the
          // page cannot have any other file opened with its default application.
          if (!grants->known(path)) {
            return reply(error_envelope(*failure + "; the folder of " + path +
                                        " is not opened: the window did not write or receive it"));
          }
          const std::string folder = std::filesystem::path(path).parent_path().string();
          struct stat info {};
          if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
            return reply(error_envelope(*failure + "; " + folder + " is not a folder"));
          }
          desktop.open_folder(folder, [reply](std::optional<std::string> second) {
            reply(second ? error_envelope(*second) : ok_envelope("null"));
          });
        });
  });
}

// Opens a file the window wrote with its default application: never any
// other path, so that the page cannot have an arbitrary file run or opened.
Decoded decode_open_path(Channel& channel, json& args) {
  constexpr std::string_view cmd = "shell:open_path";
  std::string error;
  auto path = require_string(args, "path", cmd, error);
  if (!path) return std::unexpected(error);
  if (!path->starts_with('/')) return std::unexpected(wrong_type("path", cmd, "an absolute path"));
  return Channel::MainJob([&channel, path = std::move(*path)](const Channel::Reply& reply) {
    // Asks for written(), not known(): a file that was only dropped or chosen has no recorded
    // identity and is refused.
    const auto wrote = channel.grants()->written(path);
    if (!wrote) {
      return reply(error_envelope(path + " is not opened: the window did not write it"));
    }
    // The name itself, not what a link there points to: only the very file
    // the window published is handed on, open, not a link or a file put in
    // its place. Whatever else is put there is refused before it is opened.
    struct stat named {};
    // Looks before opening, because opening a pipe or device can have effects of its own. Links
    // are let through so that open() refuses them with ELOOP and they get their own message; if
    // lstat fails, the open below reports it.
    if (::lstat(path.c_str(), &named) == 0 && !S_ISREG(named.st_mode) && !S_ISLNK(named.st_mode)) {
      return reply(error_envelope(path + " is no longer a file"));
    }
    // The name can change between lstat and open. O_NOFOLLOW refuses a link put there meanwhile,
    // O_NONBLOCK keeps a pipe from blocking the main thread, and O_NOCTTY keeps a terminal from
    // becoming the controlling one.
    tavrin_core::utils::UniqueFd file(
        ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid() && errno == ELOOP) {
      return reply(error_envelope(path + " is no longer the file the window wrote"));
    }
    struct stat info {};
    // fstat asks about the open descriptor, not the name, so what is checked here is the very file
    // handed on below.
    if (!file.valid() || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
      return reply(error_envelope(path + " is no longer a file"));
    }
    // Device and inode together identify a file. A program that saves by renaming a new file over
    // this path changes the inode, so its result is refused even though the name is the same.
    if (info.st_dev != wrote->device || info.st_ino != wrote->inode) {
      return reply(error_envelope(path + " is no longer the file the window wrote"));
    }
    channel.desktop().open_file(path, std::move(file), [reply](std::optional<std::string> failure) {
      reply(failure ? error_envelope(*failure) : ok_envelope("null"));
    });
  });
}

// The address arrives in the argument named "path". A refused one is answered during decoding and
// no job is made.
Decoded decode_open_url(Channel& channel, json& args) {
  std::string error;
  auto url = require_string(args, "path", "shell:open_url", error);
  if (!url) return std::unexpected(error);
  if (const auto refusal = url_refusal(*url)) {
    return std::unexpected("not allowed to open this URL: " + *refusal);
  }
  return Channel::MainJob([&channel, url = std::move(*url)](const Channel::Reply& reply) {
    channel.desktop().open_url(url, [reply](std::optional<std::string> failure) {
      reply(failure ? error_envelope(*failure) : ok_envelope("null"));
    });
  });
}

// Every name the page may call; the kind of job a decoder returns says where
// the call runs: program commands on a worker, shell operations on the main thread.
using Decoder = Decoded (*)(Channel&, json&);
// Built once, at the first call. The keys are views of string literals, which live as long as the
// program; a key made from a temporary string would dangle.
const std::map<std::string_view, Decoder>& command_table() {
  // clang-format off
  static const std::map<std::string_view, Decoder> table{
      {"get_file_info", decode_get_file_info},
      {"decrypt_file", decode_decrypt_file},
      {"cancel_decrypt", decode_cancel_decrypt},
      {"shell:version", decode_version},
      {"shell:open_dialog", decode_open_dialog},
      {"shell:save_dialog", decode_save_dialog},
      {"shell:reveal", decode_reveal},
      {"shell:open_path", decode_open_path},
      {"shell:open_url", decode_open_url},
      {"shell:ready", decode_ready},
      {"shell:remember_locale", decode_remember_locale},
      {"shell:close", decode_close},
  };
  // clang-format on
  return table;
}

}  // namespace

// The send runs under the lock, so close() waits for one in progress, and none starts after
// close() returns. The mutex is not recursive: a send function that called the outlet again would
// deadlock.
void Outlet::event(std::string_view name, const std::string& payload_json) {
  std::lock_guard lock(mutex_);
  if (open_ && send_) send_(name, payload_json);
}

void Outlet::answer(const std::function<void(std::string)>& reply, std::string envelope) {
  std::lock_guard lock(mutex_);
  if (open_) reply(std::move(envelope));
}

void Outlet::close() {
  std::lock_guard lock(mutex_);
  open_ = false;
  // Dropping the function also releases whatever it captured.
  send_ = {};
}

// The dialog, desktop and pool are held by reference and must outlive the channel.
Channel::Channel(FileDialog& dialog, Desktop& desktop, WorkerPool& pool, SendEvent send_event)
    : dialog_(dialog),
      desktop_(desktop),
      pool_(pool),
      outlet_(std::make_shared<Outlet>(std::move(send_event))),
      grants_(std::make_shared<Grants>()),
      running_(std::make_shared<RunningWork>()) {}

// close() may already have run; repeating it changes nothing.
Channel::~Channel() {
  close();
}

void Channel::close() {
  cancel_running(true);
  outlet_->close();
}

void Channel::cancel_running(bool for_good) {
  running_->cancel_all(for_good);
}

void Channel::note_given(const std::vector<std::string>& paths) {
  for (const auto& path : paths) grants_->note_known(path);
}

void Channel::deliver_start_file() {
  if (!open_when_ready_) return;
  const std::string path = std::move(*open_when_ready_);
  // Moving the string out leaves the optional engaged, so without the reset a second shell:ready
  // would deliver a path again.
  open_when_ready_.reset();
  grants_->note_known(path);
  outlet_->event("drag-drop", drop_payload({path}));
}

// Runs in stages, and the first that fails answers and ends the call: size and nesting, JSON
// syntax, cmd, args, known command, then the decoder's own checks. Absent or null args become an
// empty object.
void Channel::handle(std::string_view message, Reply page_reply) {
  // Every answer leaves through the outlet, so none reaches a closed window.
  const Reply reply = [outlet = outlet_, page_reply = std::move(page_reply)](std::string envelope) {
    outlet->answer(page_reply, std::move(envelope));
  };
  if (!within_limits(message)) {
    reply(error_envelope("malformed call: the message is too large or too deeply nested"));
    return;
  }
  // The last argument turns parse exceptions off; broken JSON comes back as a discarded value,
  // tested next.
  json call = json::parse(message, nullptr, false);
  if (call.is_discarded() || !call.is_object()) {
    reply(error_envelope("malformed call: expected a JSON object with cmd and args"));
    return;
  }
  const auto cmd_it = call.find("cmd");
  if (cmd_it == call.end() || !cmd_it->is_string()) {
    reply(error_envelope("malformed call: cmd must be a string"));
    return;
  }
  const std::string cmd = cmd_it->get<std::string>();
  json args = json::object();
  if (const auto it = call.find("args"); it != call.end() && !it->is_null()) {
    if (!it->is_object()) {
      reply(error_envelope("malformed call: args must be an object"));
      return;
    }
    // Moved, not copied, so that no second copy of a password stays behind in `call` when
    // decode_decrypt_file wipes the one in `args`.
    args = std::move(*it);
  }

  const auto& table = command_table();
  const auto entry = table.find(cmd);
  if (entry == table.end()) {
    reply(error_envelope("unknown command: " + cmd));
    return;
  }
  auto job = entry->second(*this, args);
  if (!job) {
    reply(error_envelope(job.error()));
    return;
  }
  // A main job may return before it has answered: the dialog and desktop jobs keep a copy of the
  // reply for their callbacks.
  if (auto* on_main = std::get_if<MainJob>(&*job)) {
    (*on_main)(reply);
    return;
  }
  // The worker answers itself: the reply brings the answer to the page's thread.
  pool_.submit([work = std::move(std::get<WorkerJob>(*job)), reply] {
    std::string envelope;
    // Exceptions are turned into an answer here, as the page would otherwise wait for one that
    // never comes. bad_alloc derives from std::exception, so its handler must stand first.
    try {
      envelope = work();
    } catch (const std::bad_alloc&) {
      // The job's pending output and work folder were released on the way here.
      envelope = error_envelope("Out of memory");
    } catch (const std::exception& e) {
      envelope = error_envelope(std::string("internal error: ") + e.what());
    }
    reply(std::move(envelope));
  });
}

}  // namespace velmoran_access_lib::gui
