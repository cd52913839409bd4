#include "gui/channel.hpp"

#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <utility>

#include "gui/commands.hpp"
#include "gui/settings.hpp"

namespace velmoran_access_lib::gui {

namespace {

using json = nlohmann::ordered_json;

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

std::string ok_envelope(std::string_view value_json) {
  std::string out = R"({"ok":true,"value":)";
  out += value_json;
  out += '}';
  return out;
}

std::string error_envelope(std::string_view message) {
  return dump(json{{"ok", false}, {"error", std::string(message)}});
}

bool url_allowed(std::string_view url) {
  static const std::regex pattern(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)",
                                  std::regex::ECMAScript);
  return std::regex_search(url.begin(), url.end(), pattern);
}

std::string event_script(std::string_view name, std::string_view payload_json) {
  return "window.__velmoranBridge&&window.__velmoranBridge.dispatch(" +
         dump(json(std::string(name))) + "," + std::string(payload_json) + ");";
}

std::string drop_payload(const std::vector<std::string>& paths) {
  return dump(json{{"paths", paths}});
}

Channel::Channel(FileDialog& dialog, Desktop& desktop, WorkerPool& pool, PostToMain post_to_main)
    : dialog_(dialog), desktop_(desktop), pool_(pool), post_to_main_(std::move(post_to_main)) {}

void Channel::handle(std::string_view message, Reply reply) {
  const json call = json::parse(message, nullptr, false);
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
    args = *it;
  }

  // Runs `work` on a worker; its answer travels back to the main thread.
  const auto on_worker = [this, reply](std::function<std::string()> work) {
    pool_.submit([post = post_to_main_, reply, work = std::move(work)] {
      std::string envelope;
      try {
        envelope = work();
      } catch (const std::exception& e) {
        envelope = error_envelope(std::string("internal error: ") + e.what());
      }
      post([reply, envelope = std::move(envelope)] { reply(envelope); });
    });
  };

  std::string error;
  if (cmd == "get_file_info") {
    auto path = require_string(args, "filePath", cmd, error);
    if (!path) return reply(error_envelope(error));
    on_worker([path = std::move(*path)] {
      auto info = commands::get_file_info(path);
      return info ? ok_envelope(commands::to_json(*info)) : error_envelope(info.error());
    });
    return;
  }
  if (cmd == "decrypt_file") {
    auto path = require_string(args, "filePath", cmd, error);
    if (!path) return reply(error_envelope(error));
    auto password = require_string(args, "password", cmd, error);
    if (!password) return reply(error_envelope(error));
    std::optional<std::string> output_path;
    if (const auto it = args.find("outputPath"); it != args.end() && !it->is_null()) {
      if (!it->is_string())
        return reply(error_envelope(wrong_type("outputPath", cmd, "a string or null")));
      output_path = it->get<std::string>();
    }
    on_worker([path = std::move(*path), password = std::move(*password),
               output_path = std::move(output_path)] {
      return ok_envelope(commands::to_json(commands::decrypt_file(path, password, output_path)));
    });
    return;
  }
  if (cmd == "shell:version") {
    return reply(ok_envelope(dump(json(std::string(settings::version)))));
  }
  if (cmd == "shell:open_dialog") {
    const auto it = args.find("options");
    OpenDialogOptions options;
    if (it != args.end() && !it->is_null()) {
      if (!it->is_object()) return reply(error_envelope(wrong_type("options", cmd, "an object")));
      if (const auto m = it->find("multiple"); m != it->end() && !m->is_null()) {
        if (!m->is_boolean())
          return reply(error_envelope(wrong_type("options.multiple", cmd, "a boolean")));
        if (m->get<bool>()) return reply(error_envelope("multiple selection is not supported"));
      }
      if (const auto f = it->find("filters"); f != it->end() && !f->is_null()) {
        const auto bad = wrong_type("options.filters", cmd, "a list of {name, extensions}");
        if (!f->is_array()) return reply(error_envelope(bad));
        for (const auto& filter : *f) {
          if (!filter.is_object() || !filter.contains("name") || !filter["name"].is_string() ||
              !filter.contains("extensions") || !filter["extensions"].is_array()) {
            return reply(error_envelope(bad));
          }
          DialogFilter parsed{filter["name"].get<std::string>(), {}};
          for (const auto& ext : filter["extensions"]) {
            if (!ext.is_string()) return reply(error_envelope(bad));
            parsed.extensions.push_back(ext.get<std::string>());
          }
          options.filters.push_back(std::move(parsed));
        }
      }
    }
    dialog_.open(options, [reply](std::optional<std::string> path) {
      reply(ok_envelope(path ? dump(json(*path)) : "null"));
    });
    return;
  }
  if (cmd == "shell:reveal") {
    const auto it = args.find("paths");
    if (it == args.end()) return reply(error_envelope(missing("paths", cmd)));
    const auto bad = wrong_type("paths", cmd, "a non-empty list of absolute paths");
    if (!it->is_array() || it->empty()) return reply(error_envelope(bad));
    std::vector<std::string> paths;
    for (const auto& p : *it) {
      if (!p.is_string() || !p.get<std::string>().starts_with('/'))
        return reply(error_envelope(bad));
      paths.push_back(p.get<std::string>());
    }
    desktop_.reveal(paths, [reply](std::optional<std::string> failure) {
      reply(failure ? error_envelope(*failure) : ok_envelope("null"));
    });
    return;
  }
  if (cmd == "shell:open_url") {
    auto url = require_string(args, "path", cmd, error);
    if (!url) return reply(error_envelope(error));
    if (!url_allowed(*url)) return reply(error_envelope("not allowed to open this URL: " + *url));
    desktop_.open_url(*url, [reply](std::optional<std::string> failure) {
      reply(failure ? error_envelope(*failure) : ok_envelope("null"));
    });
    return;
  }
  reply(error_envelope("unknown command: " + cmd));
}

}  // namespace velmoran_access_lib::gui
