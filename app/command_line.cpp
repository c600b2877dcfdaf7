/*
 * Turns the program's arguments into a CommandLine: an action with its text, and a description
 * that starts as the compiled one and takes the value of each option given. GLib first parses the
 * options into raw strings. Leftover arguments are then refused, help and version are answered,
 * and only after that are the values checked one by one. The first problem found ends the work
 * with a refusal, and every outcome goes back to the caller as a return value.
 */
#include "app/command_line.h"

#include <glib.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>

#include "app/activity_log_lines.h"

#ifndef CORVENT_VERSION
#error "CORVENT_VERSION must be defined by the build"
#endif

namespace corvent::app {
namespace {

// A value as the refusal shows it: quoted, and with control bytes escaped so that the
// message stays one line.
std::string Quoted(std::string_view value) {
  std::string out = "\"";
  // Read as unsigned, because a signed byte of 0x80 or above would be negative, pass the test for
  // control bytes and be escaped. Such bytes go through as they are, so UTF-8 text stays readable.
  for (unsigned char c : value) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      // Room for four characters and the closing NUL: byte 0x0a becomes \x0a.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Returns the reason an address is refused, worded to end the refusal's sentence, or nullopt when
// it will do.
std::optional<std::string> HomeUrlProblem(const std::string& url) {
  if (url.empty()) return "empty; the kiosk needs an http or https address";
  const char* peeked = g_uri_peek_scheme(url.c_str());  // lower case, interned
  // The peek gives null when there is no scheme, and a string_view must not be built from null;
  // the empty view then fails the test below.
  const std::string_view scheme = peeked ? peeked : "";
  if (scheme != "http" && scheme != "https") return "not an http or https address";
  // Read relaxed, as a browser reads an address, and as the browser is given it (valid text);
  // only a missing or unreadable host or port is refused.
  gchar* host = nullptr;
  const bool split = g_uri_split_network(DisplayText(url).c_str(), G_URI_FLAGS_PARSE_RELAXED,
                                         nullptr, &host, nullptr, nullptr);
  // Worked out before the free, since it reads the host. A host that is present but empty is
  // refused too.
  const bool has_host = split && host && *host;
  g_free(host);
  if (!has_host) return "not an address with a host and a valid port";
  return std::nullopt;
}

// Takes decimal digits only, so a sign or a space is refused, while leading zeros pass: "0080"
// gives 80.
std::optional<std::uint16_t> PortNumber(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked at each digit, so the value never exceeds 655359 before the return and cannot
    // overflow, however long the text is.
    if (value > 65535) return std::nullopt;
  }
  if (value < 1 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// An option's value as GLib's parser leaves it: its own copy, freed here.
struct OptionValue {
  gchar* value = nullptr;
  OptionValue() = default;
  // Not copyable, since two copies would free the same string.
  OptionValue(const OptionValue&) = delete;
  OptionValue& operator=(const OptionValue&) = delete;
  ~OptionValue() { g_free(value); }
  // Null means the option was not given; an empty string means it was given with nothing in it,
  // which callers can then refuse instead of ignoring.
  std::optional<std::string> Taken() const {
    return value ? std::optional<std::string>(value) : std::nullopt;
  }
};

std::string Default(std::string_view value) { return " (default: " + DisplayText(value) + ")"; }

}  // namespace

// The first element of args is the program's name and is not read as an option. Options not given
// keep their values from compiled.
CommandLine ParseCommandLine(const std::vector<std::string>& args,
                             const WindowDescription& compiled) {
  CommandLine result;
  result.description = compiled;

  // GLib writes through pointers to these during the parse, so they must outlive it.
  OptionValue home_url_arg, serial_device_arg, device_address_arg, http_port_arg, allow_from_arg,
      metrics_file_arg;
  // These are gboolean and not bool because GLib writes a whole gboolean through the pointer.
  gboolean help = FALSE, version = FALSE;
  // The option entries hold only pointers to the help strings, so each is a named variable that
  // lasts until the help text is built; a temporary would be gone by then.
  const std::string home_url_help =
      "Home address of the reservation web application" + Default(compiled.home_url);
  const std::string serial_device_help =
      "Serial device of the card dispenser" + Default(compiled.serial_device);
  const std::string device_address_help =
      "Address of the dispenser's TCP link, which is never opened" +
      Default(compiled.device_address);
  const std::string http_port_help =
      "TCP port of the kiosk's HTTP server" + Default(std::to_string(compiled.http_port));
  // Filename arguments: taken as the bytes given, with no conversion of character set.
  const auto filename = [](const char* name, const std::string& description,
                           const char* arg_description, OptionValue& into) {
    return GOptionEntry{name,
                        0,
                        G_OPTION_FLAG_NONE,
                        G_OPTION_ARG_FILENAME,
                        &into.value,
                        description.c_str(),
                        arg_description};
  };
  const GOptionEntry entries[] = {
      {"help", 'h', G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE, &help,
       "Show the options and their defaults", nullptr},
      {"version", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE, &version,
       "Show the program's name and version", nullptr},
      filename("home-url", home_url_help, "URL", home_url_arg),
      filename("serial-device", serial_device_help, "PATH", serial_device_arg),
      filename("device-address", device_address_help, "ADDRESS", device_address_arg),
      filename("http-port", http_port_help, "N", http_port_arg),
      {"allow-from", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_FILENAME, &allow_from_arg.value,
       "Addresses (ADDR or ADDR/PREFIX, joined by commas) besides this machine's own that "
       "may ask for a room card, such as the reservation server's (default: none)",
       "ADDRESSES"},
      {"metrics-file", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_FILENAME, &metrics_file_arg.value,
       "File for node exporter's textfile collector where the kiosk keeps its metrics "
       "(default: none)",
       "PATH"},
      {nullptr, 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},  // the end
  };

  // Frees the context, and the group handed to it below, on every way out.
  const std::unique_ptr<GOptionContext, decltype(&g_option_context_free)> owned(
      g_option_context_new(""), &g_option_context_free);
  GOptionContext* context = owned.get();
  GOptionGroup* group = g_option_group_new("corvent", "Corvent options", "", nullptr, nullptr);
  g_option_group_add_entries(group, entries);
  // GLib's own --help would print and exit inside the parse; ours returns like every outcome.
  g_option_context_set_help_enabled(context, FALSE);
  // Unknown options stay behind, so the refusal can name them exactly.
  g_option_context_set_ignore_unknown_options(context, TRUE);
  g_option_context_set_summary(
      context,
      "Shell of an unattended hotel check-in kiosk: one full-screen window showing the "
      "reservation web application, the card dispenser on a serial line and an HTTP server "
      "for room-card requests.");
  g_option_context_set_description(
      context,
      "Each option takes the place of a value compiled into the program. Under systemd, put the "
      "options in CORVENT_OPTS in /etc/default/corvent, then restart corvent.service.");
  g_option_context_set_main_group(context, group);  // the context owns it

  // GLib rearranges the argument array in place, so it gets one of its own and args stays
  // untouched. The pointers hold only while copies is not changed.
  std::vector<std::string> copies = args.empty() ? std::vector<std::string>{"corvent"} : args;
  std::vector<char*> pointers;
  for (auto& arg : copies) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  int argc = static_cast<int>(copies.size());
  char** argv = pointers.data();

  // Returns a copy of result, whose description may already carry options accepted before the one
  // refused.
  auto refuse = [&result](std::string text) {
    result.action = CommandLine::Action::kRefuse;
    result.text = std::move(text);
    return result;
  };
  GError* error = nullptr;
  if (!g_option_context_parse(context, &argc, &argv, &error)) {
    // The message is copied before the error that owns it is freed.
    std::string message = error ? error->message : "cannot read the options";
    g_clear_error(&error);
    return refuse(std::move(message));
  }
  // GLib leaves "--" behind when it keeps unknown options; it only ends the options.
  bool options_ended = false;
  // After the parse argc counts only what GLib did not take, with the program's name still at
  // index 0.
  for (int i = 1; i < argc; ++i) {
    const std::string_view left = argv[i];
    if (left == "--" && !options_ended) {
      options_ended = true;
      continue;
    }
    // A lone "-" and whatever follows "--" count as arguments, not options, and get the refusal
    // below.
    if (!options_ended && left.size() > 1 && left[0] == '-')
      return refuse(Quoted(left) + ": unknown option");
    return refuse(Quoted(left) + ": unexpected argument; the program takes options only");
  }
  // Answered before the values are checked, so --help works even beside a bad --http-port, though
  // not beside an unknown option. Help wins when --version is given too.
  if (help) {
    result.action = CommandLine::Action::kShowHelp;
    gchar* text = g_option_context_get_help(context, TRUE, nullptr);
    result.text = text;
    g_free(text);
    return result;
  }
  if (version) {
    result.action = CommandLine::Action::kShowVersion;
    result.text = "corvent " CORVENT_VERSION "\n";
    return result;
  }

  const auto home_url = home_url_arg.Taken(), serial_device = serial_device_arg.Taken(),
             device_address = device_address_arg.Taken(), http_port = http_port_arg.Taken(),
             allow_from = allow_from_arg.Taken(), metrics_file = metrics_file_arg.Taken();
  // Values are checked in the order written here, not that of the command line, and each is stored
  // only once it has passed. With both a bad --home-url and a bad --http-port, only the first is
  // reported.
  if (home_url) {
    if (auto problem = HomeUrlProblem(*home_url))
      return refuse("--home-url " + Quoted(*home_url) + ": " + *problem);
    result.description.home_url = *home_url;
  }
  if (serial_device) {
    // The test for empty comes first because front() needs at least one character. Only the form
    // of the path is checked; the device is not opened here.
    if (serial_device->empty() || serial_device->front() != '/')
      return refuse("--serial-device " + Quoted(*serial_device) +
                    ": not an absolute path (such as /dev/ttyS2)");
    result.description.serial_device = *serial_device;
  }
  if (device_address) {
    if (device_address->empty()) return refuse("--device-address \"\": empty");
    result.description.device_address = *device_address;
  }
  if (http_port) {
    auto port = PortNumber(*http_port);
    if (!port)
      return refuse("--http-port " + Quoted(*http_port) + ": not a port number from 1 to 65535");
    result.description.http_port = *port;
  }
  if (allow_from) {
    command_server::AllowList list = command_server::ParseAllowList(*allow_from);
    // An empty problem means the list was read, and only then are its ranges moved out.
    if (!list.problem.empty())
      return refuse("--allow-from " + Quoted(*allow_from) + ": " + list.problem);
    result.description.allow_from = std::move(list.ranges);
  }
  if (metrics_file) {
    // node exporter reads only files whose names end in .prom.
    const std::string_view name = *metrics_file;
    const auto slash = name.rfind('/');
    // The leading slash, tested first, makes sure that rfind found one. The difference counts the
    // last slash and the file name, so 6 is a bare ".prom": "/run/.prom" gives 10 - 4 = 6 and is
    // refused, "/run/a.prom" gives 7 and passes.
    if (name.empty() || name.front() != '/' || name.size() - slash <= 6 || !name.ends_with(".prom"))
      return refuse("--metrics-file " + Quoted(*metrics_file) +
                    ": not an absolute path of a .prom file (such as "
                    "/run/corvent-metrics/corvent.prom)");
    result.description.metrics_file = *metrics_file;
  }
  // Reached when nothing was refused and neither help nor version was asked for, so the action is
  // still the one CommandLine starts with.
  return result;
}

}  // namespace corvent::app
