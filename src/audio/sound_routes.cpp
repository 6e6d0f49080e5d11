/*
 * Puts sounds into deck slots, by upload or by recording, and lists the sound folder and plays a
 * test tone. Both ways in write the file first, then point a slot's record at it, then call
 * publish_slot to save, redraw and notify. An upload does this within its request; a recording
 * answers at once and goes on in a job thread owned by SoundTools. That job shares the closing_
 * signal with shutdown(), which sets it and waits for the jobs to end.
 */
#include "audio/sound_routes.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <system_error>
#include <thread>

#include "audio/mixing.h"
#include "audio/sound_tools.h"
#include "core/files.h"
#include "core/log.h"
#include "device/faces.h"
#include "device/image_routes.h"
#include "device/image_store.h"
#include "http/http_util.h"
#include "http/multipart.h"
#include "platform/ownership.h"
#include "platform/sound_file.h"

namespace tavro {
namespace fs = std::filesystem;

namespace {

HttpResponse failure(const std::string& error, int status = 200) {
  return HttpResponse::json(Json{{"success", false}, {"error", error}}, status);
}

// Upload and recording both refuse a bad slot with this text before they create a file.
constexpr const char* kBadSlot = "Invalid slot id: expected a slot key from 0 to 14";

// Form fields of a multipart or URL-encoded body.
struct FormFields {
  std::optional<std::string> id;
  std::optional<std::string> duration;
};

// The content type picks the reader: with a multipart boundary the body must parse as such a form,
// or BadRequest is thrown; otherwise it is read like a query string. Fields that were not sent
// stay empty, so the caller chooses the default.
FormFields read_form(const HttpRequest& req) {
  FormFields f;
  if (!multipart_boundary(req.header("content-type")).empty()) {
    MultipartForm form;
    std::string error;
    if (!parse_multipart(req.header("content-type"), req.body, &form, &error)) {
      throw BadRequest("unreadable form: " + error);
    }
    if (const MultipartPart* p = form.field("id")) f.id = std::string(p->data);
    if (const MultipartPart* p = form.field("duration")) f.duration = std::string(p->data);
    return f;
  }
  f.id = http::query_param(req.body, "id");
  f.duration = http::query_param(req.body, "duration");
  return f;
}

// Stores `record` in the current grid's `slot_key` (already there or new), saves, redraws
// the slot and tells the UI. The save's failure text, or empty.
std::string publish_slot(Deck& deck, const std::string& slot_key, const RecordPtr& record) {
  Runtime& rt = deck.runtime();
  // The result is only kept for the end: the record in memory has changed already, so the redraw
  // and the event must follow even when saving failed.
  const std::string save_error = rt.save_config();
  deck.update_slot(slot_key, record);
  rt.events.emit("grid_updated", Json{{"id", slot_key}, {"payload", rt.state.record_json(record)}});
  return save_error;
}

}  // namespace

SoundTools::SoundTools(Deck& deck, SoundToolDeps deps)
    : deck_(deck), rt_(deck.runtime()), deps_(std::move(deps)) {
  // Filling an empty function here lets host() call it without a check.
  if (!deps_.host) deps_.host = [](std::string* error) { return platform::open_audio_host(error); };
}

// The signal has to come before the join. Recording loops look at it about every 50 ms; without it
// the join could last as long as the longest recording still running.
void SoundTools::shutdown() {
  closing_.set();
  jobs_.join_all();
}

// `error` must not be null, as it is read whenever no host comes back. The fallback text makes
// sure that a caller who gets no host also gets a reason.
std::shared_ptr<platform::AudioHost> SoundTools::host(std::string* error) {
  std::shared_ptr<platform::AudioHost> h = deps_.host(error);
  if (!h && error->empty()) *error = "audio device library unavailable";
  return h;
}

// The handlers capture `this`, so the tools must outlive the routes.
void SoundTools::register_routes(RouteTable& routes) {
  routes.add("POST", "/api/upload_sound", [this](const HttpRequest& r) { return upload_sound(r); });
  routes.add("GET", "/api/list_sounds", [this](const HttpRequest&) { return list_sounds(); });
  routes.add("POST", "/api/record_sound", [this](const HttpRequest& r) { return record_sound(r); });
  routes.add("POST", "/api/test_sound", [this](const HttpRequest&) { return test_sound(); });
}

// The checks come before the write and the write before the slot change, so a refused request
// leaves no file and a failed write leaves the slot as it was.
HttpResponse SoundTools::upload_sound(const HttpRequest& req) {
  // A body that is not a readable multipart form has no sound part either.
  MultipartForm form;
  std::string parse_error;
  const bool parsed = parse_multipart(req.header("content-type"), req.body, &form, &parse_error);
  if (!parsed) log_line("[ERROR] upload_sound: " + parse_error);
  const MultipartPart* file = parsed ? form.file("sound") : nullptr;
  if (!file) return failure("No file", 400);
  const MultipartPart* id = form.field("id");
  const std::string slot_key = id ? std::string(id->data) : std::string();
  if (!is_slot_key(slot_key)) return failure(kBadSlot, 400);

  const std::string filename = new_upload_sound_name(file->filename);
  if (!is_plain_file_name(filename)) return failure("Invalid file name", 400);  // never expected
  std::error_code ec;
  // The error code is not looked at: if the folder could not be made, the write below fails and
  // reports the reason.
  fs::create_directories(rt_.paths.SOUNDS_FOLDER, ec);
  std::string write_error;
  if (!write_new_file(rt_.paths.SOUNDS_FOLDER / filename, file->data, &write_error)) {
    return failure(write_error, 500);
  }

  const GridPtr grid = rt_.get_current_grid();
  RecordPtr record = rt_.state.slot(grid, slot_key);
  // An upload to an empty slot creates its record; a recording that finishes for an empty slot
  // does not.
  if (!record) {
    record = make_record();
    rt_.state.set_slot(grid, slot_key, record);
  }
  rt_.state.update_record(record, [&](Json& r) {
    r["type"] = "soundboard";
    r["value"] = filename;
    // A title already given to the slot is kept; only an empty or missing one is taken from the
    // uploaded file's name.
    if (json_text(r.value("title", Json())).empty()) r["title"] = upload_title(file->filename);
  });
  // Only the save can fail at this point. The file and the changed slot stay in place, and the
  // answer tells the client that the configuration was not written.
  if (std::string error = publish_slot(deck_, slot_key, record); !error.empty()) {
    return failure("Could not save the configuration: " + error, 500);
  }
  return HttpResponse::json(Json{{"success", true}, {"filename", filename}});
}

HttpResponse SoundTools::list_sounds() {
  std::error_code ec;
  // With an error code the iterator does not throw: a folder that cannot be opened gives the end
  // iterator and sets `ec`, so the loop is skipped and the failure is reported below.
  fs::directory_iterator it(rt_.paths.SOUNDS_FOLDER, ec);
  Json names = Json::array();
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (is_sound_file_name(name)) names.push_back(name);
  }
  if (ec) return failure(ec.message() + ": " + rt_.paths.SOUNDS_FOLDER.string());
  return HttpResponse::json(Json{{"success", true}, {"sounds", std::move(names)}});
}

// The file name is chosen before the job starts so that the answer can carry it. Success means
// only that the job was handed over; what goes wrong later is written to the error stream and does
// not reach this client.
HttpResponse SoundTools::record_sound(const HttpRequest& req) {
  const FormFields form = read_form(req);
  const std::string slot_key = form.id.value_or("");
  if (!is_slot_key(slot_key)) return failure(kBadSlot, 400);
  std::string error;
  const auto duration = parse_record_duration(form.duration.value_or("5"), &error);
  if (!duration) return failure(error);

  const std::string filename = new_recording_name();
  // The slot, duration and name are copied because the job outlives the request. `this` stays
  // valid as long as shutdown() joins the jobs before the object goes.
  jobs_.spawn("sound-record",
              [this, slot_key, d = *duration, filename] { record_job(slot_key, d, filename); });
  return HttpResponse::json(Json{{"success", true}, {"filename", filename}});
}

// Runs on the job's own thread and has nobody to answer to, so each failure is logged through
// `fail` and ends the job.
void SoundTools::record_job(std::string slot_key, int duration, std::string filename) {
  const auto fail = [&](const std::string& why) {
    std::cerr << "Recording " << filename << " failed: " << why << std::endl;
  };
  log_line("Recording " + std::to_string(duration) + "s...");
  std::string error;
  const std::shared_ptr<platform::AudioHost> h = host(&error);
  if (!h) return fail(error);
  const size_t frames = static_cast<size_t>(duration) * kRecordRate;
  std::unique_ptr<platform::AudioCapture> capture = h->record(-1, frames, 1, kRecordRate, &error);
  if (!capture) return fail(error);
  // A stream that stops delivering must not hold the job forever.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(duration) + std::chrono::seconds(10);
  while (!capture->finished()) {
    // The wait is both the pause between polls and the check for shutdown; it comes back true once
    // closing_ is set.
    if (closing_.wait_for(std::chrono::milliseconds(50))) {
      capture->stop();
      return fail("the program is stopping");
    }
    // The limit is the duration plus 10 s, so a 5 s recording is given up after 15 s.
    if (std::chrono::steady_clock::now() > deadline) {
      capture->stop();
      return fail("the input device stopped delivering samples");
    }
  }
  const std::vector<float> samples = capture->take();
  // With one channel a frame is one sample, so the two counts compare directly. A short recording
  // is dropped whole, before any file is written.
  if (samples.size() < frames) {
    return fail("the input ended after " + std::to_string(samples.size()) + " of " +
                std::to_string(frames) + " frames");
  }
  std::error_code ec;
  fs::create_directories(rt_.paths.SOUNDS_FOLDER, ec);
  if (!platform::write_wav_pcm16(rt_.paths.SOUNDS_FOLDER / filename, samples, 1, kRecordRate,
                                 &error)) {
    return fail(error);
  }
  (void)platform::keep_private(rt_.paths.SOUNDS_FOLDER / filename);
  log_line("Saved recording to " + filename);

  // The page current now, which may not be the one current when the recording began.
  const GridPtr grid = rt_.get_current_grid();
  const RecordPtr record = rt_.state.slot(grid, slot_key);
  // If the slot is empty by now, the recording stays in the folder but no slot is made for it.
  if (!record) return;
  rt_.state.update_record(record, [&](Json& r) {
    r["type"] = "soundboard";
    r["value"] = filename;
    r["title"] = "REC";
  });
  // The message concerns the configuration alone: the sound file is written and the slot already
  // points to it.
  if (std::string save_error = publish_slot(deck_, slot_key, record); !save_error.empty()) {
    fail("could not save the configuration: " + save_error);
  }
}

// Runs entirely on the request's thread, which is held until the tone ends or the deadline passes.
HttpResponse SoundTools::test_sound() {
  try {
    const Json selector = rt_.state.get(&StateFields::sound_device);
    std::optional<long long> index;
    if (selector != "default") index = read_integer(selector);
    // The range test comes before the cast so that the value fits an int. 3 is used as device 3,
    // while -5, 200000 and text that is no integer all become -1, the default device.
    const int device = index && *index >= -1 && *index <= 100000 ? static_cast<int>(*index) : -1;
    log_line("[DEBUG] Playing test tone on device: " +
             (device == -1 ? std::string("None") : std::to_string(device)));
    std::string error;
    const std::shared_ptr<platform::AudioHost> h = host(&error);
    std::unique_ptr<platform::AudioPlayback> playback;
    // Without a host, `error` is already filled and `playback` stays null, so both kinds of
    // failure share the branch below.
    if (h) {
      playback = h->play(device, std::make_shared<const std::vector<float>>(test_tone()), 1,
                         kToneRate, &error);
    }
    if (!playback) {
      log_line("[DEBUG] Test sound failed: " + error);
      return failure(error, 500);
    }
    // About 0.5 s; a device that stops taking samples is given up after a few seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!playback->finished() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Reached after a finished tone and after the deadline alike, so the stream is ended in either
    // case.
    playback->stop();
    return HttpResponse::json(Json{{"success", true}});
  } catch (const std::exception& e) {
    log_line(std::string("[DEBUG] Test sound failed: ") + e.what());
    return failure(e.what(), 500);
  }
}

}  // namespace tavro
