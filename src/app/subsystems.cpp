// The one list of the subsystems that join start-up, in start order. A new subsystem is
// one include and one line here.
#include "app/subsystems.h"

#include "audio/audio_subsystem.h"
#include "audio/mixer_subsystem.h"
#include "discord/discord_subsystem.h"
#include "firmware/firmware_subsystem.h"
#include "monitors/monitors_subsystem.h"
#include "shell/shell_subsystem.h"
#include "update/update_subsystem.h"

namespace tavro {

std::vector<std::unique_ptr<Subsystem>> make_subsystems() {
  std::vector<std::unique_ptr<Subsystem>> list;
  list.push_back(std::make_unique<FirmwareSubsystem>());
  list.push_back(make_update_subsystem());
  list.push_back(std::make_unique<DiscordSubsystem>());
  list.push_back(std::make_unique<ShellSubsystem>());
  list.push_back(std::make_unique<MonitorsSubsystem>());
  list.push_back(std::make_unique<AudioSubsystem>());
  list.push_back(std::make_unique<MixerSubsystem>());
  return list;
}

}  // namespace tavro
