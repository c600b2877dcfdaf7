/*
 * Turns the argument list into one outcome: run, show help, show version or refuse. GLib first
 * sorts the options into optional strings; only then are leftovers refused, help and version
 * answered, and the given values checked one after another. Each value that passes replaces its
 * field in a copy of the compiled description, and the first fault ends the parse with a refusal.
 * The value checks must stay behind the help branch, or a bad value would hide the help.
 */
#include "launcher/command_line.h"

#include <glib.h>
#include <glibmm/init.h>
#include <glibmm/optioncontext.h>
#include <glibmm/optionentry.h>
#include <glibmm/optiongroup.h>

#include <cstdio>
#include <optional>
#include <string_view>
#include <tuple>

#include "kiosk/page_policy.h"
#include "window/activity_log_lines.h"

#ifndef CORVENT_VERSION
#error "CORVENT_VERSION must be defined by the build"
#endif

namespace corvent::app {
namespace {

// A value as the refusal shows it: quoted, and with control bytes escaped so that the
// message stays one line.
std::string Quoted(std::string_view value) {
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up do not count as negative and fall under the control-byte
  // test; they pass through unchanged.
  for (unsigned char c : value) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      // Backslash, x, two hex digits and the terminating zero: a line feed becomes \x0a.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Gives the reason for a refusal, worded to follow the quoted value and a colon, or nothing when
// the address will do.
std::optional<std::string> HomeUrlProblem(const std::string& url) {
  if (url.empty()) return "empty; the kiosk needs an http or https address";
  // Null when the text does not start with a scheme, as with "/resv_statuses/check_resv". A bare
  // "resv-server:9922/x" does have one, "resv-server", and so fails the comparison below.
  const char* peeked = g_uri_peek_scheme(url.c_str());  // lower case, interned
  const std::string_view scheme = peeked ? peeked : "";
  if (scheme != "http" && scheme != "https") return "not an http or https address";
  // Read relaxed, as a browser reads an address, and as the browser is given it (valid text);
  // only a missing or unreadable host or port is refused.
  gchar* host = nullptr;
  const bool split = g_uri_split_network(DisplayText(url).c_str(), G_URI_FLAGS_PARSE_RELAXED,
                                         nullptr, &host, nullptr, nullptr);
  // Both a null and an empty host count as missing, and the answer must be taken before the host
  // is freed.
  const bool has_host = split && host && *host;
  g_free(host);
  if (!has_host) return "not an address with a host and a valid port";
  return std::nullopt;
}

// Digits only, so a sign, a space or a letter gives nothing; leading zeros are fine, and "0000080"
// is 80.
std::optional<std::uint16_t> PortNumber(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so the value cannot overflow: it is at most 65535 before the next
    // step, which makes 655359 at most. A text of twenty nines stops at its fifth digit.
    if (value > 65535) return std::nullopt;
  }
  // A text of zeros gets through the loop and is turned down here.
  if (value < 1 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

Glib::OptionEntry Entry(const char* long_name, const std::string& description,
                        const char* arg_description = nullptr) {
  Glib::OptionEntry entry;
  entry.set_long_name(long_name);
  entry.set_description(description);
  if (arg_description) entry.set_arg_description(arg_description);
  return entry;
}

// Starts with a space because it is appended straight to an option's description.
std::string Default(std::string_view value) { return " (default: " + DisplayText(value) + ")"; }

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& args,
                             const WindowDescription& compiled) {
  Glib::init();  // before the toolkit, which would otherwise do it
  CommandLine result;
  result.description = compiled;

  // Optional, to tell an option not given from one given empty: "--http-port=" holds an empty
  // string and is refused, while no option at all keeps the compiled port.
  std::optional<std::string> home_url, serial_device, device_address, http_port;
  std::optional<std::string> allow_from, allow_pages, allow_dispense, metrics_file;
  bool help = false, version = false;
  // Makes the callback that stores an option's text. It holds a reference to the optional, which
  // therefore has to outlive the parse.
  auto keep = [](std::optional<std::string>& into) {
    return [&into](const Glib::ustring&, const std::string& value, bool) {
      // Overwrites what an earlier use of the option left, so after "--http-port 81 --http-port
      // 82" only 82 is kept and checked.
      into = value;
      return true;
    };
  };

  Glib::OptionGroup group("corvent", "Corvent options");
  Glib::OptionEntry help_entry = Entry("help", "Show the options and their defaults");
  help_entry.set_short_name('h');
  group.add_entry(help_entry, help);
  group.add_entry(Entry("version", "Show the program's name and version"), version);
  // Filename arguments: taken as the bytes given, with no conversion of character set.
  group.add_entry_filename(
      Entry("home-url",
            "Home address of the reservation web application" + Default(compiled.home_url), "URL"),
      keep(home_url));
  group.add_entry_filename(
      Entry("serial-device",
            "Serial device of the card dispenser" + Default(compiled.serial_device), "PATH"),
      keep(serial_device));
  group.add_entry_filename(Entry("device-address",
                                 "Address of the dispenser's TCP link, which is never opened" +
                                     Default(compiled.device_address),
                                 "ADDRESS"),
                           keep(device_address));
  // Taken as text, not as GLib's integer, so that PortNumber sets the rules and a refusal can
  // quote exactly what was typed.
  group.add_entry_filename(
      Entry("http-port",
            "TCP port of the kiosk's HTTP server" + Default(std::to_string(compiled.http_port)),
            "N"),
      keep(http_port));
  group.add_entry_filename(
      Entry("allow-from",
            "Addresses (ADDR or ADDR/PREFIX, joined by commas) besides this machine's own that "
            "may ask for a room card, such as the reservation server's (default: none)",
            "ADDRESSES"),
      keep(allow_from));
  group.add_entry_filename(
      Entry("allow-pages",
            "Origins (such as http://resv2.example.lan:9922, joined by commas) besides the home "
            "address's that guests may see as whole pages (default: none)",
            "ORIGINS"),
      keep(allow_pages));
  // Kept apart from --allow-pages: an origin given to one option is not added to the other's list.
  group.add_entry_filename(
      Entry("allow-dispense",
            "Origins (joined by commas) besides the home address's whose pages and frames may "
            "ask the kiosk for a room card (default: none)",
            "ORIGINS"),
      keep(allow_dispense));
  group.add_entry_filename(
      Entry("metrics-file",
            "File for node exporter's textfile collector where the kiosk keeps its metrics "
            "(default: none)",
            "PATH"),
      keep(metrics_file));

  Glib::OptionContext context;
  // GLib's own --help would print and exit inside the parse; ours returns like every outcome.
  context.set_help_enabled(false);
  // Unknown options stay behind, so the refusal can name them exactly.
  context.set_ignore_unknown_options(true);
  context.set_summary(
      "Shell of an unattended hotel check-in kiosk: one full-screen window showing the "
      "reservation web application, the card dispenser on a serial line and an HTTP server "
      "for room-card requests.");
  context.set_description(
      "Each option takes the place of a value compiled into the program. Under systemd, put the "
      "options in CORVENT_OPTS in /etc/default/corvent, then restart corvent.service.");
  context.set_main_group(group);

  // The parse rearranges the argument array it is given, so it works on copies. An empty list gets
  // a program name, because the parse and the loop over leftovers both skip the first entry.
  std::vector<std::string> copies = args.empty() ? std::vector<std::string>{"corvent"} : args;
  std::vector<char*> pointers;
  // These pointers lead into the copies, which must not be resized or changed until the leftovers
  // have been read.
  for (auto& arg : copies) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  int argc = static_cast<int>(copies.size());
  char** argv = pointers.data();

  // An earlier option may already have been applied when this is called, so the description counts
  // only when the action is kRun.
  auto refuse = [&result](std::string text) {
    result.action = CommandLine::Action::kRefuse;
    result.text = std::move(text);
    return result;
  };
  try {
    // Takes the recognized options out of argv and lowers argc: "corvent --bogus=1 --http-port
    // 8080" leaves the program name and "--bogus=1", with argc at 2.
    context.parse(argc, argv);
  } catch (const Glib::Error& e) {
    return refuse(e.what());
  }
  // GLib leaves "--" behind when it keeps unknown options; it only ends the options.
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view left = argv[i];
    // Only the first "--" is skipped; a second one is an ordinary argument and is refused below.
    if (left == "--" && !options_ended) {
      options_ended = true;
      continue;
    }
    // A lone "-" is no option, hence the length test; it is refused as an unexpected argument.
    if (!options_ended && left.size() > 1 && left[0] == '-')
      return refuse(Quoted(left) + ": unknown option");
    return refuse(Quoted(left) + ": unexpected argument; the program takes options only");
  }
  if (help) {
    result.action = CommandLine::Action::kShowHelp;
    result.text = context.get_help();
    return result;
  }
  if (version) {
    result.action = CommandLine::Action::kShowVersion;
    result.text = "corvent " CORVENT_VERSION "\n";
    return result;
  }

  // The order of these checks, not the order typed, decides which fault is named: with
  // "--http-port 0 --serial-device tty" it is the serial device.
  if (home_url) {
    if (auto problem = HomeUrlProblem(*home_url))
      return refuse("--home-url " + Quoted(*home_url) + ": " + *problem);
    result.description.home_url = *home_url;
  }
  if (serial_device) {
    // The empty test must come first, as front() needs at least one character.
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
    if (!list.problem.empty())
      return refuse("--allow-from " + Quoted(*allow_from) + ": " + list.problem);
    result.description.allow_from = std::move(list.ranges);
  }
  // Pointers let one body serve both options; `into` leads into result, so the assignment at the
  // end of the loop changes the description itself.
  for (auto [option, text, into] :
       {std::tuple{"--allow-pages", &allow_pages, &result.description.page_origins},
        std::tuple{"--allow-dispense", &allow_dispense, &result.description.dispense_origins}}) {
    if (!*text) continue;
    kiosk::OriginList list = kiosk::ParseOriginList(**text);
    if (!list.problem.empty())
      return refuse(std::string(option) + " " + Quoted(**text) + ": " + list.problem);
    *into = std::move(list.origins);
  }
  if (metrics_file) {
    // node exporter reads only files whose names end in .prom.
    const std::string_view name = *metrics_file;
    const auto slash = name.rfind('/');
    // The leading slash is tested before `slash` is used, so rfind has found one by then. Size
    // minus slash counts the last slash and the file name: "/.prom" gives 6 and is refused for
    // having no name before the suffix, "/a.prom" gives 7 and passes.
    if (name.empty() || name.front() != '/' || name.size() - slash <= 6 || !name.ends_with(".prom"))
      return refuse("--metrics-file " + Quoted(*metrics_file) +
                    ": not an absolute path of a .prom file (such as "
                    "/run/corvent-metrics/corvent.prom)");
    result.description.metrics_file = *metrics_file;
  }
  return result;
}

}  // namespace corvent::app
