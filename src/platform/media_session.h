// The system's current media item: what the media keys would control.
//
// Linux: the MPRIS players on the session bus. Windows: the media session manager of the
// Windows Runtime.
//
// Thread contract: one MediaSessions object is used by one thread at a time (the monitor
// thread); it keeps its bus connection or completion context for its life.
#pragma once

#include <memory>
#include <string>

namespace tavro::platform {

struct MediaInfo {
  std::string artist;
  std::string title;
  std::string source;  // the owning application's id; any of the three may be empty
};

class MediaSessions {
 public:
  virtual ~MediaSessions() = default;
  // The current media item. Every failure (no bus, no player, no session manager, a player
  // that does not answer in time) gives three empty values; it never throws.
  virtual MediaInfo current() = 0;
};

// Made once; opens nothing until the first query.
std::unique_ptr<MediaSessions> make_media_sessions();

}  // namespace tavro::platform
