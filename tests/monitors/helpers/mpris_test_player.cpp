// A test media player on the session bus: `mpris_test_player <name> [<desktop entry>]` owns
// org.mpris.MediaPlayer2.<name> and answers the MPRIS properties. Commands on standard
// input, one a line: "play <artist>|<title>", "pause", "stop" (clears the track), "quit".
// Prints "ready" once the name is owned and "ok" after each command.
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

namespace {

// The command loop in main() writes these strings and the property getters read them when a query
// arrives. Both run on the one thread, inside or around sd_bus_process(), so no lock is needed.
std::string g_status = "Stopped";
std::string g_artist, g_title, g_entry;

int get_status(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
               sd_bus_error*) {
  return sd_bus_message_append(reply, "s", g_status.c_str());
}

// Builds the a{sv} dictionary afresh for each query. Without a title the dictionary is empty,
// which is the case before the first "play" and after "stop"; "pause" leaves the track in place.
int get_metadata(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                 sd_bus_error*) {
  int r = sd_bus_message_open_container(reply, 'a', "{sv}");
  if (r < 0) return r;
  if (!g_title.empty()) {
    r = sd_bus_message_append(reply, "{sv}", "xesam:title", "s", g_title.c_str());
    if (r < 0) return r;
    // The "x" type takes a 64-bit value from the variable arguments, so the constant has to be an
    // int64_t and not a plain int.
    r = sd_bus_message_append(reply, "{sv}", "mpris:length", "x", int64_t{180000000});
    if (r < 0) return r;
    // The artist is a list of strings inside a variant, so this entry is opened level by level:
    // entry, key, variant, then an array of one. After a failure the remaining steps are skipped
    // and r keeps the error.
    r = sd_bus_message_open_container(reply, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append(reply, "s", "xesam:artist");
    if (r >= 0) r = sd_bus_message_open_container(reply, 'v', "as");
    if (r >= 0) r = sd_bus_message_append(reply, "as", 1, g_artist.c_str());
    if (r >= 0) r = sd_bus_message_close_container(reply);
    if (r >= 0) r = sd_bus_message_close_container(reply);
    if (r < 0) return r;
  }
  return sd_bus_message_close_container(reply);
}

int get_entry(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
              sd_bus_error*) {
  return sd_bus_message_append(reply, "s", g_entry.c_str());
}

int get_identity(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                 sd_bus_error*) {
  return sd_bus_message_append(reply, "s", "Test Player");
}

// The desktop entry can be marked constant because main() sets it before the table is registered
// and does not change it later.
const sd_bus_vtable kRoot[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Identity", "s", get_identity, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("DesktopEntry", "s", get_entry, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END};

const sd_bus_vtable kPlayer[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("PlaybackStatus", "s", get_status, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("Metadata", "a{sv}", get_metadata, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_VTABLE_END};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  if (argc > 2) g_entry = argv[2];
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return 1;
  const char* path = "/org/mpris/MediaPlayer2";
  // The objects are added before the name is requested, so a client that finds the name on the bus
  // can already read the properties.
  if (sd_bus_add_object_vtable(bus, nullptr, path, "org.mpris.MediaPlayer2", kRoot, nullptr) < 0 ||
      sd_bus_add_object_vtable(bus, nullptr, path, "org.mpris.MediaPlayer2.Player", kPlayer,
                               nullptr) < 0) {
    return 1;
  }
  const std::string name = std::string("org.mpris.MediaPlayer2.") + argv[1];
  // Flags of 0 neither queue for the name nor replace its owner, so a name that is already taken
  // ends the program with 1.
  if (sd_bus_request_name(bus, name.c_str(), 0) < 0) return 1;
  std::printf("ready\n");
  std::fflush(stdout);

  std::string pending;
  while (true) {
    // Drains the bus before blocking: sd-bus may already hold messages it has read from the
    // socket, and poll() would not report those.
    while (sd_bus_process(bus, nullptr) > 0) {
    }
    pollfd fds[2] = {{0, POLLIN, 0},
                     {sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0}};
    if (poll(fds, 2, -1) < 0) break;
    // Activity on the bus alone needs nothing here, since the drain at the top of the loop handles
    // it.
    if (!fds[0].revents) continue;
    char buf[256];
    const ssize_t n = read(0, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    // One read may bring part of a line or several lines. After "pau" and then "se\nstop\n", this
    // runs "pause" and "stop"; an unfinished tail stays in pending for the next read.
    while ((nl = pending.find('\n')) != std::string::npos) {
      const std::string cmd = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (cmd == "quit") {
        sd_bus_flush_close_unref(bus);
        return 0;
      }
      if (cmd.rfind("play ", 0) == 0) {
        // "play Artist A|Song 1" leaves "Artist A|Song 1" with the bar at 8, giving both halves.
        // Without a bar the whole text becomes the artist and the title is empty, so the metadata
        // is empty although the status is "Playing".
        const std::string rest = cmd.substr(5);
        const size_t bar = rest.find('|');
        g_artist = rest.substr(0, bar);
        g_title = bar == std::string::npos ? "" : rest.substr(bar + 1);
        g_status = "Playing";
      } else if (cmd == "pause") {
        g_status = "Paused";
      } else if (cmd == "stop") {
        g_status = "Stopped";
        g_artist.clear();
        g_title.clear();
      }
      // Sent after the state has changed, so a parent that waits for "ok" and then queries gets
      // the new values. An unknown command is acknowledged as well.
      std::printf("ok\n");
      std::fflush(stdout);
    }
  }
  sd_bus_flush_close_unref(bus);
  return 0;
}
