// The one list of the subsystems that join start-up, in start order. A new subsystem is
// one include and one line here.
#include "app/subsystems.h"

#include "actions/actions_subsystem.h"
#include "actions/dispatcher.h"
#include "audio/audio_subsystem.h"
#include "audio/mixer_subsystem.h"
#include "backup/backup_subsystem.h"
#include "device/deck_subsystem.h"
#include "discord/discord_subsystem.h"
#include "firmware/firmware_subsystem.h"
#include "monitors/monitors_subsystem.h"
#include "pages/pages_subsystem.h"
#include "server/server_routes.h"
#include "shell/shell_subsystem.h"
#include "update/update_subsystem.h"

namespace tavro {

std::vector<std::unique_ptr<Subsystem>> base_subsystems(Deck& deck, DeviceLink::Options link) {
  std::vector<std::unique_ptr<Subsystem>> list;
  // A touch runs its record's action on the link's touch thread.
  list.push_back(std::make_unique<DeckSubsystem>(
      deck,
      [&deck](const RecordPtr& record, const std::string& slot_key) {
        execute_action(deck, record, slot_key);
      },
      link));
  list.push_back(std::make_unique<PagesSubsystem>(deck));
  list.push_back(std::make_unique<ActionsSubsystem>(deck));
  list.push_back(std::make_unique<ServerRoutesSubsystem>());
  return list;
}

std::vector<std::unique_ptr<Subsystem>> feature_subsystems(Deck& deck) {
  std::vector<std::unique_ptr<Subsystem>> list;
  list.push_back(std::make_unique<FirmwareSubsystem>(deck));
  list.push_back(make_update_subsystem());
  list.push_back(std::make_unique<DiscordSubsystem>(deck));
  list.push_back(std::make_unique<ShellSubsystem>());
  list.push_back(std::make_unique<MonitorsSubsystem>(deck));
  list.push_back(std::make_unique<AudioSubsystem>(deck));
  list.push_back(std::make_unique<MixerSubsystem>());
  list.push_back(std::make_unique<BackupSubsystem>(deck));
  return list;
}

}  // namespace tavro
